// The fake back end's command table run in the test's own process, for the
// main page's controller tests: one timeline of calls and emissions, and
// per-command scripts (answer, fail, hold until released).
import { COMMANDS, createFakeState, readArguments } from '../fake-commands.mjs';

const QUIET = new Set(['log_from_frontend']);

export function createInProcessBackend() {
  const scripts = new Map();
  const listeners = new Map();
  const backend = { state: createFakeState(), timeline: [] };

  backend.emit = async (name, payload = null, { to = null, from = 'backend' } = {}) => {
    backend.timeline.push({ type: 'emit', name, payload: structuredClone(payload), to, from });
    for (const handler of [...(listeners.get(name) ?? [])]) handler({ event: name, payload: structuredClone(payload) });
  };

  backend.invoke = async (command, given = {}) => {
    const args = structuredClone(given ?? {});
    if (!QUIET.has(command)) backend.timeline.push({ type: 'call', command, args });
    const script = scripts.get(command);
    if (script?.holds?.length) await script.holds.shift();
    const ctx = { state: backend.state, window: 'main', emit: (name, payload, to) => backend.emit(name, payload, { to: to ?? null }) };
    if (script?.answer) return structuredClone(await script.answer(args, ctx));
    const entry = COMMANDS[command];
    if (!entry) throw `Command ${command} not found`;
    return structuredClone(await entry.run(readArguments(command, entry.args, args), ctx));
  };

  backend.listen = async (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  };
  backend.emitTo = (label, name, payload) => backend.emit(name, payload, { to: label, from: 'main' });

  const script = (command) => {
    if (!scripts.has(command)) scripts.set(command, { holds: [] });
    return scripts.get(command);
  };
  // answer(command, value | (args, ctx) => value)
  backend.answer = (command, answer) => {
    script(command).answer = typeof answer === 'function' ? answer : () => answer;
  };
  backend.fail = (command, text) => {
    script(command).answer = () => {
      throw text;
    };
  };
  // The next call of the command waits until release() is called.
  backend.hold = (command) => {
    let release;
    script(command).holds.push(new Promise((resolve) => (release = resolve)));
    return () => release();
  };

  // 'command' for calls, '>name' (to all) or '>name@label' for emissions.
  backend.steps = () => backend.timeline.map((entry) => (entry.type === 'call' ? entry.command : `>${entry.name}${entry.to ? `@${entry.to}` : ''}`));
  backend.callsOf = (command) => backend.timeline.filter((entry) => entry.type === 'call' && entry.command === command).map((entry) => entry.args);
  backend.clear = () => {
    backend.timeline.length = 0;
  };
  return backend;
}

export { recordingLogger as silentLogger } from './shortcut-support.js';

export const silentConsole = () => ({ log() {}, warn() {}, error() {}, info() {}, debug() {} });
