// The review page's state and actions, apart from the view: opening a
// dictation, fixing a selected span (candidates or re-speaking), appending
// speech, undo, send and discard. Asynchronous answers are applied only to
// the fix (by its openedAt) and the review (by its session) that asked.
import { createCloudCommands } from '../../shared/cloud.js';
import { errorText, fetchCandidates, sendLogLine, tailOf, transcribeClip } from '../../shared/respeak.js';

export const DELETE_CHIP = '⌫ 删除';
export const RESPEAK_CONTEXT = 40;
export const APPEND_CONTEXT = 80;
export const APPEND_CLIP = { silenceMs: 1400, noSpeechMs: 6000, maxMs: 120000 };
export const TOAST_MS = 2200;
export const POPOVER_WIDTH = 320;
export const POPOVER_MARGIN = 8;
export const POPOVER_GAP = 6;

const SEND_PHRASE = /^(发送|发出去|发送吧|发吧|好了发送)[。.!！]?$/u;
export const isSendPhrase = (transcript) => SEND_PHRASE.test(transcript);

export const codePoints = (text) => [...text].length;

// The span without white space at either end (UTF-16 offsets, end exclusive).
export function trimSpan(text, start, end) {
  while (start < end && /\s/u.test(text[start])) start++;
  while (start < end && /\s/u.test(text[end - 1])) end--;
  return { start, end };
}

// rect: the marked span's box in window coordinates.
export function popoverPosition(windowWidth, rect) {
  if (!rect) return null;
  return {
    left: Math.max(POPOVER_MARGIN, Math.min(windowWidth - POPOVER_WIDTH - POPOVER_MARGIN, rect.left)),
    top: rect.bottom + POPOVER_GAP,
  };
}

export const initialReviewState = () => ({
  payload: null,
  text: '',
  history: [],
  fix: null,
  appendMode: 'idle',
  level: 0,
  toast: '',
  openedAt: 0,
  fixCount: 0,
});

export const fixBusy = (fix) => fix?.mode === 'listening' || fix?.mode === 'transcribing';
export const isBusy = (state) => fixBusy(state.fix) || state.appendMode !== 'idle';

// invoke(command, args) → promise; recordClip(options) → {done, stop};
// now() → milliseconds; onChange(state) after every change.
export function createReviewController({ invoke, recordClip, now, onChange = () => {}, logger }) {
  const { sendCorrectionEvent } = createCloudCommands({ invoke });
  let state = initialReviewState();
  let recorder = null;
  // Bumped by every open, send and discard: steps of an earlier review stop there.
  let session = 0;
  let toastTimer = null;

  const set = (changes) => {
    state = { ...state, ...changes };
    onChange(state);
  };
  const log = (type, fields) => sendLogLine(invoke, { type, ...fields });
  const sinceFix = (fix) => Math.round(now() - fix.openedAt);
  const sameFix = (s, fix) => session === s && state.fix?.openedAt === fix.openedAt;

  function showToast(message) {
    clearTimeout(toastTimer);
    set({ toast: message });
    toastTimer = setTimeout(() => set({ toast: '' }), TOAST_MS);
  }

  function stopRecorder() {
    recorder?.stop();
    recorder = null;
  }

  function open(payload) {
    if (!payload || typeof payload !== 'object' || typeof payload.text !== 'string') {
      if (payload != null) logger?.warn(`review payload without text ignored`);
      return false;
    }
    session += 1;
    stopRecorder();
    set({ payload, text: payload.text, history: [], fix: null, appendMode: 'idle', level: 0, openedAt: now(), fixCount: 0 });
    log('open', { chars: payload.text.length, speechSecs: payload.speechSecs, polished: payload.text !== (payload.raw ?? '') });
    return true;
  }

  function requestCandidates(span, selected, respoken) {
    const { text, payload } = state;
    return fetchCandidates(invoke, {
      before: text.slice(0, span.start),
      selected,
      after: text.slice(span.end),
      raw: payload?.raw ?? '',
      respoken: respoken ?? null,
    });
  }

  // Pushes the text onto history; returns the new span.
  function replaceSpan(span, value) {
    const { text } = state;
    set({ history: [...state.history, text], text: text.slice(0, span.start) + value + text.slice(span.end) });
    return { start: span.start, end: span.start + value.length };
  }

  const canSelect = () => !state.fix || state.fix.mode === 'idle';

  // A trimmed, non-empty span of the current text.
  function openFix(start, end) {
    if (!canSelect() || end <= start) return;
    const fix = { span: { start, end }, original: state.text.slice(start, end), candidates: [], applied: null, mode: 'loading', openedAt: now() };
    const s = session;
    set({ fix });
    sendCorrectionEvent('select', { selectionChars: codePoints(fix.original) });
    requestCandidates(fix.span, fix.original, null).then(
      (candidates) => {
        if (!sameFix(s, fix)) return;
        if (!candidates) logger?.warn('candidates answer is not a list of texts');
        set({ fix: { ...state.fix, candidates: candidates ?? [], mode: 'idle' } });
      },
      (error) => {
        if (sameFix(s, fix)) set({ fix: { ...state.fix, mode: 'idle', error: errorText(error) } });
      },
    );
  }

  function closeFix() {
    set({ fix: null });
  }

  function completeFix(fix, chosen, method, rank) {
    set({ fixCount: state.fixCount + 1 });
    log('fix', { method, rank, selected: fix.original, chosen, ms: sinceFix(fix) });
    const kind = chosen === '' ? 'delete' : method === 'respeak' ? 'respeak' : 'candidate_pick';
    const fields = { selectionChars: codePoints(fix.original), candidatesShown: fix.candidates.length };
    if (kind !== 'delete') fields.candidateRank = rank - 1;
    sendCorrectionEvent(kind, fields);
    if (chosen !== '') {
      invoke('tiloma_learn_term', { wrong: fix.original, right: chosen }).then(
        (status) => {
          if (status === 'approved') showToast(`已记住：${chosen}`);
          else if (status === 'pending') showToast(`「${chosen}」已加入词库，待你在记忆库确认`);
        },
        () => {},
      );
    }
    closeFix();
  }

  // The chips of the popover: candidates and the delete chip before a
  // replacement is applied; the fix's candidates (revert chip first) after.
  function chipsOf(fix) {
    return fix.applied === null ? [...fix.candidates, ''] : fix.candidates;
  }

  function chooseChip(index) {
    const { fix } = state;
    if (!fix || fix.mode !== 'idle') return;
    const chips = chipsOf(fix);
    if (index < 0 || index >= chips.length) return;
    const value = chips[index];
    if (fix.applied === null) {
      replaceSpan(fix.span, value);
      completeFix(fix, value, value === '' ? 'delete' : 'candidate', index + 1);
      return;
    }
    const { text } = state;
    set({ text: text.slice(0, fix.span.start) + value + text.slice(fix.span.end) });
    if (value === fix.original) {
      log('fix-revert', { selected: fix.original, ms: sinceFix(fix) });
      sendCorrectionEvent('dismiss', {});
      closeFix();
      return;
    }
    completeFix(fix, value, 'respeak', index + 1);
  }

  // "就这样": keep the applied re-spoken replacement.
  function keepApplied() {
    const { fix } = state;
    if (!fix || fix.applied === null || fix.mode !== 'idle') return;
    completeFix(fix, fix.applied, 'respeak', 1);
  }

  // "算了": drop a fix that has nothing applied.
  function dismissFix() {
    const { fix } = state;
    if (!fix || fix.applied !== null || isBusy(state)) return;
    log('fix-abandon', { selected: fix.original, ms: sinceFix(fix) });
    sendCorrectionEvent('dismiss', {});
    closeFix();
  }

  const onLevel = (level) => set({ level });

  async function respeak() {
    const F = state.fix;
    if (!F || !state.payload) return;
    if (F.mode === 'listening') {
      recorder?.stop();
      return;
    }
    if (F.mode !== 'idle') return;
    const s = session;
    const { sceneId } = state.payload;
    const back = (error) => set({ fix: { ...F, mode: 'idle', error } });
    set({ fix: { ...F, mode: 'listening', error: undefined } });
    const clip = recordClip({ onLevel });
    recorder = clip;
    try {
      const wav = await clip.done;
      if (session === s) set({ level: 0 });
      if (!sameFix(s, F)) return;
      if (!wav) return back('没听到声音');
      set({ fix: { ...state.fix, mode: 'transcribing' } });
      const { text } = state;
      const context = text.slice(Math.max(0, F.span.start - RESPEAK_CONTEXT), Math.min(text.length, F.span.end + RESPEAK_CONTEXT));
      const heard = await transcribeClip(invoke, wav, sceneId, context);
      if (!sameFix(s, F)) return;
      if (!heard) return back('没识别出内容');
      const candidates = await requestCandidates(F.span, F.original, heard);
      if (!sameFix(s, F)) return;
      if (!candidates) {
        logger?.warn('candidates answer is not a list of texts');
        return back(undefined);
      }
      if (candidates.length === 0) return back(`听到「${heard}」，但没想出替换`);
      const span = replaceSpan(F.span, candidates[0]);
      set({ fix: { span, original: F.original, candidates: [F.original, ...candidates.slice(1)], applied: candidates[0], mode: 'idle', openedAt: F.openedAt } });
      log('respeak-heard', { heard, best: candidates[0] });
    } catch (error) {
      if (sameFix(s, F)) back(errorText(error));
    } finally {
      if (recorder === clip) recorder = null;
    }
  }

  async function append() {
    if (!state.payload) return;
    if (state.appendMode === 'listening') {
      recorder?.stop();
      return;
    }
    if (state.appendMode !== 'idle' || state.fix) return;
    const s = session;
    const { sceneId } = state.payload;
    set({ appendMode: 'listening' });
    const clip = recordClip({ ...APPEND_CLIP, onLevel });
    recorder = clip;
    try {
      const wav = await clip.done;
      if (session !== s) return;
      set({ level: 0 });
      if (!wav) return;
      set({ appendMode: 'transcribing' });
      const heard = await transcribeClip(invoke, wav, sceneId, tailOf(state.text, APPEND_CONTEXT));
      if (session !== s || !heard) return;
      if (isSendPhrase(heard)) {
        sendText('voice');
        return;
      }
      set({ history: [...state.history, state.text], text: state.text + heard });
      log('append', { chars: heard.length });
    } catch (error) {
      if (session === s) showToast(errorText(error));
    } finally {
      if (session === s) set({ appendMode: 'idle' });
      if (recorder === clip) recorder = null;
    }
  }

  function undo() {
    if (state.history.length === 0 || isBusy(state)) return;
    const history = state.history.slice(0, -1);
    set({ fix: null, text: state.history.at(-1), history });
  }

  function sendText(via) {
    const { text, payload } = state;
    stopRecorder();
    log('commit', { via, chars: text.length, fixes: state.fixCount, reviewMs: Math.round(now() - state.openedAt), speechSecs: payload?.speechSecs ?? 0 });
    session += 1;
    set({ payload: null, fix: null, appendMode: 'idle', level: 0 });
    invoke('tiloma_commit', { text }).catch((error) => logger?.error(`commit failed: ${errorText(error)}`));
  }

  function send() {
    if (!state.payload || isBusy(state)) return;
    sendText('click');
  }

  // Not while appended speech is heard or recognised: its result could
  // otherwise still send the discarded text.
  function discard() {
    if (state.appendMode !== 'idle') return;
    stopRecorder();
    log('cancel', { reviewMs: Math.round(now() - state.openedAt) });
    session += 1;
    set({ payload: null, fix: null, level: 0 });
    invoke('tiloma_cancel').catch((error) => logger?.error(`cancel failed: ${errorText(error)}`));
  }

  function dispose() {
    clearTimeout(toastTimer);
    session += 1;
    stopRecorder();
  }

  return {
    get state() {
      return state;
    },
    open,
    canSelect,
    openFix,
    chipsOf,
    chooseChip,
    keepApplied,
    dismissFix,
    respeak,
    append,
    undo,
    send,
    discard,
    dispose,
  };
}
