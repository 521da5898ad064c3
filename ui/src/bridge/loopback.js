// The loopback transport: commands as POST /invoke/<name>, page emissions as
// POST /emit/<name>, events as server-sent events read through fetch so the
// token header goes with them. Every failure is a text, like a command's.
import { createSseParser } from './sse.js';

export const RECONNECT_DELAYS_MS = [250, 500, 1000, 2000, 4000, 8000];

// Label from "?window=" (or "#…&window="), token from the fragment, which
// never reaches a server.
export function loopbackSettingsFromLocation(location) {
  const query = new URLSearchParams(location.search);
  const fragment = new URLSearchParams(location.hash.replace(/^#/, ''));
  return {
    origin: location.origin,
    label: query.get('window') ?? fragment.get('window') ?? '',
    token: fragment.get('token') ?? '',
  };
}

function reasonOf(error) {
  return error instanceof Error ? error.message : String(error);
}

function refusal(status) {
  if (status === 401) return 'Bridge refused the request: missing or wrong token (HTTP 401)';
  if (status === 403) return 'Bridge refused the request: address not allowed (HTTP 403)';
  return `Bridge request failed (HTTP ${status})`;
}

const isRefusal = (text) => text.endsWith('(HTTP 401)') || text.endsWith('(HTTP 403)');

async function post(fetchImpl, url, headers, body) {
  let response;
  try {
    response = await fetchImpl(url, {
      method: 'POST',
      headers: { ...headers, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (error) {
    throw `Bridge unreachable: ${reasonOf(error)}`;
  }
  const text = await response.text().catch(() => '');
  if (response.status === 200) {
    try {
      return JSON.parse(text);
    } catch {
      throw `Bridge answer is not JSON: ${url}`;
    }
  }
  if (response.status === 400) {
    let error;
    try {
      error = JSON.parse(text).error;
    } catch {
      // fall through to the status text
    }
    if (error !== undefined) throw typeof error === 'string' ? error : JSON.stringify(error);
  }
  throw refusal(response.status);
}

// One event stream shared by every subscription of its scope. It opens with
// the first subscription, closes with the last, and reopens with back-off
// when it drops.
function createEventStream({ url, headers, fetchImpl, delays }) {
  const handlers = new Map();
  let state = 'idle'; // idle | connecting | open | waiting
  let controller = null;
  let ready = null;
  let attempt = 0;
  let timer = null;

  function dispatch(name, data) {
    const entries = handlers.get(name);
    if (!entries) return;
    let payload;
    try {
      payload = JSON.parse(data);
    } catch {
      console.warn(`[Bridge] dropped event "${name}": its data is not JSON`);
      return;
    }
    for (const entry of [...entries]) {
      try {
        entry({ event: name, payload });
      } catch (error) {
        console.error(`[Bridge] handler of event "${name}" failed: ${reasonOf(error)}`);
      }
    }
  }

  async function pump(response, mine) {
    const parser = createSseParser(dispatch);
    const decoder = new TextDecoder();
    const reader = response.body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parser.push(decoder.decode(value, { stream: true }));
      }
    } catch {
      // a dropped connection ends the stream like a closed one
    }
    if (mine !== controller) return;
    console.warn(`[Bridge] event stream dropped, reconnecting: ${url}`);
    scheduleReconnect();
  }

  function connect(retrying) {
    const mine = new AbortController();
    controller = mine;
    state = 'connecting';
    ready = (async () => {
      let response;
      try {
        response = await fetchImpl(url, { headers, signal: mine.signal, cache: 'no-store' });
      } catch (error) {
        throw `Bridge unreachable: ${reasonOf(error)}`;
      }
      if (response.status !== 200) {
        response.body?.cancel().catch(() => {});
        throw refusal(response.status);
      }
      return response;
    })();
    ready.then(
      (response) => {
        if (mine !== controller) {
          response.body?.cancel().catch(() => {});
          return;
        }
        state = 'open';
        attempt = 0;
        pump(response, mine);
      },
      (error) => {
        if (mine !== controller) return;
        if (!retrying) {
          close();
        } else if (isRefusal(error)) {
          console.error(`[Bridge] event stream stopped: ${error}`);
          close();
        } else {
          scheduleReconnect();
        }
      },
    );
    return ready;
  }

  function scheduleReconnect() {
    state = 'waiting';
    const delay = delays[Math.min(attempt, delays.length - 1)];
    attempt++;
    timer = setTimeout(() => {
      timer = null;
      if (handlers.size === 0) close();
      else connect(true);
    }, delay);
  }

  function close() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const open = controller;
    controller = null;
    state = 'idle';
    attempt = 0;
    open?.abort();
  }

  return {
    // Resolves with an unsubscribe function once the stream is open.
    async add(name, handler) {
      const entry = (event) => handler(event);
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(entry);
      let removed = false;
      const remove = () => {
        if (removed) return;
        removed = true;
        const entries = handlers.get(name);
        entries.delete(entry);
        if (entries.size === 0) handlers.delete(name);
        if (handlers.size === 0) close();
      };
      try {
        if (state === 'idle') await connect(false);
        else if (state === 'connecting') await ready;
      } catch (error) {
        remove();
        throw error;
      }
      return remove;
    },
  };
}

// view: the page's window object (scale factor and screen position).
export function createLoopbackTransport(settings, { fetchImpl = globalThis.fetch.bind(globalThis), view = globalThis, delays = RECONNECT_DELAYS_MS } = {}) {
  const { origin, label, token } = settings;
  const missing = !token
    ? 'Bridge has no token: open the page with "#token=…" in its address'
    : !label
      ? 'Bridge has no window label: open the page with "?window=<label>" in its address'
      : null;
  const headers = { Authorization: `Bearer ${token}`, 'X-Tiloma-Window': label };
  const streams = {
    all: createEventStream({ url: `${origin}/events?all=1`, headers, fetchImpl, delays }),
    window: createEventStream({ url: `${origin}/events`, headers, fetchImpl, delays }),
  };
  const guard = (run) => (missing ? Promise.reject(missing) : run());

  return {
    invoke: (command, args) => guard(() => post(fetchImpl, `${origin}/invoke/${encodeURIComponent(command)}`, headers, args ?? {})),
    listen: (name, handler, { scope = 'all' } = {}) => guard(() => streams[scope === 'window' ? 'window' : 'all'].add(name, handler)),
    emit: (name, payload, target) =>
      guard(async () => {
        await post(fetchImpl, `${origin}/emit/${encodeURIComponent(name)}`, headers, target === undefined ? { payload } : { payload, target });
      }),
    window: {
      label,
      async outerPosition() {
        const scale = view.devicePixelRatio || 1;
        return { x: Math.round((view.screenX ?? 0) * scale), y: Math.round((view.screenY ?? 0) * scale) };
      },
      async scaleFactor() {
        return view.devicePixelRatio || 1;
      },
      // A browser tab cannot be moved by its page; moveTo is tried and may do nothing.
      async setPosition({ x, y }) {
        view.moveTo?.(x, y);
      },
    },
  };
}
