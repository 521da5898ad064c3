// A fake key-hook page module and a recording logger for the matcher tests.
import KEY_CODES from '../../src/shared/key-codes.json';

const CODE_OF = Object.fromEntries(Object.entries(KEY_CODES).map(([code, name]) => [name, Number(code)]));
// The plugin names modifiers, Fn and F1–F12 itself; everything else arrives as "Other".
const TAP_NAMED = /^(Left|Right)(Cmd|Shift|Option|Ctrl)$|^Fn$|^F([1-9]|1[0-2])$/;

export function keyEvent(name, eventType) {
  const rawCode = CODE_OF[name];
  if (rawCode === undefined) throw new Error(`no code for ${name}`);
  return { keycode: TAP_NAMED.test(name) ? name : 'Other', rawCode, eventType };
}

export function recordingLogger() {
  const lines = [];
  const logger = {};
  for (const level of ['info', 'debug', 'warn', 'error', 'trace']) {
    logger[level] = (message) => {
      lines.push({ level, message });
      return Promise.resolve();
    };
  }
  return { logger, lines };
}

// blockCalls records each block-rule command: a list of texts, or 'clear'.
export function fakeKeyhook({ listening = false, setShortcutBlock } = {}) {
  const state = { listening, blockCalls: [], startListenCalls: 0, handler: null, unsubscribed: 0 };
  state.module = {
    commands: {
      startListen: async () => {
        state.startListenCalls++;
        state.listening = true;
      },
      isListening: async () => state.listening,
      setShortcutBlock: async (shortcuts) => {
        if (setShortcutBlock) await setShortcutBlock(shortcuts);
        state.blockCalls.push(shortcuts);
      },
      clearBlockRule: async () => {
        state.blockCalls.push('clear');
      },
    },
    events: {
      keyEventPayload: {
        listen: async (handler) => {
          state.handler = handler;
          return () => {
            state.unsubscribed++;
            state.handler = null;
          };
        },
      },
    },
  };
  state.send = (name, eventType) => state.handler?.({ event: 'keyhook:key-event', payload: keyEvent(name, eventType) });
  return state;
}
