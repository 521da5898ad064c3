// Translations of the main window and the float panel: the zh and en tables,
// the language detector (stored choice, then the browser's language) and the
// text lookup with Chinese as the fallback. Texts are plain strings: values
// are put in unescaped and the views insert them as text, never as HTML.
import { useEffect, useState } from 'preact/hooks';
import en from './locales/en.js';
import zh from './locales/zh.js';

export const LANGUAGE_STORAGE_KEY = 'uiLanguage';
export const FALLBACK_LANGUAGE = 'zh';

const PLACEHOLDER = /\{\{\s*([^{}\s]+)\s*\}\}/g;

function lookup(table, key) {
  let node = table;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

// A missing value leaves its placeholder empty.
function interpolate(text, values) {
  return text.replace(PLACEHOLDER, (_, name) => {
    const value = values?.[name];
    return value === undefined || value === null ? '' : String(value);
  });
}

// "en-US" → ["en-US", "en", "zh"]: a regional variant uses its base language's table.
function languageChain(language, fallback) {
  const chain = [];
  const add = (code) => code && !chain.includes(code) && chain.push(code);
  add(language);
  add(language?.split(/[-_]/)[0]);
  add(language?.split(/[-_]/)[0]?.toLowerCase());
  add(fallback);
  return chain;
}

// A language the Intl formatters take. A web view under a POSIX locale
// reports its name ("C"), which every toLocaleString given it throws on.
function isLanguageTag(code) {
  if (typeof code !== 'string' || code === '') return false;
  try {
    return Intl.getCanonicalLocales(code).length === 1;
  } catch {
    return false;
  }
}

function readStored(storage, key) {
  try {
    const value = storage?.getItem(key);
    return isLanguageTag(value) ? value : null;
  } catch {
    return null;
  }
}

function writeStored(storage, key, value) {
  try {
    storage?.setItem(key, value);
  } catch {
    // Storage refused (private mode, quota): the language still applies to this page.
  }
}

function browserLanguage(navigator) {
  const first = navigator?.languages?.find?.(isLanguageTag);
  const single = navigator?.language || navigator?.userLanguage;
  return first || (isLanguageTag(single) ? single : null);
}

// resources: {language: table}; storage: a Storage; navigator: for the browser's language.
export function createI18n({ resources, fallbackLanguage = FALLBACK_LANGUAGE, storage, navigator, storageKey = LANGUAGE_STORAGE_KEY }) {
  const listeners = new Set();
  let language = readStored(storage, storageKey) ?? browserLanguage(navigator) ?? fallbackLanguage;
  writeStored(storage, storageKey, language);

  // t(key, values) or t(key, defaultText); values may carry defaultValue.
  function t(key, values) {
    const options = typeof values === 'string' ? { defaultValue: values } : values;
    for (const code of languageChain(language, fallbackLanguage)) {
      const table = resources[code];
      const text = table && lookup(table, key);
      if (text !== undefined) return interpolate(text, options);
    }
    return interpolate(typeof options?.defaultValue === 'string' ? options.defaultValue : key, options);
  }

  function changeLanguage(next) {
    if (typeof next !== 'string' || next === '') return;
    writeStored(storage, storageKey, next);
    if (next === language) return;
    language = next;
    for (const listener of [...listeners]) listener(language);
  }

  // Returns the unsubscribe function.
  function onLanguageChanged(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  // Another window stored a new choice: follow it without a reload.
  function followStorageEvents(target = globalThis.window) {
    if (!target?.addEventListener) return () => {};
    const onStorage = (event) => {
      if (event.key === storageKey && typeof event.newValue === 'string' && event.newValue !== '') changeLanguage(event.newValue);
    };
    target.addEventListener('storage', onStorage);
    return () => target.removeEventListener('storage', onStorage);
  }

  return {
    t,
    changeLanguage,
    onLanguageChanged,
    followStorageEvents,
    get language() {
      return language;
    },
  };
}

function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export const i18n = createI18n({ resources: { zh, en }, storage: pageStorage(), navigator: globalThis.navigator });

export const t = (key, values) => i18n.t(key, values);
export const changeLanguage = (language) => i18n.changeLanguage(language);

// The view re-renders when the language changes.
export function useTranslation() {
  const [, setLanguage] = useState(i18n.language);
  useEffect(() => i18n.onLanguageChanged(setLanguage), []);
  return { t, i18n };
}
