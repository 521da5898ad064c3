// The key-hook plugin's page side: its five commands and its key event.
// Loaded on first use by each caller; every command rejects with the back
// end's error text.

import { invokeCommand, listenEvent } from './logger.js';

export const commands = {
  startListen: async () => {
    await invokeCommand('plugin:keyhook|start_listen');
  },
  stopListen: async () => {
    await invokeCommand('plugin:keyhook|stop_listen');
  },
  isListening: () => invokeCommand('plugin:keyhook|is_listening'),
  setShortcutBlock: async (shortcuts) => {
    await invokeCommand('plugin:keyhook|set_shortcut_block', { shortcuts });
  },
  clearBlockRule: async () => {
    await invokeCommand('plugin:keyhook|clear_block_rule');
  },
};

export const events = {
  // The handler receives {event, payload} with the key event as payload;
  // resolves with the unsubscribe function.
  keyEventPayload: { listen: (handler) => listenEvent('keyhook:key-event', handler) },
};
