// A page subscription whose late registration is released at once and whose
// events stop when it is given up.
import { useEffect, useRef } from 'preact/hooks';
import { listenEvent } from '../../shared/logger.js';

export function subscribe(name, handler, { listen = listenEvent, onError } = {}) {
  let wanted = true;
  let release = null;
  listen(name, (event) => wanted && handler(event?.payload))
    .then((unsubscribe) => {
      if (wanted) release = unsubscribe;
      else unsubscribe();
    })
    .catch((error) => onError?.(error));
  return () => {
    wanted = false;
    release?.();
  };
}

// handler always the latest one; renewed when a dependency changes.
export function useSubscription(name, handler, deps = [], options = {}) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe(name, (payload) => latest.current(payload), options), deps);
}
