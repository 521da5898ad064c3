// @vitest-environment happy-dom
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { sceneSignature, useSceneShortcuts } from '../../src/shared/shortcut.js';
import { fakeKeyhook, recordingLogger } from './shortcut-support.js';

const scene = (id, shortcut, enabled = true, extra = {}) => ({ id, shortcut, enabled, name: id, ...extra });

// Mounts a view that uses the scene shortcuts; api.current is what the main window gets.
function mount(scenes, { keyhook = fakeKeyhook(), recording = false } = {}) {
  const root = document.createElement('div');
  const api = { current: null };
  const triggers = [];
  const { logger, lines } = recordingLogger();
  const options = { logger, loadKeyhook: async () => keyhook.module, checkAccessibility: async () => true };
  function View({ list }) {
    api.current = useSceneShortcuts(list, (id, skipLlm) => triggers.push([id, skipLlm]), recording, options);
    return null;
  }
  const show = (list) => act(() => render(h(View, { list }), root));
  show(scenes);
  return { api, triggers, lines, keyhook, show, unmount: () => act(() => render(null, root)) };
}

const registered = (keyhook) => keyhook.blockCalls.filter((call) => call !== 'clear').at(-1);

afterEach(() => vi.restoreAllMocks());

describe('useSceneShortcuts', () => {
  it('registers the enabled scenes one by one and matches their keys', async () => {
    const view = mount([scene('a', 'RightCmd'), scene('off', 'KeyX', false), scene('b', 'LeftCmd+KeyK'), scene('c', 'F5')]);
    await vi.waitFor(() => expect(view.keyhook.blockCalls).toHaveLength(4));
    expect(view.keyhook.blockCalls).toEqual(['clear', ['RightCmd'], ['RightCmd', 'LeftCmd+KeyK'], ['RightCmd', 'LeftCmd+KeyK', 'F5']]);
    await vi.waitFor(() => expect(view.keyhook.handler).not.toBeNull());
    view.keyhook.send('F5', 'down');
    view.keyhook.send('KeyX', 'down');
    expect(view.triggers).toEqual([['c', false]]);
    view.unmount();
  });

  it('re-registers only when id, shortcut or enabled change', async () => {
    const view = mount([scene('a', 'RightCmd')]);
    await vi.waitFor(() => expect(view.keyhook.blockCalls).toHaveLength(2));
    view.show([scene('a', 'RightCmd', true, { name: 'renamed', promptType: 'translate' })]);
    view.show([scene('a', 'RightShift')]);
    await vi.waitFor(() => expect(registered(view.keyhook)).toEqual(['RightShift']));
    expect(view.keyhook.blockCalls.filter((call) => call === 'clear')).toHaveLength(3);
    view.unmount();
  });

  it('logs a conflict and registers the scenes after it', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const view = mount([scene('a', 'RightCmd'), scene('b', 'RightCmd'), scene('c', 'F5')]);
    await vi.waitFor(() => expect(registered(view.keyhook)).toEqual(['RightCmd', 'F5']));
    expect(error).toHaveBeenCalledWith('Failed to register shortcut for scene b:', '快捷键 "右 Super" 已绑定到场景 "a"');
    view.unmount();
  });

  it('stops a pass that a newer scene list replaced', async () => {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    const keyhook = fakeKeyhook({ setShortcutBlock: (list) => (list[0] === 'KeyA' ? gate : undefined) });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const view = mount([scene('a', 'KeyA'), scene('b', 'KeyB')], { keyhook });
    await vi.waitFor(() => expect(keyhook.blockCalls).toEqual(['clear']));
    view.show([scene('c', 'KeyB'), scene('d', 'KeyC')]);
    release();
    await vi.waitFor(() => expect(registered(keyhook)).toEqual(['KeyB', 'KeyC']));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(registered(keyhook)).toEqual(['KeyB', 'KeyC']);
    expect(error).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(keyhook.handler).not.toBeNull());
    keyhook.send('KeyB', 'down');
    expect(view.triggers).toEqual([['c', false]]);
    view.unmount();
  });

  it('forgets held keys on blur and when the page is hidden', async () => {
    const view = mount([scene('a', 'RightCmd')]);
    await vi.waitFor(() => expect(view.keyhook.handler).not.toBeNull());
    await vi.waitFor(() => expect(view.keyhook.blockCalls).toHaveLength(2));
    view.keyhook.send('RightCmd', 'down');
    window.dispatchEvent(new Event('blur'));
    expect(view.lines.map((l) => l.message)).toContain('窗口失去焦点，清空按键状态');
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    expect(view.lines.map((l) => l.message)).toContain('页面隐藏，清空按键状态');
    view.unmount();
  });

  it('on unmount unsubscribes, clears the rule and stops listening to the window', async () => {
    const view = mount([scene('a', 'RightCmd')]);
    await vi.waitFor(() => expect(view.keyhook.handler).not.toBeNull());
    view.unmount();
    expect(view.keyhook.unsubscribed).toBe(1);
    await vi.waitFor(() => expect(view.keyhook.blockCalls.at(-1)).toBe('clear'));
    const before = view.lines.length;
    window.dispatchEvent(new Event('blur'));
    expect(view.lines.length).toBe(before);
  });

  it('hands the main window registerShortcutWithResult and setPaused', async () => {
    const view = mount([scene('a', 'RightCmd')]);
    await vi.waitFor(() => expect(view.keyhook.blockCalls).toHaveLength(2));
    await expect(view.api.current.registerShortcutWithResult('RightCmd', 'z')).resolves.toMatchObject({ errorType: 'occupied' });
    view.api.current.setPaused(true);
    await vi.waitFor(() => expect(view.keyhook.blockCalls.at(-1)).toBe('clear'));
    view.unmount();
  });
});

it('signs scenes by id, shortcut and enabled flag only', () => {
  expect(sceneSignature([scene('a', 'RightCmd', true, { name: 'x' }), scene('b', '', false)])).toBe('a:RightCmd:true,b::false');
  expect(sceneSignature(undefined)).toBe('');
});
