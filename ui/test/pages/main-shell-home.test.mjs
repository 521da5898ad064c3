// The main window's shell, home page, tour, scene list and scene form in
// Debian's Chromium on the fake back end. Screenshots of the home page, a
// tour step, the scene list and the scene form go to $TILOMA_UI_ARTIFACTS.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeBackend } from '../fake-backend.mjs';

const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ARTIFACTS = process.env.TILOMA_UI_ARTIFACTS ?? path.join(UI_ROOT, 'test-artifacts');
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let backend;
let browser;
let profile;

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  backend = await startFakeBackend();
  profile = await mkdtemp(path.join(os.tmpdir(), 'tiloma-chromium-'));
  browser = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  // The microphone check after the tour finds access given: no dialog over the pages.
  await browser.grantPermissions(['microphone'], { origin: backend.origin });
});

afterEach(() => backend.reset());

after(async () => {
  await browser?.close();
  await backend?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check, what) {
  for (let i = 0; i < 500; i++) {
    if (await check()) return;
    await sleep(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

const savedScenes = () => backend.callsOf('save_config').map((call) => call.args.config.scenes);

// The main page in English with the tour finished unless asked otherwise.
async function openMain({ tour = false, clock = false, language = 'en' } = {}) {
  backend.state.config.tutorialCompleted = !tour;
  backend.state.config.globalModelConfig.asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' };
  backend.state.asrModels[0].downloadedQuants = ['Q8_0'];
  const tab = await browser.newPage();
  const problems = [];
  tab.on('pageerror', (error) => problems.push(error.message));
  await tab.setViewportSize({ width: 1200, height: 820 });
  await tab.addInitScript((stored) => localStorage.setItem('uiLanguage', stored), language);
  if (clock) await tab.clock.install();
  await tab.goto(backend.pageUrl('main'), { waitUntil: 'load' });
  await tab.waitForSelector('[data-view="home"]');
  // The scene shortcuts are registered once the block rule holds them.
  await until(() => (backend.callsOf('plugin:keyhook|set_shortcut_block').at(-1)?.args.shortcuts ?? []).includes('RightCtrl'), 'the shortcut registration');
  return { tab, problems };
}

const card = (tab, sceneId) => tab.locator(`.tm-scene-card[data-scene-id="${sceneId}"]`);

test('the speech tile names the model with its precision and follows its load events', async () => {
  const { tab, problems } = await openMain();
  const tile = tab.locator('#asr-model-button');
  await tile.locator('.tm-hero-tile-value', { hasText: 'SenseVoice Small (Medium Precision)' }).waitFor();
  await tile.locator('[data-status="idle"]', { hasText: 'Not loaded' }).waitFor();
  await backend.emit('asr-model-loaded', { modelId: 'other-model' });
  await backend.emit('asr-model-loaded', { modelId: 'sensevoice-small-Q8_0' });
  await tile.locator('[data-status="live"]', { hasText: 'Ready' }).waitFor();
  await tab.locator('#scene-card-first').waitFor();
  assert.equal(await tab.locator('.tm-stats').first().locator('.tm-stat-value').first().textContent(), '0');
  await tab.screenshot({ path: path.join(ARTIFACTS, 'main-home.png') });
  await tab.close();
  assert.deepEqual(problems, []);
});

test('bad answers give placeholders: entries without preset, partial statistics, an unknown model', async () => {
  backend.state.asrModels = [{ downloaded: true }, { preset: null }, ...backend.state.asrModels];
  backend.answer('get_full_stats', { todayCount: 3 });
  backend.fail('tiloma_metrics', 'tiloma_metrics: not available yet');
  const { tab, problems } = await openMain();
  await tab.locator('#asr-model-button .tm-hero-tile-value', { hasText: 'SenseVoice Small (Medium Precision)' }).waitFor();
  const values = await tab.locator('.tm-usage-today .tm-stat-value').allTextContents();
  assert.deepEqual(values, ['3', '0min']);
  await tab.locator('.tm-stats-empty').waitFor();
  await tab.close();

  backend.reset();
  backend.state.config.globalModelConfig.asrModel = { modelId: 'no-such-model', quantization: 'Q4_K_M' };
  backend.state.config.tutorialCompleted = true;
  const other = await browser.newPage();
  await other.addInitScript(() => localStorage.setItem('uiLanguage', 'en'));
  other.on('pageerror', (error) => problems.push(error.message));
  await other.goto(backend.pageUrl('main'), { waitUntil: 'load' });
  await other.locator('#asr-model-button .tm-hero-tile-value', { hasText: 'no-such-model-Q4_K_M (Q4_K_M)' }).waitFor();
  await other.close();
  assert.deepEqual(problems, []);
});

test('capturing on a card saves the listener names; Escape and the time-out save nothing', async () => {
  const { tab, problems } = await openMain({ clock: true });
  const keycap = card(tab, '1').locator('[data-shortcut-capture]');

  const listen = async () => {
    await keycap.click();
    await tab.locator('.tm-keycap-listening').waitFor();
  };
  await listen();
  await tab.keyboard.down('ControlLeft');
  await tab.keyboard.down('KeyA');
  await tab.keyboard.up('KeyA');
  await tab.keyboard.up('ControlLeft');
  await until(() => savedScenes().length === 1, 'the first save');
  assert.equal(savedScenes()[0][0].shortcut, 'LeftCtrl+KeyA');
  assert.equal(await tab.locator('[data-dialog="scene-form"]').count(), 0);

  await listen();
  await tab.keyboard.down('AltRight');
  await tab.keyboard.up('AltRight');
  await until(() => savedScenes().length === 2, 'the second save');
  assert.equal(savedScenes()[1][0].shortcut, 'RightOption');
  await card(tab, '1').locator('.tm-keycap', { hasText: 'R' }).waitFor();

  await listen();
  await tab.keyboard.down('ShiftLeft');
  await tab.keyboard.press('Escape');
  await tab.keyboard.up('ShiftLeft');
  await tab.locator('.tm-keycap-listening').waitFor({ state: 'detached' });
  await listen();
  await tab.keyboard.down('ShiftLeft');
  assert.equal(await keycap.getAttribute('class'), 'tm-keycap tm-keycap-listening');
  await tab.clock.fastForward(10_500);
  await tab.keyboard.up('ShiftLeft');
  await tab.locator('.tm-keycap-listening').waitFor({ state: 'detached' });
  await sleep(200);
  assert.equal(savedScenes().length, 2);
  await tab.close();
  assert.deepEqual(problems, []);
});

test('the tour starts at 1 of 3; skipping stores the flag and a reload shows no tour', async () => {
  const { tab, problems } = await openMain({ tour: true });
  const popover = tab.locator('.tm-tour-popover');
  await popover.locator('.tm-tour-progress', { hasText: '1 of 3' }).waitFor();
  assert.equal(await popover.locator('.tm-tour-title').textContent(), '语音识别模型');
  assert.equal(await popover.locator('.tm-tour-prev').isDisabled(), true);
  await tab.keyboard.press('Escape');
  await tab.keyboard.press('ArrowRight');
  await popover.locator('.tm-tour-progress', { hasText: '2 of 3' }).waitFor();
  await tab.screenshot({ path: path.join(ARTIFACTS, 'main-tour.png') });

  await popover.locator('.tm-tour-skip', { hasText: '跳过' }).click();
  await until(() => backend.state.config.tutorialCompleted === true, 'the stored flag');
  await tab.locator('.tm-tour').waitFor({ state: 'detached' });
  await tab.reload({ waitUntil: 'load' });
  await tab.waitForSelector('[data-view="home"]');
  await sleep(900);
  assert.equal(await tab.locator('.tm-tour').count(), 0);
  await tab.close();
  assert.deepEqual(problems, []);
});

async function openScenes(scenes) {
  if (scenes) backend.state.config.scenes = scenes;
  const opened = await openMain();
  await opened.tab.locator('[data-nav="settings"]').click();
  await opened.tab.locator('[data-view="scene-list"]').waitFor();
  return opened;
}

test('the tour buttons and progress follow the interface language', async () => {
  const { tab, problems } = await openMain({ tour: true, language: 'zh' });
  const popover = tab.locator('.tm-tour-popover');
  await popover.locator('.tm-tour-progress', { hasText: '1 / 3' }).waitFor();
  assert.deepEqual(await popover.locator('.tm-tour-footer button').allTextContents(), ['上一步', '下一步']);
  await popover.locator('.tm-tour-next').click();
  await popover.locator('.tm-tour-next').click();
  await popover.locator('.tm-tour-progress', { hasText: '3 / 3' }).waitFor();
  assert.equal(await popover.locator('.tm-tour-next').textContent(), '完成');
  await popover.locator('.tm-tour-next').click();
  await until(() => backend.state.config.tutorialCompleted === true, 'the stored flag');
  await tab.close();
  assert.deepEqual(problems, []);
});

const scene = (id, shortcut, promptType, extra = {}) => ({ id, name: id, shortcut, model: { modelId: '' }, enabled: true, autoType: true, promptType, ...extra });

test('scene list: move up, delete after confirming, and the conflict dialog', async () => {
  const { tab, problems } = await openScenes([scene('1', 'RightAlt', 'lightPolish'), scene('2', 'RightCtrl', 'professionalPolish'), scene('3', 'F8', 'translate')]);
  await tab.screenshot({ path: path.join(ARTIFACTS, 'main-scene-list.png') });
  const row = (id) => tab.locator(`.tm-scene-row[data-scene-id="${id}"]`);

  await row('3').locator('[data-action="move-up"]').click();
  await until(() => savedScenes().length === 1, 'the move');
  assert.deepEqual(savedScenes()[0].map((item) => item.id), ['1', '3', '2']);

  await row('2').locator('[data-action="delete"]').click();
  const confirm = tab.locator('[data-dialog="confirm"]');
  await confirm.locator('text=Are you sure you want to delete "Professional Polish"?').waitFor();
  await tab.keyboard.press('Escape');
  await confirm.waitFor({ state: 'detached' });
  await row('2').locator('[data-action="delete"]').click();
  await confirm.locator('button', { hasText: 'Delete' }).click();
  await until(() => savedScenes().length === 2, 'the delete');
  assert.deepEqual(savedScenes()[1].map((item) => item.id), ['1', '3']);

  await row('1').locator('[data-shortcut-capture]').click();
  await row('1').locator('.tm-keycap-listening').waitFor();
  await tab.keyboard.press('F8');
  const error = tab.locator('[data-dialog="shortcut-error"]');
  await error.locator('text=Shortcut "F8" cannot be registered. This shortcut is already used by another application.').waitFor();
  await error.locator('button').click();
  await error.waitFor({ state: 'detached' });
  assert.equal(savedScenes().length, 2);
  await row('1').locator('.tm-keycap', { hasText: 'Alt' }).waitFor();
  await tab.close();
  assert.deepEqual(problems, []);
});

test('a scene with a custom prompt: the form shows it, keeps it when only the shortcut changes, and drops it for a chosen prompt', async () => {
  const custom = scene('1', 'RightAlt', 'lightPolish', { customPrompt: 'Write it as a haiku', autoType: false, name: 'Haiku' });
  const { tab, problems } = await openScenes([custom, scene('2', 'RightCtrl', 'professionalPolish')]);
  const edit = async () => {
    await tab.locator('.tm-scene-row[data-scene-id="1"] [data-action="edit"]').click();
    const opened = tab.locator('[data-dialog="scene-form"]');
    await opened.locator('text=Edit Scene').waitFor();
    return opened;
  };
  let form = await edit();
  assert.equal((await form.locator('.tm-select-button').textContent()).includes('Custom'), true);
  await form.locator('text=This scene uses a prompt of its own. Choosing another prompt replaces it when you save.').waitFor();
  await form.locator('[data-field="shortcut"]').click();
  await form.locator('.tm-field-capturing').waitFor();
  await tab.keyboard.down('ShiftLeft');
  await form.locator('[data-field="shortcut"]', { hasText: 'Shift + ...' }).waitFor();
  await tab.keyboard.press('KeyK');
  await tab.keyboard.up('ShiftLeft');
  await form.locator('[data-field="shortcut"]', { hasText: 'L Shift + K' }).waitFor();
  await tab.screenshot({ path: path.join(ARTIFACTS, 'main-scene-form.png') });
  await form.locator('button[type="submit"]').click();
  await until(() => savedScenes().length === 1, 'the save');
  const fields = (saved) => ({ shortcut: saved.shortcut, customPrompt: saved.customPrompt, autoType: saved.autoType, enabled: saved.enabled, name: saved.name, promptType: saved.promptType });
  assert.deepEqual(fields(savedScenes()[0][0]), { shortcut: 'LeftShift+KeyK', customPrompt: 'Write it as a haiku', autoType: false, enabled: true, name: 'Haiku', promptType: 'lightPolish' });

  // Light Polish is the stored type under the custom prompt: choosing it must still take effect.
  form = await edit();
  await form.locator('.tm-select-button').click();
  await form.locator('.tm-select-option', { hasText: 'Light Polish' }).click();
  await form.locator('text=The prompt decides how the recognised text is polished').waitFor();
  await form.locator('button[type="submit"]').click();
  await until(() => savedScenes().length === 2, 'the second save');
  const saved = savedScenes()[1][0];
  assert.equal(Object.hasOwn(saved, 'customPrompt'), false);
  assert.deepEqual(fields(saved), { shortcut: 'LeftShift+KeyK', customPrompt: undefined, autoType: false, enabled: true, name: 'Light Polish', promptType: 'lightPolish' });
  await tab.locator('.tm-scene-row[data-scene-id="1"] .tm-scene-title', { hasText: 'Light Polish' }).waitFor();

  // Without a custom prompt the form offers none.
  form = await edit();
  await form.locator('.tm-select-button').click();
  assert.equal(await form.locator('.tm-select-option', { hasText: 'Custom' }).count(), 0);
  await tab.close();
  assert.deepEqual(problems, []);
});

test('a refused save shows its error and puts the old value back', async () => {
  backend.state.config.globalModelConfig.llm = { ...backend.state.config.globalModelConfig.llm, providerId: 'ollama', model: 'qwen2.5:3b', enabled: true };
  const { tab, problems } = await openMain();
  const toggle = tab.locator('#llm-toggle-button');
  const llmToasts = tab.locator('.toast-success, .toast-info', { hasText: 'AI service' });

  // The on/off toast waits for the save's answer.
  const release = backend.hold('save_config');
  const answered = backend.nextCall('save_config');
  await toggle.click();
  await answered;
  await sleep(300);
  assert.equal(await llmToasts.count(), 0);
  release();
  const disabled = tab.locator('.toast-info', { hasText: 'AI service disabled' });
  await disabled.waitFor();
  assert.equal(backend.state.config.globalModelConfig.llm.enabled, false);
  await disabled.locator('.toast-close').click();
  await llmToasts.waitFor({ state: 'detached' });

  // A refused save shows only its error, and the switch springs back.
  backend.fail('save_config', 'Failed to write config file: disk full');
  await toggle.click();
  await tab.locator('.toast-error', { hasText: 'Failed to write config file: disk full' }).waitFor();
  await until(async () => (await toggle.getAttribute('aria-checked')) === 'false', 'the switch back off');
  assert.equal(await llmToasts.count(), 0);

  await card(tab, '1').locator('[data-shortcut-capture]').click();
  await card(tab, '1').locator('.tm-keycap-listening').waitFor();
  await tab.keyboard.press('F9');
  await until(() => backend.callsOf('save_config').length === 3, 'the second refused save');
  await card(tab, '1').locator('.tm-keycap:not(.tm-keycap-listening)').waitFor();
  await until(async () => !(await card(tab, '1').locator('.tm-keycap').textContent()).includes('F9'), 'the old shortcut back');
  assert.equal(backend.state.config.scenes[0].shortcut, 'RightAlt');
  await tab.close();
  assert.deepEqual(problems, []);
});

test('a failed tray update after a good save is no save failure', async () => {
  backend.fail('update_tray_menu', 'no tray on this desktop');
  const { tab, problems } = await openMain();
  const keycap = card(tab, '1').locator('[data-shortcut-capture]');
  await keycap.click();
  await tab.locator('.tm-keycap-listening').waitFor();
  const trayCall = backend.nextCall('update_tray_menu');
  await tab.keyboard.press('F9');
  await trayCall;
  assert.deepEqual(savedScenes().map((scenes) => scenes[0].shortcut), ['F9']);
  await card(tab, '1').locator('.tm-keycap', { hasText: 'F9' }).waitFor();
  await until(() => backend.state.logs.some((line) => line.level === 'warn' && line.message.includes('Failed to sync tray scenes: no tray on this desktop')), 'the logged tray failure');
  await sleep(200);
  assert.equal(await tab.locator('.toast-error').count(), 0);
  assert.equal(backend.state.config.scenes[0].shortcut, 'F9');
  await tab.close();
  assert.deepEqual(problems, []);
});

test('switching pages keeps the home page and the settings tab; the title bar drives the window', async () => {
  const { tab, problems } = await openMain();
  await tab.locator('#asr-model-button .tm-hero-tile-value', { hasText: 'SenseVoice Small' }).waitFor();
  const listLoads = backend.callsOf('get_asr_model_list').length;
  await tab.locator('[data-nav="memory"]').click();
  await tab.locator('[data-view="history"]').waitFor();
  assert.equal(await tab.locator('[data-view="home"]').isHidden(), true);
  await tab.locator('[data-nav="home"]').click();
  await tab.locator('#asr-model-button .tm-hero-tile-value', { hasText: 'SenseVoice Small (Medium Precision)' }).waitFor();
  assert.equal(backend.callsOf('get_asr_model_list').length, listLoads);
  await tab.locator('[data-nav="settings"]').click();
  await tab.locator('[data-settings-tab="tiloma"]').click();
  await tab.locator('[data-nav="account"]').click();
  await tab.locator('[data-nav="settings"]').click();
  assert.equal(await tab.locator('[data-settings-tab="tiloma"]').getAttribute('aria-selected'), 'true');

  await tab.locator('[data-window="maximize"]').click();
  await until(() => backend.state.windows?.main?.maximized === true, 'maximised');
  await tab.locator('[data-window="maximize"]').click();
  await until(() => backend.state.windows.main.maximized === false, 'restored');
  await tab.locator('[data-window="minimize"]').click();
  await until(() => backend.state.windows.main.minimized === true, 'minimised');
  await tab.locator('.tm-titlebar').click({ position: { x: 40, y: 10 } });
  await until(() => backend.state.windows.main.dragged === 1, 'a drag from the title bar');
  await tab.close();
  assert.deepEqual(problems, []);
});
