// The preview window's view state and the three events that drive it. The
// page listens window-scoped, so events sent to other windows never arrive.

import { createViewStore } from '../../shared/view-store.js';

export const PREVIEW_FADE_OUT_MS = 150;
export const PREVIEW_EVENTS = ['preview-text-update', 'preview-window-hide', 'preview-window-show'];

// clock: {after(ms, fn) → handle, cancel(handle)}.
export function createPreviewModel({ clock, logger }) {
  const store = createViewStore({ text: '', visible: false, fading: false });
  const set = store.set;
  let fadeTimer = null;

  function cancelFade() {
    if (fadeTimer !== null) clock.cancel(fadeTimer);
    fadeTimer = null;
  }

  return {
    get state() {
      return store.state;
    },
    subscribe: store.subscribe,
    events: {
      'preview-text-update': (payload) => {
        const text = payload?.fullText;
        if (typeof text !== 'string') {
          logger.warn('preview-text-update: ignored an update without fullText');
          return;
        }
        cancelFade();
        set({ text, visible: true, fading: false });
      },
      'preview-window-show': () => {
        cancelFade();
        set({ visible: true, fading: false });
      },
      'preview-window-hide': () => {
        cancelFade();
        set({ fading: true });
        fadeTimer = clock.after(PREVIEW_FADE_OUT_MS, () => {
          fadeTimer = null;
          set({ visible: false, fading: false, text: '' });
        });
      },
    },
  };
}
