import { beforeEach, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ calls: [], answers: {}, listeners: {} }));
vi.mock('../../src/shared/logger.js', () => ({
  invokeCommand: async (command, args) => {
    bridge.calls.push([command, args]);
    const answer = bridge.answers[command];
    if (answer instanceof Error) throw answer.message;
    return answer ?? null;
  },
  listenEvent: async (name, handler) => {
    bridge.listeners[name] = handler;
    return () => delete bridge.listeners[name];
  },
  createLogger: () => ({ info() {}, debug() {}, warn() {}, error() {}, trace() {} }),
}));

const { commands, events } = await import('../../src/shared/keyhook.js');
const { createShortcutMatcher } = await import('../../src/shared/shortcut.js');

beforeEach(() => {
  bridge.calls.length = 0;
  bridge.answers = {};
  bridge.listeners = {};
});

it('calls the plugin commands by their names and arguments', async () => {
  bridge.answers['plugin:keyhook|is_listening'] = true;
  await commands.startListen();
  await commands.stopListen();
  await expect(commands.isListening()).resolves.toBe(true);
  await commands.setShortcutBlock(['LeftCmd+KeyK']);
  await commands.clearBlockRule();
  expect(bridge.calls).toEqual([
    ['plugin:keyhook|start_listen', undefined],
    ['plugin:keyhook|stop_listen', undefined],
    ['plugin:keyhook|is_listening', undefined],
    ['plugin:keyhook|set_shortcut_block', { shortcuts: ['LeftCmd+KeyK'] }],
    ['plugin:keyhook|clear_block_rule', undefined],
  ]);
});

it('rejects with the back end error text', async () => {
  bridge.answers['plugin:keyhook|set_shortcut_block'] = new Error('invalid args `shortcuts` for command `set_shortcut_block`');
  await expect(commands.setShortcutBlock('x')).rejects.toBe('invalid args `shortcuts` for command `set_shortcut_block`');
});

it('subscribes to the key event', async () => {
  const seen = [];
  const unsubscribe = await events.keyEventPayload.listen((event) => seen.push(event.payload));
  bridge.listeners['keyhook:key-event']({ event: 'keyhook:key-event', payload: { keycode: 'Fn', rawCode: 63, eventType: 'down' } });
  expect(seen).toEqual([{ keycode: 'Fn', rawCode: 63, eventType: 'down' }]);
  unsubscribe();
  expect(bridge.listeners).toEqual({});
});

it.each([
  ['refused', false, false],
  ['granted', true, true],
  ['unknown because the check failed', new Error('Command check_accessibility_permission not found'), true],
])('with the accessibility grant %s the matcher subscribes: %s', async (_, answer, subscribed) => {
  bridge.answers.check_accessibility_permission = answer;
  const matcher = createShortcutMatcher({ getInputs: () => ({}), console: { error() {} } });
  await matcher.initializeKeyhook();
  expect(Object.hasOwn(bridge.listeners, 'keyhook:key-event')).toBe(subscribed);
  expect(bridge.calls.some(([command]) => command === 'plugin:keyhook|start_listen')).toBe(subscribed);
});
