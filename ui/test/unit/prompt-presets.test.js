import { describe, expect, it } from 'vitest';
import { createI18n } from '../../src/shared/i18n.js';
import en from '../../src/shared/locales/en.js';
import zh from '../../src/shared/locales/zh.js';
import { BUILT_IN_PROMPT_TYPES, builtInPresets } from '../../src/shared/prompt-presets.js';

function i18nIn(language) {
  const map = new Map([['uiLanguage', language]]);
  return createI18n({ resources: { zh, en }, storage: { getItem: (key) => map.get(key) ?? null, setItem: (key, value) => map.set(key, value) } });
}

describe('built-in prompt presets', () => {
  it('has the five types with labels and descriptions in both languages', () => {
    const summary = (language) => builtInPresets(i18nIn(language).t).map(({ name, label, description }) => [name, label, description]);
    expect(summary('en')).toEqual([
      ['lightPolish', 'Light Polish', 'Fix typos and punctuation, keep original meaning'],
      ['translate', 'Translate', 'Translate speech to target language'],
      ['optimizePrompt', 'Optimize Prompt', 'Optimize user prompts and improve prompt quality'],
      ['professionalPolish', 'Professional Polish', 'Convert to formal written expression, improve wording'],
      ['meetingSecretary', 'Meeting Secretary', 'Organize meeting notes and extract key points'],
    ]);
    expect(summary('zh')).toEqual([
      ['lightPolish', '轻度润色', '修正错别字和标点，保持原意'],
      ['translate', '翻译', '将语音翻译成目标语言'],
      ['optimizePrompt', '优化提示词', '优化用户提示词，提升提示词质量'],
      ['professionalPolish', '专业润色', '转化为正式、规范的书面表达，优化措辞与句式'],
      ['meetingSecretary', '会议秘书', '整理会议纪要，提取要点'],
    ]);
    expect(i18nIn('en').t('llmConfig.promptTypes.custom')).toBe('Custom');
    expect(i18nIn('zh').t('llmConfig.promptTypes.custom')).toBe('自定义');
  });

  // Characters (code points) and lines of each text: a dropped or doubled line shows here.
  it.each([
    ['en', 'lightPolish', 2014, 22],
    ['en', 'translate', 135, 1],
    ['en', 'optimizePrompt', 2253, 26],
    ['en', 'professionalPolish', 2402, 25],
    ['en', 'meetingSecretary', 912, 23],
    ['zh', 'lightPolish', 619, 22],
    ['zh', 'translate', 37, 1],
    ['zh', 'optimizePrompt', 664, 26],
    ['zh', 'professionalPolish', 786, 25],
    ['zh', 'meetingSecretary', 287, 23],
  ])('%s %s has %i characters in %i lines', (language, name, characters, lines) => {
    const text = i18nIn(language).t(`llmConfig.presets.${name}`);
    expect([...text].length).toBe(characters);
    expect(text.split('\n')).toHaveLength(lines);
  });

  it('section titles stay as written and inner quotes are part of the text', () => {
    const { t } = i18nIn('en');
    expect(t('llmConfig.presets.meetingSecretary').split('\n')).toContain('# Meeting Minutes');
    expect(t('llmConfig.presets.lightPolish')).toContain('such as "uh", "you know"');
  });

  it('translate asks for English in both interface languages', () => {
    expect(i18nIn('en').t('llmConfig.presets.translate')).toContain('into English');
    expect(i18nIn('zh').t('llmConfig.presets.translate')).toContain('翻译成英文');
  });

  it('switching the interface language switches the built-in texts', () => {
    const i18n = i18nIn('zh');
    const before = builtInPresets(i18n.t).map(({ text }) => text);
    i18n.changeLanguage('en');
    const after = builtInPresets(i18n.t).map(({ text }) => text);
    expect(after).toEqual(BUILT_IN_PROMPT_TYPES.map((name) => en.llmConfig.presets[name]));
    expect(after.every((text, index) => text !== before[index])).toBe(true);
  });
});
