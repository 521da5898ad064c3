// Key names and shortcut texts: one vocabulary for the key-hook events, the
// shortcut capture views and the display. Every function here is pure.
//
// Key names follow the key-hook listener: Alt is LeftOption/RightOption and
// Super is LeftCmd/RightCmd, whatever the platform, so a captured shortcut
// matches what the listener reports. Only the display picks key caps.
// Stored texts may still say Alt or Win (the default scene's "RightAlt"):
// parsing reads them as the Option and Cmd keys, the display keeps the word.

import KEY_CODES from './key-codes.json';

// The words shown for the side-specific Option and Command keys.
export const MAC_KEY_CAPS = Object.freeze({ option: 'Option', cmd: 'Cmd' });
export const PC_KEY_CAPS = Object.freeze({ option: 'Alt', cmd: 'Super' });

function isMacPlatform() {
  const platform = globalThis.navigator?.userAgentData?.platform ?? globalThis.navigator?.platform ?? '';
  return /^mac/i.test(platform);
}

export const DEFAULT_KEY_CAPS = isMacPlatform() ? MAC_KEY_CAPS : PC_KEY_CAPS;

const ALIASES = {
  ctrl: 'Ctrl',
  leftctrl: 'LeftCtrl',
  rightctrl: 'RightCtrl',
  alt: 'Option',
  leftalt: 'LeftOption',
  rightalt: 'RightOption',
  win: 'Cmd',
  leftwin: 'LeftCmd',
  rightwin: 'RightCmd',
  windows: 'Cmd',
  leftwindows: 'LeftCmd',
  rightwindows: 'RightCmd',
  option: 'Option',
  leftoption: 'LeftOption',
  rightoption: 'RightOption',
  cmd: 'Cmd',
  leftcmd: 'LeftCmd',
  rightcmd: 'RightCmd',
  shift: 'Shift',
  leftshift: 'LeftShift',
  rightshift: 'RightShift',
};

const PUNCTUATION_NAMES = {
  ';': 'Semicolon',
  '=': 'Equal',
  ',': 'Comma',
  '-': 'Minus',
  '.': 'Period',
  '/': 'Slash',
  '`': 'Backquote',
  '[': 'BracketLeft',
  '\\': 'Backslash',
  ']': 'BracketRight',
  "'": 'Quote',
};

const PUNCTUATION_CAPS = Object.fromEntries(Object.entries(PUNCTUATION_NAMES).map(([char, name]) => [name, char]));

const ARROW_CAPS = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→', Space: '␣' };

// Side-specific modifiers: side and the word shown after it. `physical` marks
// the web view's physical key codes (AltLeft…), which shortcut texts never
// hold but the display accepts.
const SIDE_KEYS = {};
for (const side of ['left', 'right']) {
  const s = side === 'left' ? 'Left' : 'Right';
  Object.assign(SIDE_KEYS, {
    [`${s}Ctrl`]: { side, word: () => 'Ctrl' },
    [`${s}Shift`]: { side, word: () => 'Shift' },
    [`${s}Alt`]: { side, word: () => 'Alt' },
    [`${s}Windows`]: { side, word: () => 'Win' },
    [`${s}Option`]: { side, word: (caps) => caps.option },
    [`${s}Cmd`]: { side, word: (caps) => caps.cmd },
    [`Control${s}`]: { side, word: () => 'Ctrl', physical: true },
    [`Shift${s}`]: { side, word: () => 'Shift', physical: true },
    [`Alt${s}`]: { side, word: () => 'Alt', physical: true },
    [`Meta${s}`]: { side, word: () => 'Win', physical: true },
  });
}

// One part of a shortcut text → key name (aliases, letters, digits, F keys,
// punctuation); any other text stays as it is and never matches a key.
export function normalizeKeyToken(part) {
  const lower = part.toLowerCase();
  if (Object.hasOwn(ALIASES, lower)) return ALIASES[lower];
  if (/^[fF]\d+$/.test(part)) return part.toUpperCase();
  if (/^[A-Za-z]$/.test(part)) return `Key${part.toUpperCase()}`;
  if (/^\d$/.test(part)) return `Digit${part}`;
  return Object.hasOwn(PUNCTUATION_NAMES, part) ? PUNCTUATION_NAMES[part] : part;
}

// Shortcut text → key names in the text's order, repeats kept.
export function parseShortcut(text) {
  if (typeof text !== 'string') return [];
  return text
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part !== '')
    .map(normalizeKeyToken);
}

// Two texts that name the same keys in the same order ("RightAlt" and
// "RightOption", "ctrl+a" and "Ctrl+KeyA"); an empty text is never the same.
export function sameShortcut(a, b) {
  const left = parseShortcut(a);
  const right = parseShortcut(b);
  return left.length > 0 && left.length === right.length && left.every((name, index) => name === right[index]);
}

// macOS virtual key code (as the key-hook reports it) → key name, or null.
export function keyNameFromRawCode(code) {
  if (!Number.isInteger(code) || code < 0) return null;
  const key = String(code);
  return Object.hasOwn(KEY_CODES, key) ? KEY_CODES[key] : null;
}

const MODIFIER_PREFIXES = ['Control', 'Shift', 'Alt', 'Meta'];
// What web views on Linux may call the Super key.
const SUPER_KEYS = new Set(['OS', 'Super']);

export function isModifierDomEvent(event) {
  const key = event.key ?? '';
  return SUPER_KEYS.has(key) || MODIFIER_PREFIXES.some((prefix) => key.startsWith(prefix));
}

// A modifier key event of the web view → key name; location 2 is the right-hand key.
export function modifierNameFromDomEvent(event) {
  const side = event.location === 2 ? 'Right' : 'Left';
  const key = event.key ?? '';
  if (key === 'Control') return `${side}Ctrl`;
  if (key === 'Shift') return `${side}Shift`;
  if (key === 'Alt') return `${side}Option`;
  if (key === 'Meta' || SUPER_KEYS.has(key)) return `${side}Cmd`;
  // Right Alt under a layout with a third level: the listener reports it as RightOption.
  if (key === 'AltGraph') return 'RightOption';
  return key;
}

const EDITING_KEYS = new Set(['Escape', 'Enter', 'Tab', 'Backspace', 'Delete']);
const PUNCTUATION_CODES = new Set(Object.values(PUNCTUATION_NAMES));
const NAVIGATION_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Insert', 'Home', 'End', 'PageUp', 'PageDown']);

// A non-modifier key event of the web view → key name, or '' for a key that
// cannot be part of a shortcut (Caps Lock, keypad, media keys).
export function keyNameFromDomEvent(event) {
  const key = event.key ?? '';
  const code = event.code ?? '';
  if (key.startsWith('F')) {
    const rest = key.slice(1);
    if (rest === '' || (rest.trim() === rest && !Number.isNaN(Number(rest)))) return key;
  }
  if (code.startsWith('Digit') || code.startsWith('Key')) return code;
  if (EDITING_KEYS.has(key)) return key;
  if (key === ' ') return 'Space';
  if (PUNCTUATION_CODES.has(code)) return code;
  if (NAVIGATION_KEYS.has(key)) return key;
  return '';
}

const SIDE_WORDS_ZH = { left: '左', right: '右' };

// One key name → its key cap text.
export function formatKeyName(name, caps = DEFAULT_KEY_CAPS) {
  const sided = Object.hasOwn(SIDE_KEYS, name) ? SIDE_KEYS[name] : null;
  if (sided) return `${SIDE_WORDS_ZH[sided.side]} ${sided.word(caps)}`;
  if (/^F\d+$/.test(name)) return name;
  if (/^Key.$/u.test(name)) return name.slice(3);
  if (/^Digit.$/u.test(name)) return name.slice(5);
  if (Object.hasOwn(ARROW_CAPS, name)) return ARROW_CAPS[name];
  if (Object.hasOwn(PUNCTUATION_CAPS, name)) return PUNCTUATION_CAPS[name];
  return name;
}

// Shortcut text → display text: LeftCmd+KeyK → 左 Cmd+K (左 Super+K with PC caps).
export function formatShortcut(text, caps = DEFAULT_KEY_CAPS) {
  if (typeof text !== 'string') return '';
  if (!text.includes('+')) return formatKeyName(text, caps);
  return text
    .split('+')
    .map((part) => formatKeyName(part, caps))
    .join('+');
}

// Shortcut text → {prefix, main}: a lone side-specific modifier shows its side
// word as a small prefix; a combination shows every part in main.
export function splitShortcutLabel(text, translate, caps = DEFAULT_KEY_CAPS) {
  const sideWord = {
    left: translate ? translate('keyboard.left') : '左',
    right: translate ? translate('keyboard.right') : '右',
  };
  const value = typeof text === 'string' ? text : '';
  const sidedPart = (part, allowPhysical) => {
    const sided = Object.hasOwn(SIDE_KEYS, part) ? SIDE_KEYS[part] : null;
    return sided && (allowPhysical || !sided.physical) ? sided : null;
  };
  if (value.includes('+')) {
    const parts = value.split('+');
    const last = parts.length - 1;
    const shown = parts.map((part, index) => {
      const sided = sidedPart(part, index === last);
      if (sided) return `${sideWord[sided.side]} ${sided.word(caps)}`;
      // Generic names and non-modifiers in front stay as they are.
      return index === last ? formatShortcut(part, caps) : part;
    });
    return { prefix: '', main: shown.join(' + ') };
  }
  const sided = sidedPart(value, true);
  if (sided) return { prefix: sideWord[sided.side], main: sided.word(caps) };
  return { prefix: '', main: formatShortcut(value, caps) };
}
