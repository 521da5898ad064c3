// @vitest-environment happy-dom
import { resolve } from 'node:path';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { changeLanguage, createI18n, LANGUAGE_STORAGE_KEY, useTranslation } from '../../src/shared/i18n.js';
import en from '../../src/shared/locales/en.js';
import zh from '../../src/shared/locales/zh.js';
import { collectTranslationKeys } from '../translation-keys.mjs';

const resources = { zh, en };
const SOURCES = resolve(import.meta.dirname, '../../src');
const FIXTURE = resolve(import.meta.dirname, '../fixtures/translation-keys');

// Keys only the Chinese table has; the English interface shows them in Chinese.
const ZH_ONLY_KEYS = [
  'common.later',
  'common.restartNow',
  'accessibility.modalTitle',
  'accessibility.modalDescription',
  'accessibility.modalHint',
  'accessibility.skip',
  'accessibility.authorize',
  'accessibility.authorizeHint',
  'accessibility.bannerText',
  'accessibility.keyhookBannerTitle',
  'accessibility.keyhookBannerText',
  'accessibility.keyhookAuthorizeHint',
  'accessibility.dismiss',
  'accessibility.pasteFailedToast',
];

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    removeItem: (key) => map.delete(key),
    map,
  };
}

const leafKeys = (table, prefix = '') =>
  Object.entries(table).flatMap(([name, value]) => (typeof value === 'string' ? [prefix + name] : leafKeys(value, `${prefix}${name}.`)));

const has = (table, key) => typeof key.split('.').reduce((node, part) => node?.[part], table) === 'string';

describe('translation tables', () => {
  it('resolve every key the page sources use, in zh and in en or through the zh fallback', () => {
    const used = collectTranslationKeys(SOURCES);
    const unresolved = used.filter(({ key }) => !has(zh, key) || (!has(en, key) && !ZH_ONLY_KEYS.includes(key)));
    expect(unresolved).toEqual([]);
  });

  it('the key collector finds literal keys and reports one that no table has', () => {
    const used = collectTranslationKeys(FIXTURE).map(({ key }) => key);
    expect(used).toEqual(['home.heroTitle', 'home.noSuchKey']);
    expect(used.filter((key) => !has(zh, key))).toEqual(['home.noSuchKey']);
  });

  it('the English table is the Chinese one less exactly the zh-only keys', () => {
    expect(leafKeys(en).filter((key) => !has(zh, key))).toEqual([]);
    expect(leafKeys(zh).filter((key) => !has(en, key))).toEqual(ZH_ONLY_KEYS);
  });

  it('the English interface shows the zh-only banner and toast texts in Chinese', () => {
    const i18n = createI18n({ resources, storage: memoryStorage({ uiLanguage: 'en' }) });
    expect(i18n.t('accessibility.bannerText')).toBe(zh.accessibility.bannerText);
    expect(zh.accessibility.bannerText).toContain('远程桌面');
    expect(i18n.t('accessibility.keyhookBannerText')).toBe('全局快捷键暂不可用：没有带 RECORD 扩展的 X 显示，也没有 Wayland 途径（桌面的全局快捷键门户，或运行 tiloma --trigger 场景ID 的桌面快捷键）');
    expect(i18n.t('accessibility.authorize')).toBe('重试');
    expect(i18n.t('accessibility.dismiss')).toBe('暂不提醒');
    expect(i18n.t('accessibility.pasteFailedToast')).toBe('无法自动粘贴：文字已复制到剪贴板，请按 Ctrl+V 粘贴（终端里按 Ctrl+Shift+V）');
    expect(i18n.t('accessibility.restartRequired')).toBe('Please restart the app to take effect');
  });

  // Words of the Mac's desktop that a Linux desktop does not have. ("System
  // Settings" stays: it is the title of the app's own system tab.)
  const MAC_WORDS = [/⌘|⌥|⌃/u, /\b(Cmd|Command|Option|Finder|Dock|Launchpad|Spotlight|macOS|Mac)\b/, /Input Monitoring|Accessibility|System Preferences|Privacy & Security|Menu Bar/i, /\.app\b/];
  const MAC_WORDS_ZH = ['访达', '程序坞', '启动台', '输入监控', '辅助功能', '系统偏好设置', '隐私与安全性', '菜单栏', '系统设置中'];
  const leafTexts = (table, prefix = '') =>
    Object.entries(table).flatMap(([name, value]) => (typeof value === 'string' ? [[prefix + name, value]] : leafTexts(value, `${prefix}${name}.`)));

  it.each([
    ['zh', zh],
    ['en', en],
  ])('the %s table names no Mac-only key, setting or place', (_, table) => {
    const found = leafTexts(table).filter(([, text]) => MAC_WORDS.some((word) => word.test(text)) || MAC_WORDS_ZH.some((word) => text.includes(word)));
    expect(found).toEqual([]);
  });
});

describe('language detection', () => {
  const cases = [
    { name: 'a stored choice wins over the browser', stored: 'en', browser: ['zh-CN'], language: 'en', text: 'Home' },
    { name: 'no stored choice: the browser language', stored: null, browser: ['en-US', 'zh'], language: 'en-US', text: 'Home' },
    { name: 'a regional Chinese variant uses zh', stored: null, browser: ['zh-CN'], language: 'zh-CN', text: '首页' },
    { name: 'a language without a table shows Chinese', stored: null, browser: ['fr'], language: 'fr', text: '首页' },
    { name: 'an empty stored value counts as none', stored: '', browser: ['en'], language: 'en', text: 'Home' },
    { name: 'neither stored nor browser: zh', stored: null, browser: [], language: 'zh', text: '首页' },
    // A web view under a POSIX locale reports its name, which no formatter takes.
    { name: 'a POSIX locale name from the browser counts as none', stored: null, browser: ['C'], language: 'zh', text: '首页' },
    { name: 'the first language tag of the browser list', stored: null, browser: ['C', 'en-US'], language: 'en-US', text: 'Home' },
    { name: 'a stored POSIX locale name counts as none', stored: 'C', browser: ['en'], language: 'en', text: 'Home' },
  ];
  it.each(cases)('$name', ({ stored, browser, language, text }) => {
    const storage = memoryStorage(stored === null ? {} : { uiLanguage: stored });
    const i18n = createI18n({ resources, storage, navigator: { languages: browser, language: browser[0] } });
    expect(i18n.language).toBe(language);
    expect(i18n.t('nav.home')).toBe(text);
    expect(storage.map.get(LANGUAGE_STORAGE_KEY)).toBe(language);
    expect(() => (1234).toLocaleString(i18n.language)).not.toThrow();
  });

  it('removing the stored value makes the next page load follow the browser again', () => {
    const storage = memoryStorage({ uiLanguage: 'en' });
    const navigator = { languages: ['zh-CN'] };
    expect(createI18n({ resources, storage, navigator }).language).toBe('en');
    storage.removeItem(LANGUAGE_STORAGE_KEY);
    expect(createI18n({ resources, storage, navigator }).language).toBe('zh-CN');
  });

  it('a storage that throws leaves detection to the browser', () => {
    const storage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    const i18n = createI18n({ resources, storage, navigator: { language: 'en' } });
    expect(i18n.t('nav.home')).toBe('Home');
    expect(() => i18n.changeLanguage('zh')).not.toThrow();
    expect(i18n.t('nav.home')).toBe('首页');
  });
});

describe('changing and following the language', () => {
  it('changeLanguage switches at once, stores the choice and tells the listeners', () => {
    const storage = memoryStorage({ uiLanguage: 'zh' });
    const i18n = createI18n({ resources, storage });
    const heard = [];
    i18n.onLanguageChanged((language) => heard.push(language));
    i18n.changeLanguage('en');
    expect(i18n.t('nav.settings')).toBe('Settings');
    expect(storage.map.get(LANGUAGE_STORAGE_KEY)).toBe('en');
    i18n.changeLanguage('en');
    expect(heard).toEqual(['en']);
  });

  it('follows a storage event of uiLanguage from another window, ignoring empty values and other keys', () => {
    const i18n = createI18n({ resources, storage: memoryStorage({ uiLanguage: 'zh' }) });
    const target = new EventTarget();
    const storageEvent = (key, newValue) => target.dispatchEvent(Object.assign(new Event('storage'), { key, newValue }));
    const stop = i18n.followStorageEvents(target);
    storageEvent('murvane-preview-height', 'en');
    storageEvent(LANGUAGE_STORAGE_KEY, '');
    storageEvent(LANGUAGE_STORAGE_KEY, null);
    expect(i18n.language).toBe('zh');
    storageEvent(LANGUAGE_STORAGE_KEY, 'en');
    expect(i18n.t('transcribe.status.recording')).toBe('Recording');
    stop();
    storageEvent(LANGUAGE_STORAGE_KEY, 'zh');
    expect(i18n.language).toBe('en');
  });
});

describe('translate', () => {
  const zhI18n = createI18n({ resources, storage: memoryStorage({ uiLanguage: 'zh' }) });
  const enI18n = createI18n({ resources, storage: memoryStorage({ uiLanguage: 'en' }) });

  it.each([
    { i18n: enI18n, text: 'Shortcut "Ctrl+A" is already bound to scene "翻译"' },
    { i18n: zhI18n, text: '快捷键 "Ctrl+A" 已绑定到场景 "翻译"' },
  ])('fills named values: $text', ({ i18n, text }) => {
    expect(i18n.t('home.shortcutConflict', { shortcut: 'Ctrl+A', scene: '翻译' })).toBe(text);
  });

  it('a key in neither table gives the default text, else the key; a missing value leaves its place empty', () => {
    expect(enI18n.t('common.later', '稍后重启')).toBe('稍后重启');
    expect(enI18n.t('common.restartNow', { defaultValue: '立即重启' })).toBe('立即重启');
    expect(enI18n.t('nope.missing')).toBe('nope.missing');
    expect(enI18n.t('nav')).toBe('nav');
    expect(enI18n.t('update.versionCompare', { current: '1.0' })).toBe('Current: 1.0, Latest: ');
  });

  it('keeps angle brackets of a value, and a view shows them as text', () => {
    const text = enI18n.t('sceneList.deleteConfirmMessage', { name: '<b>Mail</b> & co' });
    expect(text).toBe('Are you sure you want to delete "<b>Mail</b> & co"? This action cannot be undone.');
    const root = document.createElement('div');
    render(<p>{text}</p>, root);
    expect(root.querySelector('b')).toBeNull();
    expect(root.textContent).toBe(text);
  });
});

describe('useTranslation', () => {
  it('re-renders a view with the new language and stores the choice for the other windows', () => {
    function Title() {
      const { t } = useTranslation();
      return <h1>{t('nav.settings')}</h1>;
    }
    const root = document.createElement('div');
    act(() => changeLanguage('zh'));
    act(() => render(<Title />, root));
    expect(root.textContent).toBe('设置');
    act(() => changeLanguage('en'));
    expect(root.textContent).toBe('Settings');
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('en');
    act(() => render(null, root));
  });
});
