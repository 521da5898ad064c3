// The float panel's progress fill: the estimate-driven curve, the fast curve
// of a dictation without polishing, and the ease to 100 % at the end.
// Times in milliseconds, results in percent.

export const PROGRESS_HOLD = 99;
export const NO_ESTIMATE_CAP = 60;
export const NO_ESTIMATE_MS_PER_POINT = 125;
export const SKIP_LLM_RISE_MS = 150;
export const SKIP_LLM_RISE_TO = 90;
export const SKIP_LLM_TAIL_MS = 2000;
export const SKIP_LLM_TAIL_GAIN = 13.5;
export const COMPLETION_MS = 50;

// Recognition rates (seconds per audio second) and characters per audio
// second used when the update carries no usable audio length or model.
export const FALLBACK_RATE_GPU = 0.4;
export const FALLBACK_RATE_OTHER = 2.5;
export const CHARS_PER_AUDIO_SECOND = 15;

// Linear to 60 % at 0.6 of the estimate, slower to 70 % and 75 % at the
// estimate, then 5 points per further estimate, held at 99 %.
export function progressCurve(elapsedMs, estimatedMs) {
  if (!(estimatedMs > 0)) return Math.min(NO_ESTIMATE_CAP, elapsedMs / NO_ESTIMATE_MS_PER_POINT);
  const r = elapsedMs / estimatedMs;
  if (r < 0.6) return 100 * r;
  if (r < 0.8) return 60 + (r - 0.6) * 50;
  if (r < 1) return 70 + (r - 0.8) * 25;
  return Math.min(PROGRESS_HOLD, 75 + (r - 1) * 5);
}

// 90 % after 150 ms, then easing out towards 99 %.
export function skipLlmCurve(elapsedMs) {
  if (elapsedMs < SKIP_LLM_RISE_MS) return (elapsedMs / SKIP_LLM_RISE_MS) * SKIP_LLM_RISE_TO;
  const x = Math.min((elapsedMs - SKIP_LLM_RISE_MS) / SKIP_LLM_TAIL_MS, 1);
  return Math.min(PROGRESS_HOLD, SKIP_LLM_RISE_TO + SKIP_LLM_TAIL_GAIN * (1 - (1 - x) ** 2));
}

// From p0 to exactly 100 over COMPLETION_MS, easing out.
export function completionValue(p0, elapsedMs) {
  const t = Math.min(elapsedMs / COMPLETION_MS, 1);
  if (t >= 1) return 100;
  return p0 + (100 - p0) * (1 - (1 - t) ** 2);
}
