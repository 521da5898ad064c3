// A stand-in for the application's loopback bridge, for page tests: the same
// protocol (token, window header, server-sent events, /ui/ pages), commands
// answered from an in-memory state, scriptable per test, every call logged.
//
// Run directly (npm run fake) it serves ui/dist and prints the page addresses.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { COMMANDS, createFakeState, readArguments } from './fake-commands.mjs';

const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const PAGES = { main: 'index', 'float-panel': 'float', preview: 'preview', review: 'review', pick: 'pick' };
const MAX_BODY_BYTES = 64 * 1024 * 1024;

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

function sendJson(res, status, value) {
  const body = JSON.stringify(value ?? null);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), 'Cache-Control': 'no-store' });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new Error('body too large'));
        req.destroy();
      } else {
        chunks.push(chunk);
      }
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// An empty body is an empty argument object; anything else must be a JSON object.
function parseObject(text) {
  if (text.trim() === '') return {};
  const value = JSON.parse(text);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error('not an object');
  return value;
}

const sameSecret = (given, token) => {
  const a = Buffer.from(given);
  const b = Buffer.from(token);
  return a.length === b.length && timingSafeEqual(a, b);
};

// root: the folder served under /ui/ (ui/dist by default).
export async function startFakeBackend({ root = path.join(UI_ROOT, 'dist'), port = 0, token = randomBytes(24).toString('hex') } = {}) {
  const base = path.resolve(root);
  const streams = new Set();
  const scripts = new Map();
  const waiters = [];
  const backend = {
    token,
    port: 0,
    origin: '',
    state: createFakeState(),
    // Every call: {command, args, window, at}.
    calls: [],
    // Every emission, the back end's and the pages': {name, payload, to, from}.
    emitted: [],
  };

  function deliver(text, to) {
    const writes = [];
    for (const stream of streams) {
      if (to !== undefined && !stream.all && stream.label !== to) continue;
      writes.push(new Promise((resolve) => stream.res.write(text, () => resolve())));
    }
    return Promise.all(writes).then(() => undefined);
  }

  // Resolves once the event has been written to every stream that gets it.
  backend.emit = (name, payload = null, { to, from = 'backend' } = {}) => {
    backend.emitted.push({ name, payload, to: to ?? null, from });
    return deliver(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`, to);
  };
  // Raw stream text, for malformed events.
  backend.sendRaw = (text, { to } = {}) => deliver(text, to);
  // Ends every open event stream, as a dropped connection would.
  backend.dropStreams = () => {
    for (const stream of streams) stream.res.destroy();
    streams.clear();
  };
  backend.openStreams = () => [...streams].map(({ label, all }) => ({ label, all }));

  // answer(command, value | (args, ctx) => value): replaces the built-in answer.
  backend.answer = (command, answer) => {
    scripts.set(command, { ...scripts.get(command), answer: typeof answer === 'function' ? answer : () => structuredClone(answer) });
  };
  backend.fail = (command, errorText) => {
    scripts.set(command, {
      ...scripts.get(command),
      answer: () => {
        throw errorText;
      },
    });
  };
  backend.delay = (command, ms) => {
    scripts.set(command, { ...scripts.get(command), delayMs: ms });
  };
  // Holds every call of the command until the returned release() is called.
  backend.hold = (command) => {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    scripts.set(command, { ...scripts.get(command), gate });
    return () => {
      scripts.set(command, { ...scripts.get(command), gate: null });
      release();
    };
  };
  backend.callsOf = (command) => backend.calls.filter((c) => c.command === command);
  // Resolves with the next call of the command made after this point.
  backend.nextCall = (command, { timeoutMs = 5000 } = {}) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no call of ${command} within ${timeoutMs} ms`)), timeoutMs);
      waiters.push({ command, resolve: (call) => (clearTimeout(timer), resolve(call)) });
    });
  backend.reset = () => {
    backend.state = createFakeState();
    backend.calls.length = 0;
    backend.emitted.length = 0;
    scripts.clear();
  };
  backend.pageUrl = (label) => `${backend.origin}/ui/${PAGES[label] ?? label}.html?window=${encodeURIComponent(label)}#token=${token}`;

  async function invoke(command, given, window) {
    const call = { command, args: given, window, at: Date.now() };
    backend.calls.push(call);
    for (let i = waiters.length - 1; i >= 0; i--) {
      if (waiters[i].command === command) waiters.splice(i, 1)[0].resolve(call);
    }
    const script = scripts.get(command) ?? {};
    if (script.delayMs) await new Promise((resolve) => setTimeout(resolve, script.delayMs));
    if (script.gate) await script.gate;
    const ctx = {
      state: backend.state,
      window,
      emit: (name, payload, to) => backend.emit(name, payload, { to }),
    };
    if (script.answer) return script.answer(given, ctx);
    const entry = COMMANDS[command];
    if (!entry) throw `Command ${command} not found`;
    return entry.run(readArguments(command, entry.args, given), ctx);
  }

  async function serveFile(res, relative) {
    const file = path.resolve(base, relative || 'index.html');
    if (!file.startsWith(base + path.sep)) return sendJson(res, 404, { error: 'not found' });
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream', 'Content-Length': body.length });
      res.end(body);
    } catch {
      sendJson(res, 404, { error: 'not found' });
    }
  }

  function openStream(req, res, label, all) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
    res.write(': connected\n\n');
    const stream = { res, label, all };
    streams.add(stream);
    req.on('close', () => streams.delete(stream));
  }

  async function handle(req, res) {
    const host = req.headers.host ?? '';
    if (host !== `127.0.0.1:${backend.port}` && host !== `localhost:${backend.port}`) return sendJson(res, 403, { error: 'host not allowed' });
    const url = new URL(req.url, backend.origin);

    // The pages hold no secret and a navigation cannot carry the token.
    if (url.pathname === '/ui' || url.pathname.startsWith('/ui/')) {
      if (req.method !== 'GET' && req.method !== 'HEAD') return sendJson(res, 405, { error: 'method not allowed' });
      let relative;
      try {
        relative = decodeURIComponent(url.pathname.slice('/ui/'.length));
      } catch {
        return sendJson(res, 404, { error: 'not found' });
      }
      return serveFile(res, relative);
    }

    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    if (!bearer || !sameSecret(bearer[1], token)) return sendJson(res, 401, { error: 'unauthorized' });
    const window = req.headers['x-tiloma-window'];
    if (!window) return sendJson(res, 400, { error: 'missing X-Tiloma-Window' });

    if (req.method === 'GET' && url.pathname === '/events') return openStream(req, res, window, url.searchParams.get('all') === '1');

    const route = /^\/(invoke|emit)\/([^/]+)$/.exec(url.pathname);
    if (req.method !== 'POST' || !route) return sendJson(res, 404, { error: 'not found' });
    let name;
    let body;
    try {
      name = decodeURIComponent(route[2]);
      body = parseObject(await readBody(req));
    } catch {
      return sendJson(res, 400, { error: 'the body must be a JSON object' });
    }
    if (route[1] === 'emit') {
      await backend.emit(name, body.payload ?? null, { to: typeof body.target === 'string' ? body.target : undefined, from: window });
      return sendJson(res, 200, null);
    }
    try {
      sendJson(res, 200, await invoke(name, body, window));
    } catch (error) {
      sendJson(res, 400, { error: typeof error === 'string' ? error : String(error?.message ?? error) });
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((error) => {
      if (!res.headersSent) sendJson(res, 500, { error: String(error) });
      else res.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  backend.port = server.address().port;
  backend.origin = `http://127.0.0.1:${backend.port}`;
  backend.close = () =>
    new Promise((resolve) => {
      backend.dropStreams();
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return backend;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const port = Number(process.argv[process.argv.indexOf('--port') + 1] || 0) || 0;
  const backend = await startFakeBackend({ port: process.argv.includes('--port') ? port : 0 });
  console.log(JSON.stringify({ port: backend.port, token: backend.token }));
  for (const label of Object.keys(PAGES)) console.log(`${label}: ${backend.pageUrl(label)}`);
  process.on('SIGINT', () => backend.close().then(() => process.exit(0)));
}
