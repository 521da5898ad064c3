// The review and pick windows get their payload by event and also pull it
// once on mount, since the event may come before the page has loaded.
import { useEffect } from 'preact/hooks';

// backend: {invoke, listen, logger}; controller: {open(payload), dispose()}.
export function usePayloadFeed(backend, controller, pullCommand, eventName) {
  useEffect(() => {
    let unlisten = null;
    let gone = false;
    backend.invoke(pullCommand).then(
      (pending) => !gone && controller.open(pending),
      () => {},
    );
    backend.listen(eventName, (event) => controller.open(event.payload)).then(
      (stop) => (gone ? stop() : (unlisten = stop)),
      (error) => backend.logger?.error(`listen ${eventName} failed: ${error}`),
    );
    return () => {
      gone = true;
      unlisten?.();
      controller.dispose();
    };
  }, [controller]);
}
