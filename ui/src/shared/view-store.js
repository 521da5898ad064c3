// A page view's state record with change listeners, for models that run
// outside the view (timers, events) and views that only draw them.
import { useEffect, useState } from 'preact/hooks';

export function createViewStore(initial) {
  let state = initial;
  const listeners = new Set();
  return {
    get state() {
      return state;
    },
    // Replaces the named fields and tells every listener.
    set(patch) {
      state = { ...state, ...patch };
      for (const listener of [...listeners]) listener(state);
    },
    // Returns the unsubscribe function.
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// The store's current state; the view redraws on every change.
export function useViewState(store) {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(setState);
  }, [store]);
  return state;
}
