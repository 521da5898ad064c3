// The page's clock and timers, behind one record so tests can run the panel
// on a fake one.
export function browserClock(view = globalThis) {
  return {
    now: () => view.performance.now(),
    frame: (fn) => view.requestAnimationFrame(() => fn()),
    cancelFrame: (handle) => view.cancelAnimationFrame(handle),
    after: (ms, fn) => view.setTimeout(fn, ms),
    cancel: (handle) => view.clearTimeout(handle),
  };
}
