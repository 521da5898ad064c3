// The system tab without its view: the fields it edits with the value shown
// when a field is absent, and the idle-unload select's two units.

// Field of the settings record → shown when the field is absent or of the
// wrong kind. An unset minimizeToTrayOnStartup shows as off, its default.
export const SYSTEM_FIELDS = Object.freeze({
  autoStart: true,
  minimizeToTrayOnStartup: false,
  outputScript: 'zh-CN',
  checkUpdates: false,
  asrIdleTimeoutSeconds: 300,
  previewHeight: 'low',
  defaultMicrophone: '',
});

export function systemValues(config) {
  return Object.fromEntries(
    Object.entries(SYSTEM_FIELDS).map(([field, fallback]) => {
      const value = config?.[field];
      const fits = typeof value === typeof fallback && (typeof value !== 'number' || Number.isFinite(value));
      return [field, fits ? value : fallback];
    }),
  );
}

// Option value (minutes as text) and its label key.
export const IDLE_OPTIONS = Object.freeze([
  ['0', 'settings.system.asrIdleTimeoutDisabled'],
  ['1', 'settings.system.asrIdleTimeout1min'],
  ['3', 'settings.system.asrIdleTimeout3min'],
  ['5', 'settings.system.asrIdleTimeout5min'],
  ['10', 'settings.system.asrIdleTimeout10min'],
  ['15', 'settings.system.asrIdleTimeout15min'],
  ['30', 'settings.system.asrIdleTimeout30min'],
]);

// Stored seconds → the select's value: whole minutes, rounded down. A value
// that is no option (120 s → "2") selects nothing.
export function idleSelectValue(seconds) {
  return seconds === 0 ? '0' : String(Math.floor(seconds / 60));
}

export function idleSeconds(optionValue) {
  return Number.parseInt(optionValue, 10) * 60;
}

export const PREVIEW_HEIGHTS = Object.freeze(['high', 'medium', 'low']);
export const PREVIEW_HEIGHT_KEY = 'murvane-preview-height';
