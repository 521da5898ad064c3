// The five pages in Debian's Chromium, served by the fake back end: each
// loads without a console error, and the bridge reaches the server from a
// real page. Screenshots go to $TILOMA_UI_ARTIFACTS (default test-artifacts/).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { build } from 'vite';
import { ARTIFACTS, UI_ROOT, launchChromium } from '../chromium.mjs';
import { startFakeBackend } from '../fake-backend.mjs';

// Window label, page file and the window's size in logical points.
const WINDOWS = [
  { label: 'main', page: 'index', width: 1200, height: 820 },
  { label: 'float-panel', page: 'float', width: 480, height: 40 },
  { label: 'preview', page: 'preview', width: 300, height: 80 },
  { label: 'review', page: 'review', width: 560, height: 260 },
  { label: 'pick', page: 'pick', width: 360, height: 168 },
];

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

// Console errors, page errors and failed or refused requests of one tab.
function watch(tab) {
  const problems = [];
  tab.on('console', (message) => message.type() === 'error' && problems.push(`console: ${message.text()}`));
  tab.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  tab.on('requestfailed', (request) => problems.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
  tab.on('response', (response) => response.status() >= 400 && problems.push(`HTTP ${response.status()}: ${response.url()}`));
  return problems;
}

for (const { label, page, width, height } of WINDOWS) {
  test(`${page}.html loads in window "${label}" without a console error`, async () => {
    const tab = await browser.newPage();
    const problems = watch(tab);
    await tab.setViewportSize({ width, height });
    await tab.goto(backend.pageUrl(label), { waitUntil: 'load' });
    await tab.waitForSelector(`#root > main[data-page]`, { state: 'attached' });
    await tab.screenshot({ path: path.join(ARTIFACTS, `${page}.png`) });
    await tab.close();
    assert.deepEqual(problems, []);
  });
}

test('the bridge reaches the loopback server from a page', async () => {
  const [bundle] = await build({
    configFile: false,
    root: UI_ROOT,
    logLevel: 'silent',
    build: { write: false, minify: false, lib: { entry: 'src/bridge/index.js', formats: ['iife'], name: 'tilomaBridge', fileName: 'bridge' } },
  });
  const script = bundle.output[0].code;

  const tab = await browser.newPage();
  await tab.goto(backend.pageUrl('main'));
  await tab.addScriptTag({ content: script });
  assert.equal(await tab.evaluate(() => window.tilomaBridge.invoke('get_app_version')), '0.1.0');
  await tab.evaluate(async () => {
    window.heard = [];
    await window.tilomaBridge.listen('vad-status', (e) => window.heard.push(e.payload));
  });
  await backend.emit('vad-status', { isVoice: true }, { to: 'float-panel' });
  await tab.waitForFunction(() => window.heard.length === 1);
  assert.deepEqual(await tab.evaluate(() => window.heard), [{ isVoice: true }]);
  await tab.evaluate(() => window.tilomaBridge.emitTo('float-panel', 'llm-error', { error: 'x', originalTextOutput: true }));
  // The main page's own start-up events (app-ready) may come in between.
  assert.deepEqual(backend.emitted.filter((event) => event.name === 'llm-error'), [{ name: 'llm-error', payload: { error: 'x', originalTextOutput: true }, to: 'float-panel', from: 'main' }]);
  await tab.close();

  const stranger = await browser.newPage();
  await stranger.goto(`${backend.origin}/ui/index.html?window=main#token=wrong`);
  await stranger.addScriptTag({ content: script });
  const refused = await stranger.evaluate(() => window.tilomaBridge.invoke('get_app_version').then(() => 'answered', (error) => error));
  assert.equal(refused, 'Bridge refused the request: missing or wrong token (HTTP 401)');
  await stranger.close();
});
