// What the cloud settings, corrections, account and memory library pages
// compute: the metric formats and cards, the sign-in code field, the cloud
// address check, the threshold field, and the memory tabs with their counts.
import { DEFAULT_REVIEW_LONG_THRESHOLD } from '../../shared/cloud.js';

const absent = (value) => value === null || value === undefined || !Number.isFinite(value);

// 0.05 → "5.0%", 0.5 → "50%".
export function rateText(value) {
  if (absent(value)) return '—';
  return `${(value * 100).toFixed(value < 0.1 ? 1 : 0)}%`;
}

// 9500 → "9.5s", 12400 → "12s".
export function fixTimeText(ms) {
  if (absent(ms)) return '—';
  return ms < 10000 ? `${(ms / 1000).toFixed(1)}s` : `${Math.round(ms / 1000)}s`;
}

export const numberText = (value) => (absent(value) ? '—' : value.toFixed(2));

// The six cards of the corrections page: label, value, hint with its values, better direction.
export function metricCards(metrics, t) {
  const m = metrics ?? {};
  const count = (value) => (typeof value === 'number' ? value : 0);
  return [
    { id: 'firstHit', value: rateText(m.firstCandidateHitRate), hint: t('tiloma.stats.firstHitHint', { a: count(m.firstCandidatePicks), b: count(m.appliedFixes) }), better: 'up' },
    { id: 'medianFix', value: fixTimeText(m.medianFixMs), hint: t('tiloma.stats.medianFixHint'), better: 'down' },
    { id: 'respeakRate', value: rateText(m.respeakRate), hint: t('tiloma.stats.respeakHint', { n: count(m.respeaks), d: count(m.describes) }), better: null },
    { id: 'fallbackRate', value: rateText(m.keyboardFallbackRate), hint: t('tiloma.stats.fallbackHint', { n: count(m.keyboardFallbacks) }), better: 'down' },
    { id: 'fixesPer100', value: numberText(m.fixesPer100Chars), hint: t('tiloma.stats.fixesPer100Hint', { chars: count(m.dictatedChars) }), better: 'down' },
    { id: 'dictations', value: String(count(m.dictations)), hint: t('tiloma.stats.dictationsHint', { s: count(m.selects), x: count(m.dismisses), del: count(m.deletes) }), better: null },
  ].map((card) => ({ ...card, label: t(`tiloma.stats.${card.id}`) }));
}

// The sign-in code as typed: digits only, at most six.
export const codeDigits = (text) => String(text ?? '').replace(/\D/g, '').slice(0, 6);

// The threshold field while typing: the typed number, or the default for an
// empty, non-numeric or zero text.
export function thresholdShown(text) {
  const value = Number(String(text ?? '').trim());
  return Number.isFinite(value) && value !== 0 ? value : DEFAULT_REVIEW_LONG_THRESHOLD;
}

const isLoopbackHost = (host) => host === 'localhost' || host === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);

// The sign-in token travels to this address: only https, or http to this
// computer's loopback address, is taken.
export function isSafeCloudAddress(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.username || url.password) return false;
  if (url.protocol === 'https:') return url.hostname !== '';
  return url.protocol === 'http:' && isLoopbackHost(url.hostname);
}

// What leaving the address field stores: null when nothing changes, else
// {apiBase} or {refused: true}. An emptied field stores the back end's
// built-in address (builtIn); while that is unknown, the empty text, which
// the back end reads as its built-in address too.
export function addressChange(typed, stored, builtIn) {
  const trimmed = String(typed ?? '').trim();
  if (trimmed === (stored ?? '')) return null;
  if (trimmed === '') return { apiBase: typeof builtIn === 'string' ? builtIn : '' };
  return isSafeCloudAddress(trimmed) ? { apiBase: trimmed } : { refused: true };
}

export const MEMORY_TABS = Object.freeze(['pending', 'todo', 'meeting', 'memo', 'idea', 'term']);
export const MEMORY_EDIT_KINDS = Object.freeze(['todo', 'meeting', 'memo', 'idea', 'term']);

// Tab → count: pending items of any kind; per kind, the items not rejected.
export function memoryTabCounts(items) {
  const counts = Object.fromEntries(MEMORY_TABS.map((tab) => [tab, 0]));
  for (const item of items) {
    if (item.status === 'pending') counts.pending += 1;
    if (item.status !== 'rejected' && item.kind in counts && item.kind !== 'pending') counts[item.kind] += 1;
  }
  return counts;
}

export function visibleMemoryItems(items, tab, showRejected) {
  if (tab === 'pending') return items.filter((item) => item.status === 'pending');
  return items.filter((item) => item.kind === tab && (showRejected || item.status !== 'rejected'));
}

// Local month/day hours:minutes: "3/7 09:05".
export function memoryDateText(ms) {
  const date = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getMonth() + 1}/${date.getDate()} ${two(date.getHours())}:${two(date.getMinutes())}`;
}
