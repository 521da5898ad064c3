// The main window's sidebar and the settings page's tabs.
export const NAV_GROUPS = Object.freeze([
  {
    id: 'overview',
    labelKey: null,
    items: [
      { id: 'home', labelKey: 'nav.home', icon: 'home' },
      { id: 'corrections', labelKey: 'nav.corrections', icon: 'chart' },
    ],
  },
  {
    id: 'content',
    labelKey: 'nav.groups.content',
    items: [
      { id: 'memory', labelKey: 'nav.memory', icon: 'history' },
      { id: 'library', labelKey: 'nav.library', icon: 'brain' },
      { id: 'dictionary', labelKey: 'nav.dictionary', icon: 'book' },
    ],
  },
]);

export const NAV_FOOT = Object.freeze([
  { id: 'account', labelKey: 'nav.account', icon: 'user' },
  { id: 'settings', labelKey: 'nav.settings', icon: 'gear' },
]);

export const SETTINGS_TABS = Object.freeze([
  { id: 'shortcut', labelKey: 'settings.tabs.shortcut' },
  { id: 'prompt', labelKey: 'settings.tabs.prompt' },
  { id: 'tiloma', labelKey: 'settings.tabs.tiloma' },
  { id: 'system', labelKey: 'settings.tabs.system' },
  { id: 'about', labelKey: 'settings.tabs.about' },
]);
