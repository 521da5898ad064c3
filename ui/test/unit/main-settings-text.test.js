import { describe, expect, it } from 'vitest';
import { buildDictionary, displayForm, parseDictionary } from '../../src/pages/main/dictionary-text.js';
import { editorForm, mergePresets, presetNameTaken, presetsRecord, storedForm } from '../../src/pages/main/prompt-settings.js';
import { idleSelectValue, idleSeconds, systemValues } from '../../src/pages/main/system-settings.js';
import en from '../../src/shared/locales/en.js';
import zh from '../../src/shared/locales/zh.js';
import { createI18n } from '../../src/shared/i18n.js';

const english = createI18n({ resources: { zh, en }, storage: null, navigator: { language: 'en' } }).t;
const chinese = createI18n({ resources: { zh, en }, storage: null, navigator: { language: 'zh' } }).t;

describe('prompt text forms', () => {
  const cases = [
    { stored: 'Fix typos {text}', editor: 'Fix typos' },
    { stored: 'Fix typos\n\n  {text}  ', editor: 'Fix typos' },
    { stored: 'Say {text} twice', editor: 'Say twice' },
    { stored: 'Say  {text}\tthen {text}', editor: 'Say then' },
    { stored: '{text}', editor: '' },
    { stored: 'No placeholder', editor: 'No placeholder' },
    { stored: undefined, editor: '' },
  ];
  for (const { stored, editor } of cases) {
    it(`editor form of ${JSON.stringify(stored)}`, () => expect(editorForm(stored)).toBe(editor));
  }

  const back = [
    { editor: 'Fix typos', stored: 'Fix typos {text}' },
    { editor: '  Fix typos \n', stored: 'Fix typos {text}' },
    { editor: '', stored: '{text}' },
    { editor: '   ', stored: '{text}' },
    { editor: 'Ends with {text}', stored: 'Ends with {text}' },
    { editor: 'Say twice', stored: 'Say twice {text}' },
  ];
  for (const { editor, stored } of back) {
    it(`stored form of ${JSON.stringify(editor)}`, () => expect(storedForm(editor)).toBe(stored));
  }

  it('an unedited instruction with its placeholder goes back unchanged', () => {
    const stored = 'Polish it {text}';
    expect(storedForm(editorForm(stored))).toBe(stored);
  });

  it('typing into a text with an inner placeholder keeps one at the end only', () => {
    expect(storedForm(`${editorForm('Say {text} twice')}!`)).toBe('Say twice! {text}');
  });
});

describe('custom preset names', () => {
  const cases = [
    { name: 'LightPolish', custom: {}, taken: true },
    { name: 'lightpolish', custom: {}, taken: true },
    { name: 'lightPolish', custom: {}, taken: false },
    { name: 'MeetingSecretary', custom: {}, taken: true },
    { name: 'meetingsecretary', custom: {}, taken: true },
    { name: 'Work', custom: {}, taken: false },
    { name: 'work', custom: { Work: '{text}' }, taken: false },
    { name: 'WORK', custom: { Work: '{text}' }, taken: false },
    { name: 'WORK', custom: { work: '{text}' }, taken: true },
    { name: 'Work', custom: { Work: '{text}' }, taken: true },
  ];
  for (const { name, custom, taken } of cases) {
    it(`${name} with ${Object.keys(custom).join(',') || 'no custom presets'}`, () => expect(presetNameTaken(name, custom)).toBe(taken));
  }
});

describe('preset merge and saved record', () => {
  it('takes stored texts that are not blank and the custom map in its order', () => {
    const merged = mergePresets({ lightPolish: 'Mine {text}', translate: '   ', customPresets: { Zeta: 'z {text}', Alpha: 'a {text}' } }, english);
    expect(merged.lightPolish).toBe('Mine {text}');
    expect(merged.translate).toBe(en.llmConfig.presets.translate);
    expect(Object.keys(merged.customPresets)).toEqual(['Zeta', 'Alpha']);
  });

  it('without stored presets the defaults follow the language; a saved record keeps them', () => {
    expect(mergePresets(null, chinese).translate).toBe(zh.llmConfig.presets.translate);
    const saved = presetsRecord(mergePresets(null, english));
    expect(mergePresets(saved, chinese).translate).toBe(en.llmConfig.presets.translate);
  });

  it('a record from a partial or malformed set fills the five texts and the map', () => {
    expect(presetsRecord({ translate: 'T {text}', customPresets: undefined })).toEqual({
      lightPolish: '',
      translate: 'T {text}',
      optimizePrompt: '',
      professionalPolish: '',
      meetingSecretary: '',
      customPresets: {},
    });
    expect(mergePresets({ customPresets: ['not', 'a map'], lightPolish: 42 }, english)).toMatchObject({ lightPolish: en.llmConfig.presets.lightPolish, customPresets: {} });
  });
});

describe('dictionary text', () => {
  const cases = [
    { name: 'aliases in ASCII parentheses', text: 'Kubernetes (k8s, kube)', want: [{ word: 'Kubernetes', aliases: ['k8s', 'kube'] }] },
    { name: 'full-width parentheses and 、', text: 'Kubernetes（k8s、kube）', want: [{ word: 'Kubernetes', aliases: ['k8s', 'kube'] }] },
    { name: 'mixed parentheses and a full-width comma', text: 'Kubernetes(k8s，kube）', want: [{ word: 'Kubernetes', aliases: ['k8s', 'kube'] }] },
    { name: 'words split at , and ，', text: 'Tiloma, PostgreSQL，Redis', want: [{ word: 'Tiloma' }, { word: 'PostgreSQL' }, { word: 'Redis' }] },
    { name: '、 does not split words', text: '张三、李四', want: [{ word: '张三、李四' }] },
    { name: 'empty parentheses give no aliases', text: 'Tiloma ()', want: [{ word: 'Tiloma' }] },
    { name: 'blank aliases are dropped', text: 'Tiloma ( , ,x )', want: [{ word: 'Tiloma', aliases: ['x'] }] },
    { name: 'a comma before the parentheses stays in the word', text: 'a, b (c)', want: [{ word: 'a, b', aliases: ['c'] }] },
    { name: 'two parenthesised parts: the word keeps the first', text: 'A (b) (c, d)', want: [{ word: 'A (b)', aliases: ['c', 'd'] }] },
    { name: 'parentheses not at the end split as words', text: 'A (b) c', want: [{ word: 'A (b) c' }] },
    { name: 'parentheses alone are a word', text: '(x)', want: [{ word: '(x)' }] },
    { name: 'blank lines, CR and surrounding blanks', text: '\r\n  One  \r\n\n, ,\nTwo\r', want: [{ word: 'One' }, { word: 'Two' }] },
  ];
  for (const { name, text, want } of cases) {
    it(name, () => expect(parseDictionary(text)).toEqual(want));
  }

  it('shows entries back with ", " between aliases', () => {
    expect(displayForm(parseDictionary('Kubernetes（k8s、kube）\nTiloma'))).toBe('Kubernetes (k8s, kube)\nTiloma');
  });

  it('keeps the first of two words that differ in case, aliases included', () => {
    const built = buildDictionary(true, 'Tiloma (tl)\ntiloma (other)\nRedis, REDIS');
    expect(built.dropped).toBe(2);
    expect(built.text).toBe('Tiloma (tl)\nRedis');
    expect(parseDictionary('Tiloma (tl)\ntiloma (other)')).toHaveLength(2);
    expect(parseDictionary(built.text)).toHaveLength(2);
  });

  it('an empty text saves an empty dictionary', () => {
    expect(buildDictionary(false, '')).toEqual({ dictionary: { enabled: false, entries: [], threshold: 0.13, rawText: '' }, dropped: 0, text: '' });
  });

  it('stored entries of the wrong shape show as nothing', () => {
    expect(displayForm([{ word: 'ok', aliases: ['a', 3] }, null, { aliases: [] }, 'x'])).toBe('ok (a)');
    expect(displayForm(undefined)).toBe('');
  });
});

describe('system tab values', () => {
  it('a record with absent or out-of-kind fields shows each fallback', () => {
    expect(systemValues({ asrIdleTimeoutSeconds: 'soon', checkUpdates: 1 })).toEqual({
      autoStart: true,
      minimizeToTrayOnStartup: false,
      outputScript: 'zh-CN',
      checkUpdates: false,
      asrIdleTimeoutSeconds: 300,
      previewHeight: 'low',
      defaultMicrophone: '',
    });
  });

  const idle = [
    { seconds: 0, shown: '0' },
    { seconds: 60, shown: '1' },
    { seconds: 120, shown: '2' },
    { seconds: 1799, shown: '29' },
    { seconds: 1800, shown: '30' },
  ];
  for (const { seconds, shown } of idle) {
    it(`${seconds} s shows "${shown}"`, () => expect(idleSelectValue(seconds)).toBe(shown));
  }

  it('an option stores its minutes as seconds', () => {
    expect(['0', '1', '5', '30'].map(idleSeconds)).toEqual([0, 60, 300, 1800]);
  });
});
