// What the home page shows, worked out from the back end's answers without a
// view: the engine tiles, the key cap lines and the usage figures. Fields
// that are missing or not numbers count as absent.
import { splitShortcutLabel } from '../../shared/keys.js';
import { modelDisplayName, modelKey, modelPrecisionLabel } from '../../shared/model-keys.js';

const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const rate = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// Halves round up, as Math.round does for positive figures.
const percent = (value) => `${Math.round(value * 100)}`;

// Speech recognition tile: {value, status: {kind, text}}; kind is
// "downloading", "loading", "live" or "idle".
export function asrTile({ asrModel, models, downloadStates, loading, loaded, t }) {
  const key = modelKey(asrModel);
  if (key === '') return { key, value: t('home.noAsrModelSelected'), status: { kind: 'idle', text: t('home.statusNotConfigured') } };
  const precision = modelPrecisionLabel(key, models, t);
  const value = precision ? `${modelDisplayName(key, models)} (${precision})` : modelDisplayName(key, models);
  const mark = downloadStates && Object.hasOwn(downloadStates, key) ? downloadStates[key] : null;
  if (mark?.downloading) {
    const share = mark.progress?.percentage;
    const shown = typeof share === 'number' && Number.isFinite(share) ? ` ${Math.round(share)}%` : '';
    return { key, value, status: { kind: 'downloading', text: `${t('home.statusDownloading')}${shown}` } };
  }
  if (loading) return { key, value, status: { kind: 'loading', text: t('home.statusLoading') } };
  return loaded ? { key, value, status: { kind: 'live', text: t('home.statusReady') } } : { key, value, status: { kind: 'idle', text: t('home.statusNotLoaded') } };
}

// AI polish: configured when a provider is set, enabled unless exactly false.
export function llmTile({ llm, providers, t }) {
  const providerId = typeof llm?.providerId === 'string' ? llm.providerId : '';
  const configured = providerId !== '';
  const enabled = configured && llm.enabled !== false;
  const entry = (Array.isArray(providers) ? providers : []).find((item) => item?.meta?.id === providerId && configured);
  let value = t('home.noModelSelected');
  if (entry) {
    const label = typeof entry.meta.label === 'string' && entry.meta.label !== '' ? entry.meta.label : providerId;
    value = typeof llm.model === 'string' && llm.model !== '' ? `${label} - ${llm.model}` : label;
  }
  const status = !configured ? { kind: 'idle', text: t('home.statusNotConfigured') } : enabled ? { kind: 'live', text: t('home.statusOn') } : { kind: 'idle', text: t('home.statusOff') };
  return { configured, enabled, value, status };
}

// Key cap of a stored shortcut: {top, middle, bottom}, each {prefix, main}
// or null. Parts beyond the third are not shown.
export function keycapLines(shortcut, t) {
  const parts = typeof shortcut === 'string' && shortcut !== '' ? shortcut.split('+') : [];
  const label = (part) => splitShortcutLabel(part, t);
  if (parts.length === 0) return { top: null, middle: null, bottom: null };
  if (parts.length === 1) {
    const { prefix, main } = label(parts[0]);
    return prefix ? { top: { prefix: '', main: prefix }, middle: null, bottom: { prefix: '', main } } : { top: null, middle: null, bottom: { prefix: '', main } };
  }
  if (parts.length === 2) return { top: { prefix: '', main: label(parts[1]).main }, middle: null, bottom: label(parts[0]) };
  return { top: { prefix: '', main: label(parts[2]).main }, middle: label(parts[1]), bottom: label(parts[0]) };
}

// get_full_stats → the two usage figures.
export function usageFigures(stats, { t, locale }) {
  const group = (value) => count(value).toLocaleString(locale);
  const days = count(stats?.activeDays);
  const words = `${group(stats?.totalWords)} ${t('memory.statsWords')}`;
  return [
    { name: t('home.todayDictations'), value: `${count(stats?.todayCount)}`, unit: t('home.todayUnit'), note: `${t('memory.statsRecords')} ${group(stats?.totalCount)}` },
    {
      name: t('memory.statsDuration'),
      value: `${Math.floor(count(stats?.totalDuration) / 60)}`,
      unit: t('home.minutesUnit'),
      note: days > 0 ? `${words} / ${t('memory.daysCount', { count: days })}` : words,
    },
  ];
}

// The last seven days of corrections, or null when there is nothing to show.
export function correctionFigures(last7, t) {
  if (!last7 || typeof last7 !== 'object') return null;
  if (count(last7.dictations) + count(last7.selects) <= 0) return null;
  const hit = rate(last7.firstCandidateHitRate);
  const median = rate(last7.medianFixMs);
  const keyboard = rate(last7.keyboardFallbackRate);
  const figure = (name, value, unit, note) => ({ name, value: value ?? '–', unit: value === null ? '' : unit, note });
  return [
    figure(t('home.correctionHit'), hit === null ? null : percent(hit), '%', `${count(last7.firstCandidatePicks)} / ${count(last7.appliedFixes)}`),
    figure(t('home.correctionMedian'), median === null ? null : (Math.round(median / 100) / 10).toFixed(1), 's', `${count(last7.appliedFixes)} ${t('home.correctionFixes')}`),
    figure(t('home.correctionKeyboard'), keyboard === null ? null : percent(keyboard), '%', `${count(last7.keyboardFallbacks)} / ${count(last7.dictations)}`),
  ];
}
