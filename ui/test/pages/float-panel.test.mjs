// The float panel and preview pages in Debian's Chromium on the fake back
// end, driven by the events the back end and the main page send them.
// Screenshots go to the artifacts folder.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { ARTIFACTS, launchChromium } from '../chromium.mjs';
import { startFakeBackend } from '../fake-backend.mjs';

let backend;
let chromium;
let browser;

before(async () => {
  backend = await startFakeBackend();
  chromium = await launchChromium();
  browser = chromium.browser;
});

after(async () => {
  await chromium?.close();
  await backend?.close();
});

beforeEach(() => backend.reset());

// A whole panel record as show_float_panel sends it.
function panelState(fields) {
  const state = { visible: true, status: 'recording', sceneName: null, text: null, modelId: null, device: null, audioDuration: null };
  Object.assign(state, { isTranscribing: null, llmModelId: null, hasLlmProfile: null, skipLlm: null, segmentTranscribe: true });
  return { ...state, ...fields };
}

const toPanel = (name, payload) => backend.emit(name, payload, { to: 'float-panel' });

async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Opens a page in English and waits until its event stream stands.
async function openPage(label, { width, height, all }) {
  await waitFor(() => !backend.openStreams().some((s) => s.label === label), `the streams of an earlier ${label} page to close`);
  const tab = await browser.newPage();
  const pageErrors = [];
  tab.on('pageerror', (error) => pageErrors.push(error.message));
  await tab.addInitScript(() => {
    localStorage.setItem('uiLanguage', 'en');
    localStorage.removeItem('murvane-preview-collapsed');
    localStorage.removeItem('murvane-preview-height');
    window.__moves = [];
    window.moveTo = (x, y) => window.__moves.push({ x, y });
  });
  await tab.setViewportSize({ width, height });
  await tab.goto(backend.pageUrl(label), { waitUntil: 'load' });
  await waitFor(() => backend.openStreams().some((s) => s.label === label && s.all === all), `the event stream of ${label}`);
  return { tab, pageErrors };
}

const openFloat = () => openPage('float-panel', { width: 480, height: 40, all: true });
const shot = (tab, name) => tab.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
const fillScale = (tab) =>
  tab.evaluate(() => {
    const fill = document.querySelector('.progress-fill');
    return fill ? fill.style.transform : null;
  });

async function startRecording(tab) {
  await toPanel('float-panel-update', panelState({}));
  await backend.emit('microphone-initializing', null);
  await backend.emit('recording-started', null);
  await tab.locator('.status-text.ready').waitFor();
}

test('recording shows the ready light, the status text and moving voice bars', async () => {
  const { tab, pageErrors } = await openFloat();
  await startRecording(tab);
  await toPanel('vad-status', { isVoice: true });
  await tab.locator('.voice-bars.active').waitFor();
  assert.equal(await tab.locator('[data-testid=status-text]').textContent(), 'Recording');
  assert.equal(await tab.locator('.bar').count(), 5);
  assert.equal(await tab.locator('.reset-button').getAttribute('title'), 'Reset pill position');
  assert.equal(await tab.locator('.collapse-toggle').getAttribute('title'), 'No preview content');
  assert.equal(await tab.locator('.drag-handle').getAttribute('title'), 'Hold to drag');
  await shot(tab, 'float-recording');
  await tab.locator('.reset-button').click();
  await waitFor(() => backend.callsOf('reset_float_panel_position').length === 1, 'the reset call');
  await tab.close();
  assert.deepEqual(pageErrors, []);
});

test('transcribing fills the pill along the estimate (shot near 60 %) and completes on hide', async () => {
  const { tab, pageErrors } = await openFloat();
  await startRecording(tab);
  // 5 s of audio on "GPU" without statistics: a 4 s estimate, 60 % at 2.4 s.
  await toPanel('float-panel-update', panelState({ status: 'transcribing', isTranscribing: true, modelId: 'sensevoice', device: 'GPU', audioDuration: 5 }));
  // The event reaches the page a moment after the emit has returned.
  await tab.locator('[data-testid=status-text]', { hasText: 'Transcribing' }).waitFor();
  await tab.waitForFunction(
    () => {
      const match = /scaleX\(([\d.]+)\)/.exec(document.querySelector('.progress-fill')?.style.transform ?? '');
      return match && Number(match[1]) >= 0.57 && Number(match[1]) <= 0.63;
    },
    null,
    { timeout: 10000, polling: 'raf' },
  );
  await shot(tab, 'float-transcribing');
  assert.equal(await tab.locator('.drag-handle').count(), 0);
  await backend.emit('float-panel-hide', null, { to: 'float-panel' });
  await tab.waitForFunction(() => document.querySelector('.float-wrapper') === null);
  await tab.close();
  assert.deepEqual(pageErrors, []);
});

test('live partial text opens the preview at the stored height and counts its words', async () => {
  const { tab, pageErrors } = await openFloat();
  await tab.evaluate(() => localStorage.setItem('murvane-preview-height', 'low'));
  await startRecording(tab);
  const grow = backend.nextCall('set_float_panel_height');
  await toPanel('streaming-partial-update', { segmentIndex: 0, version: 1, text: 'Hello from the float panel', startMs: 0, endMs: 1200 });
  const call = await grow;
  assert.deepEqual(call.args, { expanded: true, previewHeight: 'low' });
  await tab.setViewportSize({ width: 480, height: 100 });
  await tab.locator('[data-testid=preview-text]', { hasText: 'Hello from the float panel' }).waitFor();
  assert.equal(await tab.locator('[data-testid=word-count]').textContent(), '5');
  assert.equal(await tab.locator('.collapse-toggle').getAttribute('title'), 'Collapse preview');
  await shot(tab, 'float-partial-text');
  await tab.close();
  assert.deepEqual(pageErrors, []);
});

test('a polishing failure shows the error pill, which the confirm button dismisses', async () => {
  const { tab, pageErrors } = await openFloat();
  await startRecording(tab);
  await toPanel('float-panel-update', panelState({ status: 'transcribing', isTranscribing: true, modelId: 'm', device: 'GPU', audioDuration: 0 }));
  await backend.emit('llm-error', { error: 'CONTEXT_TOO_LONG', originalTextOutput: true }, { to: 'float-panel', from: 'main' });
  await tab.locator('[data-testid=error-pill]').waitFor();
  assert.equal(await tab.locator('.error-main').textContent(), 'AI error（Text too long）');
  assert.equal(await tab.locator('.error-sub').textContent(), 'Original text output');
  assert.equal(await tab.locator('.confirm-button').getAttribute('title'), 'Confirm');
  await shot(tab, 'float-error');
  await tab.locator('.confirm-button').click();
  await waitFor(() => backend.callsOf('clear_preview_text').length === 1, 'clear_preview_text');
  await tab.waitForFunction(() => document.querySelector('.float-wrapper') === null);
  await tab.close();
  assert.deepEqual(pageErrors, []);
});

test('an incomplete recognition shows its own error pill, saying the text was not pasted but kept', async () => {
  const { tab, pageErrors } = await openFloat();
  await startRecording(tab);
  await toPanel('float-panel-update', panelState({ status: 'transcribing', isTranscribing: true, modelId: 'm', device: 'GPU', audioDuration: 0 }));
  await backend.emit('recognition-incomplete', { textKept: true }, { to: 'float-panel', from: 'main' });
  await tab.locator('[data-testid=error-pill]').waitFor();
  assert.equal(await tab.locator('.error-main').textContent(), 'Recognition incomplete');
  assert.equal(await tab.locator('.error-sub').textContent(), 'Not pasted · kept in History');
  await shot(tab, 'float-recognition-incomplete');
  await tab.locator('.confirm-button').click();
  await waitFor(() => backend.callsOf('clear_preview_text').length === 1, 'clear_preview_text');
  await tab.waitForFunction(() => document.querySelector('.float-wrapper') === null);
  await tab.close();
  assert.deepEqual(pageErrors, []);
});

test('a drag moves the window with the pointer and stores its position once', async () => {
  const { tab, pageErrors } = await openFloat();
  await startRecording(tab);
  const handle = await tab.locator('.drag-handle').boundingBox();
  const x = Math.round(handle.x + handle.width / 2);
  const y = Math.round(handle.y + handle.height / 2);
  // The window's origin in logical points (the tab's scale is 1).
  const origin = await tab.evaluate(() => ({ x: window.screenX / devicePixelRatio, y: window.screenY / devicePixelRatio }));
  await tab.mouse.move(x, y);
  await tab.mouse.down();
  await tab.mouse.move(x + 30, y - 10, { steps: 5 });
  await tab.mouse.up();
  await waitFor(() => backend.callsOf('save_float_panel_position').length === 1, 'the position save');
  const moves = await tab.evaluate(() => window.__moves);
  assert.ok(moves.length >= 1, 'the window was moved');
  assert.deepEqual(moves.at(-1), { x: origin.x + 30, y: origin.y - 10 }, `the last move is the origin plus the pointer's offset: ${JSON.stringify(moves)}`);
  await tab.close();
  assert.deepEqual(pageErrors, []);
});

test('malformed events are ignored and the page keeps working', async () => {
  const { tab, pageErrors } = await openFloat();
  await startRecording(tab);
  const { status: _status, ...withoutStatus } = panelState({ audioDuration: 'ten' });
  await toPanel('float-panel-update', withoutStatus);
  await toPanel('float-panel-update', panelState({ status: 'transcribing', isTranscribing: true, modelId: 'm', device: 'GPU', audioDuration: 'ten' }));
  await toPanel('streaming-text-update', { delta: 'x' });
  await toPanel('streaming-partial-update', { segmentIndex: 0, version: 1 });
  await backend.sendRaw('event: float-panel-update\ndata: {not json\n\n', { to: 'float-panel' });
  await tab.waitForFunction(() => /scaleX\(0\.[1-9]/.test(document.querySelector('.progress-fill')?.style.transform ?? ''));
  assert.doesNotMatch(String(await fillScale(tab)), /NaN/);
  await backend.emit('llm-error', { originalTextOutput: true }, { to: 'float-panel', from: 'main' });
  await tab.locator('.error-main', { hasText: 'AI error（LLM error）' }).waitFor();
  await tab.locator('.confirm-button').click();
  await tab.waitForFunction(() => document.querySelector('.float-wrapper') === null);
  await startRecording(tab);
  assert.equal(await tab.locator('[data-testid=status-text]').textContent(), 'Recording');
  const logged = backend.callsOf('log_from_frontend').map((c) => c.args.message);
  for (const line of ['ignored status missing', 'ignored audioDuration "ten"', 'ignored displayText missing', 'llm-error: ignored error missing']) {
    assert.ok(logged.some((message) => message.includes(line)), `logged: ${line}`);
  }
  await tab.close();
  assert.deepEqual(pageErrors, []);
});

test('the preview page hears only events sent to every window or to "preview"', async () => {
  const { tab, pageErrors } = await openPage('preview', { width: 300, height: 80, all: false });
  assert.deepEqual(
    backend.openStreams().filter((s) => s.label === 'preview'),
    [{ label: 'preview', all: false }],
  );
  await backend.emit('preview-text-update', { fullText: 'sent to the float panel', segmentText: '' }, { to: 'float-panel' });
  await backend.emit('preview-window-show', null, { to: 'float-panel' });
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await tab.locator('[data-testid=preview-box]').count(), 0);

  await backend.emit('preview-text-update', { fullText: '你好，预览', segmentText: '预览' }, { to: 'preview' });
  await tab.locator('[data-testid=preview-box]', { hasText: '你好，预览' }).waitFor();
  await backend.emit('preview-window-hide', null, { to: 'float-panel' });
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await tab.locator('[data-testid=preview-box]').textContent(), '你好，预览');
  await shot(tab, 'preview-text');
  await backend.emit('preview-window-hide', null);
  await tab.locator('[data-testid=preview-box]').waitFor({ state: 'detached' });
  await tab.close();
  assert.deepEqual(pageErrors, []);
});
