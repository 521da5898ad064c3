import { describe, expect, it } from 'vitest';
import { FULL_WIDTH, START_WIDTH, bubblePaths, micScale, rowOpacity, rowWidthPx, springFrame } from '../../src/pages/pick/bubble.js';
import { DESCRIBE_PREFIX, NO_CANDIDATE, createPickController } from '../../src/pages/pick/pick-controller.js';
import { deferred, fakeClock, fakeInvoke, fakeRecorder, flush } from './respeak-support.js';

const PICK = { selected: '张山', before: '今天和', after: '开会', raw: '今天和张山开会', sceneId: 'scene-1', seq: 1 };
const WAV = Uint8Array.of(1, 2, 3);

function setup(answers = {}) {
  const invoke = fakeInvoke({
    tiloma_candidates: ['张三', '章三'],
    tiloma_save_wav: '/tmp/tiloma-respeak-2.wav',
    transcribe_audio: { text: '张三' },
    ...answers,
  });
  const recordClip = fakeRecorder();
  const now = fakeClock();
  const controller = createPickController({ invoke, recordClip, now });
  return { invoke, recordClip, now, controller };
}

async function opened(answers) {
  const t = setup(answers);
  await t.controller.open(PICK);
  return t;
}

describe('opening a selection', () => {
  it('asks for candidates once per seq and times the request', async () => {
    const answer = deferred();
    const t = setup({ tiloma_candidates: () => answer.promise });
    const first = t.controller.open(PICK);
    t.controller.open({ ...PICK });
    expect(t.controller.state).toMatchObject({ mode: 'loading', currentSeq: 1 });
    t.now.advance(123.4);
    answer.resolve(['张三']);
    await first;
    expect(t.invoke.of('tiloma_candidates')).toEqual([
      { request: { before: '今天和', selected: '张山', after: '开会', raw: PICK.raw, respoken: null } },
    ]);
    expect(t.controller.state).toMatchObject({ mode: 'idle', candidates: ['张三'], latencyMs: 123, message: '' });
  });

  it.each([
    { name: 'no candidate', answer: [], state: { mode: 'idle', candidates: [], message: NO_CANDIDATE } },
    { name: 'a failure', answer: () => Promise.reject('候选生成失败'), state: { mode: 'idle', message: '候选生成失败' } },
    { name: 'an answer that is not a list', answer: 'nope', state: { mode: 'idle', candidates: [], message: '' } },
  ])('$name', async ({ answer, state }) => {
    const { controller } = await opened({ tiloma_candidates: answer });
    expect(controller.state).toMatchObject(state);
  });

  it.each([null, {}, { ...PICK, seq: undefined }, { ...PICK, seq: '2' }, { ...PICK, seq: -3 }])('ignores the payload %j', async (bad) => {
    const { controller, invoke } = await opened();
    await controller.open(bad);
    expect(controller.state.payload).toBe(PICK);
    expect(invoke.of('tiloma_candidates')).toHaveLength(1);
  });

  it('drops the answer of an older seq', async () => {
    const answers = [deferred(), deferred()];
    const t = setup({ tiloma_candidates: () => answers[t.invoke.of('tiloma_candidates').length - 1].promise });
    const first = t.controller.open(PICK);
    const second = t.controller.open({ ...PICK, selected: '开会', seq: 2 });
    answers[1].resolve(['new']);
    await second;
    answers[0].resolve(['old']);
    await first;
    expect(t.controller.state).toMatchObject({ currentSeq: 2, candidates: ['new'] });
  });

  it('an answer that arrives after close changes nothing', async () => {
    const answer = deferred();
    const t = setup({ tiloma_candidates: () => answer.promise });
    const pending = t.controller.open(PICK);
    t.controller.close();
    answer.resolve(['张三']);
    await pending;
    expect(t.controller.state).toMatchObject({ payload: null, currentSeq: -1, candidates: [] });
    expect(t.invoke.logs()).toEqual([{ where: 'inplace', type: 'fix-abandon', selected: '张山', ms: 0 }]);
    expect(t.invoke.of('tiloma_pick_close')).toHaveLength(1);
  });
});

describe('applying', () => {
  it('a chip sends its 0-based index and the chip count', async () => {
    const { controller, invoke } = await opened();
    controller.chooseChip(1);
    await flush();
    expect(invoke.of('tiloma_pick_apply')).toEqual([{ original: '张山', value: '章三', kind: 'candidate_pick', rank: 1, shown: 2, latencyMs: 0 }]);
    expect(invoke.logs()).toEqual([{ where: 'inplace', type: 'fix', method: 'candidate_pick', rank: 1, selected: '张山', chosen: '章三', ms: 0 }]);
    expect(controller.state).toMatchObject({ payload: null, currentSeq: -1 });
  });

  it('the bin sends an empty value as delete with rank -1', async () => {
    const { controller, invoke } = await opened();
    controller.deleteSpan();
    await flush();
    expect(invoke.of('tiloma_pick_apply')[0]).toMatchObject({ value: '', kind: 'delete', rank: -1, shown: 2 });
  });

  it('a failed apply keeps the bubble open with the error', async () => {
    const { controller } = await opened({ tiloma_pick_apply: () => Promise.reject('paste failed') });
    controller.chooseChip(0);
    await flush();
    expect(controller.state).toMatchObject({ payload: PICK, mode: 'idle', message: 'paste failed', currentSeq: 1 });
  });
});

describe('voice', () => {
  async function spoken(kind, answers) {
    const t = await opened(answers);
    const running = t.controller.voice(kind);
    expect(t.controller.state).toMatchObject({ mode: 'listening', voiceKind: kind });
    t.recordClip.last.finish(WAV);
    await running;
    return t;
  }

  it('describing 弓长张 sends the prefixed words and applies the first candidate as describe, rank 0', async () => {
    const { invoke } = await spoken('describe', { transcribe_audio: { text: ' 弓长张 ' } });
    expect(invoke.of('transcribe_audio')).toEqual([
      { request: { sceneId: 'scene-1', audioPath: '/tmp/tiloma-respeak-2.wav', initialPrompt: '今天和张山开会' } },
    ]);
    expect(invoke.of('tiloma_candidates')[1].request.respoken).toBe(`${DESCRIBE_PREFIX}弓长张`);
    expect(invoke.of('tiloma_pick_apply')).toEqual([{ original: '张山', value: '张三', kind: 'describe', rank: 0, shown: 2, latencyMs: 0 }]);
    expect(invoke.logs()[0]).toEqual({ where: 'inplace', type: 'respeak-heard', heard: '弓长张', best: '张三' });
  });

  it('the context is the last 40 units before, the selection and the first 40 after, trimmed', async () => {
    const t = setup();
    await t.controller.open({ ...PICK, before: ` ${'b'.repeat(50)}`, after: `${'a'.repeat(50)} ` });
    const running = t.controller.voice('respeak');
    t.recordClip.last.finish(WAV);
    await running;
    expect(t.invoke.of('transcribe_audio')[0].request.initialPrompt).toBe(`${'b'.repeat(40)}张山${'a'.repeat(40)}`);
  });

  it.each([
    { name: 'no voice', clip: null, answers: {}, message: '没听到声音' },
    { name: 'an empty transcript', clip: WAV, answers: { transcribe_audio: { text: '' } }, message: '没识别出内容' },
    { name: 'no candidate for the words', clip: WAV, answers: { transcribe_audio: { text: '章三' }, tiloma_candidates: (a) => (a.request.respoken ? [] : ['x']) }, message: '听到「章三」，没想出替换' },
    { name: 'a transcription failure', clip: WAV, answers: { transcribe_audio: () => Promise.reject('Transcription failed: x') }, message: 'Transcription failed: x' },
  ])('$name leaves the bubble open with "$message"', async ({ clip, answers, message }) => {
    const t = await opened(answers);
    const running = t.controller.voice('respeak');
    t.recordClip.last.finish(clip);
    await running;
    expect(t.controller.state).toMatchObject({ payload: PICK, mode: 'idle', message, level: 0 });
    expect(t.invoke.of('tiloma_pick_apply')).toEqual([]);
  });

  it('only the listening kind stops the recording', async () => {
    const { controller, recordClip } = await opened();
    controller.voice('respeak');
    controller.voice('describe');
    expect(recordClip.last.stops).toBe(0);
    controller.voice('respeak');
    expect(recordClip.last.stops).toBe(1);
  });

  it('a new selection while listening stops the recording and drops its result', async () => {
    const t = await opened();
    const running = t.controller.voice('respeak');
    const clip = t.recordClip.last;
    await t.controller.open({ ...PICK, seq: 2 });
    expect(clip.stops).toBe(1);
    clip.finish(WAV);
    await running;
    expect(t.invoke.of('tiloma_save_wav')).toEqual([]);
    expect(t.controller.state).toMatchObject({ currentSeq: 2, mode: 'idle', message: '' });
  });
});

describe('bubble', () => {
  // Frames of 1/60 s from the start width until the spring rests.
  function settle(frameSeconds = 1 / 60) {
    let spring = { x: START_WIDTH, v: 0 };
    let peak = START_WIDTH;
    let frames = 0;
    while (frames < 1000) {
      spring = springFrame(spring, frameSeconds);
      frames++;
      peak = Math.max(peak, spring.x);
      if (spring.done) break;
    }
    return { ...spring, peak, frames };
  }

  it('overshoots, then rests at exactly 144', () => {
    const { x, v, done, peak, frames } = settle();
    expect({ x, v, done }).toEqual({ x: FULL_WIDTH, v: 0, done: true });
    expect(peak).toBeGreaterThan(FULL_WIDTH);
    expect(frames).toBeLessThan(200);
  });

  it('moves the same at 30, 60 and 120 frames per second', () => {
    const at = (fps) => {
      let spring = { x: START_WIDTH, v: 0 };
      for (let i = 0; i < fps / 5; i++) spring = springFrame(spring, 1 / fps);
      return spring.x;
    };
    expect(at(30)).toBeCloseTo(at(120), 6);
    expect(at(60)).toBeCloseTo(at(120), 6);
  });

  it('caps a long frame at 0.05 s', () => {
    expect(springFrame({ x: START_WIDTH, v: 0 }, 3)).toEqual(springFrame({ x: START_WIDTH, v: 0 }, 0.05));
  });

  it.each([
    { width: 64, opacity: 0 },
    { width: 108, opacity: 0 },
    { width: 112, opacity: 0.111 },
    { width: 144, opacity: 1 },
    { width: 150, opacity: 1 },
  ])('rows at width $width have opacity $opacity', ({ width, opacity }) => {
    expect(rowOpacity(width)).toBeCloseTo(opacity, 3);
  });

  it('derived sizes', () => {
    expect([rowWidthPx(144), rowWidthPx(20)]).toEqual([270, 0]);
    expect([micScale(0), micScale(0.02), micScale(1)]).toEqual([1, 1 + 0.5 * 0.35, 1.35]);
  });

  it('draws both bubbles from the width, rounded to 2 decimals', () => {
    const { upper, lower, viewBox } = bubblePaths(100.123456);
    expect(viewBox).toBe('0 0 100.12 64');
    expect(upper).toBe('M24 8 H84.12 C90.12 8 94.12 12 94.12 18 C94.12 24 90.12 28 84.12 28 H24 C16 28 10 31 6 36 V28 C6 16 13 8 24 8 Z');
    expect(lower).toBe('M76.12 56 H16 C10 56 6 52 6 46 C6 40 10 36 16 36 H76.12 C84.12 36 90.12 33 94.12 28 V36 C94.12 48 87.12 56 76.12 56 Z');
  });
});
