// The main page's dictation controller: turns scene shortcut presses into
// one dictation each (float panel, model check, capture, stop), then runs the
// post-recording workflow (recognised text, polishing, delivery, history) and
// handles Escape. Everything runs on the page's one event loop.
//
// A stop whose recognition did not finish in time is no delivery: nothing is
// polished or pasted, and the partial text is kept in the history marked as
// incomplete (the float panel and a toast say so).
//
// Beyond one dictation at a time: a start press while an earlier workflow
// still polishes starts a new recording; the earlier workflow keeps the text
// it fetched after its stop and leaves the new recording's preview text
// alone, and the new recording's workflow runs after it. Only the dictation
// that showed the float panel last hides it.
import { needsReview as defaultNeedsReview } from '../../shared/cloud.js';
import { countWords, getScenePromptLabel } from '../../shared/dictation-helpers.js';
import { modelKey } from '../../shared/model-keys.js';
import { BUILT_IN_PROMPT_TYPES } from '../../shared/prompt-presets.js';

export const WORKFLOW_HIDE_DELAY_MS = 100;
export const PREVIEW_REFETCH_DELAY_MS = 50;
export const LLM_ERROR_HIDE_MS = 2000;

// A deliver error after these parts of the paste chord went out may already
// have pasted the text: it is not pasted a second time.
const PASTE_CHORD_SENT = ['Failed to click V: ', 'Failed to release Meta: '];

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

const compact = (record) => Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined && value !== null));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isNonBlank = (value) => typeof value === 'string' && value.trim() !== '';

function deferred() {
  let resolve;
  const promise = new Promise((done) => (resolve = done));
  return { promise, resolve };
}

// At most one listener per event name however often the view mounts.
export function createListenerRegistry(listen) {
  const listeners = new Map();
  const pendingSetup = new Map();

  async function ensureOnce(name, handler) {
    await pendingSetup.get(name);
    listeners.get(name)?.();
    listeners.delete(name);
    const setup = listen(name, handler);
    pendingSetup.set(name, setup.catch(() => undefined));
    try {
      listeners.set(name, await setup);
    } finally {
      pendingSetup.delete(name);
    }
  }

  function off(name) {
    listeners.get(name)?.();
    listeners.delete(name);
  }

  function offAll() {
    for (const unsubscribe of listeners.values()) unsubscribe();
    listeners.clear();
  }

  return { ensureOnce, off, offAll };
}

// The prompt the scene's polishing uses: its own prompt, else its preset.
export function scenePrompt(scene, storedPresets, t) {
  if (isNonBlank(scene?.customPrompt)) return scene.customPrompt;
  const stored = storedPresets ?? {};
  const presets = Object.fromEntries(BUILT_IN_PROMPT_TYPES.map((name) => [name, isNonBlank(stored[name]) ? stored[name] : t(`llmConfig.presets.${name}`)]));
  const custom = stored.customPresets ?? {};
  const type = isNonBlank(scene?.promptType) ? scene.promptType : 'lightPolish';
  if (Object.hasOwn(presets, type)) return presets[type];
  return typeof custom[type] === 'string' ? custom[type] : presets.lightPolish;
}

// deps: invoke, listen, emitTo, logger, console, t, toast(record),
// getConfig(), getDownloadStates(), checkModelExists(key),
// openModelNotDownloaded(name), prependHistory(record), history
// ({addHistoryRecord}), helpers (dictation-helpers), audio, keyboard,
// createRecorder, onRecorderStatus(status), target (DOM window), now().
export function createDictationController(deps) {
  const {
    invoke,
    listen,
    emitTo,
    logger,
    console: out = globalThis.console,
    t,
    toast,
    getConfig,
    getDownloadStates,
    checkModelExists,
    openModelNotDownloaded,
    prependHistory,
    history,
    helpers,
    keyboard,
    needsReview = defaultNeedsReview,
    target = globalThis.window,
    now = () => Date.now(),
  } = deps;

  const refs = {
    isProcessingShortcut: false,
    isWorkflowRunning: false,
    currentScene: null,
    skipLlm: false,
    pendingTranscribeSecs: 0,
    recordingDurationSecs: 0,
    tilomaSettings: null,
  };
  // Every start press that shows the panel opens a new dictation number.
  let startSeq = 0;
  let stopping = false;
  let lastStoppedSeq = 0;
  const pendingSeqs = new Set();
  const cancelledSeqs = new Set();
  let workflowQueue = Promise.resolve();
  // Settles once the latest stopped dictation has fetched its text.
  let fetchGate = Promise.resolve();
  const timers = new Set();
  const registry = createListenerRegistry(listen);
  const unsubscribers = [];
  let disposed = false;

  const recorder = deps.createRecorder({
    onRecordingStarted: () => logger.info('Recording actually started'),
    onRecordingStopped: (stopped) => onRecordingStopped(stopped),
    onError: (message) => {
      logger.error(`Recorder error: ${message}`);
      hideFloatPanelStatus('recorder-error');
    },
    onStatusChange: (status) => deps.onRecorderStatus?.(status),
  });

  function later(ms, action) {
    const id = setTimeout(() => {
      timers.delete(id);
      action();
    }, ms);
    timers.add(id);
  }

  const globalKey = (config) => modelKey(config?.globalModelConfig?.asrModel);

  function sceneLabel(scene, config) {
    return getScenePromptLabel(scene?.promptType, scene?.customPrompt, t, config?.llmPromptPresets?.customPresets ?? {});
  }

  async function showFloatPanelStatus(status, sceneName, text, extra = {}) {
    const state = compact({ visible: true, status, sceneName, text, ...extra });
    try {
      await invoke('show_float_panel', { state });
    } catch (error) {
      logger.error(`Failed to show float panel: ${errorText(error)}`);
    }
  }

  async function hideFloatPanelStatus(reason) {
    try {
      await invoke('hide_float_panel', { reason: reason ?? 'unknown' });
    } catch (error) {
      logger.error(`Failed to hide float panel: ${errorText(error)}`);
    }
  }

  async function startPress(scene, config, key, modelName) {
    startSeq += 1;
    showFloatPanelStatus('recording', sceneLabel(scene, config), undefined, { segmentTranscribe: config.segmentTranscribe ?? true });
    refs.recordingDurationSecs = 0;
    refs.skipLlm = false;
    let exists;
    try {
      exists = await checkModelExists(key);
    } catch (error) {
      logger.error(`[HANDLE_SHORTCUT] Model check failed: ${errorText(error)}`);
      hideFloatPanelStatus('recording-start-failed');
      return;
    }
    if (!exists) {
      hideFloatPanelStatus('model-not-found');
      openModelNotDownloaded(modelName);
      return;
    }
    // A new recording clears the back end's preview text: the dictation
    // stopped before it fetches its own first.
    await fetchGate;
    if (await recorder.start(scene.id)) {
      invoke('register_esc_cancel').catch((error) => logger.error(`Failed to register ESC cancel: ${errorText(error)}`));
    } else {
      logger.error('Failed to start recording');
      hideFloatPanelStatus('recording-start-failed');
    }
  }

  async function stopPress(scene, config, key, skipLlm) {
    showFloatPanelStatus('transcribing', sceneLabel(scene, config), undefined, { modelId: key, device: 'GPU', audioDuration: 0, isTranscribing: true, skipLlm });
    stopping = true;
    try {
      await recorder.stop();
    } catch (error) {
      logger.error(`[HANDLE_SHORTCUT] stop() failed with error: ${errorText(error)}`);
    } finally {
      stopping = false;
    }
  }

  // HANDLE_SHORTCUT: the matcher calls it and does not wait for it.
  async function handleShortcut(sceneId, skipLlm) {
    if (refs.isProcessingShortcut) {
      logger.info('[HANDLE_SHORTCUT] Shortcut already processing, ignoring duplicate');
      return;
    }
    refs.isProcessingShortcut = true;
    try {
      const config = getConfig();
      const scene = (config?.scenes ?? []).find((entry) => entry.id === sceneId);
      if (!scene) {
        logger.warn(`Scene not found: ${sceneId}`);
        return;
      }
      const ref = config.globalModelConfig?.asrModel;
      const key = globalKey(config);
      const model = (config.models ?? []).find((entry) => entry?.id === ref?.modelId);
      const modelName = model?.name ?? ref?.modelId ?? '';
      if (getDownloadStates()?.[key]?.downloading) {
        toast({ type: 'info', title: t('toast.modelDownloading', { name: modelName }) });
        return;
      }
      refs.currentScene = scene;
      refs.skipLlm = skipLlm;
      if (recorder.isRecording) await stopPress(scene, config, key, skipLlm);
      else await startPress(scene, config, key, modelName);
    } catch (error) {
      logger.error(`[HANDLE_SHORTCUT] failed: ${errorText(error)}`);
    } finally {
      logger.debug('Resetting isProcessingShortcutRef to false');
      refs.isProcessingShortcut = false;
    }
  }

  // stopped: {incomplete}, from the recorder's stop.
  function onRecordingStopped(stopped) {
    const scene = refs.currentScene;
    if (!scene) {
      logger.warn('No current scene, skipping workflow');
      return;
    }
    const seq = startSeq;
    lastStoppedSeq = seq;
    pendingSeqs.add(seq);
    const fetched = deferred();
    fetchGate = fetched.promise;
    const captured = { pendingSecs: refs.pendingTranscribeSecs, durationSecs: refs.recordingDurationSecs, skipLlm: refs.skipLlm, incomplete: stopped?.incomplete === true };
    const run = workflowQueue.then(() => voiceWorkflow(scene, { seq, captured, onFetched: fetched.resolve }));
    workflowQueue = run.catch(() => undefined);
    return run;
  }

  // A workflow's hide, skipped once a newer start press has shown the panel.
  function hideOwnPanel(reason, seq) {
    if (startSeq === seq) return hideFloatPanelStatus(reason);
    logger.info(`Float panel kept for a newer recording (${reason})`);
  }

  // Sends the float panel its error pill; the pill has its 2 s, then the
  // panel goes with `reason`, unless a newer dictation showed it.
  function emitPanelError(name, payload, reason, seq) {
    Promise.resolve()
      .then(() => emitTo('float-panel', name, payload))
      .catch((error) => logger.error(`Failed to emit ${name} event: ${errorText(error)}`));
    later(LLM_ERROR_HIDE_MS, () => {
      hideOwnPanel(reason, seq);
    });
  }

  const emitLlmError = (error, seq) => emitPanelError('llm-error', { error, originalTextOutput: true }, 'llm-error', seq);

  // The last texts did not arrive in time: what was recognised is only part
  // of what was said. It is not pasted; it goes into the history marked as
  // incomplete, and the panel and a toast say so.
  async function keepIncompleteText(text, values, seq) {
    const blank = text.trim() === '';
    const duration = takeDuration(seq, values);
    let failure = null;
    if (!blank) {
      try {
        await saveHistory({ timestamp: now(), content: `${t('memory.incompleteMark')} ${text}`, duration: Math.round(duration), wordCount: countWords(text) });
      } catch (error) {
        failure = errorText(error);
      }
    }
    const kept = !blank && failure === null;
    logger.warn(`Recognition incomplete, nothing pasted; ${kept ? `${text.length} chars kept in the history` : blank ? 'no text' : `not kept: ${failure}`}`);
    emitPanelError('recognition-incomplete', { textKept: kept }, 'recognition-incomplete', seq);
    const description = kept ? t('toast.recognitionIncompleteKept') : blank ? t('toast.recognitionIncompleteEmpty') : t('toast.recognitionIncompleteNotKept', { error: failure });
    toast({ type: 'error', title: t('toast.recognitionIncomplete'), description });
  }

  // Answers {text} when polished, {tooLong} or {failed} otherwise.
  async function polish(scene, text, config, seq) {
    const prompt = scenePrompt(scene, config?.llmPromptPresets, t);
    try {
      const response = await helpers.processTextForSceneWithProgress(scene.id, text, prompt);
      if (response?.success) return { text: typeof response.text === 'string' ? response.text : '' };
      const error = typeof response?.error === 'string' ? response.error : '';
      if (error.startsWith('CONTEXT_TOO_LONG:')) {
        const fields = error.split(':');
        logger.warn(`LLM skipped: text length ${fields[1]}, max ${fields[2] ?? 'unknown'}`);
        emitLlmError('CONTEXT_TOO_LONG', seq);
        return { tooLong: true };
      }
      logger.warn(`LLM not successful: ${error}`);
      emitLlmError(error, seq);
      return { failed: true };
    } catch (error) {
      logger.error(`processTextForSceneWithProgress error: ${errorText(error)}`);
      emitLlmError(errorText(error), seq);
      return { failed: true };
    }
  }

  async function deliverDictation(text, raw, sceneId, speechSecs) {
    const payload = { text, raw, sceneId, speechSecs };
    if (needsReview(refs.tilomaSettings, text)) {
      try {
        await invoke('tiloma_show_review', { payload });
        return;
      } catch {
        out.warn('[tiloma] review window failed, delivering in place');
      }
    }
    try {
      await invoke('tiloma_deliver', { payload });
      return;
    } catch (error) {
      const message = errorText(error);
      if (PASTE_CHORD_SENT.some((part) => message.includes(part))) {
        logger.error(`Paste chord already sent, not pasting again: ${message}`);
        return;
      }
      out.warn('[tiloma] deliver failed, pasting directly');
    }
    await keyboard.pasteText(text);
  }

  async function saveHistory(record) {
    const stored = await history.addHistoryRecord(record);
    prependHistory(stored);
    target?.dispatchEvent?.(new Event('history-updated'));
    return stored;
  }

  // The dictation's duration; the shared field is reset only when no newer recording uses it.
  function takeDuration(seq, captured) {
    if (startSeq === seq) refs.recordingDurationSecs = 0;
    return captured.durationSecs || 0;
  }

  // VoiceWorkflow for scene S. `seq` names the dictation, `captured` holds
  // what its stop event reported, `onFetched` settles once its text is fetched.
  async function voiceWorkflow(scene, { seq = startSeq, captured, onFetched = () => {} } = {}) {
    if (refs.isWorkflowRunning) {
      logger.info('VoiceWorkflow already running, skipping duplicate');
      onFetched();
      return;
    }
    refs.isWorkflowRunning = true;
    const values = captured ?? { pendingSecs: refs.pendingTranscribeSecs, durationSecs: refs.recordingDurationSecs, skipLlm: refs.skipLlm };
    const timings = [];
    const totalStart = now();
    let stepStart = totalStart;
    const logStep = (step) => {
      const duration = now() - stepStart;
      timings.push({ step, duration });
      logger.info(`Timing - ${step}: ${duration}ms`);
      stepStart = now();
    };
    const cancelled = () => {
      if (!cancelledSeqs.has(seq)) return false;
      logger.info('Workflow cancelled by Escape, nothing delivered');
      return true;
    };
    try {
      const audioSecs = values.pendingSecs || 0;
      if (startSeq === seq) refs.pendingTranscribeSecs = 0;
      const config = getConfig();
      const key = globalKey(config);
      const llm = config?.globalModelConfig?.llm ?? {};
      const current = (config?.scenes ?? []).find((entry) => entry.id === scene.id) ?? null;
      const hasLlmProfile = Boolean(isNonBlank(llm.providerId) && isNonBlank(llm.model) && llm.enabled !== false && current && (isNonBlank(current.promptType) || isNonBlank(current.customPrompt)));
      const llmModelId = isNonBlank(llm.model) ? llm.model : undefined;
      const skipLlm = values.skipLlm;
      const label = sceneLabel(scene, config);
      const panel = { modelId: key, device: 'GPU', audioDuration: audioSecs, isTranscribing: true, hasLlmProfile, llmModelId, skipLlm };
      await showFloatPanelStatus('transcribing', label, undefined, panel);

      let fetchedText;
      try {
        fetchedText = await invoke('get_preview_text');
      } finally {
        onFetched();
      }
      const text = typeof fetchedText === 'string' ? fetchedText : '';
      logStep('语音识别');
      const asrEstimate = helpers.estimateTranscribeTime(key, 'GPU', audioSecs);
      const asrEntry = helpers.getPerformanceCacheSnapshot()[`${key}_GPU`];
      if (cancelled()) return;

      if (values.incomplete) {
        await keepIncompleteText(text, values, seq);
        return;
      }
      if (text.trim() === '') {
        logger.info('No text recognized');
        await hideOwnPanel('empty-recognition', seq);
        return;
      }
      const willPolish = hasLlmProfile && !skipLlm;
      if (willPolish) await showFloatPanelStatus('transcribing', label, undefined, { ...panel, textLen: text.length });
      if (skipLlm) {
        logger.info('Double-tap detected, skipping LLM processing');
        if (startSeq === seq) refs.skipLlm = false;
      }

      let outcome = null;
      if (willPolish) {
        stepStart = now();
        outcome = await polish(current, text, config, seq);
      } else {
        logger.info(skipLlm ? 'LLM skipped due to double-tap' : 'LLM not configured for this scene, skipping');
      }
      const polished = outcome && typeof outcome.text === 'string' ? outcome.text : null;
      const report = {
        asrModelId: key,
        asrDevice: 'GPU',
        asrEstimatedTime: asrEstimate.estimatedTime,
        asrActualTime: timings[0].duration / 1000,
        asrSamples: asrEntry?.samples ?? asrEstimate.samples,
        asrAvgRtf: asrEstimate.avgRtf,
      };
      if (polished !== null) {
        logStep('LLM 后处理');
        if (llmModelId) {
          const estimate = helpers.estimateLlmTime(llmModelId, polished.length);
          Object.assign(report, {
            llmModelId,
            llmEstimatedTime: estimate.estimatedTime,
            llmActualTime: timings.at(-1).duration / 1000,
            llmSamples: estimate.samples,
            llmAvgTimePerChar: polished.length > 0 ? estimate.avgTimeMs / polished.length : 0,
          });
        }
        helpers.reloadLlmPerformanceCache();
      }
      helpers.logPerformanceComparison(report);
      if (cancelled()) return;

      if (outcome && polished === null) {
        // Unpolished output: the panel keeps showing the polishing error.
        await deliverDictation(text, text, scene.id, values.durationSecs || 0);
        const duration = takeDuration(seq, values);
        await saveHistory({ timestamp: now(), content: text, duration: Math.round(duration), wordCount: countWords(text) });
        return;
      }

      await sleep(WORKFLOW_HIDE_DELAY_MS);
      await hideOwnPanel('workflow-complete', seq);
      await sleep(PREVIEW_REFETCH_DELAY_MS);
      let raw;
      if (startSeq === seq) {
        logger.info('[Segment Transcribe] Getting preview text from backend...');
        const again = await invoke('get_preview_text');
        raw = typeof again === 'string' ? again : '';
        await invoke('clear_preview_text');
      } else {
        logger.info('[Segment Transcribe] A newer recording holds the preview text, keeping the text fetched at stop');
        raw = text;
      }
      if (cancelled()) return;
      const usePolished = polished !== null && polished !== '';
      const final = usePolished ? polished : raw;
      await deliverDictation(final, raw, scene.id, values.durationSecs || 0);
      const duration = takeDuration(seq, values);
      const record = { timestamp: now(), content: final, duration: Math.round(duration), wordCount: countWords(final) };
      if (usePolished) record.rawContent = raw;
      await saveHistory(record);
      logStep('历史记录保存');

      out.log('===== 性能统计 =====');
      for (const { step, duration: ms } of timings) out.log(`  ${step}: ${ms}ms`);
      out.log(`总耗时: ${now() - totalStart}ms`);
      out.log('====================');
    } catch (error) {
      logger.error(`Voice workflow error: ${errorText(error)}`);
      await hideOwnPanel('workflow-error', seq);
    } finally {
      pendingSeqs.delete(seq);
      cancelledSeqs.delete(seq);
      // A newer dictation that is recording or waiting for its workflow still needs Escape.
      const newerActive = startSeq !== seq && (recorder.isRecording || stopping || [...pendingSeqs].some((other) => other > seq));
      if (!newerActive) {
        try {
          await invoke('unregister_esc_cancel');
        } catch (error) {
          logger.error(`Failed to unregister ESC cancel after workflow: ${errorText(error)}`);
        }
      }
      refs.isWorkflowRunning = false;
      logger.info('Workflow completed');
    }
  }

  async function onEscape() {
    logger.info('[ESC] ESC cancel triggered event received');
    // After the stop press, Escape ends the stopped dictation's workflow.
    if (stopping) cancelledSeqs.add(startSeq);
    else if (!recorder.isRecording && pendingSeqs.has(lastStoppedSeq)) cancelledSeqs.add(lastStoppedSeq);
    try {
      await invoke('cancel_recording');
    } catch (error) {
      logger.error(`[ESC] Failed to cancel recording: ${errorText(error)}`);
    }
    recorder.cancel();
    refs.isProcessingShortcut = false;
    try {
      await invoke('hide_float_panel', { reason: 'esc-cancel' });
    } catch (error) {
      logger.error(`[ESC] Failed to hide float panel: ${errorText(error)}`);
    }
    try {
      await invoke('unregister_esc_cancel');
    } catch (error) {
      logger.error(`[ESC] Failed to unregister ESC cancel: ${errorText(error)}`);
    }
  }

  const handlers = {
    'esc-cancel-triggered': () => onEscape(),
    'recording-cancelled': () => {
      recorder.cancel();
      refs.isProcessingShortcut = false;
    },
    'streaming-error': (payload) => logger.error(`Received streaming-error: ${payload?.error ?? ''}`),
    'transcription-result': (payload) => {
      if (isNonBlank(payload?.text)) logger.info(`[Streaming] Received transcription: ${payload.text.length} chars`);
    },
    'asr-model-load-failed': (payload) => logger.error(`Received asr-model-load-failed: ${payload?.modelId ?? ''}: ${payload?.error ?? ''}`),
    'tiloma-settings-changed': (payload) => {
      refs.tilomaSettings = payload ?? null;
    },
  };

  function onStreamingStopped(payload) {
    refs.pendingTranscribeSecs = typeof payload?.pendingDurationSecs === 'number' ? payload.pendingDurationSecs : 0;
    refs.recordingDurationSecs = typeof payload?.recordingDurationSecs === 'number' ? payload.recordingDurationSecs : 0;
    logger.info(`streaming-recording-stopped: pendingDurationSecs=${refs.pendingTranscribeSecs}, recordingDurationSecs=${refs.recordingDurationSecs}`);
  }

  // Subscribes for the life of the page and loads the cloud-feature settings once.
  async function start() {
    const settings = invoke('tiloma_get_settings').then(
      (value) => {
        if (refs.tilomaSettings === null) refs.tilomaSettings = value ?? null;
      },
      (error) => logger.debug(`tiloma_get_settings failed: ${errorText(error)}`),
    );
    const subscriptions = [
      registry.ensureOnce('streaming-recording-stopped', (event) => onStreamingStopped(event?.payload)),
      ...Object.entries(handlers).map(async ([name, handler]) => {
        const unsubscribe = await listen(name, (event) => handler(event?.payload));
        if (disposed) unsubscribe();
        else unsubscribers.push(unsubscribe);
      }),
    ];
    const results = await Promise.allSettled(subscriptions);
    for (const result of results) if (result.status === 'rejected') logger.error(`Failed to subscribe: ${errorText(result.reason)}`);
    await settings;
  }

  function dispose() {
    disposed = true;
    registry.offAll();
    for (const unsubscribe of unsubscribers.splice(0)) unsubscribe();
    for (const id of timers) clearTimeout(id);
    timers.clear();
  }

  return {
    start,
    dispose,
    handleShortcut,
    voiceWorkflow,
    deliverDictation,
    showFloatPanelStatus,
    hideFloatPanelStatus,
    recorder,
    refs,
  };
}
