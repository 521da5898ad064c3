import { describe, expect, it, vi } from 'vitest';
import { createPageBackend } from '../../src/shared/logger.js';

function quietConsole() {
  return { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
}

// A page backend over a recording bridge; load counts and answers are the test's.
function setup({ invoke = async () => null, listen = async () => () => {}, emitTo = async () => undefined } = {}) {
  const loads = { commands: 0, events: 0 };
  const out = quietConsole();
  const invokeSpy = vi.fn(invoke);
  const backend = createPageBackend({
    loadCommands: async () => {
      loads.commands++;
      return { invoke: invokeSpy };
    },
    loadEvents: async () => {
      loads.events++;
      return { listen, emitTo };
    },
    console: out,
  });
  return { backend, loads, out, invoke: invokeSpy };
}

describe('createLogger', () => {
  const cases = [
    { level: 'info', writer: 'log', shown: '[App] started' },
    { level: 'debug', writer: 'log', shown: '[App] started' },
    { level: 'trace', writer: 'log', shown: '[App] [TRACE] started' },
    { level: 'warn', writer: 'warn', shown: '[App] started' },
    { level: 'error', writer: 'error', shown: '[App] started' },
  ];
  for (const { level, writer, shown } of cases) {
    it(`writes a ${level} line to console.${writer} and sends it to the back end`, async () => {
      const { backend, out, invoke } = setup();
      await backend.createLogger('App')[level]('started');
      expect(out[writer]).toHaveBeenCalledExactlyOnceWith(shown);
      expect(invoke).toHaveBeenCalledExactlyOnceWith('log_from_frontend', { level, message: '[App] started' });
    });
  }

  it('keeps the trace marker out of the sent message', async () => {
    const { backend, out, invoke } = setup();
    await backend.createLogger('LLM').trace('prompt built');
    expect(out.log).toHaveBeenCalledWith('[LLM] [TRACE] prompt built');
    expect(invoke.mock.calls[0][1]).toEqual({ level: 'trace', message: '[LLM] prompt built' });
  });

  it('swallows a refused log_from_frontend and the page keeps working', async () => {
    const { backend, out } = setup({
      invoke: async (command) => {
        if (command === 'log_from_frontend') throw 'Command log_from_frontend not found';
        return '0.1.0';
      },
    });
    const logger = backend.createLogger('App');
    await expect(logger.error('it broke')).resolves.toBeUndefined();
    expect(out.error).toHaveBeenCalledExactlyOnceWith('[App] it broke');
    expect(out.log).not.toHaveBeenCalled();
    await expect(backend.invokeCommand('get_app_version')).resolves.toBe('0.1.0');
  });
});

describe('lazy binding', () => {
  it('loads the command interface once for several first calls, and not again later', async () => {
    const { backend, loads, invoke } = setup({ invoke: async (command) => command });
    const first = await Promise.all([backend.invokeCommand('a'), backend.invokeCommand('b', { x: 1 }), backend.createLogger('App').info('hi')]);
    expect(first.slice(0, 2)).toEqual(['a', 'b']);
    await backend.invokeCommand('c');
    expect(loads).toEqual({ commands: 1, events: 0 });
    expect(invoke).toHaveBeenCalledWith('b', { x: 1 });
  });

  it('loads nothing before the first call', () => {
    const { backend, loads } = setup();
    backend.createLogger('App');
    expect(loads).toEqual({ commands: 0, events: 0 });
  });

  it('shares one event interface load between listenEvent and emitToWindow', async () => {
    const emitTo = vi.fn(async () => undefined);
    const { backend, loads } = setup({ emitTo });
    await Promise.all([backend.listenEvent('x', () => {}), backend.emitToWindow('float-panel', 'llm-error', { error: 'e' })]);
    await backend.listenEvent('y', () => {});
    expect(loads).toEqual({ commands: 0, events: 1 });
    expect(emitTo).toHaveBeenCalledWith('float-panel', 'llm-error', { error: 'e' });
  });

  it('tries a failed interface load again on the next call', async () => {
    let attempts = 0;
    const backend = createPageBackend({
      loadCommands: async () => {
        attempts++;
        if (attempts === 1) throw new Error('chunk missing');
        return { invoke: async () => 'ok' };
      },
      loadEvents: async () => ({}),
      console: quietConsole(),
    });
    await expect(backend.invokeCommand('a')).rejects.toBe('Bridge failed to load: chunk missing');
    await expect(backend.invokeCommand('a')).resolves.toBe('ok');
  });
});

describe('listenEvent', () => {
  it('rejects when the subscription cannot be made; listenEventOrNoop leaves a no-op', async () => {
    const { backend } = setup({
      listen: async () => {
        throw 'Bridge unreachable: connection refused';
      },
    });
    await expect(backend.listenEvent('x', () => {})).rejects.toBe('Bridge unreachable: connection refused');
    const onError = vi.fn();
    const unsubscribe = await backend.listenEventOrNoop('x', () => {}, onError);
    expect(onError).toHaveBeenCalledWith('Bridge unreachable: connection refused');
    expect(unsubscribe()).toBeUndefined();
  });

  it('passes the subscription through when it stands', async () => {
    const off = vi.fn();
    const { backend } = setup({ listen: async () => off });
    const onError = vi.fn();
    (await backend.listenEventOrNoop('x', () => {}, onError))();
    expect(off).toHaveBeenCalledOnce();
    expect(onError).not.toHaveBeenCalled();
  });
});
