// The float panel's state and every event it handles. The view only draws
// `state`; the model owns the timers, the display-frame loops and the
// window-size calls. Nothing here throws into the event transport: a bad
// field of a payload is logged and ignored.
import {
  CHARS_PER_AUDIO_SECOND,
  FALLBACK_RATE_GPU,
  FALLBACK_RATE_OTHER,
  completionValue,
  progressCurve,
  skipLlmCurve,
} from './progress.js';
import { createViewStore } from '../../shared/view-store.js';

export const PREVIEW_COLLAPSED_KEY = 'murvane-preview-collapsed';
export const PREVIEW_HEIGHT_KEY = 'murvane-preview-height';
const PREVIEW_HEIGHTS = ['low', 'medium', 'high'];
const DEFAULT_PREVIEW_HEIGHT = 'medium';

export const ERROR_DISMISS_MS = 2000;
export const DISMISS_DELAY_MS = 100;
export const HIDE_DELAY_MS = 70;
export const HIDE_DELAY_COMPLETE_MS = 100;

// Slack for the continuity test of a re-estimate: p / 100 × e / e is not
// always p again in floating point.
const CONTINUITY_SLACK = 1e-9;

const isText = (value) => typeof value === 'string';
const isBool = (value) => typeof value === 'boolean';
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const isCount = (value) => Number.isInteger(value) && value >= 0;

// The thirteen fields of the panel record. The two required ones keep their
// last value when an update carries a bad one; an optional field with a bad
// value counts as absent.
const PANEL_FIELDS = [
  { name: 'visible', valid: isBool, required: true },
  { name: 'status', valid: isText, required: true },
  { name: 'sceneName', valid: isText },
  { name: 'text', valid: isText },
  { name: 'modelId', valid: isText },
  { name: 'device', valid: isText },
  { name: 'audioDuration', valid: isNumber },
  { name: 'isTranscribing', valid: isBool },
  { name: 'llmModelId', valid: isText },
  { name: 'hasLlmProfile', valid: isBool },
  { name: 'textLen', valid: isCount },
  { name: 'skipLlm', valid: isBool },
  { name: 'segmentTranscribe', valid: isBool },
];
const ESTIMATE_FIELDS = ['modelId', 'device', 'audioDuration', 'status', 'hasLlmProfile', 'llmModelId', 'textLen'];
const RUN_FIELDS = ['status', 'isTranscribing', 'visible', 'skipLlm'];

export function initialPanel() {
  const panel = {};
  for (const { name } of PANEL_FIELDS) panel[name] = null;
  return { ...panel, visible: false, status: 'idle' };
}

const hiddenError = () => ({ visible: false, error: '', originalTextOutput: false });
// The error pill of a dictation whose recognition did not finish in time.
const hiddenIncomplete = () => ({ visible: false, textKept: false });

// The view items every new dictation starts from.
const freshView = () => ({
  llmError: hiddenError(),
  recognitionIncomplete: hiddenIncomplete(),
  isHiding: false,
  previewText: '',
  previewVisible: false,
  isExpandingWindow: false,
  pendingText: '',
  textVisible: true,
  pillHidden: false,
  hasAutoExpanded: false,
  voiceDetected: false,
  progress: 0,
  estimatedMs: 0,
});

function describeValue(value) {
  if (value === undefined) return 'missing';
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// "true" only when stored so; a storage that cannot be read counts as open.
function readCollapsed(storage) {
  try {
    return storage?.getItem(PREVIEW_COLLAPSED_KEY) === 'true';
  } catch {
    return false;
  }
}

export function readPreviewHeight(storage) {
  try {
    const value = storage?.getItem(PREVIEW_HEIGHT_KEY);
    return PREVIEW_HEIGHTS.includes(value) ? value : DEFAULT_PREVIEW_HEIGHT;
  } catch {
    return DEFAULT_PREVIEW_HEIGHT;
  }
}

// clock: {now() ms, frame(fn) → handle, cancelFrame(handle), after(ms, fn) → handle, cancel(handle)}.
// helpers: estimateTranscribeTime and estimateLlmTime of the page's speed caches.
export function createFloatPanelModel({ invokeCommand, logger, helpers, storage, clock }) {
  const store = createViewStore({
    ...freshView(),
    panel: initialPanel(),
    isMicrophoneInitializing: false,
    previewCollapsed: readCollapsed(storage),
  });
  const set = store.set;
  let segments = new Map();
  let run = null;
  let runFrame = null;
  let runIds = 0;
  let completionFrame = null;
  let errorTimer = null;
  let dismissing = false;
  // Bumped by every new dictation, so a window-size answer of an earlier one is dropped.
  let dictation = 0;

  function logFailure(action) {
    return (error) => {
      logger.error(`${action} failed: ${errorText(error)}`);
    };
  }

  // Two display frames: the layout change is painted before the window changes size.
  function afterTwoFrames(fn) {
    clock.frame(() => clock.frame(fn));
  }

  function setPanelHeight(expanded, previewHeight) {
    return Promise.resolve()
      .then(() => invokeCommand('set_float_panel_height', { expanded, previewHeight }))
      .catch(logFailure('set_float_panel_height'));
  }

  // --- progress estimate, run and completion ---

  function polishingSeconds(panel, textLen) {
    if (panel.hasLlmProfile !== true || !panel.llmModelId || panel.skipLlm === true) return 0;
    const seconds = helpers.estimateLlmTime(panel.llmModelId, textLen).estimatedTime;
    return isNumber(seconds) ? seconds : 0;
  }

  function recomputeEstimate() {
    const panel = store.state.panel;
    const duration = panel.audioDuration;
    if (panel.modelId && panel.device && duration > 0) {
      const asr = helpers.estimateTranscribeTime(panel.modelId, panel.device, duration).estimatedTime;
      const textLen = panel.textLen ? panel.textLen : Math.round(duration * CHARS_PER_AUDIO_SECOND);
      const estimatedMs = ((isNumber(asr) ? asr : 0) + polishingSeconds(panel, textLen)) * 1000;
      set({ estimatedMs });
      if (run) {
        if (store.state.progress > 0) {
          // Go on from the shown value at the new pace when the new curve
          // reaches it; otherwise the fill holds until the curve passes it.
          const elapsed = (store.state.progress / 100) * estimatedMs;
          if (progressCurve(elapsed, estimatedMs) >= store.state.progress - CONTINUITY_SLACK) run.startTime = clock.now() - elapsed;
        }
        run.estimatedMs = estimatedMs;
      }
    } else if (panel.status === 'transcribing') {
      const rate = panel.device === 'GPU' ? FALLBACK_RATE_GPU : FALLBACK_RATE_OTHER;
      const d = duration ? duration : 1;
      const textLen = panel.textLen ? panel.textLen : Math.round(d * CHARS_PER_AUDIO_SECOND);
      set({ estimatedMs: (d * rate + polishingSeconds(panel, textLen)) * 1000 });
    }
  }

  function stopRun() {
    run = null;
    if (runFrame !== null) clock.cancelFrame(runFrame);
    runFrame = null;
  }

  function runStep(current) {
    runFrame = null;
    if (current !== run || store.state.progress >= 100) return;
    const elapsed = clock.now() - current.startTime;
    const value = current.isSkipLlm ? skipLlmCurve(elapsed) : progressCurve(elapsed, current.estimatedMs);
    // The fill never moves back while the run lasts.
    if (isNumber(value) && value > store.state.progress) set({ progress: value });
    runFrame = clock.frame(() => runStep(current));
  }

  function restartRun() {
    stopRun();
    const panel = store.state.panel;
    if (panel.visible === true && panel.status === 'transcribing' && panel.isTranscribing === true) {
      run = { id: ++runIds, startTime: clock.now(), estimatedMs: store.state.estimatedMs, isSkipLlm: panel.skipLlm === true };
      const current = run;
      runFrame = clock.frame(() => runStep(current));
    }
  }

  function cancelCompletion() {
    if (completionFrame !== null) clock.cancelFrame(completionFrame);
    completionFrame = null;
  }

  function startCompletion() {
    cancelCompletion();
    const p0 = store.state.progress;
    const start = clock.now();
    const step = () => {
      const value = completionValue(p0, clock.now() - start);
      set({ progress: value });
      completionFrame = value < 100 ? clock.frame(step) : null;
    };
    completionFrame = clock.frame(step);
  }

  // Replaces the panel copy and runs the estimate and the run when their inputs changed.
  function applyPanel(next) {
    const before = store.state.panel;
    set({ panel: next });
    if (ESTIMATE_FIELDS.some((name) => before[name] !== next[name])) recomputeEstimate();
    if (RUN_FIELDS.some((name) => before[name] !== next[name])) restartRun();
  }

  function readUpdate(payload, before) {
    const next = { ...before };
    for (const { name, valid, required } of PANEL_FIELDS) {
      const value = payload[name];
      if (valid(value)) next[name] = value;
      else if (required) {
        logger.warn(`float-panel-update: ignored ${name} ${describeValue(value)}`);
      } else {
        if (value !== undefined && value !== null) logger.warn(`float-panel-update: ignored ${name} ${describeValue(value)}`);
        next[name] = null;
      }
    }
    return next;
  }

  // --- preview text ---

  function storedCollapsed() {
    return readCollapsed(storage);
  }

  // A text that arrives while the window grows is newer than the one held back.
  function showText(text, visible) {
    set({ previewText: text, previewVisible: visible, pendingText: '' });
  }

  function openAutomatically(text, hidePill) {
    const mine = dictation;
    set({ isExpandingWindow: true, textVisible: false, pendingText: text, ...(hidePill ? { pillHidden: true } : {}) });
    afterTwoFrames(() =>
      setPanelHeight(true, readPreviewHeight(storage)).then(() => {
        if (mine !== dictation) return;
        const patch = { isExpandingWindow: false, textVisible: true, pillHidden: false };
        if (store.state.pendingText !== '') Object.assign(patch, { previewText: store.state.pendingText, previewVisible: true, pendingText: '' });
        set(patch);
      }),
    );
  }

  function joinedSegments() {
    return [...segments.entries()]
      .sort((a, b) => a[0] - b[0])
      .map(([, segment]) => segment.text)
      .filter((text) => text !== '')
      .join(' ');
  }

  function segmentResult(name, payload, final) {
    if (store.state.panel.status !== 'recording') return;
    const { segmentIndex, version, text } = payload ?? {};
    if (!isCount(segmentIndex) || !isCount(version) || !isText(text)) {
      logger.warn(`${name}: ignored an update without segmentIndex, version and text`);
      return;
    }
    const stored = segments.get(segmentIndex);
    if (stored && stored.version > version) return;
    segments.set(segmentIndex, { text, version });
    const joined = joinedSegments();
    if (final) {
      showText(joined, joined !== '');
      return;
    }
    if (joined === '') return;
    if (store.state.hasAutoExpanded) {
      showText(joined, true);
      return;
    }
    set({ hasAutoExpanded: true });
    if (storedCollapsed()) showText(joined, true);
    else openAutomatically(joined, true);
  }

  // --- dismissal of the error pill ---

  function cancelErrorTimer() {
    if (errorTimer !== null) clock.cancel(errorTimer);
    errorTimer = null;
  }

  const errorShowing = () => store.state.llmError.visible || store.state.recognitionIncomplete.visible;

  // Shows one error pill in place of the other; a pill that was not showing
  // shrinks the window and starts the dismissal timer.
  function showErrorPill(change) {
    const wasVisible = errorShowing();
    set({ llmError: hiddenError(), recognitionIncomplete: hiddenIncomplete(), ...change });
    if (wasVisible) return;
    setPanelHeight(false, null);
    errorTimer = clock.after(ERROR_DISMISS_MS, () => {
      errorTimer = null;
      dismissError();
    });
  }

  function dismissError() {
    if (!errorShowing() || dismissing) return;
    cancelErrorTimer();
    dismissing = true;
    set({ isHiding: true });
    Promise.resolve()
      .then(() => invokeCommand('clear_preview_text'))
      .catch(logFailure('clear_preview_text'));
    clock.after(DISMISS_DELAY_MS, () => {
      dismissing = false;
      set({ isHiding: false, llmError: hiddenError(), recognitionIncomplete: hiddenIncomplete(), previewText: '', previewVisible: false });
      applyPanel({ ...store.state.panel, visible: false });
    });
  }

  // --- events ---

  function onUpdate(payload) {
    if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) {
      logger.warn(`float-panel-update: ignored a payload that is no record: ${describeValue(payload)}`);
      return;
    }
    const before = store.state.panel;
    const next = readUpdate(payload, before);
    if (next.visible === true && before.visible !== true) {
      dictation++;
      segments = new Map();
      stopRun();
      cancelCompletion();
      set({ ...freshView(), isMicrophoneInitializing: true });
      cancelErrorTimer();
    }
    if (next.status !== 'recording') set({ voiceDetected: false });
    if (before.status !== 'transcribing' && next.status === 'transcribing') set({ progress: 0 });
    applyPanel(next);
  }

  function onHide() {
    const arrival = store.state.progress;
    if (arrival < 100 && store.state.panel.status === 'transcribing') startCompletion();
    else cancelCompletion();
    set({ isHiding: true });
    clock.after(arrival < 100 ? HIDE_DELAY_MS : HIDE_DELAY_COMPLETE_MS, () => {
      cancelCompletion();
      cancelErrorTimer();
      set({ isHiding: false, llmError: hiddenError(), recognitionIncomplete: hiddenIncomplete(), progress: 0, voiceDetected: false, isMicrophoneInitializing: false });
      applyPanel({ ...store.state.panel, visible: false });
    });
  }

  function onVadStatus(payload) {
    if (!isBool(payload?.isVoice)) {
      logger.warn(`vad-status: ignored isVoice ${describeValue(payload?.isVoice)}`);
      return;
    }
    set({ voiceDetected: payload.isVoice });
  }

  function onStreamingText(payload) {
    const text = payload?.displayText;
    if (!isText(text)) {
      logger.warn(`streaming-text-update: ignored displayText ${describeValue(text)}`);
      return;
    }
    if (!store.state.hasAutoExpanded && text !== '') {
      set({ hasAutoExpanded: true });
      if (!storedCollapsed()) {
        openAutomatically(text, false);
        return;
      }
    }
    showText(text, true);
  }

  function onStreamingError(payload) {
    logger.error(`streaming-error: ${describeValue(payload?.error)}`);
    const saved = payload?.savedText;
    if (isText(saved) && saved !== '') set({ previewText: saved, pendingText: '' });
  }

  function onLlmError(payload) {
    let error = payload?.error;
    if (!isText(error)) {
      logger.warn(`llm-error: ignored error ${describeValue(error)}`);
      error = '';
    }
    showErrorPill({ llmError: { visible: true, error, originalTextOutput: payload?.originalTextOutput === true } });
  }

  function onRecognitionIncomplete(payload) {
    let textKept = payload?.textKept;
    if (!isBool(textKept)) {
      logger.warn(`recognition-incomplete: ignored textKept ${describeValue(textKept)}`);
      textKept = false;
    }
    showErrorPill({ recognitionIncomplete: { visible: true, textKept } });
  }

  // Polishing reported its end: the fill completes now instead of at the hide.
  function onLlmProgress(progress) {
    if (progress?.stage !== 'complete') return;
    stopRun();
    startCompletion();
  }

  // --- user actions ---

  function toggleCollapse() {
    if (!store.state.previewVisible || store.state.previewText === '') return;
    const closing = !store.state.previewCollapsed;
    try {
      storage.setItem(PREVIEW_COLLAPSED_KEY, closing ? 'true' : 'false');
    } catch (error) {
      logger.error(`Failed to store the preview collapse choice: ${errorText(error)}`);
    }
    const mine = dictation;
    if (closing) {
      set({ textVisible: false });
      afterTwoFrames(() =>
        setPanelHeight(false, null).then(() => {
          if (mine === dictation) set({ previewCollapsed: true, textVisible: true });
          else set({ previewCollapsed: true });
        }),
      );
    } else {
      set({ textVisible: false, isExpandingWindow: true });
      afterTwoFrames(() =>
        setPanelHeight(true, readPreviewHeight(storage)).then(() => {
          if (mine === dictation) set({ previewCollapsed: false, isExpandingWindow: false, textVisible: true });
          else set({ previewCollapsed: false });
        }),
      );
    }
  }

  function resetPosition() {
    return Promise.resolve()
      .then(() => invokeCommand('reset_float_panel_position'))
      .catch(logFailure('reset_float_panel_position'));
  }

  return {
    get state() {
      return store.state;
    },
    subscribe: store.subscribe,
    previewHeight: () => readPreviewHeight(storage),
    events: {
      'float-panel-update': onUpdate,
      'float-panel-hide': onHide,
      'vad-status': onVadStatus,
      'microphone-initializing': () => set({ isMicrophoneInitializing: true }),
      'recording-started': () => set({ isMicrophoneInitializing: false }),
      'streaming-text-update': onStreamingText,
      'streaming-partial-update': (payload) => segmentResult('streaming-partial-update', payload, false),
      'streaming-final-update': (payload) => segmentResult('streaming-final-update', payload, true),
      'streaming-error': onStreamingError,
      'streaming-recording-stopped': () => {
        segments = new Map();
      },
      'llm-error': onLlmError,
      'recognition-incomplete': onRecognitionIncomplete,
      // The panel keeps its state, so that the fill can finish.
      'preview-window-hide': () => {},
    },
    onLlmProgress,
    dismissError,
    toggleCollapse,
    resetPosition,
  };
}
