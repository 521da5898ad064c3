// The five pages served by the real program's loopback bridge from its
// embedded page table, in Debian's Chromium: each loads with no console
// error and no content-policy violation, asks nothing of another origin,
// and the policy it is served with refuses an inline script.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { startProgram } from './real-program.mjs';

// Chromium's fake microphone, so that the main page's microphone check after the tour finds one.
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream'];
const WINDOWS = [
  { label: 'main', page: 'index' },
  { label: 'float-panel', page: 'float' },
  { label: 'preview', page: 'preview' },
  { label: 'review', page: 'review' },
  { label: 'pick', page: 'pick' },
];

let program;
let browser;
let profile;

before(async () => {
  program = await startProgram();
  profile = await mkdtemp(path.join(os.tmpdir(), 'tiloma-chromium-'));
  browser = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  // Violations are reported to the page as events; the test reads them back.
  await browser.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
});

after(async () => {
  await browser?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
  if (program) assert.equal(await program.stop(), 0, program.output());
});

// Commands the headless program refuses and the main page answers with a
// log line: the tray (there is none without a desktop).
const EXPECTED_REFUSALS = ['update_tray_menu'];
const expectedRefusal = (url) => EXPECTED_REFUSALS.some((command) => url.endsWith(`/invoke/${command}`));

function watch(tab, origin) {
  const problems = [];
  const logs = [];
  tab.on('console', (message) => {
    if (message.type() !== 'error') return logs.push(message.text());
    return problems.push(`console: ${message.text()}`);
  });
  tab.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  tab.on('requestfailed', (request) => problems.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
  tab.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith('data:')) problems.push(`other origin: ${url}`);
  });
  // A command whose body is not built yet answers 400 "<name>: not available yet",
  // which the pages take as a plain error, as they do the expected refusals;
  // every other refusal is a problem.
  const answers = [];
  tab.on('response', (response) => {
    if (response.status() < 400) return;
    answers.push(
      (async () => {
        const unbuilt = response.status() === 400 && response.url().includes('/invoke/')
          && (expectedRefusal(response.url())
            || /: not available yet$/.test((await response.json().catch(() => ({}))).error ?? ''));
        if (!unbuilt) problems.push(`HTTP ${response.status()}: ${response.url()}`);
        return unbuilt;
      })(),
    );
  });
  // The problems, less the browser's console line for each unbuilt command's 400.
  const settle = async () => {
    let unbuilt = (await Promise.all(answers)).filter(Boolean).length;
    return problems.filter((line) => !(line.includes('status of 400') && unbuilt-- > 0));
  };
  return { problems, logs, settle };
}

for (const { label, page } of WINDOWS) {
  test(`${page}.html loads from the program in window "${label}" within its content policy`, async () => {
    const tab = await browser.newPage();
    const { logs, settle } = watch(tab, program.origin);
    const response = await tab.goto(program.pageUrl(label, page), { waitUntil: 'load' });
    await tab.waitForSelector('#root > main[data-page]', { state: 'attached' });
    const policy = response.headers()['content-security-policy'] ?? '';
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /connect-src 'self'/);
    assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval|https?:/);
    const inline = await tab.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.append(script);
      return window.__inlineRan === true;
    });
    assert.equal(inline, false, 'an inline script ran');
    const violations = await tab.evaluate(() => window.__violations);
    assert.deepEqual(violations, ['script-src-elem inline']);
    if (label === 'preview') assert.ok(logs.includes('===== PREVIEW.HTML LOADED ====='), logs.join('\n'));
    const problems = await settle();
    await tab.close();
    assert.deepEqual(problems.filter((line) => !line.includes('Content Security Policy')), []);
    // The one refused inline script above is the only policy report.
    assert.equal(problems.filter((line) => line.includes('Content Security Policy')).length, 1, problems.join('\n'));
  });
}

test('an unknown path is answered with the main page', async () => {
  for (const address of [`${program.origin}/ui/`, `${program.origin}/ui/nope`]) {
    const response = await fetch(address);
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^text\/html/);
    assert.match(await response.text(), /<title>/);
  }
});

test('a page calls the back end through the bridge', async () => {
  const tab = await browser.newPage();
  await tab.goto(program.pageUrl('main', 'index'), { waitUntil: 'load' });
  const version = await tab.evaluate(async (token) => {
    const answer = await fetch('/invoke/get_app_version', { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'X-Tiloma-Window': 'review' }, body: '{}' });
    return answer.json();
  }, program.token);
  assert.equal(version, '0.1.0');
  const refused = await tab.evaluate(async (token) => {
    const answer = await fetch('/invoke/plugin%3Akeyhook%7Cis_listening', { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'X-Tiloma-Window': 'review' }, body: '{}' });
    return [answer.status, await answer.json()];
  }, program.token);
  assert.deepEqual(refused, [400, { error: 'Command plugin:keyhook|is_listening not allowed by ACL' }]);
  await tab.close();
});

test("the cloud settings tab shows the program's built-in cloud address", async () => {
  await browser.grantPermissions(['microphone'], { origin: program.origin });
  const tab = await browser.newPage();
  await tab.addInitScript(() => localStorage.setItem('uiLanguage', 'en'));
  await tab.goto(program.pageUrl('main', 'index'), { waitUntil: 'load' });
  const builtIn = await tab.evaluate(async (token) => {
    const answer = await fetch('/invoke/tiloma_get_default_api_base', { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'X-Tiloma-Window': 'main' }, body: '{}' });
    return answer.json();
  }, program.token);
  assert.match(builtIn, /^https:\/\/[^/]+$/);
  // A fresh home: the first-use tour comes first, and the default model's
  // download fails (no network here), so its dialog may cover the window:
  // the clicks go to the controls themselves.
  await tab.locator('.tm-tour-skip').dispatchEvent('click');
  await tab.locator('[data-nav="settings"]').dispatchEvent('click');
  await tab.locator('[data-settings-tab="tiloma"]').dispatchEvent('click');
  await tab.waitForFunction((expected) => document.querySelector('[data-field="apiBase"]')?.placeholder === expected, builtIn);
  await tab.close();
});
