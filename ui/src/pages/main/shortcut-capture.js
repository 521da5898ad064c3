// Shortcut capture from the web view's own key events. Names come from
// keys.js, so a captured text matches what the key-hook listener reports.
// Both captures are pure state: views feed them events and act on the answer.
import { DEFAULT_KEY_CAPS, formatShortcut, isModifierDomEvent, keyNameFromDomEvent, modifierNameFromDomEvent } from '../../shared/keys.js';

export const CAPTURE_TIMEOUT_MS = 10_000;

const SIDE_MODIFIER = /^(Left|Right)(Ctrl|Shift|Alt|Option|Cmd|Windows)$/;

export function isSideModifier(name) {
  return SIDE_MODIFIER.test(name);
}

// Bare name of a held modifier while capturing, in the platform's key caps:
// RightShift → Shift, LeftWindows → Win, LeftOption → Alt and LeftCmd →
// Super off a Mac (Option and Cmd on one).
export function bareModifierName(name, caps = DEFAULT_KEY_CAPS) {
  const bare = name.replace(/^(Left|Right)/, '');
  if (bare === 'Windows') return 'Win';
  if (bare === 'Option') return caps.option;
  return bare === 'Cmd' ? caps.cmd : bare;
}

// The scene form's and the scene list's capture: modifiers are held in the
// order pressed; a named key ends it with the held names before it, and the
// release of the last held modifier ends it with that modifier alone.
// Answers: {type: 'cancel'} | {type: 'result', shortcut} | {type: 'ignored', key} | {type: 'held'} | null.
export function createModifierCapture() {
  let held = [];
  return {
    held: () => [...held],
    keyDown(event) {
      if (event.key === 'Escape') return { type: 'cancel' };
      if (isModifierDomEvent(event)) {
        const name = modifierNameFromDomEvent(event);
        if (!held.includes(name)) held = [...held, name];
        return { type: 'held' };
      }
      const name = keyNameFromDomEvent(event);
      if (name === '') return { type: 'ignored', key: event.key ?? '' };
      return { type: 'result', shortcut: [...held, name].join('+') };
    },
    keyUp(event) {
      if (!isModifierDomEvent(event)) return null;
      const name = modifierNameFromDomEvent(event);
      const before = held;
      held = held.filter((other) => other !== name);
      if (before.length > 0 && held.length === 0) return { type: 'result', shortcut: name };
      return null;
    },
  };
}

// The home page's in-place capture: every key held joins the set; the
// combination is fixed when the last key is released. Modifiers before the
// first other key build it; a modifier pressed after that key is not added.
export function createReleaseCapture() {
  let held = new Set();
  let shown = [];
  let combination = '';
  let lastScene = null;

  return {
    shown: () => [...shown],
    reset() {
      held = new Set();
      shown = [];
      combination = '';
      lastScene = null;
    },
    // Answers {type: 'cancel'} or {type: 'shown'}; repeats answer null.
    keyDown(event, sceneId) {
      if (sceneId !== lastScene || held.size === 0) {
        held = new Set();
        shown = [];
        combination = '';
      }
      lastScene = sceneId;
      if (event.key === 'Escape') return { type: 'cancel' };
      const id = event.code || event.key;
      if (event.repeat || held.has(id)) return null;
      held.add(id);
      if (isModifierDomEvent(event)) {
        const name = modifierNameFromDomEvent(event);
        if (!shown.includes(name)) shown = [...shown, name];
        if (combination === '' || combination.split('+').every(isSideModifier)) combination = shown.join('+');
        return { type: 'shown' };
      }
      const name = keyNameFromDomEvent(event);
      if (name !== '') {
        combination = [...shown.filter(isSideModifier), name].join('+');
        shown = combination.split('+');
      }
      return { type: 'shown' };
    },
    // Answers {type: 'result', shortcut} once every key is up, else null.
    keyUp(event) {
      held.delete(event.code || event.key);
      if (held.size > 0 || combination === '') return null;
      const shortcut = combination;
      combination = '';
      return { type: 'result', shortcut };
    },
  };
}

// The key cap text while the home page captures: "..." before the first key,
// " + …" while only side modifiers are held.
export function captureDisplay(shown) {
  if (shown.length === 0) return '...';
  const text = formatShortcut(shown.join('+'));
  return shown.every(isSideModifier) ? `${text} + …` : text;
}
