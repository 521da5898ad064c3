// The commands the pages call, answered from an in-memory state with the
// records and error texts of the real back end. A handler gets the read
// arguments and a context {state, emit, window}; it returns the result or
// throws the error text.
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import {
  APP_VERSION,
  CLOUD_API_BASE,
  CLOUD_WEB_BASE,
  USER_DATA_DIR,
  defaultAsrModels,
  defaultConfig,
  defaultTilomaSettings,
  emptyMetrics,
  providerCatalogue,
} from './fake-records.mjs';

export function createFakeState() {
  return {
    config: defaultConfig(),
    configWritten: false,
    versionMatches: true,
    loadedModels: [],
    asrModels: defaultAsrModels(),
    captureExists: false,
    recordingStartedAt: null,
    previewText: '',
    // The next stop's last texts do not arrive in time.
    stopIncomplete: false,
    keyhookListening: false,
    keyhookFails: false,
    blockRule: [],
    escRegistered: false,
    floatPanelVisible: false,
    accessibility: true,
    signatureChanged: false,
    typed: [],
    logs: [],
    tray: null,
    autostart: false,
    update: null,
    history: [],
    tilomaSettings: defaultTilomaSettings(),
    // The built-in cloud address of the build.
    defaultApiBase: CLOUD_API_BASE,
    session: null,
    me: null,
    loginState: null,
    authCode: '123456',
    correctionEvents: [],
    frontendLog: [],
    memory: [],
    review: null,
    pick: null,
    wavs: [],
    transcript: '',
    candidates: [],
    // Polishing result for a recognised text (the fake returns it unchanged).
    polish: (text) => text,
    openedUrls: [],
    restarts: 0,
  };
}

// --- argument reading, with the dispatcher's error texts ---

const EXPECTED = {
  text: 'a string',
  bool: 'a boolean',
  u32: 'u32',
  u64: 'u64',
  i32: 'i32',
  bytes: 'a sequence',
  list: 'a sequence',
  record: 'a map',
  json: 'any value',
};

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'boolean') return `boolean \`${value}\``;
  if (typeof value === 'number') return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  if (typeof value === 'string') return `string ${JSON.stringify(value)}`;
  return Array.isArray(value) ? 'sequence' : 'map';
}

const INTEGER_RANGES = { u32: [0, 2 ** 32 - 1], u64: [0, Number.MAX_SAFE_INTEGER], i32: [-(2 ** 31), 2 ** 31 - 1] };

// The reason a value does not read as the type, or null.
function typeError(type, value) {
  const fits = {
    text: typeof value === 'string',
    bool: typeof value === 'boolean',
    bytes: Array.isArray(value),
    list: Array.isArray(value),
    record: value !== null && typeof value === 'object' && !Array.isArray(value),
    json: true,
  };
  if (type in INTEGER_RANGES) {
    if (typeof value !== 'number' || !Number.isInteger(value)) return `invalid type: ${describe(value)}, expected ${type}`;
    const [low, high] = INTEGER_RANGES[type];
    return value < low || value > high ? `invalid value: integer \`${value}\`, expected ${type}` : null;
  }
  if (!fits[type]) return `invalid type: ${describe(value)}, expected ${EXPECTED[type]}`;
  if (type === 'bytes') {
    const bad = value.find((b) => !Number.isInteger(b) || b < 0 || b > 255);
    if (bad !== undefined) return typeof bad === 'number' && Number.isInteger(bad) ? `invalid value: integer \`${bad}\`, expected u8` : `invalid type: ${describe(bad)}, expected u8`;
  }
  return null;
}

// declaredArgs: {key: "type"}, "?type" for an optional argument.
export function readArguments(command, declaredArgs, given) {
  const args = {};
  for (const [key, declared] of Object.entries(declaredArgs)) {
    const optional = declared.startsWith('?');
    const type = optional ? declared.slice(1) : declared;
    const value = given[key];
    if (value === undefined || (value === null && optional)) {
      if (optional) continue;
      throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
    }
    const reason = typeError(type, value);
    if (reason) throw `invalid args \`${key}\` for command \`${command}\`: ${reason}`;
    args[key] = value;
  }
  return args;
}

// --- helpers over the state ---

const QUANT_SUFFIX = /^(q\d[a-z0-9_]*|f16|f32|bf16)$/i;

function splitModelKey(key) {
  const dash = key.lastIndexOf('-');
  if (dash > 0 && QUANT_SUFFIX.test(key.slice(dash + 1))) return { baseId: key.slice(0, dash), quant: key.slice(dash + 1) };
  return { baseId: key, quant: null };
}

function findModel(state, key) {
  const { baseId, quant } = splitModelKey(key);
  const entry = state.asrModels.find((m) => m.preset.id.toLowerCase() === baseId.toLowerCase());
  return { entry, quant };
}

function modelExists(state, key) {
  const { entry, quant } = findModel(state, key);
  if (!entry) return false;
  const quants = entry.downloadedQuants.map((q) => q.toLowerCase());
  return quant ? quants.includes(quant.toLowerCase()) : quants.length > 0;
}

function globalModelKey(config) {
  const ref = config.globalModelConfig?.asrModel;
  if (!ref?.modelId) return '';
  return ref.quantization ? `${ref.modelId}-${ref.quantization}` : ref.modelId;
}

function orderSources(sources, preferChina) {
  const wanted = preferChina === true;
  const byPriority = (list) => list.map((s, i) => [s, i]).sort((a, b) => a[0].priority - b[0].priority || a[1] - b[1]).map(([s]) => s);
  return [...byPriority(sources.filter((s) => s.isChinaAccessible === wanted)), ...byPriority(sources.filter((s) => s.isChinaAccessible !== wanted))];
}

function localDate(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const SCENE_PROMPT_BY_NAME = { 翻译: 'translate', 轻度润色: 'lightPolish', 优化提示词: 'optimizePrompt', 专业润色: 'professionalPolish' };

// The load migrations that a page can see.
function migrateConfig(config) {
  for (const scene of config.scenes) {
    if (scene.modelId && !scene.model?.modelId) {
      const { baseId, quant } = splitModelKey(scene.modelId);
      scene.model = quant ? { modelId: baseId, quantization: quant } : { modelId: baseId };
      delete scene.modelId;
    }
    if (!scene.promptType) {
      const profile = (config.llmProfiles ?? []).find((p) => p.sceneId === scene.id && p.userPromptType);
      scene.promptType = profile ? profile.userPromptType : (SCENE_PROMPT_BY_NAME[scene.name] ?? 'lightPolish');
    }
  }
  const llm = config.globalModelConfig.llm;
  if (!llm.providerId || !llm.model) {
    const instance = Object.values(config.llmProviders ?? {}).find((p) => p.enabled);
    if (instance) {
      if (!llm.providerId) llm.providerId = instance.metaId;
      if (!llm.model && instance.defaultModel) llm.model = instance.defaultModel;
    }
  }
  if (!config.scenes.some((s) => s.promptType === 'optimizePrompt')) {
    config.scenes.push({
      id: String(Date.now()),
      name: '优化提示词',
      shortcut: '',
      model: { modelId: '' },
      enabled: true,
      loadStrategy: { type: 'Lazy', idle_timeout: { idle_timeout: 300 } },
      autoType: true,
      promptType: 'optimizePrompt',
    });
  }
}

function requireGlobalLlm(config) {
  const { providerId, model } = config.globalModelConfig.llm ?? {};
  if (!providerId || !model) throw 'Global LLM not configured';
  const instance = config.llmProviders?.[providerId];
  const metaId = instance ? instance.metaId : providerId;
  const meta = providerCatalogue().find((row) => row.id === metaId);
  if (!instance && !meta) throw `未找到 Provider: ${providerId}`;
  if (!meta) throw `未找到 Provider 元数据: ${metaId}`;
}

function authStatus(state) {
  return { loggedIn: state.session !== null, email: state.session?.email ?? '', me: state.me, apiBase: state.tilomaSettings.cloud.apiBase };
}

// The user dictionary mirrors approved terms: word, aliases and the raw text lines.
function mirrorTerm(state, word, aliases) {
  const dictionary = state.config.userDictionary;
  const entry = dictionary.entries.find((e) => e.word === word);
  if (entry) entry.aliases = [...new Set([...entry.aliases, ...aliases])];
  else dictionary.entries.push({ word, aliases: [...aliases] });
  rebuildRawText(dictionary);
}

function unmirrorTerm(state, word) {
  const dictionary = state.config.userDictionary;
  dictionary.entries = dictionary.entries.filter((e) => e.word !== word);
  rebuildRawText(dictionary);
}

function rebuildRawText(dictionary) {
  dictionary.rawText = dictionary.entries.map((e) => (e.aliases.length ? `${e.word} (${e.aliases.join(', ')})` : e.word)).join('\n');
}

const isLiveApprovedTerm = (item) => item && item.kind === 'term' && item.status === 'approved' && !item.deleted;

const MEMORY_KINDS = ['term', 'meeting', 'todo', 'memo', 'idea'];
const MEMORY_STATUSES = ['approved', 'pending', 'rejected'];
const CORRECTION_KINDS = ['dictation', 'respeak', 'candidate_pick', 'delete', 'select', 'dismiss', 'describe', 'keyboard_fallback'];

function learnTerm(ctx, wrongText, rightText) {
  const { state } = ctx;
  const wrong = wrongText.trim();
  const right = rightText.trim();
  if ([...wrong].length < 2 || [...right].length < 2 || wrong === right || [...right].length > 40) return null;
  const autoApprove = state.tilomaSettings.autoApproveTerms;
  const now = Date.now();
  let item = state.memory.find((m) => m.kind === 'term' && !m.deleted && m.text === right);
  if (item) {
    if (!item.aliases.includes(wrong)) item.aliases.push(wrong);
    item.hits += 1;
    if (item.status === 'pending' && autoApprove) item.status = 'approved';
    item.updatedAt = now;
  } else {
    item = {
      id: randomUUID(),
      kind: 'term',
      text: right,
      note: null,
      sourceApp: null,
      createdAt: now,
      updatedAt: now,
      status: autoApprove ? 'approved' : 'pending',
      deleted: false,
      aliases: [wrong],
      hits: 1,
      synced: false,
    };
    state.memory.push(item);
  }
  if (item.status === 'approved') mirrorTerm(state, item.text, item.aliases);
  ctx.emit('tiloma-memory-changed', null);
  return item.status;
}

function paste(state, text) {
  if (!state.accessibility) throw 'ACCESSIBILITY_DENIED';
  state.typed.push(text);
}

function correctionEvent(state, kind, fields) {
  state.correctionEvents.push({ kind, ...fields, ts: Date.now() });
}

const FLOAT_PANEL_FIELDS = ['sceneName', 'text', 'modelId', 'device', 'audioDuration', 'isTranscribing', 'llmModelId', 'hasLlmProfile', 'textLen', 'skipLlm', 'segmentTranscribe'];

// --- the command table: name → {args, run} ---

const fixed = (value) => () => value;

// Title-bar state of the calling window, made on first use.
function windowOf({ state, window }) {
  state.windows ??= {};
  state.windows[window] ??= { minimized: false, maximized: false, visible: true };
  return state.windows[window];
}

function windowState(ctx, change) {
  Object.assign(windowOf(ctx), change);
  return null;
}

export const COMMANDS = {
  // configuration
  load_config: {
    args: {},
    run: (_, { state }) => {
      if (state.configWritten) migrateConfig(state.config);
      return { config: structuredClone(state.config), versionMatches: state.versionMatches };
    },
  },
  save_config: {
    args: { config: 'record' },
    run: ({ config }, { state }) => {
      if (!Array.isArray(config.scenes)) throw 'invalid args `config` for command `save_config`: missing field `scenes`';
      const held = state.config.customAsrModelDirs;
      const next = { ...defaultConfig(), ...structuredClone(config), configVersion: 3 };
      if (!next.customAsrModelDirs?.length && held?.length) next.customAsrModelDirs = held;
      state.config = next;
      state.configWritten = true;
      const keep = globalModelKey(next);
      state.loadedModels = state.loadedModels.filter((key) => key === keep);
      return null;
    },
  },

  // recognition and models
  is_model_loaded: { args: { modelId: 'text' }, run: ({ modelId }, { state }) => state.loadedModels.includes(modelId) },
  switch_asr_model: {
    args: { oldModelId: '?text', newModelId: 'text' },
    run: ({ oldModelId, newModelId }, ctx) => {
      const { state } = ctx;
      if (oldModelId) state.loadedModels = state.loadedModels.filter((key) => key !== oldModelId);
      if (!modelExists(state, newModelId)) {
        const error = `Model not found: ${newModelId}`;
        ctx.emit('asr-model-load-failed', { modelId: newModelId, error });
        return { success: false, old_model_id: oldModelId ?? null, new_model_id: newModelId, error };
      }
      if (!state.loadedModels.includes(newModelId)) state.loadedModels.push(newModelId);
      return { success: true, old_model_id: oldModelId ?? null, new_model_id: newModelId, error: null };
    },
  },
  transcribe_audio: {
    args: { request: 'record' },
    run: ({ request }, { state }) => {
      const audioPath = readArguments('transcribe_audio', { sceneId: 'text', audioPath: 'text' }, request).audioPath;
      if (!state.wavs.some((w) => w.path === audioPath)) throw `Audio file not found: ${audioPath}`;
      return { text: state.transcript, language: null, segments: [] };
    },
  },
  get_asr_model_list: { args: {}, run: (_, { state }) => structuredClone(state.asrModels) },
  check_model_exists_cmd: { args: { modelId: 'text', backend: '?text' }, run: ({ modelId }, { state }) => modelExists(state, modelId) },
  download_model_with_source: {
    args: { modelId: 'text', sources: 'list', preferredSource: '?text', preferChina: '?bool' },
    run: async ({ modelId, sources, preferChina }, ctx) => {
      const { state } = ctx;
      const { entry, quant } = findModel(state, modelId);
      const modelPath = `${USER_DATA_DIR}/models/${modelId}.gguf`;
      if (modelExists(state, modelId)) return { success: true, modelId, path: modelPath, error: null, source: null };
      const source = orderSources(sources, preferChina)[0]?.name ?? null;
      const total = 1000;
      for (const percentage of [50, 100]) {
        await ctx.emit('download-progress', { modelId, downloaded: (total * percentage) / 100, total, percentage, speed: total, source });
      }
      await ctx.emit('download-complete', { modelId, path: modelPath });
      if (entry) {
        const name = quant ?? entry.preset.quant ?? 'default';
        if (!entry.downloadedQuants.includes(name)) entry.downloadedQuants.push(name);
        entry.downloaded = true;
        entry.path = modelPath;
      }
      return { success: true, modelId, path: modelPath, error: null, source };
    },
  },

  // audio capture
  start_vad_recording: {
    args: { sceneId: 'text' },
    run: async (_, ctx) => {
      const { state } = ctx;
      state.captureExists = true;
      await ctx.emit('microphone-initializing', null);
      state.previewText = '';
      state.recordingStartedAt = Date.now();
      await ctx.emit('recording-started', null);
      return null;
    },
  },
  // "streaming-recording-stopped" is on its way before the answer.
  stop_vad_recording: {
    args: {},
    run: async (_, ctx) => {
      const { state } = ctx;
      if (!state.captureExists || state.recordingStartedAt === null) throw 'No active recording';
      const recordingDurationSecs = (Date.now() - state.recordingStartedAt) / 1000;
      await ctx.emit('streaming-recording-stopped', { pendingDurationSecs: 0, recordingDurationSecs });
      state.recordingStartedAt = null;
      if (state.stopIncomplete) throw 'Recognition did not finish in time; the text of the recording is incomplete';
      return null;
    },
  },
  cancel_recording: {
    args: {},
    run: async (_, ctx) => {
      const { state } = ctx;
      if (state.captureExists) {
        const started = state.recordingStartedAt;
        await ctx.emit('streaming-recording-stopped', { pendingDurationSecs: 0, recordingDurationSecs: started === null ? 0 : (Date.now() - started) / 1000 });
        await ctx.emit('vad-status', { isVoice: false }, 'float-panel');
        state.captureExists = false;
      }
      state.recordingStartedAt = null;
      state.previewText = '';
      await ctx.emit('recording-cancelled', null);
      await ctx.emit('preview-window-hide', null, 'float-panel');
      return null;
    },
  },
  preinit_audio_capture: {
    args: {},
    run: (_, { state }) => {
      state.captureExists = true;
      return null;
    },
  },

  // application shell
  get_app_version: { args: {}, run: fixed(APP_VERSION) },
  check_for_updates_v2: { args: { language: '?text' }, run: (_, { state }) => state.update },
  download_and_install_update_v2: {
    args: { url: 'text', signature: 'text' },
    run: async (_, ctx) => {
      const totalSize = 1000;
      for (const progress of [50, 100]) await ctx.emit('download-progress', { downloaded: (totalSize * progress) / 100, totalSize, progress });
      return null;
    },
  },
  cancel_download_v2: { args: {}, run: fixed(null) },
  enable_autostart: {
    args: {},
    run: (_, { state }) => {
      state.autostart = true;
      return null;
    },
  },
  disable_autostart: {
    args: {},
    run: (_, { state }) => {
      state.autostart = false;
      return null;
    },
  },
  get_log_dir_path: { args: {}, run: fixed(`${USER_DATA_DIR}/logs`) },
  get_models_dir_path: { args: {}, run: fixed(`${USER_DATA_DIR}/models`) },
  open_log_dir: { args: {}, run: fixed(null) },
  open_models_dir: { args: {}, run: fixed(null) },
  log_from_frontend: {
    args: { level: 'text', message: 'text' },
    run: ({ level, message }, { state }) => {
      state.logs.push({ level, message });
      return null;
    },
  },
  update_tray_menu: {
    args: { scenes: 'list' },
    run: ({ scenes }, { state }) => {
      state.tray = structuredClone(scenes);
      return null;
    },
  },
  // the calling window's title-bar operations
  'plugin:window|minimize': { args: {}, run: (_, ctx) => windowState(ctx, { minimized: true }) },
  'plugin:window|maximize': { args: {}, run: (_, ctx) => windowState(ctx, { maximized: true }) },
  'plugin:window|unmaximize': { args: {}, run: (_, ctx) => windowState(ctx, { maximized: false }) },
  'plugin:window|close': { args: {}, run: (_, ctx) => windowState(ctx, { visible: false }) },
  'plugin:window|is_maximized': { args: {}, run: (_, ctx) => windowOf(ctx).maximized },
  'plugin:window|start_dragging': { args: {}, run: (_, ctx) => windowState(ctx, { dragged: (windowOf(ctx).dragged ?? 0) + 1 }) },
  'plugin:process|restart': {
    args: {},
    run: (_, { state }) => {
      state.restarts += 1;
      return null;
    },
  },
  'plugin:opener|open_url': {
    args: { url: 'text' },
    run: ({ url }, { state }) => {
      state.openedUrls.push(url);
      return null;
    },
  },

  // dictation controls
  'plugin:keyhook|start_listen': {
    args: {},
    run: (_, ctx) => {
      const { state } = ctx;
      if (state.keyhookListening) return null;
      state.keyhookListening = true;
      // The tap starts after the answer.
      setTimeout(() => {
        if (state.keyhookFails) {
          state.keyhookListening = false;
          ctx.emit('keyhook:listen-failed', null);
        } else {
          ctx.emit('keyhook:listen-started', null);
        }
      }, 0);
      return null;
    },
  },
  'plugin:keyhook|stop_listen': {
    args: {},
    run: (_, { state }) => {
      state.keyhookListening = false;
      return null;
    },
  },
  'plugin:keyhook|is_listening': { args: {}, run: (_, { state }) => state.keyhookListening },
  'plugin:keyhook|set_shortcut_block': {
    args: { shortcuts: 'list' },
    run: ({ shortcuts }, { state }) => {
      state.blockRule = [...shortcuts];
      return null;
    },
  },
  'plugin:keyhook|clear_block_rule': {
    args: {},
    run: (_, { state }) => {
      state.blockRule = [];
      return null;
    },
  },
  register_esc_cancel: {
    args: {},
    run: (_, { state }) => {
      state.escRegistered = true;
      return null;
    },
  },
  unregister_esc_cancel: {
    args: {},
    run: (_, { state }) => {
      state.escRegistered = false;
      return null;
    },
  },
  show_float_panel: {
    args: { state: 'record' },
    run: async ({ state: panel }, ctx) => {
      const payload = { visible: panel.visible, status: panel.status };
      for (const field of FLOAT_PANEL_FIELDS) {
        if (panel[field] !== undefined && panel[field] !== null) payload[field] = panel[field];
        else if (field !== 'textLen') payload[field] = null;
      }
      await ctx.emit('float-panel-update', payload, 'float-panel');
      if (!ctx.state.floatPanelVisible) {
        ctx.state.captureExists = true;
        ctx.state.floatPanelVisible = true;
      }
      return null;
    },
  },
  hide_float_panel: {
    args: { reason: '?text' },
    run: async (_, ctx) => {
      await ctx.emit('float-panel-hide', null, 'float-panel');
      await ctx.emit('preview-window-hide', null, 'float-panel');
      ctx.state.floatPanelVisible = false;
      return null;
    },
  },
  set_float_panel_height: { args: { expanded: 'bool', previewHeight: '?text' }, run: fixed(null) },
  save_float_panel_position: { args: {}, run: fixed(null) },
  reset_float_panel_position: { args: {}, run: fixed(null) },
  get_preview_text: { args: {}, run: (_, { state }) => state.previewText },
  clear_preview_text: {
    args: {},
    run: async (_, ctx) => {
      ctx.state.previewText = '';
      await ctx.emit('preview-window-hide', null, 'float-panel');
      return null;
    },
  },
  simulate_input: {
    args: { text: 'text' },
    run: ({ text }, { state }) => {
      paste(state, text);
      return null;
    },
  },
  check_accessibility_permission: { args: {}, run: (_, { state }) => state.accessibility },
  request_accessibility_permission: { args: {}, run: (_, { state }) => state.accessibility },
  reset_input_monitoring_permission: { args: {}, run: fixed(null) },
  check_signature_changed: { args: {}, run: (_, { state }) => state.signatureChanged },

  // history, dictionary, statistics
  load_history: { args: {}, run: (_, { state }) => structuredClone([...state.history].sort((a, b) => b.timestamp - a.timestamp).slice(0, 100)) },
  add_history_record: {
    args: { content: 'text', duration: 'u32', wordCount: 'u32', timestamp: 'u64', rawContent: '?text' },
    run: ({ content, duration, wordCount, timestamp, rawContent }, { state }) => {
      const record = { id: `${timestamp}-${Math.floor(Math.random() * 1e9)}`, timestamp, content, duration, wordCount };
      if (rawContent !== undefined) record.rawContent = rawContent;
      state.history.push(record);
      return structuredClone(record);
    },
  },
  // An id that matches no record succeeds.
  delete_history_record: {
    args: { id: 'text' },
    run: ({ id }, { state }) => {
      state.history = state.history.filter((r) => r.id !== id);
      return null;
    },
  },
  clear_history: {
    args: {},
    run: (_, { state }) => {
      state.history = [];
      return null;
    },
  },
  get_full_stats: {
    args: {},
    run: (_, { state }) => {
      const today = localDate(Date.now());
      const dates = state.history.map((r) => localDate(r.timestamp));
      const oldest = state.history.reduce((min, r) => (min === null || r.timestamp < min ? r.timestamp : min), null);
      return {
        totalDuration: state.history.reduce((sum, r) => sum + r.duration, 0),
        totalWords: state.history.reduce((sum, r) => sum + r.wordCount, 0),
        totalCount: state.history.length,
        todayCount: dates.filter((d) => d === today).length,
        todayDate: today,
        firstRecordDate: oldest === null ? null : localDate(oldest),
        activeDays: new Set(dates).size,
      };
    },
  },
  get_performance_stats: { args: {}, run: () => ({ stats: {} }) },
  get_llm_performance_stats: { args: {}, run: () => ({ stats: {} }) },
  save_user_dictionary: {
    args: { dictionary: 'record' },
    run: ({ dictionary }, { state }) => {
      state.config.userDictionary = structuredClone(dictionary);
      return null;
    },
  },

  // language-model polishing
  get_llm_prompt_presets: { args: {}, run: (_, { state }) => structuredClone(state.config.llmPromptPresets ?? null) },
  get_provider_list: {
    args: {},
    run: (_, { state }) => providerCatalogue().map((meta) => ({ meta, instance: structuredClone(state.config.llmProviders?.[meta.id] ?? null) })),
  },
  llm_process_text_for_scene_with_progress: {
    args: { sceneId: 'text', text: 'text', prompt: '?text' },
    run: async ({ sceneId, text, prompt }, { state }) => {
      if (!state.config.scenes.some((s) => s.id === sceneId)) throw 'Scene not found';
      requireGlobalLlm(state.config);
      return { success: true, text: await state.polish(text, { sceneId, prompt }), error: null, tokensUsed: null };
    },
  },

  // cloud account and correction events
  tiloma_get_settings: { args: {}, run: (_, { state }) => structuredClone(state.tilomaSettings) },
  tiloma_get_default_api_base: { args: {}, run: (_, { state }) => state.defaultApiBase },
  tiloma_set_settings: {
    args: { settings: 'record' },
    run: async ({ settings }, ctx) => {
      const { state } = ctx;
      const saved = { ...defaultTilomaSettings(), ...structuredClone(settings), installId: state.tilomaSettings.installId };
      saved.reviewLongThreshold = Math.min(100000, Math.max(20, saved.reviewLongThreshold));
      state.tilomaSettings = saved;
      await ctx.emit('tiloma-settings-changed', structuredClone(saved));
      return structuredClone(saved);
    },
  },
  tiloma_auth_status: { args: {}, run: (_, { state }) => authStatus(state) },
  tiloma_me: { args: {}, run: (_, { state }) => authStatus(state) },
  tiloma_auth_start: {
    args: { email: 'text' },
    run: ({ email }) => {
      const address = email.trim();
      if (!address || !address.includes('@')) throw '邮箱格式不对';
      return { ok: true };
    },
  },
  tiloma_auth_verify: {
    args: { email: 'text', code: 'text' },
    run: async ({ email, code }, ctx) => {
      const { state } = ctx;
      if (code !== state.authCode) throw '验证码不对或已过期';
      state.session = { email, userId: 'fake-user' };
      state.me = { user: { email } };
      await ctx.emit('tiloma-auth-changed', true);
      const llm = state.config.globalModelConfig.llm;
      if (!llm.providerId || !llm.model) {
        llm.providerId = 'tiloma';
        llm.model = 'tiloma-default';
        await ctx.emit('tiloma-config-updated', null);
      }
      return authStatus(state);
    },
  },
  tiloma_desktop_login_url: {
    args: {},
    run: (_, { state }) => {
      state.loginState = randomUUID();
      return `${CLOUD_WEB_BASE}/login?desktop=1&state=${state.loginState}`;
    },
  },
  tiloma_logout: {
    args: {},
    run: async (_, ctx) => {
      const { state } = ctx;
      state.session = null;
      state.me = null;
      const llm = state.config.globalModelConfig.llm;
      if (llm.providerId === 'tiloma') {
        llm.providerId = '';
        llm.model = '';
        await ctx.emit('tiloma-config-updated', null);
      }
      await ctx.emit('tiloma-auth-changed', false);
      return null;
    },
  },
  tiloma_sync_now: {
    args: {},
    run: async (_, ctx) => {
      const { state } = ctx;
      if (!state.session) return { pushed: 0, pulled: 0, skippedReason: '未登录' };
      if (!state.tilomaSettings.memorySyncEnabled) return { pushed: 0, pulled: 0, skippedReason: '未开启同步' };
      const unsynced = state.memory.filter((m) => !m.synced);
      for (const item of unsynced) item.synced = true;
      if (unsynced.length > 0) await ctx.emit('tiloma-memory-changed', null);
      return { pushed: unsynced.length, pulled: 0, skippedReason: null };
    },
  },
  tiloma_metrics: {
    args: {},
    run: (_, { state }) => {
      const metrics = emptyMetrics();
      const counters = { dictation: 'dictations', select: 'selects', candidate_pick: 'candidatePicks', describe: 'describes', delete: 'deletes', dismiss: 'dismisses', keyboard_fallback: 'keyboardFallbacks', respeak: 'respeaks' };
      for (const event of state.correctionEvents) if (counters[event.kind]) metrics[counters[event.kind]] += 1;
      return { last7: { ...metrics }, last30: { ...metrics }, all: { ...metrics } };
    },
  },
  tiloma_event: {
    args: { kind: 'text', fields: '?json' },
    run: ({ kind, fields }, { state }) => {
      if (CORRECTION_KINDS.includes(kind)) correctionEvent(state, kind, fields ?? {});
      return null;
    },
  },

  // memory, review and in-place correction
  tiloma_show_review: {
    args: { payload: 'record' },
    run: async ({ payload }, ctx) => {
      ctx.state.review = structuredClone(payload);
      await ctx.emit('tiloma-review-load', structuredClone(payload), 'review');
      return null;
    },
  },
  tiloma_get_review: { args: {}, run: (_, { state }) => structuredClone(state.review) },
  tiloma_commit: {
    args: { text: 'text' },
    run: ({ text }, { state }) => {
      state.review = null;
      if (text.trim()) {
        paste(state, text);
        correctionEvent(state, 'dictation', { via: 'review' });
      }
      return null;
    },
  },
  tiloma_cancel: {
    args: {},
    run: (_, { state }) => {
      state.review = null;
      return null;
    },
  },
  tiloma_deliver: {
    args: { payload: 'record' },
    run: ({ payload }, { state }) => {
      paste(state, payload.text);
      correctionEvent(state, 'dictation', {});
      return null;
    },
  },
  tiloma_candidates: {
    args: { request: 'record' },
    run: ({ request }, { state }) => {
      requireGlobalLlm(state.config);
      return [...new Set(state.candidates)].filter((c) => c !== request.selected).slice(0, 6);
    },
  },
  tiloma_save_wav: {
    args: { data: 'bytes' },
    run: ({ data }, { state }) => {
      const file = path.join(os.tmpdir(), `tiloma-respeak-${Date.now()}.wav`);
      state.wavs.push({ path: file, bytes: data.length });
      return file;
    },
  },
  tiloma_log: {
    args: { event: 'json' },
    run: ({ event }, { state }) => {
      state.frontendLog.push({ ...event, ts: Date.now() });
      return null;
    },
  },
  tiloma_learn_term: { args: { wrong: 'text', right: 'text' }, run: ({ wrong, right }, ctx) => learnTerm(ctx, wrong, right) },
  tiloma_get_pick: { args: {}, run: (_, { state }) => structuredClone(state.pick) },
  tiloma_pick_apply: {
    args: { original: 'text', value: 'text', kind: '?text', rank: '?i32', shown: '?u32', latencyMs: '?u64' },
    run: ({ original, value, kind, rank, shown, latencyMs }, ctx) => {
      const { state } = ctx;
      state.pick = null;
      if (value) paste(state, value);
      else state.typed.push({ deleted: original });
      const eventKind = !value ? 'delete' : kind === 'describe' || kind === 'respeak' ? kind : 'candidate_pick';
      correctionEvent(state, eventKind, { selLen: [...original].length, rank: rank ?? null, shown: shown ?? null, latencyMs: latencyMs ?? null });
      if (value) learnTerm(ctx, original, value);
      return null;
    },
  },
  tiloma_pick_close: {
    args: {},
    run: (_, { state }) => {
      if (state.pick) correctionEvent(state, 'dismiss', {});
      state.pick = null;
      return null;
    },
  },
  tiloma_memory_list: {
    args: { kind: '?text', query: '?text' },
    run: ({ kind, query }, { state }) => {
      const needle = (query ?? '').trim().toLowerCase();
      const matches = (item) =>
        !needle ||
        item.text.toLowerCase().includes(needle) ||
        (item.note ?? '').toLowerCase().includes(needle) ||
        item.aliases.some((a) => a.toLowerCase().includes(needle));
      return structuredClone(
        state.memory.filter((m) => !m.deleted && (!kind || kind === 'all' || m.kind === kind) && matches(m)).sort((a, b) => b.updatedAt - a.updatedAt),
      );
    },
  },
  tiloma_memory_add: {
    args: { kind: 'text', text: 'text', note: '?text' },
    run: async ({ kind, text, note }, ctx) => {
      if (!MEMORY_KINDS.includes(kind)) throw `bad kind ${kind}`;
      const trimmed = text.trim();
      if (!trimmed) throw 'empty';
      const now = Date.now();
      const item = {
        id: randomUUID(),
        kind,
        text: trimmed,
        note: note && note.trim() ? note : null,
        sourceApp: null,
        createdAt: now,
        updatedAt: now,
        status: 'approved',
        deleted: false,
        aliases: [],
        hits: 0,
        synced: false,
      };
      ctx.state.memory.push(item);
      if (kind === 'term') mirrorTerm(ctx.state, trimmed, []);
      await ctx.emit('tiloma-memory-changed', null);
      return structuredClone(item);
    },
  },
  tiloma_memory_update: {
    args: { id: 'text', patch: 'record' },
    run: async ({ id, patch }, ctx) => {
      if (patch.status != null && !MEMORY_STATUSES.includes(patch.status)) throw `bad status ${patch.status}`;
      if (patch.kind != null && !MEMORY_KINDS.includes(patch.kind)) throw `bad kind ${patch.kind}`;
      const item = ctx.state.memory.find((m) => m.id === id);
      if (!item) throw 'not found';
      const before = structuredClone(item);
      if (patch.text != null && patch.text.trim()) item.text = patch.text.trim();
      if (patch.note != null) item.note = patch.note.trim() ? patch.note : null;
      if (patch.status != null) item.status = patch.status;
      if (patch.kind != null) item.kind = patch.kind;
      item.updatedAt = Date.now();
      const unchanged = isLiveApprovedTerm(before) && isLiveApprovedTerm(item) && before.text === item.text;
      if (!unchanged) {
        if (isLiveApprovedTerm(before)) unmirrorTerm(ctx.state, before.text);
        if (isLiveApprovedTerm(item)) mirrorTerm(ctx.state, item.text, item.aliases);
      }
      await ctx.emit('tiloma-memory-changed', null);
      return structuredClone(item);
    },
  },
  // An unknown id succeeds and still announces a change.
  tiloma_memory_delete: {
    args: { id: 'text' },
    run: async ({ id }, ctx) => {
      const { state } = ctx;
      const index = state.memory.findIndex((m) => m.id === id);
      if (index >= 0) {
        const item = state.memory[index];
        if (isLiveApprovedTerm(item)) unmirrorTerm(state, item.text);
        if (item.synced) {
          item.deleted = true;
          item.updatedAt = Date.now();
        } else {
          state.memory.splice(index, 1);
        }
      }
      await ctx.emit('tiloma-memory-changed', null);
      return null;
    },
  },
};
