import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LLM_ERROR_HIDE_MS } from '../../src/pages/main/dictation-controller.js';
import { commandSteps, setupController } from './main-controller-support.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const settle = (ms = 400) => vi.advanceTimersByTimeAsync(ms);

async function startPress(ctx, scene = '1') {
  await ctx.controller.handleShortcut(scene, false);
}

// One dictation: start press, recognised text, stop press, workflow.
async function dictate(ctx, text, { start = '1', stop = start, skipLlm = false } = {}) {
  await startPress(ctx, start);
  ctx.state.previewText = text;
  await ctx.controller.handleShortcut(stop, skipLlm);
  await settle();
}

const hideReasons = (ctx) => ctx.backend.callsOf('hide_float_panel').map((args) => args.reason);
const panelStates = (ctx) => ctx.backend.callsOf('show_float_panel').map((args) => args.state);
const delivered = (ctx) => ctx.backend.callsOf('tiloma_deliver').map((args) => args.payload);
const stored = (ctx) => ctx.backend.callsOf('add_history_record');
const emitted = (ctx, name) => ctx.backend.timeline.filter((entry) => entry.type === 'emit' && entry.name === name);

const START_STEPS = ['show_float_panel', 'check_model_exists_cmd', 'start_vad_recording', '>recording-started', 'register_esc_cancel'];
const STOP_STEPS = ['show_float_panel', 'stop_vad_recording', '>streaming-recording-stopped'];

describe('a dictation that is polished', () => {
  it('runs the steps in order and delivers and records both texts', async () => {
    const ctx = await setupController();
    await dictate(ctx, '你好世界');
    expect(commandSteps(ctx.backend)).toEqual([
      ...START_STEPS,
      ...STOP_STEPS,
      'show_float_panel',
      'get_preview_text',
      'show_float_panel',
      'llm_process_text_for_scene_with_progress',
      'get_llm_performance_stats',
      'hide_float_panel',
      'get_preview_text',
      'clear_preview_text',
      'tiloma_deliver',
      'add_history_record',
      'unregister_esc_cancel',
    ]);
    const label = 'llmConfig.promptTypes.lightPolish';
    const key = 'sensevoice-small-Q8_0';
    expect(panelStates(ctx)).toEqual([
      { visible: true, status: 'recording', sceneName: label, segmentTranscribe: true },
      { visible: true, status: 'transcribing', sceneName: label, modelId: key, device: 'GPU', audioDuration: 0, isTranscribing: true, skipLlm: false },
      { visible: true, status: 'transcribing', sceneName: label, modelId: key, device: 'GPU', audioDuration: 0, isTranscribing: true, hasLlmProfile: true, llmModelId: 'qwen2.5:3b', skipLlm: false },
      { visible: true, status: 'transcribing', sceneName: label, modelId: key, device: 'GPU', audioDuration: 0, isTranscribing: true, hasLlmProfile: true, llmModelId: 'qwen2.5:3b', skipLlm: false, textLen: 4 },
    ]);
    expect(ctx.backend.callsOf('llm_process_text_for_scene_with_progress')).toEqual([{ sceneId: '1', text: '你好世界', prompt: 'llmConfig.presets.lightPolish' }]);
    expect(hideReasons(ctx)).toEqual(['workflow-complete']);
    expect(delivered(ctx)).toEqual([{ text: 'polished:你好世界', raw: '你好世界', sceneId: '1', speechSecs: 0 }]);
    expect(stored(ctx)).toEqual([{ timestamp: expect.any(Number), content: 'polished:你好世界', duration: 0, wordCount: 1, rawContent: '你好世界' }]);
    expect(ctx.view.history.map((record) => record.content)).toEqual(['polished:你好世界']);
    expect(ctx.dom).toEqual(['history-updated']);
    expect(ctx.state.previewText).toBe('');
    expect(ctx.lines.filter((line) => line.message.startsWith('Timing - ')).map((line) => line.message.replace(/\d+ms$/, ''))).toEqual([
      'Timing - 语音识别: ',
      'Timing - LLM 后处理: ',
      'Timing - 历史记录保存: ',
    ]);
  });

  it('uses the stop scene when a recording started with scene A is stopped with scene B', async () => {
    const ctx = await setupController();
    await dictate(ctx, 'text', { start: '1', stop: '2' });
    expect(ctx.backend.callsOf('llm_process_text_for_scene_with_progress')).toEqual([{ sceneId: '2', text: 'text', prompt: 'llmConfig.presets.professionalPolish' }]);
    expect(delivered(ctx).map((payload) => payload.sceneId)).toEqual(['2']);
  });

  it('uses a stored preset text and a custom preset by name', async () => {
    const ctx = await setupController();
    ctx.view.config.llmPromptPresets = { lightPolish: 'mine', translate: '  ', customPresets: { 会议: 'meeting prompt' } };
    await dictate(ctx, 'one');
    ctx.view.config.scenes[0].promptType = '会议';
    await dictate(ctx, 'two');
    ctx.view.config.scenes[0].promptType = 'gone';
    await dictate(ctx, 'three');
    ctx.view.config.scenes[0].customPrompt = 'own prompt';
    await dictate(ctx, 'four');
    expect(ctx.backend.callsOf('llm_process_text_for_scene_with_progress').map((args) => args.prompt)).toEqual(['mine', 'meeting prompt', 'mine', 'own prompt']);
  });
});

describe('a dictation without polishing', () => {
  it('skips the language model on a double tap, and the next dictation polishes again', async () => {
    const ctx = await setupController();
    await dictate(ctx, 'quick', { skipLlm: true });
    expect(ctx.backend.callsOf('llm_process_text_for_scene_with_progress')).toEqual([]);
    expect(delivered(ctx)).toEqual([{ text: 'quick', raw: 'quick', sceneId: '1', speechSecs: 0 }]);
    expect(stored(ctx)[0]).not.toHaveProperty('rawContent');
    expect(panelStates(ctx)[2]).toMatchObject({ skipLlm: true, hasLlmProfile: true });
    await dictate(ctx, 'again');
    expect(ctx.backend.callsOf('llm_process_text_for_scene_with_progress')).toHaveLength(1);
    expect(delivered(ctx)[1].text).toBe('polished:again');
  });

  it.each([
    ['no global language model', { providerId: '', model: '' }],
    ['polishing switched off', { enabled: false }],
  ])('delivers the recognised text with %s', async (_, llm) => {
    const ctx = await setupController({ llm });
    await dictate(ctx, 'plain');
    expect(ctx.backend.callsOf('llm_process_text_for_scene_with_progress')).toEqual([]);
    expect(panelStates(ctx)).toHaveLength(3);
    expect(delivered(ctx).map((payload) => payload.text)).toEqual(['plain']);
  });

  it('ends an empty recognition with its hide reason and records nothing', async () => {
    const ctx = await setupController();
    await dictate(ctx, '  \n ');
    expect(hideReasons(ctx)).toEqual(['empty-recognition']);
    expect(delivered(ctx)).toEqual([]);
    expect(stored(ctx)).toEqual([]);
    expect(commandSteps(ctx.backend).slice(-3)).toEqual(['get_preview_text', 'hide_float_panel', 'unregister_esc_cancel']);
  });
});

describe('a polishing failure', () => {
  it.each([
    ['an unsuccessful answer', (backend) => backend.answer('llm_process_text_for_scene_with_progress', { success: false, text: '', error: 'timeout', tokensUsed: null }), 'timeout'],
    ['a failed call', (backend) => backend.fail('llm_process_text_for_scene_with_progress', 'Global LLM not configured'), 'Global LLM not configured'],
  ])('after %s delivers the text unpolished and hides the panel 2 s later', async (_, script, error) => {
    const ctx = await setupController();
    script(ctx.backend);
    await dictate(ctx, 'raw text');
    expect(emitted(ctx, 'llm-error').map((entry) => [entry.payload, entry.to])).toEqual([[{ error, originalTextOutput: true }, 'float-panel']]);
    expect(delivered(ctx)).toEqual([{ text: 'raw text', raw: 'raw text', sceneId: '1', speechSecs: 0 }]);
    expect(stored(ctx)).toEqual([{ timestamp: expect.any(Number), content: 'raw text', duration: 0, wordCount: 2 }]);
    expect(ctx.backend.callsOf('get_preview_text')).toHaveLength(1);
    expect(ctx.backend.callsOf('clear_preview_text')).toHaveLength(0);
    expect(ctx.dom).toEqual(['history-updated']);
    expect(hideReasons(ctx)).toEqual([]);
    await settle(LLM_ERROR_HIDE_MS);
    expect(hideReasons(ctx)).toEqual(['llm-error']);
  });

  it('leaves the panel to a newer dictation that showed it within the 2 s', async () => {
    const ctx = await setupController();
    ctx.backend.answer('llm_process_text_for_scene_with_progress', { success: false, text: '', error: 'bad', tokensUsed: null });
    await dictate(ctx, 'first');
    await startPress(ctx);
    await settle(LLM_ERROR_HIDE_MS);
    expect(hideReasons(ctx)).toEqual([]);
  });

  it.each([
    ['CONTEXT_TOO_LONG:5000:4096', 'LLM skipped: text length 5000, max 4096'],
    ['CONTEXT_TOO_LONG:5000', 'LLM skipped: text length 5000, max unknown'],
  ])('reads %s as a text too long for the model', async (error, line) => {
    const ctx = await setupController();
    ctx.backend.answer('llm_process_text_for_scene_with_progress', { success: false, text: '', error, tokensUsed: null });
    await dictate(ctx, 'long text');
    expect(ctx.lines.map((entry) => entry.message)).toContain(line);
    expect(emitted(ctx, 'llm-error').map((entry) => entry.payload)).toEqual([{ error: 'CONTEXT_TOO_LONG', originalTextOutput: true }]);
    expect(delivered(ctx).map((payload) => payload.text)).toEqual(['long text']);
    expect(stored(ctx)[0]).not.toHaveProperty('rawContent');
  });
});

describe('delivery', () => {
  const review = { reviewBeforePaste: false, reviewLongEnabled: true, reviewLongThreshold: 300 };

  it.each([
    [301, 'tiloma_show_review'],
    [300, 'tiloma_deliver'],
  ])('a text of %i code points goes to %s', async (length, command) => {
    const ctx = await setupController({ llm: { providerId: '', model: '' }, tilomaSettings: review });
    const text = `${'a'.repeat(length - 1)}😀`;
    await dictate(ctx, text);
    const other = command === 'tiloma_deliver' ? 'tiloma_show_review' : 'tiloma_deliver';
    expect(ctx.backend.callsOf(command).map((args) => args.payload.text)).toEqual([text]);
    expect(ctx.backend.callsOf(other)).toEqual([]);
  });

  it('follows the settings of the latest tiloma-settings-changed event', async () => {
    const ctx = await setupController({ llm: { providerId: '', model: '' } });
    await ctx.backend.emit('tiloma-settings-changed', { ...ctx.state.tilomaSettings, reviewBeforePaste: true });
    await dictate(ctx, 'short');
    expect(ctx.backend.callsOf('tiloma_show_review')).toHaveLength(1);
  });

  it('delivers in place when the review window cannot open', async () => {
    const ctx = await setupController({ tilomaSettings: { reviewBeforePaste: true } });
    ctx.backend.fail('tiloma_show_review', 'Failed to create review window: no display');
    await dictate(ctx, 'x');
    expect(commandSteps(ctx.backend).filter((step) => step.startsWith('tiloma_') || step === 'simulate_input')).toEqual(['tiloma_show_review', 'tiloma_deliver']);
  });

  it.each([
    ['tiloma_deliver: not available yet', ['polished:x']],
    ['Failed to press Meta: no seat', ['polished:x']],
    ['Failed to click V: lost', []],
    ['Failed to release Meta: lost', []],
  ])('after the deliver error "%s" pastes %j', async (error, pasted) => {
    const ctx = await setupController();
    ctx.backend.fail('tiloma_deliver', error);
    await dictate(ctx, 'x');
    expect(ctx.backend.callsOf('simulate_input').map((args) => args.text)).toEqual(pasted);
    expect(ctx.state.typed).toEqual(pasted);
    expect(stored(ctx)).toHaveLength(1);
  });

  it('reports a paste refused for accessibility once', async () => {
    const ctx = await setupController();
    ctx.backend.fail('tiloma_deliver', 'tiloma_deliver: not available yet');
    ctx.state.accessibility = false;
    await dictate(ctx, 'x');
    expect(ctx.dom).toEqual(['murvane:accessibility-denied', 'history-updated']);
    expect(ctx.lines.map((line) => line.message)).toContain('Accessibility permission denied, text kept in clipboard');
  });

  it('hides the panel with workflow-error when the history record cannot be stored', async () => {
    const ctx = await setupController();
    ctx.backend.fail('add_history_record', 'Failed to insert record: disk full');
    await dictate(ctx, 'x');
    expect(delivered(ctx)).toHaveLength(1);
    expect(hideReasons(ctx)).toEqual(['workflow-complete', 'workflow-error']);
    expect(ctx.view.history).toEqual([]);
    expect(commandSteps(ctx.backend).at(-1)).toBe('unregister_esc_cancel');
  });
});

// The stop command's answer when the last texts did not arrive in time.
const INCOMPLETE = 'Recognition did not finish in time; the text of the recording is incomplete';

describe('a recognition that did not finish in time', () => {
  it('pastes nothing, keeps the text in the history marked incomplete, and says so in the panel and a toast', async () => {
    const ctx = await setupController();
    ctx.backend.fail('stop_vad_recording', INCOMPLETE);
    await dictate(ctx, 'half of what');
    expect(commandSteps(ctx.backend).slice(START_STEPS.length)).toEqual([
      'show_float_panel',
      'stop_vad_recording',
      'show_float_panel',
      'get_preview_text',
      'add_history_record',
      '>recognition-incomplete@float-panel',
      'unregister_esc_cancel',
    ]);
    expect(ctx.backend.callsOf('llm_process_text_for_scene_with_progress')).toEqual([]);
    expect(ctx.state.typed).toEqual([]);
    expect(stored(ctx)).toEqual([{ timestamp: expect.any(Number), content: 'memory.incompleteMark half of what', duration: 0, wordCount: 3 }]);
    expect(ctx.view.history.map((record) => record.content)).toEqual(['memory.incompleteMark half of what']);
    expect(ctx.dom).toEqual(['history-updated']);
    expect(emitted(ctx, 'recognition-incomplete').map((entry) => [entry.payload, entry.to])).toEqual([[{ textKept: true }, 'float-panel']]);
    expect(ctx.view.toasts).toEqual([{ type: 'error', title: 'toast.recognitionIncomplete', description: 'toast.recognitionIncompleteKept' }]);
    expect(hideReasons(ctx)).toEqual([]);
    await settle(LLM_ERROR_HIDE_MS);
    expect(hideReasons(ctx)).toEqual(['recognition-incomplete']);
    // The next dictation is whole again.
    ctx.backend.answer('stop_vad_recording', null);
    await dictate(ctx, 'all of it');
    expect(delivered(ctx).map((payload) => payload.text)).toEqual(['polished:all of it']);
  });

  it.each([
    ['nothing recognised', '  ', (backend) => backend, [], 'toast.recognitionIncompleteEmpty'],
    ['a history that cannot store it', 'some words', (backend) => backend.fail('add_history_record', 'Failed to insert record: disk full'), [{ content: 'memory.incompleteMark some words' }], 'toast.recognitionIncompleteNotKept {"error":"Failed to insert record: disk full"}'],
  ])('with %s the panel says it was not pasted and the toast why', async (_, text, script, tried, description) => {
    const ctx = await setupController();
    ctx.backend.fail('stop_vad_recording', INCOMPLETE);
    script(ctx.backend);
    await dictate(ctx, text);
    expect(stored(ctx)).toEqual(tried.map((record) => expect.objectContaining(record)));
    expect(ctx.state.history).toEqual([]);
    expect(ctx.state.typed).toEqual([]);
    expect(emitted(ctx, 'recognition-incomplete').map((entry) => entry.payload)).toEqual([{ textKept: false }]);
    expect(ctx.view.toasts).toEqual([{ type: 'error', title: 'toast.recognitionIncomplete', description }]);
    await settle(LLM_ERROR_HIDE_MS);
    expect(hideReasons(ctx)).toEqual(['recognition-incomplete']);
  });

  it('any other stop failure still delivers what the back end holds', async () => {
    const ctx = await setupController();
    ctx.backend.fail('stop_vad_recording', 'Failed to close microphone: device gone');
    await dictate(ctx, 'kept anyway');
    expect(delivered(ctx).map((payload) => payload.text)).toEqual(['polished:kept anyway']);
    expect(emitted(ctx, 'recognition-incomplete')).toEqual([]);
    expect(ctx.lines.map((line) => line.message)).toContain('Failed to stop VAD recording: Failed to close microphone: device gone');
  });
});

describe('presses that do not start', () => {
  it('refuses start and stop while the global model downloads', async () => {
    const ctx = await setupController({ downloadStates: { 'sensevoice-small-Q8_0': { downloading: true } } });
    await startPress(ctx);
    expect(commandSteps(ctx.backend)).toEqual([]);
    expect(ctx.view.toasts).toEqual([{ type: 'info', title: 'toast.modelDownloading {"name":"SenseVoice Small"}' }]);
  });

  it('hides the panel and opens the dialog when the model file is missing', async () => {
    const ctx = await setupController();
    ctx.state.asrModels[0].downloadedQuants = [];
    await startPress(ctx);
    expect(commandSteps(ctx.backend)).toEqual(['show_float_panel', 'check_model_exists_cmd', 'hide_float_panel']);
    expect(hideReasons(ctx)).toEqual(['model-not-found']);
    expect(ctx.view.dialogs).toEqual(['SenseVoice Small']);
  });

  it('releases the press guard after a model check that throws', async () => {
    const ctx = await setupController();
    ctx.backend.fail('check_model_exists_cmd', 'Failed to lock ASR models cache: poisoned');
    await startPress(ctx);
    expect(hideReasons(ctx)).toEqual(['recording-start-failed']);
    ctx.backend.answer('check_model_exists_cmd', true);
    await startPress(ctx);
    expect(ctx.backend.callsOf('start_vad_recording')).toHaveLength(1);
    expect(ctx.controller.recorder.isRecording).toBe(true);
  });

  it('reports a capture that cannot start, without Escape', async () => {
    const ctx = await setupController();
    ctx.backend.fail('start_vad_recording', 'Failed to open microphone: No input device found');
    await startPress(ctx);
    expect(hideReasons(ctx)).toEqual(['recorder-error', 'recording-start-failed']);
    expect(ctx.backend.callsOf('register_esc_cancel')).toEqual([]);
    expect(ctx.lines.map((line) => line.message)).toContain('Recorder error: 启动录音失败');
  });

  it('drops a second press while the microphone is still opening', async () => {
    const ctx = await setupController();
    const release = ctx.backend.hold('start_vad_recording');
    const first = ctx.controller.handleShortcut('1', false);
    await settle(10);
    await ctx.controller.handleShortcut('1', false);
    release();
    await first;
    expect(ctx.backend.callsOf('start_vad_recording')).toHaveLength(1);
    expect(ctx.backend.callsOf('stop_vad_recording')).toHaveLength(0);
    expect(ctx.lines.map((line) => line.message)).toContain('[HANDLE_SHORTCUT] Shortcut already processing, ignoring duplicate');
  });

  it('logs an unknown scene and stays usable', async () => {
    const ctx = await setupController();
    await ctx.controller.handleShortcut('nope', false);
    await startPress(ctx);
    expect(ctx.lines.map((line) => line.message)).toContain('Scene not found: nope');
    expect(ctx.backend.callsOf('start_vad_recording')).toHaveLength(1);
  });
});

describe('Escape', () => {
  it('cancels a running recording', async () => {
    const ctx = await setupController();
    await startPress(ctx);
    ctx.backend.clear();
    await ctx.backend.emit('esc-cancel-triggered');
    await settle();
    expect(commandSteps(ctx.backend)).toEqual([
      '>esc-cancel-triggered',
      'cancel_recording',
      '>streaming-recording-stopped',
      '>vad-status@float-panel',
      '>recording-cancelled',
      'hide_float_panel',
      'unregister_esc_cancel',
    ]);
    expect(hideReasons(ctx)).toEqual(['esc-cancel']);
    expect(ctx.controller.recorder.isRecording).toBe(false);
    await startPress(ctx);
    expect(ctx.backend.callsOf('start_vad_recording')).toHaveLength(1);
  });

  it('after the stop press ends the workflow without delivering or recording', async () => {
    const ctx = await setupController();
    const release = ctx.backend.hold('llm_process_text_for_scene_with_progress');
    await startPress(ctx);
    ctx.state.previewText = 'never mind';
    await ctx.controller.handleShortcut('1', false);
    await settle(10);
    await ctx.backend.emit('esc-cancel-triggered');
    await settle(10);
    release();
    await settle();
    expect(ctx.backend.callsOf('cancel_recording')).toHaveLength(1);
    expect(delivered(ctx)).toEqual([]);
    expect(stored(ctx)).toEqual([]);
    expect(ctx.state.typed).toEqual([]);
    expect(hideReasons(ctx)).toEqual(['esc-cancel']);
    expect(ctx.controller.refs.isWorkflowRunning).toBe(false);
    await dictate(ctx, 'next one');
    expect(delivered(ctx).map((payload) => payload.text)).toEqual(['polished:next one']);
  });
});

describe('a start press while a workflow runs', () => {
  it('keeps both texts: each dictation delivers its own', async () => {
    const ctx = await setupController();
    const release = ctx.backend.hold('llm_process_text_for_scene_with_progress');
    await startPress(ctx);
    ctx.state.previewText = 'first';
    await ctx.controller.handleShortcut('1', false);
    await settle(10);
    await startPress(ctx);
    expect(ctx.controller.recorder.isRecording).toBe(true);
    ctx.state.previewText = 'second';
    release();
    await settle();
    expect(delivered(ctx)).toEqual([{ text: 'polished:first', raw: 'first', sceneId: '1', speechSecs: 0 }]);
    expect(ctx.state.previewText).toBe('second');
    expect(ctx.backend.callsOf('clear_preview_text')).toHaveLength(0);
    // The earlier workflow leaves Escape to the running recording.
    expect(ctx.state.escRegistered).toBe(true);
    await vi.advanceTimersByTimeAsync(600);
    await ctx.controller.handleShortcut('1', false);
    await settle();
    expect(delivered(ctx).map((payload) => [payload.text, payload.raw])).toEqual([
      ['polished:first', 'first'],
      ['polished:second', 'second'],
    ]);
    expect(stored(ctx).map((record) => [record.content, record.rawContent])).toEqual([
      ['polished:first', 'first'],
      ['polished:second', 'second'],
    ]);
    expect(ctx.state.escRegistered).toBe(false);
  });

  // The earlier workflow ends while the newer recording shows the panel.
  it.each([
    ['a polished text', 'first', (backend) => backend.hold('llm_process_text_for_scene_with_progress'), []],
    ['an empty recognition', ' ', (backend) => backend.hold('get_preview_text'), []],
    [
      'a history record that cannot be stored',
      'first',
      (backend) => {
        backend.fail('add_history_record', 'Failed to insert record: disk full');
        return backend.hold('add_history_record');
      },
      ['workflow-complete'],
    ],
  ])('after %s leaves the panel to the newer recording', async (_, text, hold, hides) => {
    const ctx = await setupController();
    const release = hold(ctx.backend);
    await startPress(ctx);
    ctx.state.previewText = text;
    await ctx.controller.handleShortcut('1', false);
    await settle();
    const pressed = startPress(ctx);
    await settle(10);
    release();
    await pressed;
    await settle();
    expect(ctx.controller.recorder.isRecording).toBe(true);
    expect(hideReasons(ctx)).toEqual(hides);
    expect(ctx.state.floatPanelVisible).toBe(true);
  });

  it('runs the newer workflow after the earlier one when both are stopped', async () => {
    const ctx = await setupController();
    const release = ctx.backend.hold('llm_process_text_for_scene_with_progress');
    await startPress(ctx);
    ctx.state.previewText = 'first';
    await ctx.controller.handleShortcut('1', false);
    await settle(10);
    await startPress(ctx);
    ctx.state.previewText = 'second';
    await ctx.controller.handleShortcut('1', false);
    await settle(10);
    expect(delivered(ctx)).toEqual([]);
    release();
    await settle();
    expect(delivered(ctx).map((payload) => payload.text)).toEqual(['polished:first', 'polished:second']);
  });
});
