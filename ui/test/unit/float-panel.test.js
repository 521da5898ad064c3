import { describe, expect, it } from 'vitest';
import { llmErrorClassKey, llmErrorLine } from '../../src/pages/float/llm-error.js';
import { createFloatPanelModel } from '../../src/pages/float/panel-model.js';
import { createDictationHelpers } from '../../src/shared/dictation-helpers.js';
import { createI18n } from '../../src/shared/i18n.js';
import en from '../../src/shared/locales/en.js';
import zh from '../../src/shared/locales/zh.js';
import { createFakeClock, memoryStorage, recordingLogger } from './float-clock.js';

const quiet = { log() {}, warn() {}, error() {} };

// A panel model on a fake clock over a recording back end.
// held: commands whose answers wait until the test calls release(), oldest first.
async function setup({ stats = {}, llmStats = {}, stored = {}, storage = memoryStorage(stored), failing = {}, held = [], frameMs } = {}) {
  const clock = createFakeClock({ frameMs });
  const calls = [];
  const waiting = [];
  const release = () => waiting.shift()?.();
  const invokeCommand = async (command, args) => {
    calls.push({ command, args, at: clock.now() });
    if (held.includes(command)) await new Promise((resolve) => waiting.push(resolve));
    if (Object.hasOwn(failing, command)) throw failing[command];
    if (command === 'get_performance_stats') return { stats };
    if (command === 'get_llm_performance_stats') return { stats: llmStats };
    return null;
  };
  const helpers = createDictationHelpers({ invokeCommand, listenEvent: async () => () => {}, logger: recordingLogger(), console: quiet });
  await helpers.initPerformanceCache();
  await helpers.initLlmPerformanceCache();
  calls.length = 0;
  const logger = recordingLogger();
  const model = createFloatPanelModel({ invokeCommand, logger, helpers, storage, clock });
  const send = (name, payload) => model.events[name](payload);
  const callsOf = (command) => calls.filter((call) => call.command === command);
  return { clock, calls, callsOf, logger, storage, model, send, release };
}

// A whole record as the back end sends it: absent options as null.
function update(fields) {
  return {
    visible: true,
    status: 'recording',
    sceneName: null,
    text: null,
    modelId: null,
    device: null,
    audioDuration: null,
    isTranscribing: null,
    llmModelId: null,
    hasLlmProfile: null,
    skipLlm: null,
    segmentTranscribe: null,
    ...fields,
  };
}

const transcribing = (fields) => update({ status: 'transcribing', isTranscribing: true, ...fields });

// Starts a dictation at t = 0 and switches it to transcribing with the fields.
async function startTranscribing(fields, options) {
  const panel = await setup(options);
  panel.send('float-panel-update', update({}));
  panel.send('float-panel-update', transcribing(fields));
  return panel;
}

// Reads the fill at each absolute time of the table.
async function readings(panel, table) {
  const seen = [];
  for (const [at] of table) {
    await panel.clock.advance(at - panel.clock.now());
    seen.push([at, panel.model.state.progress]);
  }
  return seen;
}

// A wanted value is a number or an open range [low, high].
function expectReadings(seen, table) {
  seen.forEach(([at, value], i) => {
    const wanted = table[i][1];
    if (Array.isArray(wanted)) {
      expect(value, `progress at ${at} ms`).toBeGreaterThan(wanted[0]);
      expect(value, `progress at ${at} ms`).toBeLessThan(wanted[1]);
    } else {
      expect(value, `progress at ${at} ms`).toBeCloseTo(wanted, 6);
    }
  });
}

describe('progress fill', () => {
  const curves = [
    {
      name: 'a 10 s GPU estimate without statistics (8 s)',
      fields: { modelId: 'sensevoice', device: 'GPU', audioDuration: 10 },
      table: [[2400, 30], [4800, 60], [6400, 70], [8000, 75], [16000, 80], [46400, 99], [90000, 99]],
    },
    {
      name: 'the 400 ms fallback of an update without audio length',
      fields: { modelId: 'sensevoice', device: 'GPU', audioDuration: 0 },
      table: [[240, 60], [400, 75], [2320, 99], [10000, 99]],
    },
    {
      name: 'the fallback on another device (2.5 s per audio second)',
      fields: { modelId: 'sensevoice', device: 'CPU', audioDuration: null },
      table: [[1500, 60], [2500, 75]],
    },
    {
      name: 'an estimate of 0: 1 point per 125 ms up to 60 %',
      fields: { modelId: 'sensevoice', device: 'GPU', audioDuration: 10 },
      options: { stats: { sensevoice_GPU: { samples: 3, avgRtf: 0 } } },
      table: [[250, 2], [1250, 10], [7500, 60], [60000, 60]],
    },
    {
      name: 'skipLlm: 90 % at 150 ms, 99 % from about 995 ms, whatever the estimate',
      fields: { modelId: 'sensevoice', device: 'GPU', audioDuration: 10, skipLlm: true },
      table: [[150, 90], [990, [98.9, 99]], [1000, 99], [5000, 99]],
    },
    {
      name: 'recognition plus polishing of the estimated text (10 s, 150 characters: 8 s + 1.4 s)',
      fields: { modelId: 'sensevoice', device: 'GPU', audioDuration: 10, hasLlmProfile: true, llmModelId: 'qwen' },
      table: [[5640, 60], [9400, 75]],
    },
  ];
  for (const { name, fields, options, table } of curves) {
    it(`follows ${name}`, async () => {
      const panel = await startTranscribing(fields, options);
      expectReadings(await readings(panel, table), table);
    });
  }

  it('keeps a running fallback run when later updates bring the polishing model and the text length', async () => {
    const panel = await startTranscribing({ modelId: 'sensevoice', device: 'GPU', audioDuration: 0 });
    await panel.clock.advance(100);
    panel.send('float-panel-update', transcribing({ modelId: 'sensevoice', device: 'GPU', audioDuration: 0, hasLlmProfile: true, llmModelId: 'qwen' }));
    panel.send('float-panel-update', transcribing({ modelId: 'sensevoice', device: 'GPU', audioDuration: 0, hasLlmProfile: true, llmModelId: 'qwen', textLen: 40 }));
    expect(panel.model.state.estimatedMs).toBeCloseTo(1400, 6);
    expectReadings(await readings(panel, [[240], [400]]), [[240, 60], [400, 75]]);
  });

  it('never moves back when a larger estimate arrives above 60 %, and holds until the new curve passes', async () => {
    const fields = { modelId: 'sensevoice', device: 'GPU' };
    const panel = await startTranscribing({ ...fields, audioDuration: 10 });
    await panel.clock.advance(6400);
    expect(panel.model.state.progress).toBeCloseTo(70, 6);
    panel.send('float-panel-update', transcribing({ ...fields, audioDuration: 20 }));
    // The run keeps its start: the 16 s curve passes 70 % at 12.8 s.
    expectReadings(await readings(panel, [[7000], [12000], [14400]]), [[7000, 70], [12000, 70], [14400, 72.5]]);
  });

  it('goes on from the shown value at the new pace when a new estimate arrives below 60 %', async () => {
    const fields = { modelId: 'sensevoice', device: 'GPU' };
    const panel = await startTranscribing({ ...fields, audioDuration: 10 });
    await panel.clock.advance(2400);
    expect(panel.model.state.progress).toBeCloseTo(30, 6);
    panel.send('float-panel-update', transcribing({ ...fields, audioDuration: 20 }));
    expectReadings(await readings(panel, [[4000], [7200]]), [[4000, 40], [7200, 60]]);
  });

  it('starts from 0 for every dictation and only while visible, transcribing and isTranscribing', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.send('float-panel-update', update({ status: 'transcribing', isTranscribing: false, modelId: 'm', device: 'GPU', audioDuration: 10 }));
    await panel.clock.advance(1000);
    expect(panel.model.state.progress).toBe(0);
    panel.send('float-panel-update', transcribing({ modelId: 'm', device: 'GPU', audioDuration: 10 }));
    await panel.clock.advance(2400);
    expect(panel.model.state.progress).toBeCloseTo(30, 6);
  });
});

describe('hide sequence', () => {
  it('resets a recording panel after 70 ms without any fill', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.send('float-panel-hide', null);
    expect(panel.model.state.isHiding).toBe(true);
    await panel.clock.advance(69);
    expect(panel.model.state.panel.visible).toBe(true);
    await panel.clock.advance(1);
    expect(panel.model.state).toMatchObject({ isHiding: false, progress: 0, panel: { visible: false } });
  });

  it('eases a running fill to 100 % in 50 ms and resets after 70 ms', async () => {
    const panel = await startTranscribing({ modelId: 'm', device: 'GPU', audioDuration: 10 });
    await panel.clock.advance(2400);
    panel.send('float-panel-hide', null);
    await panel.clock.advance(20);
    const midway = panel.model.state.progress;
    expect(midway).toBeGreaterThan(30);
    expect(midway).toBeLessThan(100);
    await panel.clock.advance(30);
    expect(panel.model.state.progress).toBe(100);
    await panel.clock.advance(19);
    expect(panel.model.state.panel.visible).toBe(true);
    await panel.clock.advance(1);
    expect(panel.model.state).toMatchObject({ progress: 0, panel: { visible: false } });
  });

  it('waits 100 ms when the fill is already complete (polishing reported its end)', async () => {
    const panel = await startTranscribing({ modelId: 'm', device: 'GPU', audioDuration: 10 });
    await panel.clock.advance(1000);
    panel.model.onLlmProgress({ stage: 'complete', percentage: 100 });
    await panel.clock.advance(50);
    expect(panel.model.state.progress).toBe(100);
    panel.send('float-panel-hide', null);
    await panel.clock.advance(99);
    expect(panel.model.state.panel.visible).toBe(true);
    await panel.clock.advance(1);
    expect(panel.model.state.panel.visible).toBe(false);
  });

  it('leaves no fill behind when display frames come slower than the hide delay', async () => {
    const panel = await setup({ frameMs: 80 });
    panel.send('float-panel-update', update({}));
    panel.send('float-panel-update', transcribing({ modelId: 'm', device: 'GPU', audioDuration: 10 }));
    await panel.clock.advance(400);
    panel.send('float-panel-hide', null);
    await panel.clock.advance(500);
    expect(panel.model.state).toMatchObject({ progress: 0, panel: { visible: false } });
  });

  it('ends with the panel hidden even when an update arrived during the delay; the next update is a new dictation', async () => {
    const panel = await startTranscribing({ modelId: 'm', device: 'GPU', audioDuration: 10 });
    panel.send('streaming-text-update', { displayText: 'old text' });
    panel.send('float-panel-hide', null);
    panel.send('float-panel-update', update({}));
    await panel.clock.advance(100);
    expect(panel.model.state.panel.visible).toBe(false);
    expect(panel.model.state.previewText).toBe('old text');
    panel.send('float-panel-update', update({}));
    expect(panel.model.state).toMatchObject({ previewText: '', isMicrophoneInitializing: true, panel: { visible: true } });
  });
});

describe('error pill', () => {
  const classes = [
    ['LLM 请求超时（3600秒）', 'transcribe.status.llmError'],
    ['disconnected', 'transcribe.status.llmErrorConnection'],
    ['ECONNREFUSED 127.0.0.1:11434', 'transcribe.status.llmErrorConnection'],
    ['请求失败: 502', 'transcribe.status.llmErrorConnection'],
    ['CUDA error: out of memory', 'transcribe.status.llmErrorMemory'],
    ["model 'qwen' not found", 'transcribe.status.llmErrorModelNotFound'],
    ['Request Timeout', 'transcribe.status.llmErrorTimeout'],
    ['401 Unauthorized', 'transcribe.status.llmErrorAuth'],
    ['Invalid API key', 'transcribe.status.llmErrorAuth'],
    ['CONTEXT_TOO_LONG', 'transcribe.status.llmSkippedTooLong'],
    ['CONTEXT_TOO_LONG:5000:4096:8192', 'transcribe.status.llmError'],
    ['', 'transcribe.status.llmError'],
  ];
  for (const [error, key] of classes) {
    it(`classifies ${JSON.stringify(error)} as ${key}`, () => {
      expect(llmErrorClassKey(error)).toBe(key);
    });
  }

  it('writes the too-long line with full-width brackets in both languages', () => {
    const line = (language) => llmErrorLine(createI18n({ resources: { zh, en }, storage: memoryStorage({ uiLanguage: language }) }).t, 'CONTEXT_TOO_LONG');
    expect(line('en')).toBe('AI error（Text too long）');
    expect(line('zh')).toBe('AI错误（文本过长）');
  });

  it('shrinks the window, then dismisses itself after 2000 ms and clears the preview text', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.send('streaming-text-update', { displayText: 'hello' });
    await panel.clock.advance(100);
    panel.calls.length = 0;
    panel.send('llm-error', { error: 'disconnected', originalTextOutput: true });
    await panel.clock.advance(0);
    expect(panel.callsOf('set_float_panel_height').map((c) => c.args)).toEqual([{ expanded: false, previewHeight: null }]);
    expect(panel.model.state.llmError).toEqual({ visible: true, error: 'disconnected', originalTextOutput: true });
    await panel.clock.advance(1999);
    expect(panel.callsOf('clear_preview_text')).toHaveLength(0);
    await panel.clock.advance(1);
    expect(panel.callsOf('clear_preview_text')).toHaveLength(1);
    expect(panel.model.state.isHiding).toBe(true);
    await panel.clock.advance(100);
    expect(panel.model.state).toMatchObject({ isHiding: false, previewText: '', previewVisible: false, llmError: { visible: false }, panel: { visible: false } });
  });

  it('is dismissed once by the confirm button, which cancels the timer', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.send('llm-error', { error: 'x', originalTextOutput: true });
    await panel.clock.advance(500);
    panel.model.dismissError();
    panel.model.dismissError();
    await panel.clock.advance(3000);
    expect(panel.callsOf('clear_preview_text')).toHaveLength(1);
    expect(panel.clock.pendingTimers()).toBe(0);
  });

  it('stays in front of a new dictation that begins while it shows; the dismissal then leaves nothing drawn', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.send('llm-error', { error: 'x', originalTextOutput: true });
    panel.send('float-panel-update', update({}));
    expect(panel.model.state.llmError.visible).toBe(true);
    await panel.clock.advance(2100);
    expect(panel.model.state).toMatchObject({ llmError: { visible: false }, panel: { visible: false } });
    panel.send('float-panel-update', update({}));
    expect(panel.model.state).toMatchObject({ isMicrophoneInitializing: true, panel: { visible: true } });
  });

  it('shows an incomplete recognition as its own pill, with the same shrinking, timer and dismissal', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({ status: 'transcribing' }));
    panel.calls.length = 0;
    panel.send('recognition-incomplete', { textKept: 'yes' });
    await panel.clock.advance(0);
    expect(panel.model.state.recognitionIncomplete).toEqual({ visible: true, textKept: false });
    expect(panel.model.state.llmError.visible).toBe(false);
    expect(panel.callsOf('set_float_panel_height').map((c) => c.args)).toEqual([{ expanded: false, previewHeight: null }]);
    panel.send('recognition-incomplete', { textKept: true });
    expect(panel.model.state.recognitionIncomplete).toEqual({ visible: true, textKept: true });
    await panel.clock.advance(2000);
    expect(panel.callsOf('clear_preview_text')).toHaveLength(1);
    await panel.clock.advance(100);
    expect(panel.model.state).toMatchObject({ recognitionIncomplete: { visible: false }, panel: { visible: false } });
    expect(panel.callsOf('set_float_panel_height')).toHaveLength(1);
  });

  it('is cleared by a hide sequence, whose end cancels the pending dismissal', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.send('llm-error', { error: 'x', originalTextOutput: true });
    panel.send('float-panel-hide', null);
    await panel.clock.advance(3000);
    expect(panel.model.state.llmError.visible).toBe(false);
    expect(panel.callsOf('clear_preview_text')).toHaveLength(0);
  });
});

describe('preview text', () => {
  it('opens the preview for the first partial result: pill hidden, window grown after two frames, then the text', async () => {
    const panel = await setup({ stored: { 'murvane-preview-height': 'high' } });
    panel.send('float-panel-update', update({}));
    panel.send('streaming-partial-update', { segmentIndex: 0, version: 1, text: '你好' });
    expect(panel.model.state).toMatchObject({ isExpandingWindow: true, textVisible: false, pillHidden: true, pendingText: '你好', previewText: '' });
    await panel.clock.advance(10);
    expect(panel.callsOf('set_float_panel_height')).toHaveLength(0);
    await panel.clock.advance(10);
    expect(panel.callsOf('set_float_panel_height').map((c) => c.args)).toEqual([{ expanded: true, previewHeight: 'high' }]);
    expect(panel.model.state).toMatchObject({ isExpandingWindow: false, textVisible: true, pillHidden: false, previewText: '你好', previewVisible: true });
  });

  it('shows the first partial text at once without growing the window when the stored choice is collapsed', async () => {
    const panel = await setup({ stored: { 'murvane-preview-collapsed': 'true' } });
    panel.send('float-panel-update', update({}));
    panel.send('streaming-partial-update', { segmentIndex: 0, version: 1, text: 'hello' });
    await panel.clock.advance(50);
    expect(panel.model.state).toMatchObject({ previewCollapsed: true, hasAutoExpanded: true, previewText: 'hello', previewVisible: true });
    expect(panel.callsOf('set_float_panel_height')).toHaveLength(0);
    panel.model.toggleCollapse();
    await panel.clock.advance(20);
    expect(panel.callsOf('set_float_panel_height').map((c) => c.args)).toEqual([{ expanded: true, previewHeight: 'medium' }]);
    expect(panel.model.state.previewCollapsed).toBe(false);
    expect(panel.storage.getItem('murvane-preview-collapsed')).toBe('false');
  });

  it('joins segments in index order, keeps the higher version and ignores results after the stop', async () => {
    const panel = await setup({ stored: { 'murvane-preview-collapsed': 'true' } });
    panel.send('float-panel-update', update({}));
    const partial = (segmentIndex, version, text) => panel.send('streaming-partial-update', { segmentIndex, version, text });
    partial(1, 3, 'world');
    partial(0, 2, 'hello');
    expect(panel.model.state.previewText).toBe('hello world');
    partial(1, 1, 'stale');
    expect(panel.model.state.previewText).toBe('hello world');
    partial(1, 3, 'there');
    expect(panel.model.state.previewText).toBe('hello there');
    panel.send('streaming-final-update', { segmentIndex: 0, version: 4, text: '' });
    expect(panel.model.state).toMatchObject({ previewText: 'there', previewVisible: true });
    panel.send('float-panel-update', transcribing({}));
    panel.send('streaming-final-update', { segmentIndex: 2, version: 9, text: 'late' });
    expect(panel.model.state.previewText).toBe('there');
    panel.send('streaming-text-update', { displayText: 'streamed' });
    expect(panel.model.state.previewText).toBe('streamed');
  });

  it('starts the joined text afresh after streaming-recording-stopped', async () => {
    const panel = await setup({ stored: { 'murvane-preview-collapsed': 'true' } });
    panel.send('float-panel-update', update({}));
    panel.send('streaming-partial-update', { segmentIndex: 0, version: 1, text: 'a' });
    panel.send('streaming-recording-stopped', null);
    panel.send('streaming-partial-update', { segmentIndex: 1, version: 1, text: 'b' });
    expect(panel.model.state.previewText).toBe('b');
  });

  it.each([
    ['a saved text replaces the streamed one', 'abc', 'saved', 'saved', true],
    ['a saved text shows while nothing was streamed', null, 'saved', 'saved', false],
    ['an empty saved text leaves the streamed one', 'abc', '', 'abc', true],
  ])('streaming-error: %s, previewVisible unchanged', async (_, streamed, savedText, text, visible) => {
    const panel = await setup({ stored: { 'murvane-preview-collapsed': 'true' } });
    panel.send('float-panel-update', update({}));
    if (streamed) panel.send('streaming-text-update', { displayText: streamed });
    panel.send('streaming-error', { error: 'ModelManager not available', savedText });
    expect(panel.model.state).toMatchObject({ previewText: text, previewVisible: visible });
    expect(panel.logger.lines).toContainEqual({ level: 'error', message: 'streaming-error: "ModelManager not available"' });
  });

  it('counts an unusable local storage as open at medium height; the toggle logs its failed write and still closes', async () => {
    const refuse = () => {
      throw new Error('The operation is insecure.');
    };
    const panel = await setup({ storage: { getItem: refuse, setItem: refuse, removeItem: refuse } });
    expect(panel.model.state.previewCollapsed).toBe(false);
    panel.send('float-panel-update', update({}));
    panel.send('streaming-text-update', { displayText: 'hi' });
    await panel.clock.advance(30);
    panel.model.toggleCollapse();
    await panel.clock.advance(30);
    expect(panel.callsOf('set_float_panel_height').map((c) => c.args)).toEqual([
      { expanded: true, previewHeight: 'medium' },
      { expanded: false, previewHeight: null },
    ]);
    expect(panel.model.state).toMatchObject({ previewCollapsed: true, textVisible: true, previewText: 'hi' });
    expect(panel.logger.lines).toContainEqual({ level: 'error', message: 'Failed to store the preview collapse choice: The operation is insecure.' });
  });

  it('keeps a result that arrives while the window grows instead of the text held back', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.send('streaming-partial-update', { segmentIndex: 0, version: 1, text: 'hel' });
    panel.send('streaming-final-update', { segmentIndex: 0, version: 2, text: 'hello.' });
    await panel.clock.advance(30);
    expect(panel.model.state).toMatchObject({ previewText: 'hello.', previewVisible: true, isExpandingWindow: false });
  });

  it("drops an earlier dictation's late window answer instead of ending the new opening", async () => {
    const panel = await setup({ held: ['set_float_panel_height'] });
    panel.send('float-panel-update', update({}));
    panel.send('streaming-text-update', { displayText: 'first' });
    await panel.clock.advance(20);
    panel.send('float-panel-hide', null);
    await panel.clock.advance(70);
    panel.send('float-panel-update', update({}));
    panel.send('streaming-text-update', { displayText: 'second' });
    await panel.clock.advance(20);
    expect(panel.callsOf('set_float_panel_height')).toHaveLength(2);
    panel.release();
    await panel.clock.advance(0);
    expect(panel.model.state).toMatchObject({ previewText: '', isExpandingWindow: true, textVisible: false, pendingText: 'second' });
    panel.release();
    await panel.clock.advance(0);
    expect(panel.model.state).toMatchObject({ previewText: 'second', previewVisible: true, isExpandingWindow: false });
  });

  it('finishes the opening when growing the window fails, and logs it', async () => {
    const panel = await setup({ failing: { set_float_panel_height: 'Float panel window not found' } });
    panel.send('float-panel-update', update({}));
    panel.send('streaming-text-update', { displayText: 'hi' });
    await panel.clock.advance(30);
    expect(panel.model.state).toMatchObject({ previewText: 'hi', isExpandingWindow: false, textVisible: true });
    expect(panel.logger.lines).toContainEqual({ level: 'error', message: 'set_float_panel_height failed: Float panel window not found' });
  });

  it('closes the preview by the toggle and stores the choice', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.model.toggleCollapse();
    expect(panel.storage.getItem('murvane-preview-collapsed')).toBeNull();
    panel.send('streaming-text-update', { displayText: 'hi' });
    await panel.clock.advance(30);
    panel.calls.length = 0;
    panel.model.toggleCollapse();
    expect(panel.model.state.textVisible).toBe(false);
    await panel.clock.advance(30);
    expect(panel.callsOf('set_float_panel_height').map((c) => c.args)).toEqual([{ expanded: false, previewHeight: null }]);
    expect(panel.model.state).toMatchObject({ previewCollapsed: true, textVisible: true });
    expect(panel.storage.getItem('murvane-preview-collapsed')).toBe('true');
  });
});

describe('bad input', () => {
  it('keeps the last status when an update has none, and logs it', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    const { status, ...withoutStatus } = update({});
    panel.send('float-panel-update', withoutStatus);
    expect(status).toBe('recording');
    expect(panel.model.state.panel.status).toBe('recording');
    expect(panel.logger.lines).toContainEqual({ level: 'warn', message: 'float-panel-update: ignored status missing' });
  });

  const durations = ['ten', NaN, {}, true];
  for (const audioDuration of durations) {
    it(`fills without NaN when audioDuration is ${String(audioDuration)}`, async () => {
      const panel = await startTranscribing({ modelId: 'm', device: 'GPU', audioDuration });
      await panel.clock.advance(400);
      expect(panel.model.state.panel.audioDuration).toBeNull();
      expect(panel.model.state.progress).toBeCloseTo(75, 6);
      expect(panel.logger.lines.some((line) => line.level === 'warn' && line.message.startsWith('float-panel-update: ignored audioDuration'))).toBe(true);
    });
  }

  const malformed = [
    ['float-panel-update', null],
    ['float-panel-update', 'recording'],
    ['streaming-text-update', {}],
    ['streaming-partial-update', { segmentIndex: 0, version: 1 }],
    ['streaming-final-update', { segmentIndex: -1, version: 1, text: 'x' }],
    ['vad-status', {}],
    ['streaming-error', null],
  ];
  for (const [name, payload] of malformed) {
    it(`ignores ${name} with ${JSON.stringify(payload)} and keeps working`, async () => {
      const panel = await setup({ stored: { 'murvane-preview-collapsed': 'true' } });
      panel.send('float-panel-update', update({}));
      panel.send('streaming-text-update', { displayText: 'before' });
      expect(() => panel.send(name, payload)).not.toThrow();
      expect(panel.model.state).toMatchObject({ previewText: 'before', panel: { visible: true, status: 'recording' } });
      expect(panel.logger.lines.length).toBeGreaterThan(0);
      panel.send('streaming-text-update', { displayText: 'after' });
      expect(panel.model.state.previewText).toBe('after');
    });
  }

  it('shows "LLM error" for an llm-error without error, and logs it', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    panel.send('llm-error', { originalTextOutput: true });
    expect(panel.model.state.llmError).toEqual({ visible: true, error: '', originalTextOutput: true });
    expect(llmErrorClassKey(panel.model.state.llmError.error)).toBe('transcribe.status.llmError');
    expect(panel.logger.lines).toContainEqual({ level: 'warn', message: 'llm-error: ignored error missing' });
  });
});

describe('dictation from the panel', () => {
  it('follows the microphone and the voice detector, and resets them for a new dictation', async () => {
    const panel = await setup();
    panel.send('float-panel-update', update({}));
    expect(panel.model.state.isMicrophoneInitializing).toBe(true);
    panel.send('recording-started', null);
    panel.send('vad-status', { isVoice: true });
    expect(panel.model.state).toMatchObject({ isMicrophoneInitializing: false, voiceDetected: true });
    panel.send('float-panel-update', transcribing({}));
    expect(panel.model.state.voiceDetected).toBe(false);
    panel.send('preview-window-hide', null);
    expect(panel.model.state.panel.visible).toBe(true);
  });
});
