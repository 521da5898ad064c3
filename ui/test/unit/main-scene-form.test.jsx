// @vitest-environment happy-dom
// The scene list's in-place capture, the scene form's checks and the select
// control, drawn in happy-dom.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../../src/shared/i18n.js';

vi.mock('../../src/shared/logger.js', () => ({
  invokeCommand: async () => null,
  listenEvent: async () => () => {},
  createLogger: () => ({ info() {}, debug() {}, warn() {}, error() {}, trace() {} }),
}));

const { DropdownSelect } = await import('../../src/pages/main/dropdown-select.jsx');
const { SceneForm } = await import('../../src/pages/main/scene-form.jsx');
const { SceneList } = await import('../../src/pages/main/scene-list.jsx');

let root;
const q = (selector) => root.querySelector(selector);
const draw = (view) => act(() => render(view, root));
const noPresets = async () => ({ customPresets: {} });

const press = (type, init) => act(() => window.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init })));
const CTRL = { key: 'Control', code: 'ControlLeft', location: 1 };
const KEY_A = { key: 'a', code: 'KeyA' };

beforeEach(() => {
  changeLanguage('en');
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

describe('scene list capture', () => {
  it('takes only the first result while the registration is awaited', async () => {
    let answer;
    const registrations = [];
    const tryRegisterShortcut = vi.fn((shortcut) => {
      registrations.push(shortcut);
      return new Promise((resolve) => {
        answer = resolve;
      });
    });
    const onSave = vi.fn();
    const scenes = [{ id: '1', name: 'Light', shortcut: 'F8', model: { modelId: '' }, enabled: true, promptType: 'lightPolish' }];
    draw(<SceneList scenes={scenes} onSave={onSave} checkConflict={() => undefined} tryRegisterShortcut={tryRegisterShortcut} loadPresets={noPresets} />);

    act(() => q('[data-scene-id="1"] [data-shortcut-capture]').click());
    press('keydown', CTRL);
    press('keydown', KEY_A);
    // Ctrl comes up before the registration answers: no second result.
    press('keyup', KEY_A);
    press('keyup', CTRL);
    await act(async () => answer({ success: true }));

    expect(registrations).toEqual(['LeftCtrl+KeyA']);
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave.mock.calls[0][0].map((scene) => scene.shortcut)).toEqual(['LeftCtrl+KeyA']);
    expect(q('.tm-keycap-listening')).toBeNull();
  });

  it('keeps a stored RightAlt when Right Alt is captured: the same key', () => {
    const tryRegisterShortcut = vi.fn(async () => ({ success: true }));
    const onSave = vi.fn();
    const scenes = [{ id: '1', name: 'Light', shortcut: 'RightAlt', model: { modelId: '' }, enabled: true, promptType: 'lightPolish' }];
    draw(<SceneList scenes={scenes} onSave={onSave} checkConflict={() => undefined} tryRegisterShortcut={tryRegisterShortcut} loadPresets={noPresets} />);
    act(() => q('[data-scene-id="1"] [data-shortcut-capture]').click());
    press('keydown', { key: 'Alt', code: 'AltRight', location: 2 });
    press('keyup', { key: 'Alt', code: 'AltRight', location: 2 });
    expect(tryRegisterShortcut).not.toHaveBeenCalled();
    expect(onSave).not.toHaveBeenCalled();
    expect(q('.tm-keycap-listening')).toBeNull();
  });
});

describe('DropdownSelect', () => {
  const options = [
    { id: 'a', name: 'Alpha' },
    { id: 'b', name: 'Beta' },
    { id: 'c', name: 'Gamma' },
  ];
  const focusedName = () => document.activeElement?.textContent;

  // Opens the list on the given value and presses the keys on the focused option.
  function openAndPress(value, keys) {
    const onChange = vi.fn();
    draw(<DropdownSelect value={value} options={options} onChange={onChange} />);
    act(() => q('.tm-select-button').click());
    for (const key of keys) act(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));
    return onChange;
  }

  it.each([
    ['ArrowUp on the first option goes to the last', 'a', ['ArrowUp'], 'Gamma'],
    ['ArrowDown on the last goes to the first', 'c', ['ArrowDown'], 'Alpha'],
    ['Home goes to the first', 'b', ['Home'], 'Alpha'],
    ['End goes to the last', 'a', ['End'], 'Gamma'],
    ['the list opens on the selected option', 'b', [], 'Beta✓'],
  ])('%s', (_, value, keys, focused) => {
    openAndPress(value, keys);
    expect(q('[role="listbox"]')).not.toBeNull();
    expect(focusedName()).toBe(focused);
  });

  it('Escape closes the list and gives the focus back to the button', () => {
    const onChange = openAndPress('a', ['ArrowDown', 'Escape']);
    expect(q('[role="listbox"]')).toBeNull();
    expect(document.activeElement).toBe(q('.tm-select-button'));
    expect(onChange).not.toHaveBeenCalled();
  });

  it('a click on an option hands its id to onChange and closes the list', () => {
    const onChange = openAndPress('a', []);
    act(() => [...root.querySelectorAll('[role="option"]')][2].click());
    expect(onChange.mock.calls).toEqual([['c']]);
    expect(q('[role="listbox"]')).toBeNull();
  });
});

describe('SceneForm', () => {
  it('refuses an empty shortcut with its message and saves nothing', () => {
    const onSave = vi.fn();
    draw(<SceneForm scene={null} onSave={onSave} onCancel={() => {}} checkConflict={() => undefined} loadPresets={noPresets} />);
    act(() => q('button[type="submit"]').click());
    expect(q('.tm-field-message').textContent).toBe('Please enter shortcut');
    expect(onSave).not.toHaveBeenCalled();
  });

  it("gives a new scene the save time in ms, as text, for its id", () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_767_225_600_123);
    const onSave = vi.fn();
    draw(<SceneForm scene={null} onSave={onSave} onCancel={() => {}} checkConflict={() => undefined} loadPresets={noPresets} />);
    act(() => q('[data-field="shortcut"]').click());
    press('keydown', { key: 'F9', code: 'F9' });
    act(() => q('button[type="submit"]').click());
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave.mock.calls[0][0]).toMatchObject({ id: '1767225600123', shortcut: 'F9', enabled: true, promptType: 'lightPolish' });
  });

  describe('a scene with a prompt of its own', () => {
    const haiku = { id: '1', name: 'Haiku', shortcut: 'F8', model: { modelId: '' }, enabled: true, promptType: 'lightPolish', customPrompt: 'As a haiku' };
    const choose = (name) => {
      act(() => q('.tm-select-button').click());
      act(() => [...root.querySelectorAll('[role="option"]')].find((option) => option.textContent.includes(name)).click());
    };
    const saved = (onSave) => {
      act(() => q('button[type="submit"]').click());
      return onSave.mock.calls.at(-1)[0];
    };

    it('shows it as the selected first choice with its hint, and keeps it on save', async () => {
      const onSave = vi.fn();
      await act(async () => draw(<SceneForm scene={haiku} onSave={onSave} onCancel={() => {}} loadPresets={noPresets} />));
      expect(q('.tm-select-button').textContent).toContain('Custom');
      expect(root.textContent).toContain('This scene uses a prompt of its own.');
      expect(saved(onSave)).toEqual({ id: '1', name: 'Haiku', shortcut: 'F8', model: { modelId: '' }, enabled: true, promptType: 'lightPolish', customPrompt: 'As a haiku' });
    });

    const cases = [
      { name: 'another type', option: 'Translate', want: { name: 'Translate', promptType: 'translate' } },
      { name: 'its stored type', option: 'Light Polish', want: { name: 'Light Polish', promptType: 'lightPolish' } },
    ];
    it.each(cases)('choosing $name takes effect: the record carries no own prompt', async ({ option, want }) => {
      const onSave = vi.fn();
      await act(async () => draw(<SceneForm scene={haiku} onSave={onSave} onCancel={() => {}} loadPresets={noPresets} />));
      choose(option);
      expect(root.textContent).not.toContain('This scene uses a prompt of its own.');
      const record = saved(onSave);
      expect(record).toMatchObject(want);
      expect(record).not.toHaveProperty('customPrompt');
    });

    it('is not offered for a scene without one', async () => {
      await act(async () => draw(<SceneForm scene={{ ...haiku, customPrompt: '  ' }} onSave={() => {}} onCancel={() => {}} loadPresets={noPresets} />));
      act(() => q('.tm-select-button').click());
      expect([...root.querySelectorAll('[role="option"]')].map((option) => option.textContent.trim())[0]).toContain('Light Polish');
      expect(root.textContent).not.toContain('Custom');
    });
  });
});
