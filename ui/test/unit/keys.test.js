import { describe, expect, it } from 'vitest';
import KEY_CODES from '../../src/shared/key-codes.json';
import {
  MAC_KEY_CAPS,
  PC_KEY_CAPS,
  formatShortcut,
  isModifierDomEvent,
  keyNameFromDomEvent,
  keyNameFromRawCode,
  modifierNameFromDomEvent,
  normalizeKeyToken,
  parseShortcut,
  sameShortcut,
  splitShortcutLabel,
} from '../../src/shared/keys.js';

describe('parseShortcut', () => {
  it.each([
    ['LeftCmd + k', ['LeftCmd', 'KeyK']],
    ['cmd+K', ['Cmd', 'KeyK']],
    ['', []],
    ['   ', []],
    ['+', []],
    ['LeftCmd+LeftCmd', ['LeftCmd', 'LeftCmd']],
    ['LeftShift+F', ['LeftShift', 'KeyF']],
    ['KeyK+LeftCmd', ['KeyK', 'LeftCmd']],
    ['ctrl+shift+;', ['Ctrl', 'Shift', 'Semicolon']],
    ['RightOption', ['RightOption']],
    ['RightAlt', ['RightOption']],
    ['LeftWindows+KeyE', ['LeftCmd', 'KeyE']],
    [undefined, []],
  ])('%j → %j', (text, keys) => {
    expect(parseShortcut(text)).toEqual(keys);
  });
});

describe('sameShortcut', () => {
  it.each([
    ['RightAlt', 'RightOption', true],
    ['leftalt+a', 'LeftOption+KeyA', true],
    ['LeftWin+KeyE', 'LeftCmd+KeyE', true],
    ['F8', 'F8', true],
    ['Alt', 'LeftOption', false],
    ['RightAlt', 'LeftOption', false],
    ['LeftCtrl+KeyA', 'KeyA+LeftCtrl', false],
    ['LeftCtrl+KeyA', 'LeftCtrl', false],
    ['', '', false],
    [undefined, 'F8', false],
  ])('%j and %j: %j', (a, b, same) => {
    expect(sameShortcut(a, b)).toBe(same);
    expect(sameShortcut(b, a)).toBe(same);
  });
});

describe('normalizeKeyToken', () => {
  it.each([
    ['LEFTCTRL', 'LeftCtrl'],
    // Alt and Windows names read as the listener's Option and Cmd keys.
    ['RightAlt', 'RightOption'],
    ['leftalt', 'LeftOption'],
    ['Alt', 'Option'],
    ['win', 'Cmd'],
    ['leftwin', 'LeftCmd'],
    ['RightWin', 'RightCmd'],
    ['Windows', 'Cmd'],
    ['LeftWindows', 'LeftCmd'],
    ['rightwindows', 'RightCmd'],
    ['Option', 'Option'],
    ['f12', 'F12'],
    ['F', 'KeyF'],
    ['f', 'KeyF'],
    ['7', 'Digit7'],
    ['/', 'Slash'],
    ['\\', 'Backslash'],
    ["'", 'Quote'],
    ['`', 'Backquote'],
    ['AltRight', 'AltRight'],
    ['Hello', 'Hello'],
    ['constructor', 'constructor'],
    ['F1x', 'F1x'],
  ])('%j → %j', (part, name) => {
    expect(normalizeKeyToken(part)).toBe(name);
  });
});

describe('keyNameFromRawCode', () => {
  it.each([
    [0, 'KeyA'],
    [40, 'KeyK'],
    [22, 'Digit6'],
    [23, 'Digit5'],
    [49, 'Space'],
    [50, 'Backquote'],
    [55, 'LeftCmd'],
    [58, 'LeftOption'],
    [61, 'RightOption'],
    [63, 'Fn'],
    [122, 'F1'],
    [111, 'F12'],
    [126, 'ArrowUp'],
    // Caps Lock, the ISO section key, keypad keys, Help, forward delete, F13.
    [57, null],
    [10, null],
    [82, null],
    [83, null],
    [114, null],
    [117, null],
    [105, null],
    [0xffff, null],
    [-1, null],
    [1.5, null],
    ['40', null],
  ])('%j → %j', (code, name) => {
    expect(keyNameFromRawCode(code)).toBe(name);
  });

  it('names 81 codes, each with a name of the vocabulary, every name once', () => {
    const names = Object.values(KEY_CODES);
    expect(names).toHaveLength(81);
    expect(new Set(names).size).toBe(81);
    for (const name of names) expect(parseShortcut(name)).toEqual([name]);
  });
});

describe('web-view key events', () => {
  it.each([
    [{ key: 'Control', location: 1 }, 'LeftCtrl'],
    [{ key: 'Control', location: 2 }, 'RightCtrl'],
    [{ key: 'Shift', location: 2 }, 'RightShift'],
    [{ key: 'Alt', location: 1 }, 'LeftOption'],
    [{ key: 'Alt', location: 2 }, 'RightOption'],
    [{ key: 'Meta', location: 1 }, 'LeftCmd'],
    [{ key: 'Meta', location: 2 }, 'RightCmd'],
    [{ key: 'OS', location: 1 }, 'LeftCmd'],
    [{ key: 'AltGraph', location: 2 }, 'RightOption'],
    [{ key: 'Shift', location: 0 }, 'LeftShift'],
  ])('modifier %j → %j, as the key-hook names it', (event, name) => {
    expect(isModifierDomEvent(event)).toBe(true);
    expect(modifierNameFromDomEvent(event)).toBe(name);
  });

  it.each([
    [{ key: 'F5', code: 'F5' }, 'F5'],
    [{ key: 'F13', code: 'F13' }, 'F13'],
    [{ key: 'F', code: 'KeyF' }, 'F'],
    [{ key: 'f', code: 'KeyF' }, 'KeyF'],
    [{ key: 'й', code: 'KeyQ' }, 'KeyQ'],
    [{ key: '!', code: 'Digit1' }, 'Digit1'],
    [{ key: ' ', code: 'Space' }, 'Space'],
    [{ key: 'Enter', code: 'NumpadEnter' }, 'Enter'],
    [{ key: 'Delete', code: 'Delete' }, 'Delete'],
    [{ key: ';', code: 'Semicolon' }, 'Semicolon'],
    [{ key: 'PageDown', code: 'PageDown' }, 'PageDown'],
    [{ key: 'CapsLock', code: 'CapsLock' }, ''],
    [{ key: '7', code: 'Numpad7' }, ''],
    [{ key: 'AudioVolumeUp', code: 'AudioVolumeUp' }, ''],
    [{ key: 'Fn', code: '' }, ''],
  ])('key %j → %j', (event, name) => {
    expect(isModifierDomEvent(event)).toBe(false);
    expect(keyNameFromDomEvent(event)).toBe(name);
  });

  it('a Shift+f capture matches the key-hook KeyF', () => {
    const stored = `${modifierNameFromDomEvent({ key: 'Shift', location: 1 })}+${keyNameFromDomEvent({ key: 'F', code: 'KeyF' })}`;
    expect(stored).toBe('LeftShift+F');
    expect(parseShortcut(stored)).toEqual(['LeftShift', keyNameFromRawCode(3)]);
  });
});

describe('formatShortcut', () => {
  it.each([
    ['LeftCmd+KeyK', '左 Cmd+K', '左 Super+K'],
    ['LeftShift+F', '左 Shift+F', '左 Shift+F'],
    ['RightOption', '右 Option', '右 Alt'],
    ['LeftOption+Space', '左 Option+␣', '左 Alt+␣'],
    ['RightCtrl+Digit1', '右 Ctrl+1', '右 Ctrl+1'],
    ['AltRight', '右 Alt', '右 Alt'],
    ['MetaLeft', '左 Win', '左 Win'],
    ['LeftWindows+KeyE', '左 Win+E', '左 Win+E'],
    ['RightAlt', '右 Alt', '右 Alt'],
    ['Fn+ArrowUp', 'Fn+↑', 'Fn+↑'],
    ['F13', 'F13', 'F13'],
    ['Cmd+Slash', 'Cmd+/', 'Cmd+/'],
    ['Enter', 'Enter', 'Enter'],
    ['Backslash', '\\', '\\'],
    ['', '', ''],
  ])('%j shows %j with Mac caps and %j with PC caps', (text, mac, pc) => {
    expect(formatShortcut(text, MAC_KEY_CAPS)).toBe(mac);
    expect(formatShortcut(text, PC_KEY_CAPS)).toBe(pc);
  });

  it('shows PC key caps by default off a Mac', () => {
    expect(formatShortcut('LeftCmd+LeftOption')).toBe('左 Super+左 Alt');
  });
});

describe('splitShortcutLabel', () => {
  const en = (key) => ({ 'keyboard.left': 'L', 'keyboard.right': 'R' })[key];
  it.each([
    ['RightOption', en, MAC_KEY_CAPS, { prefix: 'R', main: 'Option' }],
    ['RightOption', undefined, MAC_KEY_CAPS, { prefix: '右', main: 'Option' }],
    ['RightOption', en, PC_KEY_CAPS, { prefix: 'R', main: 'Alt' }],
    ['ShiftLeft', en, MAC_KEY_CAPS, { prefix: 'L', main: 'Shift' }],
    ['LeftWindows', en, MAC_KEY_CAPS, { prefix: 'L', main: 'Win' }],
    ['LeftCmd+LeftShift+KeyK', en, MAC_KEY_CAPS, { prefix: '', main: 'L Cmd + L Shift + K' }],
    ['LeftCmd+LeftShift+KeyK', undefined, MAC_KEY_CAPS, { prefix: '', main: '左 Cmd + 左 Shift + K' }],
    ['LeftCmd+LeftShift+KeyK', en, PC_KEY_CAPS, { prefix: '', main: 'L Super + L Shift + K' }],
    ['Cmd+Win+KeyK', en, MAC_KEY_CAPS, { prefix: '', main: 'Cmd + Win + K' }],
    ['KeyK+LeftCmd', en, MAC_KEY_CAPS, { prefix: '', main: 'KeyK + L Cmd' }],
    ['AltLeft+MetaRight', en, MAC_KEY_CAPS, { prefix: '', main: 'AltLeft + R Win' }],
    ['Space', en, MAC_KEY_CAPS, { prefix: '', main: '␣' }],
  ])('%j', (text, translate, caps, label) => {
    expect(splitShortcutLabel(text, translate, caps)).toEqual(label);
  });
});
