import { describe, expect, it } from 'vitest';
import { asrTile, correctionFigures, keycapLines, llmTile, usageFigures } from '../../src/pages/main/home-figures.js';
import { applySceneForm, moveSceneUp, removeScene } from '../../src/pages/main/scene-edit.js';
import { createWindowControls } from '../../src/pages/main/window-controls.js';
import en from '../../src/shared/locales/en.js';
import { createI18n } from '../../src/shared/i18n.js';

const { t } = createI18n({ resources: { en }, fallbackLanguage: 'en', storage: null, navigator: null });
const MODELS = [{ preset: { id: 'sensevoice-small', name: 'SenseVoice Small', quant: 'Q8_0' } }];
const ref = { modelId: 'sensevoice-small', quantization: 'Q8_0' };

describe('speech recognition tile', () => {
  const cases = [
    { name: 'no model', args: { asrModel: { modelId: '' } }, value: 'Select Voice Model', status: ['idle', 'Not set up'] },
    { name: 'loaded', args: { asrModel: ref, loaded: true }, value: 'SenseVoice Small (Medium Precision)', status: ['live', 'Ready'] },
    { name: 'loading', args: { asrModel: ref, loading: true }, value: 'SenseVoice Small (Medium Precision)', status: ['loading', 'Loading'] },
    { name: 'download progress rounds', args: { asrModel: ref, downloadStates: { 'sensevoice-small-Q8_0': { downloading: true, progress: { percentage: 37.6 } } } }, value: 'SenseVoice Small (Medium Precision)', status: ['downloading', 'Downloading 38%'] },
    { name: 'a mark without progress', args: { asrModel: ref, downloadStates: { 'sensevoice-small-Q8_0': { downloading: true } } }, value: 'SenseVoice Small (Medium Precision)', status: ['downloading', 'Downloading'] },
    { name: 'an unlabelled precision shows as it is', args: { asrModel: { modelId: 'sensevoice-small', quantization: 'Q4_K_M' } }, value: 'SenseVoice Small (Q4_K_M)', status: ['idle', 'Not loaded'] },
    { name: 'an unknown key shows itself', args: { asrModel: { modelId: 'mystery' } }, value: 'mystery', status: ['idle', 'Not loaded'] },
    { name: 'list entries without preset are skipped', args: { asrModel: ref, models: [{}, { preset: null }, ...MODELS] }, value: 'SenseVoice Small (Medium Precision)', status: ['idle', 'Not loaded'] },
  ];
  for (const { name, args, value, status } of cases) {
    it(name, () => {
      const tile = asrTile({ models: MODELS, downloadStates: {}, loading: false, loaded: false, t, ...args });
      expect([tile.value, tile.status.kind, tile.status.text]).toEqual([value, ...status]);
    });
  }
});

describe('AI polish tile', () => {
  const providers = [{ meta: { id: 'ollama', label: 'Ollama' } }, { meta: { id: 'bare' } }];
  const cases = [
    { llm: undefined, want: [false, false, 'Sign in to enable', 'Not set up'] },
    { llm: { providerId: 'ollama', model: 'qwen2.5:3b', enabled: null }, want: [true, true, 'Ollama - qwen2.5:3b', 'On'] },
    { llm: { providerId: 'ollama', model: '', enabled: false }, want: [true, false, 'Ollama', 'Off'] },
    { llm: { providerId: 'bare', model: '' }, want: [true, true, 'bare', 'On'] },
    { llm: { providerId: 'gone', model: 'x' }, want: [true, true, 'Sign in to enable', 'On'] },
  ];
  for (const { llm, want } of cases) {
    it(`${llm?.providerId ?? 'none'} ${llm?.enabled}`, () => {
      const tile = llmTile({ llm, providers, t });
      expect([tile.configured, tile.enabled, tile.value, tile.status.text]).toEqual(want);
    });
  }
});

describe('key cap lines', () => {
  const line = (prefix, main) => ({ prefix, main });
  const cases = [
    { shortcut: '', want: { top: null, middle: null, bottom: null } },
    { shortcut: 'RightCtrl', want: { top: line('', 'R'), middle: null, bottom: line('', 'Ctrl') } },
    { shortcut: 'F8', want: { top: null, middle: null, bottom: line('', 'F8') } },
    { shortcut: 'LeftCtrl+KeyA', want: { top: line('', 'A'), middle: null, bottom: line('L', 'Ctrl') } },
    { shortcut: 'LeftCtrl+LeftShift+Space+KeyB', want: { top: line('', '␣'), middle: line('L', 'Shift'), bottom: line('L', 'Ctrl') } },
  ];
  for (const { shortcut, want } of cases) {
    it(shortcut || 'empty', () => expect(keycapLines(shortcut, t)).toEqual(want));
  }
});

describe('usage and corrections', () => {
  it('reads missing statistics as 0 and hides the days without active days', () => {
    expect(usageFigures({ todayCount: 2 }, { t, locale: 'en' })).toEqual([
      { name: 'Dictations today', value: '2', unit: '', note: 'Records 0' },
      { name: 'Duration', value: '0', unit: 'min', note: '0 Words' },
    ]);
    const [, duration] = usageFigures({ totalDuration: 3599, totalWords: 12345, activeDays: 3 }, { t, locale: 'en' });
    expect([duration.value, duration.note]).toEqual(['59', '12,345 Words / 3 days']);
  });

  it('shows nothing before the first dictation or selection', () => {
    expect(correctionFigures(undefined, t)).toBeNull();
    expect(correctionFigures({ dictations: 0, selects: 0 }, t)).toBeNull();
  });

  it('rounds halves up and shows a dash without a unit for an undefined rate', () => {
    const figures = correctionFigures({ dictations: 4, selects: 1, firstCandidateHitRate: 0.625, medianFixMs: 1250, keyboardFallbackRate: null, firstCandidatePicks: 5, appliedFixes: 8, keyboardFallbacks: 0 }, t);
    expect(figures.map(({ value, unit, note }) => [value, unit, note])).toEqual([
      ['63', '%', '5 / 8'],
      ['1.3', 's', '8 fixes'],
      ['–', '', '0 / 4'],
    ]);
  });
});

describe('scene list changes', () => {
  const stored = [
    { id: '1', name: 'Haiku', shortcut: 'RightAlt', model: { modelId: 'm' }, enabled: false, autoType: false, promptType: 'lightPolish', customPrompt: 'As a haiku' },
    { id: '2', name: '专业润色', shortcut: 'RightCtrl', model: { modelId: '' }, enabled: true, autoType: true, promptType: 'professionalPolish' },
  ];
  const form = (changes) => ({ id: '1', name: 'Light Polish', shortcut: 'RightAlt', model: { modelId: '' }, enabled: true, promptType: 'lightPolish', ...changes });

  it('an edit that keeps the own prompt changes only the shortcut and keeps the rest', () => {
    expect(applySceneForm(stored, form({ shortcut: 'F8', name: 'Haiku', customPrompt: 'As a haiku' }))[0]).toEqual({ ...stored[0], shortcut: 'F8' });
  });

  it('a prompt chosen over the own prompt drops it and renames the scene, also when its type is the stored one', () => {
    const { customPrompt, ...withoutOwn } = stored[0];
    expect(customPrompt).toBe('As a haiku');
    expect(applySceneForm(stored, form({ name: 'Translate', promptType: 'translate' }))[0]).toEqual({ ...withoutOwn, name: 'Translate', promptType: 'translate' });
    expect(applySceneForm(stored, form())[0]).toEqual({ ...withoutOwn, name: 'Light Polish' });
  });

  it('a changed prompt type renames a scene without an own prompt', () => {
    expect(applySceneForm(stored, { ...form({ name: 'Translate', promptType: 'translate', shortcut: 'RightCtrl' }), id: '2' })[1]).toEqual({ ...stored[1], name: 'Translate', promptType: 'translate' });
    expect(applySceneForm(stored, { ...form({ promptType: 'professionalPolish', shortcut: 'F9' }), id: '2' })[1]).toEqual({ ...stored[1], shortcut: 'F9' });
  });

  it('a new scene is appended as the form made it', () => {
    const record = form({ id: '1700000000000' });
    expect(applySceneForm(stored, record)).toEqual([...stored, record]);
  });

  it('moves up and removes without touching the given list', () => {
    const three = [...stored, { id: '3' }];
    expect(moveSceneUp(three, 2).map((scene) => scene.id)).toEqual(['1', '3', '2']);
    expect(moveSceneUp(three, 0)).toBe(three);
    expect(removeScene(three, '1').map((scene) => scene.id)).toEqual(['2', '3']);
    expect(three.map((scene) => scene.id)).toEqual(['1', '2', '3']);
  });
});

describe('title bar', () => {
  it('restores a maximised window, maximises another, and a refusal changes nothing', async () => {
    const calls = [];
    let maximized = true;
    const controls = createWindowControls({
      invoke: async (command) => {
        calls.push(command);
        if (command === 'plugin:window|is_maximized') return maximized;
        if (command === 'plugin:window|minimize') throw 'plugin:window|minimize not allowed';
        return null;
      },
      logger: { debug: () => {} },
    });
    await controls.toggleMaximize();
    maximized = false;
    await controls.toggleMaximize();
    await expect(controls.minimize()).resolves.toBeUndefined();
    const press = (button, inButton) => ({ button, target: { closest: () => (inButton ? {} : null) }, preventDefault: () => {} });
    controls.onDragPress(press(2, false));
    controls.onDragPress(press(0, true));
    controls.onDragPress(press(0, false));
    expect(calls).toEqual(['plugin:window|is_maximized', 'plugin:window|unmaximize', 'plugin:window|is_maximized', 'plugin:window|maximize', 'plugin:window|minimize', 'plugin:window|start_dragging']);
  });
});
