import { describe, expect, it, vi } from 'vitest';
import { createShellTransport } from '../../src/bridge/shell.js';
import { pickTransport } from '../../src/bridge/transport.js';

function hook(overrides = {}) {
  return {
    invoke: vi.fn(async () => null),
    listen: vi.fn(async () => () => {}),
    emit: vi.fn(async () => true),
    window: { label: 'preview', outerPosition: async () => ({ x: 10, y: 20 }), scaleFactor: async () => 2, setPosition: vi.fn(async () => {}) },
    ...overrides,
  };
}

describe('desktop shell transport', () => {
  it('forwards calls to the hook', async () => {
    const h = hook({ invoke: vi.fn(async (command) => `${command}!`) });
    const shell = createShellTransport(h);
    await expect(shell.invoke('get_app_version')).resolves.toBe('get_app_version!');
    expect(h.invoke).toHaveBeenCalledWith('get_app_version', {});
    const handler = () => {};
    await shell.listen('vad-status', handler, { scope: 'window' });
    await shell.listen('vad-status', handler);
    expect(h.listen.mock.calls.map((c) => c[2])).toEqual([{ scope: 'window' }, { scope: 'all' }]);
    await expect(shell.emit('llm-error', { error: 'e' }, 'float-panel')).resolves.toBeUndefined();
    expect(h.emit).toHaveBeenCalledWith('llm-error', { error: 'e' }, 'float-panel');
    expect(shell.window.label).toBe('preview');
    await expect(shell.window.outerPosition()).resolves.toEqual({ x: 10, y: 20 });
    await shell.window.setPosition({ x: 1, y: 2 });
    expect(h.window.setPosition).toHaveBeenCalledWith({ x: 1, y: 2 });
  });

  const failures = [
    { name: 'a rejected text', invoke: async () => Promise.reject('Scene not found'), text: 'Scene not found' },
    { name: 'a thrown Error', invoke: () => {
      throw new Error('hook gone');
    }, text: 'hook gone' },
    { name: 'a rejected object', invoke: async () => Promise.reject({ code: 1 }), text: '{"code":1}' },
  ];
  for (const { name, invoke, text } of failures) {
    it(`turns ${name} into the error text`, async () => {
      await expect(createShellTransport(hook({ invoke })).invoke('x')).rejects.toBe(text);
    });
  }

  it('refuses a hook that lacks operations', () => {
    expect(() => createShellTransport({ invoke() {}, window: { label: 'main' } })).toThrow(
      'desktop shell hook lacks listen, emit, window.outerPosition, window.scaleFactor, window.setPosition',
    );
  });
});

describe('pickTransport', () => {
  it('takes the shell hook when the page has one', async () => {
    const h = hook({ invoke: vi.fn(async () => 'from shell') });
    await expect(pickTransport({ __TILOMA_SHELL__: h }).invoke('x')).resolves.toBe('from shell');
  });

  it('falls back to the loopback transport from the page address', () => {
    const transport = pickTransport({ location: new URL('http://127.0.0.1:9/ui/float.html?window=float-panel#token=t') });
    expect(transport.window.label).toBe('float-panel');
  });
});
