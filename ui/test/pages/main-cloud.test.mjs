// The cloud settings tab, the corrections, account and memory library pages
// in Debian's Chromium on the fake back end, including the "not available
// yet" answers of a back end without the cloud and memory commands.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { startFakeBackend } from '../fake-backend.mjs';
import { launchChromium } from '../chromium.mjs';
import { openMain, sleep, until } from './main-page.mjs';

let backend;
let chromium;

before(async () => {
  backend = await startFakeBackend();
  chromium = await launchChromium();
});

afterEach(() => backend.reset());

after(async () => {
  await chromium?.close();
  await backend?.close();
});

const saved = () => backend.callsOf('tiloma_set_settings').map((call) => call.args.settings);

test('cloud settings: switches save at once, the threshold is clamped, the long switch waits for review-all', async () => {
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'settings', tab: 'tiloma' });
  const row = (name) => tab.locator(`[data-setting="${name}"]`);
  const field = tab.locator('[data-field="reviewLongThreshold"]');
  await row('telemetryEnabled').waitFor();
  assert.equal(await row('telemetryEnabled').getAttribute('class'), 'tm-setting-row tm-setting-row-active');
  assert.equal(await field.isDisabled(), true);

  await row('reviewLongEnabled').locator('[role="switch"]').click();
  await until(() => saved().length === 1, 'the first save');
  assert.equal(saved()[0].reviewLongEnabled, true);
  await field.fill('');
  assert.equal(await field.inputValue(), '200');
  await field.fill('5');
  await row('reviewLongEnabled').locator('.tm-setting-title', { hasText: 'longer than 5 characters' }).waitFor();
  await field.blur();
  await until(async () => (await field.inputValue()) === '20', 'the clamped threshold');
  assert.equal(saved().at(-1).reviewLongThreshold, 5);
  assert.equal(backend.state.tilomaSettings.reviewLongThreshold, 20);

  await row('reviewBeforePaste').locator('[role="switch"]').click();
  await until(() => backend.state.tilomaSettings.reviewBeforePaste === true, 'review before paste on');
  assert.equal(await row('reviewLongEnabled').locator('[role="switch"]').isDisabled(), true);
  assert.equal(await field.isDisabled(), true);

  backend.fail('tiloma_set_settings', 'Permission denied (os error 13)');
  await row('classifyMemory').locator('[role="switch"]').click();
  await tab.locator('.toast-error', { hasText: 'Permission denied (os error 13)' }).waitFor();
  assert.equal(await row('classifyMemory').locator('[role="switch"]').getAttribute('aria-checked'), 'false');
  await tab.close();
  assert.deepEqual(problems, []);
});

test('cloud address: http to another host is refused, loopback http and https are taken, empty stores the back end\'s default', async () => {
  // A build whose built-in address is not the stored one.
  backend.state.defaultApiBase = 'https://cloud.build.example';
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'settings', tab: 'tiloma' });
  const address = tab.locator('[data-field="apiBase"]');
  await address.waitFor();
  assert.equal(await address.inputValue(), 'https://api.tiloma.invalid');
  await until(async () => (await address.getAttribute('placeholder')) === 'https://cloud.build.example', 'the built-in address as the placeholder');
  const leave = async (text) => {
    await address.fill(text);
    await address.blur();
  };

  await leave('  https://api.tiloma.invalid ');
  await sleep(200);
  assert.equal(saved().length, 0);

  await leave('http://cloud.example.test');
  await tab.locator('.toast-error', { hasText: 'The address must start with https://' }).waitFor();
  assert.equal(saved().length, 0);
  assert.equal(await address.inputValue(), 'http://cloud.example.test');

  await leave('http://127.0.0.1:8787');
  await until(() => backend.state.tilomaSettings.cloud.apiBase === 'http://127.0.0.1:8787', 'the loopback address');
  await leave('');
  await until(() => backend.state.tilomaSettings.cloud.apiBase === 'https://cloud.build.example', 'the default address');
  assert.deepEqual(saved().map((settings) => settings.cloud), [{ apiBase: 'http://127.0.0.1:8787' }, { apiBase: 'https://cloud.build.example' }]);
  await tab.close();
  assert.deepEqual(problems, []);
});

test('cloud address: without the built-in address an emptied field stores the empty text, which the back end reads as its own', async () => {
  backend.fail('tiloma_get_default_api_base', 'Command tiloma_get_default_api_base not found');
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'settings', tab: 'tiloma' });
  const address = tab.locator('[data-field="apiBase"]');
  await address.waitFor();
  assert.equal(await address.getAttribute('placeholder'), '');
  await address.fill('');
  await address.blur();
  await until(() => saved().length === 1, 'the save');
  assert.deepEqual(saved()[0].cloud, { apiBase: '' });
  await tab.close();
  assert.deepEqual(problems, []);
});

const METRICS = (dictations, rate) => ({
  dictations,
  dictatedChars: 800,
  selects: 6,
  appliedFixes: 5,
  candidatePicks: 4,
  firstCandidatePicks: 3,
  describes: 1,
  deletes: 0,
  dismisses: 1,
  keyboardFallbacks: 1,
  respeaks: 1,
  firstCandidateHitRate: rate,
  medianFixMs: 12400,
  respeakRate: 0.05,
  keyboardFallbackRate: null,
  fixesPer100Chars: 0.625,
});

test('corrections: the range picks the figures; a failed refresh keeps them under its error', async () => {
  backend.answer('tiloma_metrics', { last7: METRICS(4, 0.6), last30: METRICS(9, 0.5), all: METRICS(0, null) });
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'corrections' });
  const value = (id) => tab.locator(`[data-metric="${id}"] .tm-metric-value`);
  await value('firstHit').locator('text=60%').waitFor();
  assert.deepEqual(await tab.locator('.tm-metric-value').allTextContents(), ['60%', '12s', '5.0%', '—', '0.63', '4']);
  await tab.locator('[data-range="last30"]').click();
  assert.equal(await value('dictations').textContent(), '9');
  await tab.locator('[data-range="all"]').click();
  await tab.locator('.tm-metric-empty').waitFor();

  backend.fail('tiloma_metrics', 'tiloma_metrics: not available yet');
  await tab.locator('[data-action="refresh"]').click();
  await tab.locator('.tm-error-text', { hasText: 'tiloma_metrics: not available yet' }).waitFor();
  assert.equal(await value('dictations').textContent(), '0');
  await tab.close();
  assert.deepEqual(problems, []);
});

test('account: e-mail code sign-in, sync, browser sign-in and sign-out', async () => {
  backend.answer('tiloma_auth_start', { ok: true, devCode: '654321' });
  backend.state.authCode = '654321';
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'account' });
  const send = tab.locator('[data-action="send-code"]');
  const email = tab.locator('#tm-account-email');
  await email.fill('someone.example.test');
  assert.equal(await send.isDisabled(), true);
  await email.fill('someone@example.test');
  await email.press('Enter');
  const code = tab.locator('#tm-account-code');
  await until(async () => (await code.count()) === 1 && (await code.inputValue()) === '654321', 'the filled code');
  await code.fill('');
  await code.pressSequentially('12a3 45 67');
  assert.equal(await code.inputValue(), '123456');
  await tab.locator('[data-action="sign-in"]').click();
  await tab.locator('.tm-error-box', { hasText: '验证码不对或已过期' }).waitFor();
  await code.fill('654321');
  await tab.locator('[data-action="sign-in"]').click();
  await tab.locator('.tm-account-line', { hasText: 'Signed in as someone@example.test' }).waitFor();
  await tab.locator('.toast-success', { hasText: 'Signed in' }).waitFor();
  assert.equal(await tab.locator('.tm-error-box').count(), 0);

  // Sync off: the card leads to the settings tab.
  await tab.locator('[data-action="sync-enable"]').click();
  await tab.locator('[data-view="settings-tiloma"]').waitFor();
  backend.state.tilomaSettings.memorySyncEnabled = true;
  backend.state.session = null;
  await tab.locator('[data-nav="account"]').click();
  backend.state.session = { email: 'someone@example.test', userId: 'fake-user' };
  await backend.emit('tiloma-auth-changed', true);
  await tab.locator('[data-action="sync-now"]').click();
  await tab.locator('.toast-success', { hasText: 'Synced: 0 up, 0 down' }).waitFor();
  backend.answer('tiloma_sync_now', { pushed: 0, pulled: 0, skippedReason: '未开启同步' });
  await tab.locator('[data-action="sync-now"]').click();
  await tab.locator('.toast-info', { hasText: '未开启同步' }).waitFor();

  await tab.locator('[data-action="logout"]').click();
  await tab.locator('[data-step="email"]').waitFor();
  await tab.locator('[data-action="browser-login"]').click();
  await until(() => backend.state.openedUrls.length === 1, 'the opened login page');
  assert.match(backend.state.openedUrls[0], /\/login\?desktop=1&state=/);
  await backend.emit('tiloma-auth-error', '登录链接已失效，请在 App 里重新点「浏览器登录」');
  await tab.locator('.tm-error-box', { hasText: '登录链接已失效' }).waitFor();
  await tab.close();
  assert.deepEqual(problems, []);
});

test('account and library on a back end without the cloud commands show a plain error', async () => {
  for (const command of ['tiloma_auth_status', 'tiloma_memory_list']) backend.fail(command, `${command}: not available yet`);
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'account' });
  await tab.locator('.tm-error-box', { hasText: 'tiloma_auth_status: not available yet' }).waitFor();
  await tab.locator('[data-nav="library"]').click();
  await tab.locator('.tm-error-text', { hasText: 'tiloma_memory_list: not available yet' }).waitFor();
  await tab.locator('.tm-memory-empty', { hasText: 'Nothing waiting for review.' }).waitFor();
  await tab.close();
  assert.deepEqual(problems, []);
});

const memoryItem = (id, kind, status, text, extra = {}) => ({
  id,
  kind,
  text,
  note: null,
  sourceApp: null,
  createdAt: 1,
  updatedAt: Date.now() - Number(id.replace(/\D/g, '') || 0) * 1000,
  status,
  deleted: false,
  aliases: [],
  hits: 0,
  synced: false,
  ...extra,
});

test('library: markup in an item shows as text, tabs count, and review actions update the list', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  backend.state.memory = [
    memoryItem('m1', 'memo', 'pending', hostile, { note: '<b>dictated</b>', sourceApp: '<script>alert(2)</script>' }),
    memoryItem('m2', 'term', 'pending', 'Tiloma', { aliases: ['tilo ma', 'abc'], hits: 2 }),
    memoryItem('m3', 'term', 'rejected', 'Rejected term'),
    memoryItem('m4', 'idea', 'approved', 'An idea'),
  ];
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'library' });
  const card = (id) => tab.locator(`[data-item-id="${id}"]`);
  await card('m1').waitFor();
  assert.equal(await card('m1').locator('.tm-memory-text').textContent(), hostile);
  assert.equal(await tab.locator('[data-view="library"] img, [data-view="library"] script, [data-view="library"] b').count(), 0);
  await card('m1').locator('[data-action="toggle-note"]').click();
  assert.equal(await card('m1').locator('.tm-memory-note').textContent(), '<b>dictated</b>');
  assert.equal(await card('m1').locator('[data-detail="source"]').textContent(), '<script>alert(2)</script>');
  const count = (tab_) => tab.locator(`[data-memory-tab="${tab_}"] .tm-memory-count`);
  assert.deepEqual([await count('pending').textContent(), await count('term').textContent(), await count('idea').textContent()], ['2', '1', '1']);
  assert.equal(await card('m2').locator('[data-detail="aliases"]').textContent(), 'Corrected from: tilo ma / abc');
  assert.equal(await card('m2').locator('[data-detail="hits"]').textContent(), '2 times');

  // The search matches an alias regardless of case.
  await tab.locator('[data-field="search"]').fill('ABC');
  await until(async () => (await tab.locator('.tm-memory-card').count()) === 1, 'the search result');
  await tab.locator('[data-field="search"]').fill('');
  await card('m1').waitFor();

  await card('m2').locator('[data-action="approve"]').click();
  await until(async () => (await count('pending').textContent()) === '1', 'one pending left');
  await tab.locator('[data-memory-tab="term"]').click();
  assert.equal(await card('m3').count(), 0);
  await tab.locator('[data-field="show-rejected"]').check();
  assert.deepEqual(await card('m3').locator('button').evaluateAll((nodes) => nodes.map((node) => node.dataset.action)), ['approve', 'edit', 'delete']);
  assert.deepEqual(await card('m2').locator('button').evaluateAll((nodes) => nodes.map((node) => node.dataset.action)), ['edit', 'delete']);

  // A blank edit changes only the kind and leaves edit mode.
  await card('m3').locator('[data-action="edit"]').click();
  await card('m3').locator('textarea').fill('   ');
  await card('m3').locator('[data-field="kind"]').selectOption('idea');
  await card('m3').locator('[data-action="save"]').click();
  await until(() => backend.state.memory.find((item) => item.id === 'm3').kind === 'idea', 'the kind change');
  assert.equal(backend.state.memory.find((item) => item.id === 'm3').text, 'Rejected term');

  const addField = tab.locator('[data-field="add"]');
  assert.equal(await tab.locator('[data-action="add"]').isDisabled(), true);
  await addField.fill('  Kubernetes ');
  await addField.press('Enter');
  await until(() => backend.state.memory.some((item) => item.text === 'Kubernetes' && item.kind === 'term' && item.status === 'approved'), 'the added term');
  await until(async () => (await addField.inputValue()) === '', 'the emptied add field');

  backend.fail('tiloma_memory_delete', 'memory store locked');
  await card('m2').locator('[data-action="delete"]').click();
  await tab.locator('.toast-error', { hasText: 'memory store locked' }).waitFor();
  await tab.close();
  assert.deepEqual(problems, []);
});
