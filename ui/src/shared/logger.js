// The page logger and the three command wrappers every page module uses.
// Each wrapper binds its bridge function on first use, so importing this
// module loads nothing of the bridge.

const CONSOLE_WRITERS = { info: 'log', debug: 'log', trace: 'log', warn: 'warn', error: 'error' };

// loadCommands/loadEvents: () => Promise of the bridge's command / event module.
export function createPageBackend({ loadCommands, loadEvents, console: out = globalThis.console }) {
  const slots = { invoke: null, listen: null, emitTo: null };
  const loading = { commands: null, events: null };

  // Concurrent first calls share one load; a failed load is tried again on the next call.
  async function bind(slot, module) {
    if (slots[slot]) return slots[slot];
    const load = module === 'commands' ? loadCommands : loadEvents;
    loading[module] ??= load().catch((error) => {
      loading[module] = null;
      throw `Bridge failed to load: ${error instanceof Error ? error.message : String(error)}`;
    });
    const loaded = await loading[module];
    slots[slot] = loaded[slot];
    return slots[slot];
  }

  // Resolves with the command's result; rejects with its error text.
  async function invokeCommand(command, args) {
    const invoke = await bind('invoke', 'commands');
    return invoke(command, args);
  }

  // Every emission of the name, to any window. Resolves with an unsubscribe function.
  async function listenEvent(name, handler) {
    const listen = await bind('listen', 'events');
    return listen(name, handler);
  }

  // For callers whose clean-up must run unchanged: a failed subscription is
  // handed to onError and leaves a no-op unsubscribe in its place.
  async function listenEventOrNoop(name, handler, onError) {
    try {
      return await listenEvent(name, handler);
    } catch (error) {
      onError(error);
      return () => {};
    }
  }

  async function emitToWindow(label, name, payload) {
    const emitTo = await bind('emitTo', 'events');
    return emitTo(label, name, payload);
  }

  function createLogger(module) {
    const tag = `[${module}]`;
    const write = (level) => (message) => {
      out[CONSOLE_WRITERS[level]](level === 'trace' ? `${tag} [TRACE] ${message}` : `${tag} ${message}`);
      // A line the back end does not take is dropped: logging never fails its caller.
      return invokeCommand('log_from_frontend', { level, message: `${tag} ${message}` }).then(
        () => undefined,
        () => undefined,
      );
    };
    return { info: write('info'), debug: write('debug'), warn: write('warn'), error: write('error'), trace: write('trace') };
  }

  return { createLogger, invokeCommand, listenEvent, listenEventOrNoop, emitToWindow };
}

const pageBackend = createPageBackend({
  loadCommands: () => import('../bridge/core.js'),
  loadEvents: () => import('../bridge/event.js'),
});

export const { createLogger, invokeCommand, listenEvent, listenEventOrNoop, emitToWindow } = pageBackend;
