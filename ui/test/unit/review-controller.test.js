import { describe, expect, it, vi } from 'vitest';
import { createReviewController, isSendPhrase, popoverPosition, trimSpan } from '../../src/pages/review/review-controller.js';
import { deferred, fakeClock, fakeInvoke, fakeRecorder, flush } from './respeak-support.js';

const PAYLOAD = { text: '今天和张三开会', raw: '今天和张山开会', sceneId: 'scene-1', speechSecs: 3.5 };
const WAV = Uint8Array.of(82, 73, 70, 70);

function setup(answers = {}) {
  const invoke = fakeInvoke({
    tiloma_candidates: ['张三', '章三', '张珊'],
    tiloma_save_wav: '/tmp/tiloma-respeak-1.wav',
    transcribe_audio: { text: ' 张三 ' },
    tiloma_learn_term: null,
    ...answers,
  });
  const recordClip = fakeRecorder();
  const now = fakeClock();
  const controller = createReviewController({ invoke, recordClip, now });
  return { invoke, recordClip, now, controller };
}

// Opens PAYLOAD and a fix on 张山-like span [3, 5) with its candidates answered.
async function withIdleFix(answers) {
  const t = setup(answers);
  t.controller.open(PAYLOAD);
  t.controller.openFix(3, 5);
  await flush();
  return t;
}

describe('review helpers', () => {
  it.each([
    { text: ' 张三 ', start: 0, end: 4, want: { start: 1, end: 3 } },
    { text: '\u3000张三\n', start: 0, end: 4, want: { start: 1, end: 3 } },
    { text: 'a   b', start: 1, end: 4, want: { start: 4, end: 4 } },
    { text: 'abc', start: 1, end: 2, want: { start: 1, end: 2 } },
  ])('trimSpan($text, $start, $end)', ({ text, start, end, want }) => {
    expect(trimSpan(text, start, end)).toEqual(want);
  });

  it.each([
    { phrase: '发送', send: true },
    { phrase: '发送。', send: true },
    { phrase: '好了发送', send: true },
    { phrase: '发吧！', send: true },
    { phrase: '发出去.', send: true },
    { phrase: '发送一下', send: false },
    { phrase: '发送。。', send: false },
    { phrase: '请发送', send: false },
  ])('"$phrase" is a send phrase: $send', ({ phrase, send }) => {
    expect(isSendPhrase(phrase)).toBe(send);
  });

  it.each([
    { name: 'near the right edge of 420 px', rect: { left: 300, bottom: 40 }, want: { left: 92, top: 46 } },
    { name: 'near the left edge', rect: { left: 2, bottom: 10 }, want: { left: 8, top: 16 } },
    { name: 'in between', rect: { left: 50, bottom: 10 }, want: { left: 50, top: 16 } },
  ])('popover $name', ({ rect, want }) => {
    expect(popoverPosition(420, rect)).toEqual(want);
  });
});

describe('opening a review', () => {
  it('opens a payload and logs it; a second replaces the first', () => {
    const { controller, invoke } = setup();
    controller.open(PAYLOAD);
    expect(controller.state).toMatchObject({ payload: PAYLOAD, text: PAYLOAD.text, history: [], fix: null, appendMode: 'idle', fixCount: 0 });
    expect(invoke.logs()).toEqual([{ type: 'open', chars: 7, speechSecs: 3.5, polished: true }]);
    controller.open({ text: 'x', raw: 'x', sceneId: 's', speechSecs: 1 });
    expect(controller.state.text).toBe('x');
    expect(invoke.logs()[1].polished).toBe(false);
  });

  it.each([null, undefined, 'text', {}, { text: 5, raw: 'a' }, { raw: 'only raw' }])('ignores the bad payload %j and keeps its state', (bad) => {
    const { controller, invoke } = setup();
    controller.open(PAYLOAD);
    controller.open(bad);
    expect(controller.state.payload).toBe(PAYLOAD);
    expect(invoke.logs()).toHaveLength(1);
  });
});

describe('fixing a span by candidates', () => {
  it('asks with the span context and shows the answer', async () => {
    const { controller, invoke } = await withIdleFix();
    expect(invoke.of('tiloma_candidates')).toEqual([
      { request: { before: '今天和', selected: '张三', after: '开会', raw: PAYLOAD.raw, respoken: null } },
    ]);
    expect(invoke.events()).toEqual([{ kind: 'select', fields: { selectionChars: 2 } }]);
    expect(controller.state.fix).toMatchObject({ mode: 'idle', candidates: ['张三', '章三', '张珊'], original: '张三' });
  });

  it('ignores a selection while loading and drops an answer for a replaced fix', async () => {
    const first = deferred();
    const second = deferred();
    const answers = [first.promise, second.promise];
    const { controller, now, invoke } = setup({ tiloma_candidates: () => answers.shift() });
    controller.open(PAYLOAD);
    controller.openFix(0, 2);
    controller.openFix(3, 5);
    expect(invoke.of('tiloma_candidates')).toHaveLength(1);
    controller.dismissFix();
    now.advance(10);
    controller.openFix(3, 5);
    first.resolve(['old']);
    await flush();
    expect(controller.state.fix).toMatchObject({ mode: 'loading', candidates: [], original: '张三' });
    second.resolve(['new']);
    await flush();
    expect(controller.state.fix.candidates).toEqual(['new']);
  });

  it('drops an answer that arrives after the review was replaced', async () => {
    const answer = deferred();
    const { controller } = setup({ tiloma_candidates: () => answer.promise });
    controller.open(PAYLOAD);
    controller.openFix(3, 5);
    controller.open({ ...PAYLOAD, text: '另一段' });
    answer.resolve(['x']);
    await flush();
    expect(controller.state.fix).toBeNull();
  });

  it.each([
    { name: 'a failure shows its text', answer: () => Promise.reject('候选生成超时'), fix: { mode: 'idle', candidates: [], error: '候选生成超时' } },
    { name: 'an answer that is not a list shows nothing new', answer: { list: ['x'] }, fix: { mode: 'idle', candidates: [] } },
    { name: 'a list with a non-text shows nothing new', answer: ['ok', 3], fix: { mode: 'idle', candidates: [] } },
  ])('$name', async ({ answer, fix }) => {
    const { controller } = await withIdleFix({ tiloma_candidates: answer });
    expect(controller.state.fix).toMatchObject(fix);
    if (!fix.error) expect(controller.state.fix.error).toBeUndefined();
    expect(controller.state.text).toBe(PAYLOAD.text);
  });

  it('the second of three candidates: candidate_pick rank 1, logged rank 2, learned with its toast', async () => {
    const { controller, invoke } = await withIdleFix({ tiloma_learn_term: 'pending' });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      controller.chooseChip(1);
      expect(controller.state).toMatchObject({ text: '今天和章三开会', history: [PAYLOAD.text], fix: null, fixCount: 1 });
      expect(invoke.events().at(-1)).toEqual({ kind: 'candidate_pick', fields: { selectionChars: 2, candidateRank: 1, candidatesShown: 3 } });
      expect(invoke.logs().at(-1)).toEqual({ type: 'fix', method: 'candidate', rank: 2, selected: '张三', chosen: '章三', ms: 0 });
      expect(invoke.of('tiloma_learn_term')).toEqual([{ wrong: '张三', right: '章三' }]);
      await vi.advanceTimersByTimeAsync(0);
      expect(controller.state.toast).toBe('「章三」已加入词库，待你在记忆库确认');
      await vi.advanceTimersByTimeAsync(2200);
      expect(controller.state.toast).toBe('');
    } finally {
      vi.useRealTimers();
    }
  });

  it('the delete chip removes the span, sends delete without a rank and learns nothing', async () => {
    const { controller, invoke } = await withIdleFix();
    controller.chooseChip(3);
    expect(controller.state.text).toBe('今天和开会');
    expect(invoke.events().at(-1)).toEqual({ kind: 'delete', fields: { selectionChars: 2, candidatesShown: 3 } });
    expect(invoke.logs().at(-1)).toMatchObject({ method: 'delete', rank: 4, chosen: '' });
    expect(invoke.of('tiloma_learn_term')).toEqual([]);
  });
});

describe('re-speaking a span', () => {
  // The first candidate request (the selection) answers ['a'], later ones the re-speak's list.
  const respeakCandidates = (list = ['张三', '章三']) => {
    let asked = 0;
    return () => (++asked === 1 ? ['a'] : list);
  };

  async function respoken(answers) {
    const t = await withIdleFix({ tiloma_candidates: respeakCandidates(), ...answers });
    const running = t.controller.respeak();
    expect(t.controller.state.fix.mode).toBe('listening');
    t.recordClip.last.finish(WAV);
    await running;
    return t;
  }

  it('records with the defaults, transcribes with 40 units of context and applies the best candidate', async () => {
    const t = await withIdleFix({ tiloma_candidates: respeakCandidates() });
    const running = t.controller.respeak();
    expect(t.recordClip.last.options).toEqual({ onLevel: expect.any(Function) });
    t.recordClip.last.finish(WAV);
    await running;
    expect(t.invoke.of('tiloma_save_wav')).toEqual([{ data: [82, 73, 70, 70] }]);
    expect(t.invoke.of('transcribe_audio')).toEqual([
      { request: { sceneId: 'scene-1', audioPath: '/tmp/tiloma-respeak-1.wav', initialPrompt: PAYLOAD.text } },
    ]);
    expect(t.invoke.of('tiloma_candidates')[1].request.respoken).toBe('张三');
    expect(t.controller.state.fix).toMatchObject({ span: { start: 3, end: 5 }, applied: '张三', candidates: ['张三', '章三'], mode: 'idle' });
    expect(t.invoke.logs().at(-1)).toEqual({ type: 'respeak-heard', heard: '张三', best: '张三' });
  });

  it('"就这样" sends respeak with rank 0', async () => {
    const { controller, invoke } = await respoken();
    controller.keepApplied();
    expect(invoke.events().at(-1)).toEqual({ kind: 'respeak', fields: { selectionChars: 2, candidateRank: 0, candidatesShown: 2 } });
    expect(invoke.logs().at(-1)).toMatchObject({ type: 'fix', method: 'respeak', rank: 1, chosen: '张三' });
  });

  it('the revert chip restores the selected text and dismisses', async () => {
    const { controller, invoke } = await respoken({ transcribe_audio: { text: '章三' } });
    expect(controller.state.fix.candidates[0]).toBe('张三');
    controller.chooseChip(0);
    expect(controller.state.text).toBe(PAYLOAD.text);
    expect(invoke.events().at(-1)).toEqual({ kind: 'dismiss', fields: {} });
    expect(invoke.logs().at(-1)).toMatchObject({ type: 'fix-revert', selected: '张三' });
    expect(controller.state.fixCount).toBe(0);
  });

  it('another chip replaces without history and undo restores the text before the re-speak', async () => {
    const { controller, invoke } = await respoken();
    controller.chooseChip(1);
    expect(controller.state.text).toBe('今天和章三开会');
    expect(controller.state.history).toEqual([PAYLOAD.text]);
    expect(invoke.events().at(-1)).toMatchObject({ kind: 'respeak', fields: { candidateRank: 1 } });
    controller.undo();
    expect(controller.state).toMatchObject({ text: PAYLOAD.text, history: [] });
  });

  it.each([
    { name: 'no voice', clip: null, answers: {}, error: '没听到声音' },
    { name: 'an empty transcript', clip: WAV, answers: { transcribe_audio: { text: '  ' } }, error: '没识别出内容' },
    { name: 'a transcript without text', clip: WAV, answers: { transcribe_audio: {} }, error: '没识别出内容' },
    { name: 'no candidates', clip: WAV, answers: { transcribe_audio: { text: '章三' }, tiloma_candidates: respeakCandidates([]) }, error: '听到「章三」，但没想出替换' },
    { name: 'a save failure', clip: WAV, answers: { tiloma_save_wav: () => Promise.reject('No space left on device') }, error: 'No space left on device' },
  ])('$name leaves the fix as it was with "$error"', async ({ clip, answers, error }) => {
    const t = await withIdleFix(answers);
    const before = t.controller.state.fix;
    const running = t.controller.respeak();
    t.recordClip.last.finish(clip);
    await running;
    expect(t.controller.state.fix).toEqual({ ...before, mode: 'idle', error });
    expect(t.controller.state).toMatchObject({ text: PAYLOAD.text, history: [], level: 0 });
  });

  it('the listening button stops the recorder', async () => {
    const { controller, recordClip } = await withIdleFix();
    controller.respeak();
    controller.respeak();
    expect(recordClip.last.stops).toBe(1);
  });
});

describe('appending speech', () => {
  async function appended(transcript, text = PAYLOAD.text) {
    const t = setup({ transcribe_audio: { text: transcript } });
    t.controller.open({ ...PAYLOAD, text });
    const running = t.controller.append();
    expect(t.recordClip.last.options).toEqual({ silenceMs: 1400, noSpeechMs: 6000, maxMs: 120000, onLevel: expect.any(Function) });
    t.recordClip.last.finish(WAV);
    await running;
    return t;
  }

  it('appends the transcript with no separator and the last 80 units as context', async () => {
    const long = 'x'.repeat(100) + 'y'.repeat(80);
    const { controller, invoke } = await appended('再来一句', long);
    expect(invoke.of('transcribe_audio')[0].request.initialPrompt).toBe('y'.repeat(80));
    expect(controller.state).toMatchObject({ text: `${long}再来一句`, history: [long], appendMode: 'idle' });
    expect(invoke.logs().at(-1)).toEqual({ type: 'append', chars: 4 });
  });

  it.each(['发送。', '好了发送'])('"%s" sends the text by voice', async (phrase) => {
    const { controller, invoke, now } = await appended(phrase);
    expect(invoke.of('tiloma_commit')).toEqual([{ text: PAYLOAD.text }]);
    expect(invoke.logs().at(-1)).toEqual({ type: 'commit', via: 'voice', chars: 7, fixes: 0, reviewMs: Math.round(now() - 1000), speechSecs: 3.5 });
    expect(controller.state).toMatchObject({ payload: null, appendMode: 'idle' });
  });

  it('"发送一下" is appended as text', async () => {
    const { controller, invoke } = await appended('发送一下');
    expect(controller.state.text).toBe(`${PAYLOAD.text}发送一下`);
    expect(invoke.of('tiloma_commit')).toEqual([]);
  });

  it('a failure is a toast and the button returns to idle', async () => {
    const t = setup({ tiloma_save_wav: () => Promise.reject('disk full') });
    t.controller.open(PAYLOAD);
    const running = t.controller.append();
    t.recordClip.last.finish(WAV);
    await running;
    expect(t.controller.state).toMatchObject({ toast: 'disk full', appendMode: 'idle', text: PAYLOAD.text });
    t.controller.dispose();
  });

  it('send and undo are refused while listening; discard is refused while listening or transcribing', async () => {
    const transcript = deferred();
    const t = setup({ transcribe_audio: () => transcript.promise });
    t.controller.open(PAYLOAD);
    const running = t.controller.append();
    t.controller.send();
    t.controller.discard();
    t.recordClip.last.finish(WAV);
    await flush();
    expect(t.controller.state.appendMode).toBe('transcribing');
    t.controller.discard();
    expect(t.invoke.of('tiloma_commit')).toEqual([]);
    expect(t.invoke.of('tiloma_cancel')).toEqual([]);
    transcript.resolve({ text: '发送' });
    await running;
    expect(t.invoke.of('tiloma_commit')).toEqual([{ text: PAYLOAD.text }]);
  });

  it('a new payload stops the running recording and drops its result', async () => {
    const t = setup({ transcribe_audio: { text: '发送' } });
    t.controller.open(PAYLOAD);
    const running = t.controller.append();
    const clip = t.recordClip.last;
    const next = { ...PAYLOAD, text: '第二段' };
    t.controller.open(next);
    expect(clip.stops).toBe(1);
    clip.finish(WAV);
    await running;
    expect(t.invoke.of('tiloma_save_wav')).toEqual([]);
    expect(t.invoke.of('tiloma_commit')).toEqual([]);
    expect(t.controller.state).toMatchObject({ payload: next, text: '第二段', appendMode: 'idle' });
  });

  it('a re-speak heard after discard commits nothing and changes nothing', async () => {
    const transcript = deferred();
    const t = await withIdleFix({ transcribe_audio: () => transcript.promise });
    const running = t.controller.respeak();
    t.recordClip.last.finish(WAV);
    await flush();
    t.controller.discard();
    expect(t.invoke.of('tiloma_cancel')).toHaveLength(1);
    transcript.resolve({ text: '发送' });
    await running;
    expect(t.invoke.of('tiloma_candidates')).toHaveLength(1);
    expect(t.invoke.of('tiloma_commit')).toEqual([]);
    expect(t.controller.state).toMatchObject({ payload: null, fix: null, text: PAYLOAD.text });
  });
});

describe('send and discard', () => {
  it('send logs commit with the fixes and clears the review; discard logs cancel', async () => {
    const { controller, invoke, now } = await withIdleFix();
    controller.chooseChip(0);
    now.advance(1500);
    controller.send();
    expect(invoke.logs().at(-1)).toEqual({ type: 'commit', via: 'click', chars: 7, fixes: 1, reviewMs: 1500, speechSecs: 3.5 });
    expect(controller.state.payload).toBeNull();
    controller.send();
    expect(invoke.of('tiloma_commit')).toHaveLength(1);
    controller.open(PAYLOAD);
    now.advance(200);
    controller.discard();
    expect(invoke.logs().at(-1)).toEqual({ type: 'cancel', reviewMs: 200 });
    expect(controller.state).toMatchObject({ payload: null, fix: null });
  });
});
