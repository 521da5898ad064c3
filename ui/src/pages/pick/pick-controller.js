// The pick bubble's state and actions, apart from the view. Every awaited
// step checks that the bubble still shows the payload (by its seq) it
// started for; apply and close set currentSeq to -1, ending them all.
import { errorText, fetchCandidates, headOf, sendLogLine, tailOf, transcribeClip } from '../../shared/respeak.js';

export const DESCRIBE_PREFIX = '（用户在描述字形或组词）';
export const CONTEXT_UNITS = 40;
export const NO_CANDIDATE = '没想出候选，点「重说」说一下正确的';

export const initialPickState = () => ({
  payload: null,
  candidates: [],
  mode: 'loading',
  message: '',
  level: 0,
  currentSeq: 0,
  openedAt: 0,
  latencyMs: null,
  voiceKind: 'respeak',
});

const validSeq = (seq) => Number.isInteger(seq) && seq >= 0;

// invoke(command, args) → promise; recordClip(options) → {done, stop};
// now() → milliseconds; onChange(state) after every change.
export function createPickController({ invoke, recordClip, now, onChange = () => {}, logger }) {
  let state = initialPickState();
  let recorder = null;

  const set = (changes) => {
    state = { ...state, ...changes };
    onChange(state);
  };
  const log = (type, fields) => sendLogLine(invoke, { where: 'inplace', type, ...fields });
  const stale = (seq) => state.currentSeq !== seq;

  function stopRecorder() {
    recorder?.stop();
    recorder = null;
  }

  function requestFor(payload, respoken) {
    return fetchCandidates(invoke, {
      before: payload.before ?? '',
      selected: payload.selected ?? '',
      after: payload.after ?? '',
      raw: payload.raw ?? '',
      respoken,
    });
  }

  async function open(payload) {
    if (!payload || typeof payload !== 'object' || !validSeq(payload.seq)) {
      if (payload != null) logger?.warn('pick payload without a seq ignored');
      return;
    }
    if (payload.seq === state.currentSeq) return;
    stopRecorder();
    const { seq } = payload;
    set({ currentSeq: seq, openedAt: now(), payload, candidates: [], message: '', mode: 'loading', latencyMs: null, level: 0 });
    const askedAt = now();
    try {
      const candidates = await requestFor(payload, null);
      if (stale(seq)) return;
      const latencyMs = Math.round(now() - askedAt);
      if (!candidates) {
        logger?.warn('candidates answer is not a list of texts');
        set({ latencyMs, mode: 'idle' });
        return;
      }
      set({ latencyMs, candidates, mode: 'idle', message: candidates.length === 0 ? NO_CANDIDATE : '' });
    } catch (error) {
      if (!stale(seq)) set({ mode: 'idle', message: errorText(error) });
    }
  }

  async function apply(value, kind, rank, shown = state.candidates.length) {
    const { payload } = state;
    if (!payload) return;
    set({ mode: 'applying' });
    const chosenKind = value === '' ? 'delete' : kind;
    log('fix', { method: chosenKind, rank, selected: payload.selected ?? '', chosen: value, ms: Math.round(now() - state.openedAt) });
    const seq = state.currentSeq;
    try {
      await invoke('tiloma_pick_apply', { original: payload.selected ?? '', value, kind: chosenKind, rank, shown, latencyMs: state.latencyMs });
      if (stale(seq)) return;
      set({ currentSeq: -1, payload: null });
    } catch (error) {
      if (!stale(seq)) set({ message: errorText(error), mode: 'idle' });
    }
  }

  function chooseChip(index) {
    if (state.mode !== 'idle' || index < 0 || index >= state.candidates.length) return;
    apply(state.candidates[index], 'candidate_pick', index);
  }

  function deleteSpan() {
    if (state.mode !== 'idle') return;
    apply('', 'delete', -1);
  }

  const onLevel = (level) => set({ level });

  async function voice(kind) {
    const P = state.payload;
    if (!P) return;
    if (state.mode === 'listening') {
      if (state.voiceKind === kind) recorder?.stop();
      return;
    }
    if (state.mode !== 'idle') return;
    const { seq } = P;
    set({ voiceKind: kind, message: '', mode: 'listening' });
    const clip = recordClip({ onLevel });
    recorder = clip;
    try {
      const wav = await clip.done;
      if (stale(seq)) return;
      set({ level: 0 });
      if (!wav) return set({ mode: 'idle', message: '没听到声音' });
      set({ mode: 'transcribing' });
      const context = (tailOf(P.before ?? '', CONTEXT_UNITS) + (P.selected ?? '') + headOf(P.after ?? '', CONTEXT_UNITS)).trim();
      const heard = await transcribeClip(invoke, wav, P.sceneId, context);
      if (stale(seq)) return;
      if (!heard) return set({ mode: 'idle', message: '没识别出内容' });
      const respoken = kind === 'describe' ? DESCRIBE_PREFIX + heard : heard;
      const askedAt = now();
      const candidates = await requestFor(P, respoken);
      if (stale(seq)) return;
      set({ latencyMs: Math.round(now() - askedAt) });
      log('respeak-heard', { heard, best: candidates?.[0] ?? null });
      if (!candidates) {
        logger?.warn('candidates answer is not a list of texts');
        return set({ mode: 'idle' });
      }
      if (candidates.length === 0) return set({ mode: 'idle', message: `听到「${heard}」，没想出替换` });
      await apply(candidates[0], kind, 0, candidates.length);
    } catch (error) {
      if (!stale(seq)) set({ mode: 'idle', message: errorText(error) });
    } finally {
      if (recorder === clip) recorder = null;
    }
  }

  function close() {
    stopRecorder();
    if (state.payload) log('fix-abandon', { selected: state.payload.selected ?? '', ms: Math.round(now() - state.openedAt) });
    set({ currentSeq: -1, payload: null, level: 0 });
    invoke('tiloma_pick_close').catch(() => {});
  }

  function dispose() {
    stopRecorder();
    state = { ...state, currentSeq: -1 };
  }

  return {
    get state() {
      return state;
    },
    open,
    chooseChip,
    deleteSpan,
    voice,
    close,
    dispose,
  };
}
