// Records the fake back end starts from: the fresh settings, the provider
// catalogue, the cloud-feature settings and a one-model catalogue. Hosts are
// placeholders (.invalid); nothing here is reached.

export const APP_VERSION = '0.1.0';
export const FAKE_ROOT = '/tiloma-fake';
export const USER_DATA_DIR = `${FAKE_ROOT}/User Data`;
export const CLOUD_API_BASE = 'https://api.tiloma.invalid';
export const CLOUD_WEB_BASE = 'https://tiloma.invalid';

export function defaultProviderConfig() {
  return {
    providerType: 'ollama',
    enabled: true,
    baseUrl: 'http://127.0.0.1:11434/v1',
    apiKey: null,
    model: 'qwen2.5:3b',
    timeoutSecs: 10,
  };
}

export function defaultConfig() {
  return {
    configVersion: 3,
    globalModelConfig: {
      asrModel: { modelId: '' },
      llm: { providerId: '', model: '', maxTokens: 1024, temperature: 0.7, enabled: null },
    },
    scenes: [
      {
        id: '1',
        name: '轻度润色',
        shortcut: 'RightAlt',
        model: { modelId: '' },
        enabled: true,
        loadStrategy: { type: 'Always' },
        autoType: true,
        promptType: 'lightPolish',
      },
      {
        id: '2',
        name: '专业润色',
        shortcut: 'RightCtrl',
        model: { modelId: '' },
        enabled: true,
        loadStrategy: { type: 'Lazy', idle_timeout: { idle_timeout: 300 } },
        autoType: true,
        promptType: 'professionalPolish',
      },
    ],
    llm: { enabled: false, provider: defaultProviderConfig(), systemPrompt: '', maxTokens: 1024, temperature: 0.1 },
    llmProvider: defaultProviderConfig(),
    autoStart: true,
    minimizeToTrayOnStartup: false,
    checkUpdates: true,
    showShortcutHint: true,
    maxHistoryRecords: 100,
    maxRecordingDuration: 180,
    tutorialCompleted: false,
    logLevel: 'warn',
    userDictionary: { enabled: false, entries: [], threshold: 0.13, rawText: null },
    segmentTranscribe: true,
    previewHeight: 'low',
    asrIdleTimeoutSeconds: 300,
    outputScript: 'zh-CN',
  };
}

const PROVIDER_ROWS = [
  ['tiloma', 'Tiloma Cloud', '☁️', `${CLOUD_API_BASE}/v1/llm`, false, false, true, 'bearer', 'Sign in to Tiloma to use the built-in cloud model (no API key needed)'],
  ['ollama', 'Ollama', '🦙', 'http://127.0.0.1:11434/v1', true, false, true, 'none', 'Local LLM, no API key required, supports many open-source models'],
  ['openai', 'OpenAI', '🟢', 'https://openai.invalid/v1', false, true, true, 'bearer', 'GPT-4, GPT-3.5 and other cloud models'],
  ['deepseek', 'DeepSeek', '🔮', 'https://deepseek.invalid/v1', false, true, true, 'bearer', 'High-performance model with excellent Chinese support'],
  ['gemini', 'Gemini', '💎', 'https://gemini.invalid/v1beta', false, true, true, 'bearer', 'Google multimodal models'],
  ['glm', 'GLM', '🧠', 'https://glm.invalid/api/paas/v4', false, true, true, 'bearer', 'Zhipu AI GLM series models'],
  ['minimax', 'Minimax', '🚀', 'https://minimax.invalid/v1', false, true, true, 'bearer', 'Hailuo AI large language models'],
  ['kimi', 'Kimi', '🌙', 'https://kimi.invalid/v1', false, true, true, 'bearer', 'Moonshot AI with long context window'],
  ['qwen', 'Qwen', '🤖', 'https://qwen.invalid/compatible-mode/v1', false, true, true, 'bearer', 'Alibaba Cloud Qwen series models'],
  ['claude', 'Claude', '🟣', 'https://claude.invalid/v1', false, true, true, 'x_api_key', 'Anthropic Claude models'],
  ['groq', 'Groq', '⚡', 'https://groq.invalid/openai/v1', false, true, true, 'bearer', 'High-speed inference platform'],
  ['openrouter', 'OpenRouter', '🔀', 'https://openrouter.invalid/api/v1', false, true, false, 'bearer', 'Multi-model aggregation platform'],
  ['cerebras', 'Cerebras', '🎯', 'https://cerebras.invalid/v1', false, true, false, 'bearer', 'Ultra-fast inference'],
  ['yi', 'Yi', '🌟', 'https://yi.invalid/v1', false, true, false, 'bearer', '01.AI Yi series models'],
  ['custom', 'Custom', '⚙️', '', true, false, false, 'bearer', 'Custom API endpoint'],
];

export function providerCatalogue() {
  return PROVIDER_ROWS.map(([id, label, icon, baseUrl, allowBaseUrlEdit, requiresApiKey, popular, authType, description]) => ({
    id,
    label,
    icon,
    baseUrl,
    allowBaseUrlEdit,
    requiresApiKey,
    authType,
    popular,
    description,
  }));
}

export function defaultTilomaSettings() {
  return {
    reviewBeforePaste: false,
    reviewLongEnabled: false,
    reviewLongThreshold: 200,
    autoApproveTerms: false,
    classifyMemory: true,
    telemetryEnabled: true,
    memorySyncEnabled: false,
    cloud: { apiBase: CLOUD_API_BASE },
    installId: '00000000-0000-4000-8000-000000000000',
  };
}

export function defaultAsrModels() {
  return [
    {
      preset: {
        id: 'sensevoice-small',
        name: 'SenseVoice Small',
        backend: 'Tonvera',
        size: '239 MB',
        description: 'Multilingual speech recognition',
        downloadUrls: [
          { name: 'ModelScope', url: 'https://modelscope.invalid/sensevoice-small/', isChinaAccessible: true, priority: 0 },
          { name: 'HuggingFace', url: 'https://huggingface.invalid/sensevoice-small/', isChinaAccessible: false, priority: 1 },
        ],
        languages: ['auto', 'zh', 'en', 'yue', 'ja', 'ko'],
        supportsAutoDetect: true,
        supportsStreaming: false,
        supportsTranslation: false,
        accuracyScore: 4,
        speedScore: 5,
        quant: 'Q8_0',
        filename: 'sensevoice-small-Q8_0.gguf',
      },
      downloaded: false,
      path: null,
      sizeMb: 239,
      downloadedQuants: [],
      activeQuant: null,
    },
  ];
}

const EMPTY_METRICS = {
  dictations: 0,
  dictatedChars: 0,
  selects: 0,
  appliedFixes: 0,
  candidatePicks: 0,
  firstCandidatePicks: 0,
  describes: 0,
  deletes: 0,
  dismisses: 0,
  keyboardFallbacks: 0,
  respeaks: 0,
  firstCandidateHitRate: null,
  medianFixMs: null,
  respeakRate: null,
  keyboardFallbackRate: null,
  fixesPer100Chars: null,
};

export function emptyMetrics() {
  return { ...EMPTY_METRICS };
}
