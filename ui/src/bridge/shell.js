// The desktop shell's transport: the shell puts a hook on the page before its
// scripts run (globalThis.__TILOMA_SHELL__) with the same operations as the
// loopback transport. Failures reach the page as texts.
const OPERATIONS = ['invoke', 'listen', 'emit'];
const WINDOW_OPERATIONS = ['outerPosition', 'scaleFactor', 'setPosition'];

function asText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error);
}

// Calls the hook and turns a throw or a rejection into a rejected text.
function call(run) {
  try {
    return Promise.resolve(run()).catch((error) => Promise.reject(asText(error)));
  } catch (error) {
    return Promise.reject(asText(error));
  }
}

export function createShellTransport(hook) {
  const missing = [
    ...OPERATIONS.filter((name) => typeof hook[name] !== 'function'),
    ...WINDOW_OPERATIONS.filter((name) => typeof hook.window?.[name] !== 'function').map((name) => `window.${name}`),
  ];
  if (typeof hook.window?.label !== 'string') missing.push('window.label');
  if (missing.length > 0) throw new Error(`desktop shell hook lacks ${missing.join(', ')}`);

  return {
    invoke: (command, args) => call(() => hook.invoke(command, args ?? {})),
    listen: (name, handler, { scope = 'all' } = {}) => call(() => hook.listen(name, handler, { scope: scope === 'window' ? 'window' : 'all' })),
    emit: (name, payload, target) => call(() => hook.emit(name, payload, target)).then(() => undefined),
    window: {
      label: hook.window.label,
      outerPosition: () => call(() => hook.window.outerPosition()),
      scaleFactor: () => call(() => hook.window.scaleFactor()),
      setPosition: (position) => call(() => hook.window.setPosition(position)).then(() => undefined),
    },
  };
}
