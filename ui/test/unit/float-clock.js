// A fake page clock for the float and preview models: display frames every
// frameMs, timers at their time, promises settled between steps.
export function createFakeClock({ frameMs = 10 } = {}) {
  let now = 0;
  let ids = 0;
  const timers = new Map();
  let frames = new Map();
  const settle = () => new Promise((resolve) => setImmediate(resolve));

  const clock = {
    now: () => now,
    frame(fn) {
      const id = ++ids;
      frames.set(id, fn);
      return id;
    },
    cancelFrame: (id) => frames.delete(id),
    after(ms, fn) {
      const id = ++ids;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    cancel: (id) => timers.delete(id),
    // Runs every frame tick and timer up to and including now + ms.
    async advance(ms) {
      const end = now + ms;
      await settle();
      for (;;) {
        const nextTick = frames.size > 0 ? (Math.floor(now / frameMs) + 1) * frameMs : Infinity;
        let timer = null;
        for (const [id, entry] of timers) if (!timer || entry.at < timer.entry.at || (entry.at === timer.entry.at && id < timer.id)) timer = { id, entry };
        const next = Math.min(nextTick, timer ? timer.entry.at : Infinity);
        if (next > end) break;
        now = next;
        if (timer && timer.entry.at === next) {
          timers.delete(timer.id);
          timer.entry.fn();
        } else {
          const due = frames;
          frames = new Map();
          for (const fn of due.values()) fn();
        }
        await settle();
      }
      now = end;
    },
    pendingTimers: () => timers.size,
  };
  return clock;
}

export function memoryStorage(entries = {}) {
  const data = new Map(Object.entries(entries));
  return {
    getItem: (key) => (data.has(key) ? data.get(key) : null),
    setItem: (key, value) => data.set(key, String(value)),
    removeItem: (key) => data.delete(key),
  };
}

export function recordingLogger() {
  const lines = [];
  const write = (level) => (message) => {
    lines.push({ level, message });
  };
  return { lines, info: write('info'), debug: write('debug'), warn: write('warn'), error: write('error'), trace: write('trace') };
}
