// Helpers the main page and the float page share around a dictation: the
// polishing call and its progress, the page's copies of the speed statistics
// with their estimators, scene labels and the stored word count. Each page
// loads its own copy, so each has its own caches.

import { createLogger, invokeCommand as defaultInvoke, listenEvent as defaultListen } from './logger.js';

const ASR_MIN_SAMPLES = 3;
const ASR_DEFAULT_RTF_GPU = 0.8;
const ASR_DEFAULT_RTF_OTHER = 5;

const LLM_SHORT_LIMIT = 100;
const LLM_MEDIUM_LIMIT = 300;
const LLM_MIN_SAMPLES = 3;
const LLM_DEFAULT_SHORT_MS = 1000;
const LLM_DEFAULT_MEDIUM_MS = 1400;
const LLM_LONG_BASE_MS = 1400;
const LLM_DEFAULT_LONG_CHARS_PER_SEC = 80;

export const PROMPT_TYPE_LABEL_KEYS = {
  lightPolish: 'llmConfig.promptTypes.lightPolish',
  translate: 'llmConfig.promptTypes.translate',
  optimizePrompt: 'llmConfig.promptTypes.optimizePrompt',
  professionalPolish: 'llmConfig.promptTypes.professionalPolish',
  meetingSecretary: 'llmConfig.promptTypes.meetingSecretary',
};
export const CUSTOM_PROMPT_LABEL_KEY = 'llmConfig.promptTypes.custom';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A statistics field that is no finite number counts as absent.
function numberOr(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function statsMap(answer) {
  return isRecord(answer) && isRecord(answer.stats) ? answer.stats : {};
}

function entryOf(cache, key) {
  return Object.hasOwn(cache, key) && isRecord(cache[key]) ? cache[key] : null;
}

const ACCURACY_COLOURS = [
  { upTo: 10, colour: 'green' },
  { upTo: 30, colour: 'orange' },
  { upTo: Infinity, colour: 'red' },
];

function colourOf(percent) {
  return ACCURACY_COLOURS.find((row) => percent <= row.upTo).colour;
}

// Difference of a measured time from its estimate, in seconds and in percent of the estimate.
function difference(estimated, actual) {
  const seconds = actual - estimated;
  const percent = estimated === 0 ? 0 : (Math.abs(seconds) / estimated) * 100;
  return { seconds, percent };
}

export function createDictationHelpers({
  invokeCommand = defaultInvoke,
  listenEvent = defaultListen,
  logger = createLogger('LLM'),
  console: out = globalThis.console,
} = {}) {
  const asrCache = { stats: {}, initialised: false };
  const llmCache = { stats: {}, initialised: false };

  // Resolves with the polishing response {success, text, error, tokensUsed}; a command error rejects.
  function processTextForSceneWithProgress(sceneId, text, prompt) {
    const length = typeof text === 'string' ? text.length : 0;
    logger.debug(`processTextForSceneWithProgress: sceneId=${sceneId}, textLen=${length}, hasPrompt=${Boolean(prompt)}`);
    return invokeCommand('llm_process_text_for_scene_with_progress', { sceneId, text, prompt });
  }

  // Resolves with the unsubscribe function.
  function onLlmProgress(callback) {
    return listenEvent('llm-progress', (event) => {
      const progress = event?.payload;
      logger.debug(`LLM progress: stage=${progress?.stage}, percentage=${progress?.percentage}`);
      callback(progress);
    });
  }

  const getLlmPromptPresets = () => invokeCommand('get_llm_prompt_presets');
  const getProviderList = () => invokeCommand('get_provider_list');

  // Loaded once; a failed load leaves an empty cache, so estimates use their defaults.
  async function initCache(cache, command, what) {
    if (cache.initialised) return;
    try {
      cache.stats = statsMap(await invokeCommand(command));
      out.log(`[Performance] ${what}: ${Object.keys(cache.stats).length} 条`);
    } catch (error) {
      cache.stats = {};
      out.warn(`[Performance] ${what}失败: ${errorText(error)}`);
    }
    cache.initialised = true;
  }

  const initPerformanceCache = () => initCache(asrCache, 'get_performance_stats', '已加载识别性能统计');
  const initLlmPerformanceCache = () => initCache(llmCache, 'get_llm_performance_stats', '已加载 LLM 性能统计');

  // A failed reload keeps the old cache.
  async function reloadLlmPerformanceCache() {
    try {
      llmCache.stats = statsMap(await invokeCommand('get_llm_performance_stats'));
      llmCache.initialised = true;
    } catch (error) {
      out.error(`[Performance] 重新加载 LLM 性能统计失败: ${errorText(error)}`);
    }
  }

  const getPerformanceCacheSnapshot = () => ({ ...asrCache.stats });

  // Seconds of recognition for audioDuration seconds of audio.
  function estimateTranscribeTime(modelId, device, audioDuration) {
    const entry = entryOf(asrCache.stats, `${modelId}_${device}`);
    const samples = numberOr(entry?.samples, 0);
    const avgRtf = numberOr(entry?.avgRtf, 0);
    if (entry && samples >= ASR_MIN_SAMPLES && typeof entry.avgRtf === 'number' && Number.isFinite(entry.avgRtf)) {
      return { estimatedTime: audioDuration * avgRtf, hasSufficientData: true, samples, avgRtf };
    }
    const fallback = device === 'GPU' ? ASR_DEFAULT_RTF_GPU : ASR_DEFAULT_RTF_OTHER;
    return { estimatedTime: audioDuration * fallback, hasSufficientData: false, samples, avgRtf: avgRtf !== 0 ? avgRtf : fallback };
  }

  // Polishing time of a text of textLen characters. The page's limits differ
  // from the back end's own classes: 300 characters is still medium here.
  function estimateLlmTime(modelId, textLen) {
    const entry = entryOf(llmCache.stats, modelId);
    if (textLen <= LLM_MEDIUM_LIMIT) {
      const interval = textLen < LLM_SHORT_LIMIT ? 'short' : 'medium';
      const fallbackMs = interval === 'short' ? LLM_DEFAULT_SHORT_MS : LLM_DEFAULT_MEDIUM_MS;
      const bucket = isRecord(entry?.[interval]) ? entry[interval] : {};
      const samples = numberOr(bucket.samples, 0);
      const measured = numberOr(bucket.avgTimeMs, null);
      const sufficient = samples >= LLM_MIN_SAMPLES && measured !== null;
      const timeMs = sufficient ? measured : fallbackMs;
      return { estimatedTime: timeMs / 1000, hasSufficientData: sufficient, interval, samples, avgTimeMs: timeMs };
    }
    const longSamples = numberOr(entry?.longSamples, 0);
    const learned = numberOr(entry?.longCharsPerSec, 0);
    // A speed of zero or below is no speed: it would make the estimate endless.
    const charsPerSec = learned > 0 && longSamples > 0 ? learned : LLM_DEFAULT_LONG_CHARS_PER_SEC;
    const timeMs = LLM_LONG_BASE_MS + ((textLen - LLM_MEDIUM_LIMIT) / charsPerSec) * 1000;
    return {
      estimatedTime: timeMs / 1000,
      hasSufficientData: longSamples >= LLM_MIN_SAMPLES,
      interval: 'long',
      samples: longSamples,
      avgTimeMs: timeMs,
      charsPerSec,
    };
  }

  // Console only: estimate against measurement for recognition and, after polishing, for polishing.
  function logPerformanceComparison(report) {
    const asrEstimated = numberOr(report?.asrEstimatedTime, 0);
    const asrActual = numberOr(report?.asrActualTime, 0);
    const hasLlm = typeof report?.llmEstimatedTime === 'number' && typeof report?.llmActualTime === 'number';
    const line = (label, estimated, actual, detail) => {
      const { seconds, percent } = difference(estimated, actual);
      out.log(
        `%c[Performance] ${label}: 预估 ${estimated.toFixed(2)}s, 实际 ${actual.toFixed(2)}s, 差异 ${seconds >= 0 ? '+' : ''}${seconds.toFixed(2)}s (${percent.toFixed(1)}%)${detail}`,
        `color: ${colourOf(percent)}`,
      );
    };
    out.log('[Performance] ===== 预估对比报告 =====');
    line(
      `ASR ${report?.asrModelId ?? ''} (${report?.asrDevice ?? ''})`,
      asrEstimated,
      asrActual,
      `, samples=${numberOr(report?.asrSamples, 0)}, avgRtf=${numberOr(report?.asrAvgRtf, 0).toFixed(3)}`,
    );
    let estimated = asrEstimated;
    let actual = asrActual;
    if (hasLlm) {
      const llmEstimated = numberOr(report.llmEstimatedTime, 0);
      const llmActual = numberOr(report.llmActualTime, 0);
      line(
        `LLM ${report.llmModelId ?? ''}`,
        llmEstimated,
        llmActual,
        `, samples=${numberOr(report.llmSamples, 0)}, avgTimePerChar=${numberOr(report.llmAvgTimePerChar, 0).toFixed(2)}ms`,
      );
      estimated += llmEstimated;
      actual += llmActual;
    }
    const total = difference(estimated, actual);
    out.log(
      `%c[Performance] 总计: 预估 ${estimated.toFixed(2)}s, 实际 ${actual.toFixed(2)}s, 差异 ${total.seconds >= 0 ? '+' : ''}${total.seconds.toFixed(2)}s (${total.percent.toFixed(1)}%)`,
      `color: ${colourOf(total.percent)}`,
    );
    const accuracy = Math.max(0, 100 - total.percent);
    let verdict;
    if (accuracy >= 90) verdict = '✅ 预估非常准确';
    else if (accuracy >= 70) verdict = '⚠️ 预估基本合理';
    else if (actual > estimated) verdict = '🔴 实际耗时超出预估，需要优化预估模型';
    else verdict = '🟡 预估偏大，可考虑收紧';
    out.log(`[Performance] 准确度 ${accuracy.toFixed(1)}%: ${verdict}`);
    return { accuracy, verdict };
  }

  return {
    processTextForSceneWithProgress,
    onLlmProgress,
    getLlmPromptPresets,
    getProviderList,
    initPerformanceCache,
    initLlmPerformanceCache,
    reloadLlmPerformanceCache,
    getPerformanceCacheSnapshot,
    estimateTranscribeTime,
    estimateLlmTime,
    logPerformanceComparison,
  };
}

// '' for no prompt type; the translated label of a built-in one; otherwise
// the type itself, which names a custom preset (customPresets: name → prompt).
export function getPromptTypeLabel(promptType, translate, customPresets) {
  if (typeof promptType !== 'string' || promptType === '') return '';
  if (Object.hasOwn(PROMPT_TYPE_LABEL_KEYS, promptType)) return translate(PROMPT_TYPE_LABEL_KEYS[promptType]);
  return promptType;
}

// The label the pages show for a scene: "Custom" whenever it has its own prompt.
export function getScenePromptLabel(promptType, customPrompt, translate, customPresets) {
  if (typeof customPrompt === 'string' && customPrompt.trim() !== '') return translate(CUSTOM_PROMPT_LABEL_KEY);
  return getPromptTypeLabel(promptType, translate, customPresets) || '';
}

const CJK = /[\u4e00-\u9fa5]/g;
const LATIN = /[a-zA-Z]/g;

// The word count stored with a dictation: characters for mostly-Chinese text
// (UTF-16 code units, blanks left out), words for mostly-Latin text.
export function countWords(text) {
  if (typeof text !== 'string' || text.trim() === '') return 0;
  const cjk = text.match(CJK)?.length ?? 0;
  const letters = text.match(LATIN)?.length ?? 0;
  if (cjk >= letters) return text.replace(/\s/g, '').length;
  return text.trim().split(/\s+/).filter(Boolean).length;
}

const pageHelpers = createDictationHelpers();

export const {
  processTextForSceneWithProgress,
  onLlmProgress,
  getLlmPromptPresets,
  getProviderList,
  initPerformanceCache,
  initLlmPerformanceCache,
  reloadLlmPerformanceCache,
  getPerformanceCacheSnapshot,
  estimateTranscribeTime,
  estimateLlmTime,
  logPerformanceComparison,
} = pageHelpers;
