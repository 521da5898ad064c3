// What the review and pick pages share around a re-spoken clip: saving and
// recognising it, asking for candidates, and their fire-and-forget log line.

export const errorText = (error) => (typeof error === 'string' ? error : error?.message || String(error));

// Resolves with the trimmed transcript ('' when the answer has no text).
export async function transcribeClip(invoke, clip, sceneId, context) {
  const audioPath = await invoke('tiloma_save_wav', { data: Array.from(clip) });
  const request = { sceneId: sceneId ?? '', audioPath };
  if (context) request.initialPrompt = context;
  const result = await invoke('transcribe_audio', { request });
  return typeof result?.text === 'string' ? result.text.trim() : '';
}

// Resolves with the candidate list, or null when the answer is not a list of texts.
export async function fetchCandidates(invoke, request) {
  const answer = await invoke('tiloma_candidates', { request });
  return Array.isArray(answer) && answer.every((c) => typeof c === 'string') ? answer : null;
}

// Not awaited; a failure is dropped.
export function sendLogLine(invoke, event) {
  try {
    Promise.resolve(invoke('tiloma_log', { event })).catch(() => {});
  } catch {
    // The log is best effort.
  }
}

// The first and last `count` UTF-16 code units.
export const headOf = (text, count) => text.slice(0, count);
export const tailOf = (text, count) => text.slice(Math.max(0, text.length - count));
