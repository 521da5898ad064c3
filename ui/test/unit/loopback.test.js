import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLoopbackTransport, loopbackSettingsFromLocation } from '../../src/bridge/loopback.js';
import { startFakeBackend } from '../fake-backend.mjs';

// A page folder of its own, so these tests need no build of ui/dist.
const root = mkdtempSync(path.join(os.tmpdir(), 'tiloma-pages-'));
writeFileSync(path.join(root, 'index.html'), '<!doctype html><title>main</title>');

afterAll(() => rmSync(root, { recursive: true, force: true }));

let backend;
const opened = [];

beforeEach(async () => {
  backend = await startFakeBackend({ root });
});
afterEach(async () => {
  await backend.close();
  vi.restoreAllMocks();
});

// A page's transport; the short back-off keeps reconnect tests quick.
function page(label, { token = backend.token } = {}) {
  const transport = createLoopbackTransport({ origin: backend.origin, label, token }, { delays: [20, 40] });
  opened.push(transport);
  return transport;
}

async function until(condition, what, timeoutMs = 3000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

function rawRequest({ path, host, headers = {} }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: backend.port, path, headers: { Host: host ?? `127.0.0.1:${backend.port}`, ...headers } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('page address', () => {
  const cases = [
    { href: 'http://127.0.0.1:5/ui/index.html?window=main#token=abc', want: { origin: 'http://127.0.0.1:5', label: 'main', token: 'abc' } },
    { href: 'http://127.0.0.1:5/ui/float.html#token=abc&window=float-panel', want: { origin: 'http://127.0.0.1:5', label: 'float-panel', token: 'abc' } },
    { href: 'http://127.0.0.1:5/ui/pick.html', want: { origin: 'http://127.0.0.1:5', label: '', token: '' } },
  ];
  for (const { href, want } of cases) {
    it(href, () => expect(loopbackSettingsFromLocation(new URL(href))).toEqual(want));
  }

  it('refuses calls without a token or label, sending nothing', async () => {
    await expect(page('main', { token: '' }).invoke('get_app_version')).rejects.toMatch(/^Bridge has no token/);
    await expect(page('').invoke('get_app_version')).rejects.toMatch(/^Bridge has no window label/);
    expect(backend.calls).toEqual([]);
  });
});

describe('invoke', () => {
  it('answers the result and logs the call with its window', async () => {
    await expect(page('main').invoke('get_app_version')).resolves.toBe('0.1.0');
    await page('review').invoke('tiloma_commit', { text: '' });
    expect(backend.calls.map(({ command, args, window }) => ({ command, args, window }))).toEqual([
      { command: 'get_app_version', args: {}, window: 'main' },
      { command: 'tiloma_commit', args: { text: '' }, window: 'review' },
    ]);
  });

  it('carries names with plugin separators', async () => {
    await expect(page('main').invoke('plugin:keyhook|is_listening')).resolves.toBe(false);
  });

  const errors = [
    { command: 'no_such_command', args: {}, error: 'Command no_such_command not found' },
    { command: 'is_model_loaded', args: {}, error: 'invalid args `modelId` for command `is_model_loaded`: command is_model_loaded missing required key modelId' },
    { command: 'is_model_loaded', args: { modelId: 5 }, error: 'invalid args `modelId` for command `is_model_loaded`: invalid type: integer `5`, expected a string' },
    { command: 'tiloma_memory_add', args: { kind: 'note', text: 'x' }, error: 'bad kind note' },
    { command: 'stop_vad_recording', args: undefined, error: 'No active recording' },
  ];
  for (const { command, args, error } of errors) {
    it(`rejects ${command} with the error text "${error}"`, async () => {
      await expect(page('main').invoke(command, args)).rejects.toBe(error);
    });
  }

  it('reports a wrong token as a clear error and runs nothing', async () => {
    const stranger = page('main', { token: 'not-the-token' });
    await expect(stranger.invoke('get_app_version')).rejects.toBe('Bridge refused the request: missing or wrong token (HTTP 401)');
    await expect(stranger.listen('x', () => {})).rejects.toBe('Bridge refused the request: missing or wrong token (HTTP 401)');
    await expect(stranger.emit('app-ready')).rejects.toMatch(/HTTP 401/);
    expect(backend.calls).toEqual([]);
    expect(backend.emitted).toEqual([]);
  });

  it('reports an unreachable bridge', async () => {
    const origin = backend.origin;
    await backend.close();
    const transport = createLoopbackTransport({ origin, label: 'main', token: 'x' });
    await expect(transport.invoke('get_app_version')).rejects.toMatch(/^Bridge unreachable: /);
    backend = await startFakeBackend({ root });
  });
});

describe('events', () => {
  it('listen hears every emission of a name; the window scope only its own and the shared ones', async () => {
    const heard = { all: [], scoped: [] };
    const main = page('main');
    await main.listen('vad-status', (e) => heard.all.push(e));
    await main.listen('vad-status', (e) => heard.scoped.push(e), { scope: 'window' });
    await backend.emit('vad-status', { isVoice: true }, { to: 'float-panel' });
    await backend.emit('vad-status', { isVoice: false }, { to: 'main' });
    await backend.emit('vad-status', null);
    await until(() => heard.all.length === 3 && heard.scoped.length === 2, 'three events');
    expect(heard.all.map((e) => e.payload)).toEqual([{ isVoice: true }, { isVoice: false }, null]);
    expect(heard.scoped).toEqual([
      { event: 'vad-status', payload: { isVoice: false } },
      { event: 'vad-status', payload: null },
    ]);
  });

  it('drops an event whose data is not JSON and delivers the next one', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const heard = [];
    await page('main').listen('transcription-result', (e) => heard.push(e.payload));
    await backend.sendRaw('event: transcription-result\ndata: {not json\n\n');
    await backend.emit('transcription-result', { text: 'ok', duration: 1.5 });
    await until(() => heard.length === 1, 'the good event');
    expect(heard).toEqual([{ text: 'ok', duration: 1.5 }]);
    expect(warn).toHaveBeenCalledWith('[Bridge] dropped event "transcription-result": its data is not JSON');
  });

  it('keeps delivering after a handler throws', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const heard = [];
    const main = page('main');
    await main.listen('x', () => {
      throw new Error('boom');
    });
    await main.listen('x', (e) => heard.push(e.payload));
    await backend.emit('x', 1);
    await backend.emit('x', 2);
    await until(() => heard.length === 2, 'both events');
    expect(console.error).toHaveBeenCalledWith('[Bridge] handler of event "x" failed: boom');
  });

  it('reconnects a dropped stream with back-off', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const heard = [];
    await page('main').listen('recording-started', (e) => heard.push(e.payload));
    backend.dropStreams();
    await until(() => backend.openStreams().length === 1, 'the stream to reopen');
    await backend.emit('recording-started', 'again');
    await until(() => heard.length === 1, 'the event after reconnecting');
    expect(heard).toEqual(['again']);
  });

  it('keeps trying while the bridge is away and comes back when it returns', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const port = backend.port;
    const token = backend.token;
    const heard = [];
    await page('main').listen('app-ready', (e) => heard.push(e.payload));
    await backend.close();
    await new Promise((resolve) => setTimeout(resolve, 100));
    backend = await startFakeBackend({ root, port, token });
    await until(() => backend.openStreams().length === 1, 'the stream to reopen');
    await backend.emit('app-ready', null);
    await until(() => heard.length === 1, 'the event on the new server');
  });

  it('closes the stream with the last unsubscribe', async () => {
    const main = page('main');
    const offA = await main.listen('a', () => {});
    const offB = await main.listen('b', () => {});
    expect(backend.openStreams()).toEqual([{ label: 'main', all: true }]);
    offA();
    offA();
    expect(backend.openStreams()).toHaveLength(1);
    offB();
    await until(() => backend.openStreams().length === 0, 'the stream to close');
  });

  it('emits to one label, and to all windows', async () => {
    const float = [];
    const review = [];
    await page('float-panel').listen('llm-error', (e) => float.push(e.payload), { scope: 'window' });
    await page('review').listen('llm-error', (e) => review.push(e.payload), { scope: 'window' });
    await page('main').emit('llm-error', { error: 'CONTEXT_TOO_LONG', originalTextOutput: true }, 'float-panel');
    await page('main').emit('app-ready');
    await until(() => float.length === 1, 'the emission to float-panel');
    expect(review).toEqual([]);
    expect(backend.emitted).toEqual([
      { name: 'llm-error', payload: { error: 'CONTEXT_TOO_LONG', originalTextOutput: true }, to: 'float-panel', from: 'main' },
      { name: 'app-ready', payload: null, to: null, from: 'main' },
    ]);
  });

  it('has "streaming-recording-stopped" delivered before stop_vad_recording answers', async () => {
    const main = page('main');
    const stopped = [];
    await main.listen('streaming-recording-stopped', (e) => stopped.push(e.payload));
    await main.invoke('start_vad_recording', { sceneId: '1' });
    await main.invoke('stop_vad_recording');
    expect(stopped).toHaveLength(1);
    expect(stopped[0].pendingDurationSecs).toBe(0);
  });
});

describe('fake back end protocol', () => {
  const cases = [
    { name: 'a page without a token', path: '/ui/index.html', status: 200 },
    { name: 'the ui root', path: '/ui/', status: 200 },
    { name: 'a missing page', path: '/ui/nope.html', status: 404 },
    { name: 'a path out of the pages', path: '/ui/..%2fpackage.json', status: 404 },
    { name: 'events without a token', path: '/events', status: 401 },
    { name: 'events with a token but no window', path: '/events', headers: 'token', status: 400 },
    { name: 'a page under a foreign host', path: '/ui/index.html', host: 'evil.example', status: 403 },
    { name: 'a page under localhost', path: '/ui/index.html', host: 'localhost', status: 200 },
  ];
  for (const { name, path, host, headers, status } of cases) {
    it(`${name}: ${status}`, async () => {
      const hostHeader = host ? `${host}:${backend.port}` : undefined;
      const extra = headers === 'token' ? { Authorization: `Bearer ${backend.token}` } : {};
      expect(await rawRequest({ path, host: hostHeader, headers: extra })).toBe(status);
    });
  }

  it('answers, delays and fails commands as a test scripts them', async () => {
    const main = page('main');
    backend.answer('get_preview_text', 'scripted text');
    backend.answer('is_model_loaded', ({ modelId }) => modelId === 'x');
    backend.fail('tiloma_deliver', 'ACCESSIBILITY_DENIED');
    backend.delay('get_app_version', 50);
    const started = Date.now();
    await expect(main.invoke('get_preview_text')).resolves.toBe('scripted text');
    await expect(main.invoke('is_model_loaded', { modelId: 'x' })).resolves.toBe(true);
    await expect(main.invoke('tiloma_deliver', { payload: {} })).rejects.toBe('ACCESSIBILITY_DENIED');
    await expect(main.invoke('get_app_version')).resolves.toBe('0.1.0');
    expect(Date.now() - started).toBeGreaterThanOrEqual(50);
    const next = backend.nextCall('clear_history');
    await main.invoke('clear_history');
    expect((await next).window).toBe('main');
  });
});
