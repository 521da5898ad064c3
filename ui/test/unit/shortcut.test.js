import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createShortcutMatcher } from '../../src/shared/shortcut.js';
import { fakeKeyhook, keyEvent, recordingLogger } from './shortcut-support.js';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
});
afterEach(() => vi.useRealTimers());

// A matcher with the given shortcuts registered (text → scene id, in order).
async function setup(shortcuts = {}, { recording = false, keyhook = fakeKeyhook(), accessibility = true } = {}) {
  const { logger, lines } = recordingLogger();
  const out = { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
  const triggers = [];
  const start = Date.now();
  const inputs = { onShortcutTriggered: (id, skipLlm) => triggers.push({ id, skipLlm, at: Date.now() - start }), isRecording: recording };
  const matcher = createShortcutMatcher({
    getInputs: () => inputs,
    logger,
    loadKeyhook: async () => keyhook.module,
    checkAccessibility: async () => accessibility,
    console: out,
  });
  for (const [text, id] of Object.entries(shortcuts)) await matcher.registerShortcut(text, id);
  const down = (name) => matcher.handleKeyEvent(keyEvent(name, 'down'));
  const up = (name) => matcher.handleKeyEvent(keyEvent(name, 'up'));
  const tap = (name) => {
    down(name);
    up(name);
  };
  return { matcher, triggers, inputs, lines, out, keyhook, down, up, tap };
}

describe('single key that begins a combination', () => {
  const shortcuts = { LeftCmd: 'alone', 'LeftCmd+KeyK': 'combo' };

  it('fires alone 100 ms after a short tap', async () => {
    const { triggers, tap } = await setup(shortcuts);
    tap('LeftCmd');
    await vi.advanceTimersByTimeAsync(99);
    expect(triggers).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(triggers).toEqual([{ id: 'alone', skipLlm: false, at: 100 }]);
  });

  it('gives way to the combination pressed within 100 ms', async () => {
    const { triggers, down, lines } = await setup(shortcuts);
    down('LeftCmd');
    await vi.advanceTimersByTimeAsync(60);
    down('KeyK');
    await vi.advanceTimersByTimeAsync(1000);
    expect(triggers).toEqual([{ id: 'combo', skipLlm: false, at: 60 }]);
    expect(lines.map((l) => l.message)).toContain('[组合键优先] 取消待定的单键: LeftCmd');
  });

  it('fires both when the second key comes after the wait', async () => {
    const { triggers, down } = await setup(shortcuts);
    down('LeftCmd');
    await vi.advanceTimersByTimeAsync(150);
    down('KeyK');
    expect(triggers.map((t) => [t.id, t.at])).toEqual([
      ['alone', 100],
      ['combo', 150],
    ]);
  });

  it('is cancelled by another relevant key, which matches nothing with it', async () => {
    const { triggers, down } = await setup({ ...shortcuts, KeyJ: 'j' });
    down('LeftCmd');
    await vi.advanceTimersByTimeAsync(50);
    down('KeyJ');
    await vi.advanceTimersByTimeAsync(500);
    expect(triggers).toEqual([]);
  });

  it('does not wait when it is only the last key of a combination', async () => {
    const { triggers, down } = await setup({ KeyK: 'k', 'LeftCmd+KeyK': 'combo' });
    down('KeyK');
    expect(triggers).toEqual([{ id: 'k', skipLlm: false, at: 0 }]);
  });
});

describe('matching', () => {
  it('gives one trigger for a held combination with auto-repeat', async () => {
    const { triggers, down } = await setup({ 'LeftCmd+KeyK': 'combo' });
    down('LeftCmd');
    for (let i = 0; i < 20; i++) {
      down('KeyK');
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(triggers).toHaveLength(1);
  });

  it.each([
    ['a modifier alone, past an irrelevant held key', { RightCmd: 'r' }, ['KeyA', 'RightCmd'], ['r']],
    ['generic names never, since events name a side', { 'Cmd+KeyK': 'c' }, ['LeftCmd', 'KeyK'], []],
    ['an empty text never', { '': 'empty' }, ['KeyK'], []],
    ['extra held keys refuse', { KeyK: 'k', KeyJ: 'j' }, ['KeyJ', 'KeyK'], ['j']],
    ['the first registered of two orders', { 'LeftCmd+KeyK': 'first', 'KeyK+LeftCmd': 'second' }, ['KeyK', 'LeftCmd'], ['first']],
    ['keys the plugin reports as Other with a code', { 'LeftOption+Space': 's' }, ['LeftOption', 'Space'], ['s']],
    ['a stored RightAlt by the listener RightOption', { RightAlt: 'r' }, ['RightOption'], ['r']],
    ['a stored LeftAlt combination by LeftOption', { 'LeftAlt+KeyA': 'a' }, ['LeftOption', 'KeyA'], ['a']],
    ['a stored Windows name by the listener Cmd', { 'LeftWindows+KeyE': 'e', rightwin: 'w' }, ['LeftCmd', 'KeyE', 'RightCmd'], ['e']],
    ['a stored rightwin alone by RightCmd', { rightwin: 'w' }, ['RightCmd'], ['w']],
    ['a generic Alt never, like the other generic names', { Alt: 'g' }, ['LeftOption'], []],
  ])('%s', async (_, shortcuts, keys, ids) => {
    const { triggers, down } = await setup(shortcuts);
    for (const key of keys) down(key);
    await vi.advanceTimersByTimeAsync(1000);
    expect(triggers.map((t) => t.id)).toEqual(ids);
  });
});

describe('taps', () => {
  it('ignores a second start within 500 ms of the first', async () => {
    const { triggers, tap, lines } = await setup({ RightCmd: 'r' });
    tap('RightCmd');
    await vi.advanceTimersByTimeAsync(499);
    tap('RightCmd');
    await vi.advanceTimersByTimeAsync(1);
    tap('RightCmd');
    expect(triggers.map((t) => t.at)).toEqual([0, 500]);
    expect(lines.filter((l) => l.message === '快捷键最近触发过，忽略: sceneId=r')).toHaveLength(1);
  });

  it('while recording, stops 300 ms after a single tap', async () => {
    const { triggers, tap } = await setup({ RightCmd: 'r' }, { recording: true });
    tap('RightCmd');
    await vi.advanceTimersByTimeAsync(299);
    expect(triggers).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(triggers).toEqual([{ id: 'r', skipLlm: false, at: 300 }]);
  });

  it('while recording, a double tap stops at once without polishing, and nothing follows', async () => {
    const { triggers, tap } = await setup({ RightCmd: 'r' }, { recording: true });
    tap('RightCmd');
    await vi.advanceTimersByTimeAsync(120);
    tap('RightCmd');
    await vi.advanceTimersByTimeAsync(2000);
    expect(triggers).toEqual([{ id: 'r', skipLlm: true, at: 120 }]);
  });

  it('starts idle, then a later single tap stops', async () => {
    const { triggers, tap, inputs } = await setup({ RightCmd: 'r' });
    tap('RightCmd');
    inputs.isRecording = true;
    await vi.advanceTimersByTimeAsync(600);
    tap('RightCmd');
    await vi.advanceTimersByTimeAsync(300);
    expect(triggers).toEqual([
      { id: 'r', skipLlm: false, at: 0 },
      { id: 'r', skipLlm: false, at: 900 },
    ]);
  });

  it("keeps taps per scene: another scene's tap is confirmed with its own id", async () => {
    const { triggers, tap } = await setup({ RightCmd: 'r', RightShift: 's' }, { recording: true });
    tap('RightCmd');
    await vi.advanceTimersByTimeAsync(100);
    tap('RightShift');
    await vi.advanceTimersByTimeAsync(300);
    expect(triggers.map((t) => [t.id, t.skipLlm, t.at])).toEqual([
      ['r', false, 300],
      ['s', false, 400],
    ]);
  });

  it('uses the callback current when the timer fires', async () => {
    const { triggers, tap, inputs } = await setup({ RightCmd: 'r' }, { recording: true });
    tap('RightCmd');
    const later = [];
    inputs.onShortcutTriggered = (id, skipLlm) => later.push([id, skipLlm]);
    await vi.advanceTimersByTimeAsync(300);
    expect(triggers).toEqual([]);
    expect(later).toEqual([['r', false]]);
  });
});

describe('pause and resume', () => {
  it('pause, resume, pause within 300 ms stays paused', async () => {
    const { matcher, triggers, tap } = await setup({ RightCmd: 'r' });
    matcher.setPaused(true);
    await vi.advanceTimersByTimeAsync(100);
    matcher.setPaused(false);
    await vi.advanceTimersByTimeAsync(100);
    matcher.setPaused(true);
    await vi.advanceTimersByTimeAsync(1000);
    tap('RightCmd');
    await vi.advanceTimersByTimeAsync(1000);
    expect(triggers).toEqual([]);
  });

  it('drops events until 300 ms after a resume, then matches from a clean state', async () => {
    const { matcher, triggers, down, keyhook } = await setup({ RightCmd: 'r' });
    down('RightCmd');
    matcher.setPaused(true);
    matcher.setPaused(false);
    await vi.advanceTimersByTimeAsync(299);
    down('RightCmd');
    await vi.advanceTimersByTimeAsync(301);
    expect(triggers.map((t) => t.at)).toEqual([0]);
    down('RightCmd');
    expect(triggers.map((t) => t.at)).toEqual([0, 600]);
    expect(keyhook.blockCalls).toEqual([['RightCmd'], 'clear', ['RightCmd']]);
  });

  it('drops a waiting single key and pending taps on pause', async () => {
    const { matcher, triggers, tap, inputs } = await setup({ LeftCmd: 'alone', 'LeftCmd+KeyK': 'combo', RightCmd: 'r' });
    tap('LeftCmd');
    inputs.isRecording = true;
    tap('RightCmd');
    matcher.setPaused(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(triggers).toEqual([]);
  });
});

describe('registration', () => {
  it('sends the block rule with one, two, then three texts, as stored', async () => {
    const { keyhook } = await setup({ 'leftcmd+k': 'a', RightCmd: 'b', 'LeftShift+F': 'c' });
    expect(keyhook.blockCalls).toEqual([['leftcmd+k'], ['leftcmd+k', 'RightCmd'], ['leftcmd+k', 'RightCmd', 'LeftShift+F']]);
  });

  it('keeps block-rule updates in order past a slow or failing command', async () => {
    let calls = 0;
    const keyhook = fakeKeyhook({
      setShortcutBlock: async () => {
        calls++;
        if (calls === 1) await new Promise((resolve) => setTimeout(resolve, 50));
        if (calls === 2) throw 'plugin gone';
      },
    });
    const { matcher, lines } = await setup({}, { keyhook });
    const first = matcher.registerShortcutWithResult('KeyA', 'a');
    const second = matcher.registerShortcutWithResult('KeyB', 'b');
    const third = matcher.registerShortcutWithResult('KeyC', 'c');
    await vi.advanceTimersByTimeAsync(50);
    await expect(Promise.all([first, second, third])).resolves.toEqual([{ success: true }, { success: true }, { success: true }]);
    expect(keyhook.blockCalls).toEqual([['KeyA', 'KeyB', 'KeyC'], ['KeyA', 'KeyB', 'KeyC']]);
    expect(lines).toContainEqual({ level: 'error', message: '[updateBlockRule] 设置拦截规则失败: plugin gone' });
  });

  it('refuses the exact text registered already, naming its owner', async () => {
    const { matcher } = await setup({ 'LeftCmd+KeyK': 'first' });
    const conflict = '快捷键 "左 Super+K" 已绑定到场景 "first"';
    await expect(matcher.registerShortcutWithResult('LeftCmd+KeyK', 'first')).resolves.toEqual({
      success: false,
      error: conflict,
      errorType: 'occupied',
    });
    await expect(matcher.registerShortcut('LeftCmd+KeyK', 'second')).rejects.toThrow(conflict);
  });

  it.each([
    ['RightAlt', 'RightOption', '快捷键 "右 Alt" 已绑定到场景 "first"'],
    ['LeftWin+k', 'LeftCmd+KeyK', '快捷键 "左 Super+K" 已绑定到场景 "first"'],
    ['RightOption', 'rightalt', '快捷键 "rightalt" 已绑定到场景 "first"'],
  ])('refuses %j spelt as %j', async (stored, given, conflict) => {
    const { matcher } = await setup({ [stored]: 'first' });
    await expect(matcher.registerShortcutWithResult(given, 'second')).resolves.toEqual({ success: false, error: conflict, errorType: 'occupied' });
  });

  it('unregisters everything, clearing the rule directly and keeping pending taps', async () => {
    const { matcher, keyhook, triggers, tap, down } = await setup({ RightCmd: 'r' }, { recording: true });
    tap('RightCmd');
    await matcher.unregisterAllShortcuts();
    expect(keyhook.blockCalls.at(-1)).toBe('clear');
    await vi.advanceTimersByTimeAsync(300);
    expect(triggers.map((t) => t.id)).toEqual(['r']);
    down('RightCmd');
    await vi.advanceTimersByTimeAsync(1000);
    expect(triggers).toHaveLength(1);
    await expect(matcher.registerShortcutWithResult('RightCmd', 'x')).resolves.toEqual({ success: true });
  });
});

describe('key events', () => {
  it('forgets a held key when the window loses focus', async () => {
    for (const blurred of [false, true]) {
      const { matcher, triggers, down, up } = await setup({ RightCmd: 'r' });
      down('RightCmd');
      await vi.advanceTimersByTimeAsync(600);
      if (blurred) matcher.onWindowBlur();
      down('RightCmd');
      up('RightCmd');
      expect(triggers).toHaveLength(blurred ? 2 : 1);
    }
  });

  it('drops an unnamed key with a debug line that holds no key code', async () => {
    const { matcher, triggers, lines, out } = await setup({ RightCmd: 'r' });
    lines.length = 0;
    for (const rawCode of [83, 57, 117, 105]) matcher.handleKeyEvent({ keycode: 'Other', rawCode, eventType: 'down' });
    expect(triggers).toEqual([]);
    expect(lines).toEqual(Array(4).fill({ level: 'debug', message: '[handleKeyEvent] ❓ 未知按键，已忽略' }));
    const consoleText = JSON.stringify([out.log.mock.calls, out.warn.mock.calls, out.error.mock.calls]);
    for (const code of ['83', '57', '117', '105']) expect(consoleText).not.toContain(code);
  });

  it.each([
    ['no payload', undefined],
    ['a text payload', 'down'],
    ['a missing keycode', { rawCode: 40, eventType: 'down' }],
    ['an empty keycode', { keycode: '', rawCode: 54, eventType: 'down' }],
    ['a text rawCode', { keycode: 'Other', rawCode: '40', eventType: 'down' }],
    ['a negative rawCode', { keycode: 'RightCmd', rawCode: -54, eventType: 'down' }],
    ['an unknown eventType', { keycode: 'RightCmd', rawCode: 54, eventType: 'press' }],
  ])('drops %s without throwing', async (_, payload) => {
    const { matcher, triggers, down } = await setup({ RightCmd: 'r' });
    expect(() => matcher.handleKeyEvent(payload)).not.toThrow();
    expect(triggers).toEqual([]);
    down('RightCmd');
    expect(triggers).toHaveLength(1);
  });

  it('ignores flags_changed and unknown reports', async () => {
    const { matcher, triggers } = await setup({ RightCmd: 'r' });
    matcher.handleKeyEvent({ keycode: 'RightCmd', rawCode: 54, eventType: 'flags_changed' });
    matcher.handleKeyEvent({ keycode: 'RightCmd', rawCode: 54, eventType: 'unknown' });
    expect(triggers).toEqual([]);
  });
});

describe('initializeKeyhook', () => {
  it('starts listening when the plugin is not, subscribes once', async () => {
    const keyhook = fakeKeyhook();
    const { matcher, triggers, lines } = await setup({ RightCmd: 'r' }, { keyhook });
    await matcher.initializeKeyhook();
    await matcher.initializeKeyhook();
    expect(keyhook.startListenCalls).toBe(1);
    keyhook.send('RightCmd', 'down');
    expect(triggers).toHaveLength(1);
    expect(lines.map((l) => l.message)).toContain('[initializeKeyhook] Already initialized');
  });

  it('leaves a listening plugin alone', async () => {
    const keyhook = fakeKeyhook({ listening: true });
    const { matcher } = await setup({}, { keyhook });
    await matcher.initializeKeyhook();
    expect(keyhook.startListenCalls).toBe(0);
    expect(keyhook.handler).not.toBeNull();
  });

  it('does nothing without the accessibility grant', async () => {
    const keyhook = fakeKeyhook();
    const { matcher, lines } = await setup({}, { keyhook, accessibility: false });
    await matcher.initializeKeyhook();
    expect(keyhook.startListenCalls).toBe(0);
    expect(keyhook.handler).toBeNull();
    expect(lines.map((l) => l.message)).toContain('[initializeKeyhook] Accessibility permission not granted, skipping keyhook initialization');
  });

  it('logs a failure and does not retry by itself', async () => {
    const keyhook = fakeKeyhook();
    keyhook.module.commands.isListening = async () => {
      throw 'Command plugin:keyhook|is_listening not found';
    };
    const { matcher, lines, out } = await setup({}, { keyhook });
    await matcher.initializeKeyhook();
    expect(lines).toContainEqual({ level: 'error', message: '[initializeKeyhook] Failed: Command plugin:keyhook|is_listening not found' });
    expect(out.error).toHaveBeenCalled();
    expect(keyhook.handler).toBeNull();
  });

  it('unsubscribes and stops its timers when disposed', async () => {
    const keyhook = fakeKeyhook();
    const { matcher, triggers, tap } = await setup({ RightCmd: 'r' }, { keyhook, recording: true });
    await matcher.initializeKeyhook();
    tap('RightCmd');
    matcher.dispose();
    await vi.advanceTimersByTimeAsync(1000);
    expect(keyhook.unsubscribed).toBe(1);
    expect(triggers).toEqual([]);
  });
});
