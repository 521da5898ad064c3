import { describe, expect, it } from 'vitest';
import { bareModifierName, captureDisplay, createModifierCapture, createReleaseCapture } from '../../src/pages/main/shortcut-capture.js';
import { PC_KEY_CAPS } from '../../src/shared/keys.js';

// Web-view key events by physical code, as Chromium sends them.
const KEYS = {
  ControlLeft: { key: 'Control', location: 1 },
  ShiftLeft: { key: 'Shift', location: 1 },
  ShiftRight: { key: 'Shift', location: 2 },
  AltRight: { key: 'Alt', location: 2 },
  MetaLeft: { key: 'Meta', location: 1 },
  KeyA: { key: 'a' },
  KeyF: { key: 'F' },
  Escape: { key: 'Escape' },
  F13: { key: 'F13' },
  Space: { key: ' ' },
  AudioVolumeUp: { key: 'AudioVolumeUp' },
};
const ev = (code, extra = {}) => ({ code, location: 0, ...KEYS[code], ...extra });

// Steps: "+Code" presses, "-Code" releases; the answer of the last step that gave a result.
function run(capture, steps, scene = 's1') {
  let outcome = null;
  for (const step of steps) {
    const event = ev(step.slice(1));
    const answer = step[0] === '+' ? capture.keyDown(event, scene) : capture.keyUp(event);
    if (answer && answer.type !== 'held' && answer.type !== 'shown') outcome = answer;
    if (outcome?.type === 'result' || outcome?.type === 'cancel') return outcome;
  }
  return outcome;
}

describe('form and list capture', () => {
  const cases = [
    { name: 'modifiers then a key, a repeated modifier once', steps: ['+ControlLeft', '+ShiftLeft', '+ShiftLeft', '+KeyA'], want: { type: 'result', shortcut: 'LeftCtrl+LeftShift+KeyA' } },
    { name: 'right Alt alone is the listener name', steps: ['+AltRight', '-AltRight'], want: { type: 'result', shortcut: 'RightOption' } },
    { name: 'two modifiers released one after the other give the last', steps: ['+ControlLeft', '+ShiftLeft', '-ControlLeft', '-ShiftLeft'], want: { type: 'result', shortcut: 'LeftShift' } },
    { name: 'Super is LeftCmd', steps: ['+MetaLeft', '+KeyA'], want: { type: 'result', shortcut: 'LeftCmd+KeyA' } },
    { name: 'Shift on f keeps the typed F', steps: ['+ShiftLeft', '+KeyF'], want: { type: 'result', shortcut: 'LeftShift+F' } },
    { name: 'the space bar', steps: ['+Space'], want: { type: 'result', shortcut: 'Space' } },
    { name: 'Escape always cancels', steps: ['+ControlLeft', '+Escape'], want: { type: 'cancel' } },
    { name: 'a media key is ignored and the capture goes on', steps: ['+AudioVolumeUp'], want: { type: 'ignored', key: 'AudioVolumeUp' } },
  ];
  for (const { name, steps, want } of cases) {
    it(name, () => expect(run(createModifierCapture(), steps)).toEqual(want));
  }

  it('keeps capturing after an ignored key and shows the held names bare', () => {
    const capture = createModifierCapture();
    expect(run(capture, ['+ShiftRight', '+AudioVolumeUp'])).toEqual({ type: 'ignored', key: 'AudioVolumeUp' });
    expect(capture.held().map((name) => bareModifierName(name))).toEqual(['Shift']);
    expect(run(capture, ['+KeyA'])).toEqual({ type: 'result', shortcut: 'RightShift+KeyA' });
  });
});

describe('held modifier names', () => {
  const MAC = { option: 'Option', cmd: 'Cmd' };
  const PC = { option: 'Alt', cmd: 'Super' };
  it.each([
    ['RightShift', PC, 'Shift'],
    ['LeftWindows', PC, 'Win'],
    ['LeftOption', PC, 'Alt'],
    ['RightCmd', PC, 'Super'],
    ['LeftOption', MAC, 'Option'],
    ['RightCmd', MAC, 'Cmd'],
    ['LeftCtrl', MAC, 'Ctrl'],
  ])('%s with %j shows %s', (name, caps, shown) => expect(bareModifierName(name, caps)).toBe(shown));
});

describe('home page capture', () => {
  const cases = [
    { name: 'right Alt alone', steps: ['+AltRight', '-AltRight'], want: 'RightOption' },
    { name: 'left Ctrl, then A, then both released', steps: ['+ControlLeft', '+KeyA', '-KeyA', '-ControlLeft'], want: 'LeftCtrl+KeyA' },
    { name: 'A first and Ctrl afterwards', steps: ['+KeyA', '+ControlLeft', '-ControlLeft', '-KeyA'], want: 'KeyA' },
    { name: 'two modifiers', steps: ['+ControlLeft', '+ShiftLeft', '-ShiftLeft', '-ControlLeft'], want: 'LeftCtrl+LeftShift' },
    { name: 'a later named key replaces the earlier one; an unnamed key only delays', steps: ['+ControlLeft', '+F13', '+AudioVolumeUp', '+KeyA', '-KeyA', '-F13', '-AudioVolumeUp', '-ControlLeft'], want: 'LeftCtrl+KeyA' },
  ];
  for (const { name, steps, want } of cases) {
    it(name, () => expect(run(createReleaseCapture(), steps)).toEqual({ type: 'result', shortcut: want }));
  }

  it('waits for every key to be up and ignores repeats', () => {
    const capture = createReleaseCapture();
    capture.keyDown(ev('ControlLeft'), 's1');
    capture.keyDown(ev('KeyA'), 's1');
    expect(capture.keyDown(ev('KeyA', { repeat: true }), 's1')).toBeNull();
    expect(capture.keyUp(ev('KeyA'))).toBeNull();
    expect(capture.keyUp(ev('ControlLeft'))).toEqual({ type: 'result', shortcut: 'LeftCtrl+KeyA' });
  });

  it('starts over when the capture moves to another scene, and Escape cancels', () => {
    const capture = createReleaseCapture();
    capture.keyDown(ev('ControlLeft'), 's1');
    capture.keyDown(ev('ShiftLeft'), 's2');
    expect(capture.shown()).toEqual(['LeftShift']);
    expect(capture.keyDown(ev('Escape'), 's2')).toEqual({ type: 'cancel' });
  });

  it('shows dots before the first key and an open end while only modifiers are held', () => {
    expect(captureDisplay([])).toBe('...');
    expect(captureDisplay(['LeftShift'], PC_KEY_CAPS)).toBe('左 Shift + …');
    expect(captureDisplay(['LeftCtrl', 'KeyA'])).toBe('左 Ctrl+A');
  });
});
