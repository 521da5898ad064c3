// The main window's prompt, system and dictionary views and the permission
// dialogs and banners, in Debian's Chromium on the fake back end with
// Chromium's fake microphones. Screenshots of each view go to $TILOMA_UI_ARTIFACTS.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { ARTIFACTS } from '../chromium.mjs';
import { startFakeBackend } from '../fake-backend.mjs';

const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream'];

let backend;
let browser;
const contexts = [];

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  backend = await startFakeBackend();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
});

afterEach(async () => {
  for (const context of contexts.splice(0)) await context.close();
  backend.reset();
});

after(async () => {
  await browser?.close();
  await backend?.close();
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await sleep(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

const lastSaved = () => backend.callsOf('save_config').at(-1)?.args.config;

// The main page with the tour finished. microphone: true gives the page
// access (Chromium's fake devices), false refuses it; language goes to
// local storage; init runs in the page before its scripts.
async function openMain({ microphone = true, language = 'en', init } = {}) {
  backend.state.config.tutorialCompleted = true;
  // The global speech model is present, so start-up saves nothing.
  backend.state.config.globalModelConfig.asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' };
  backend.state.asrModels[0].downloadedQuants = ['Q8_0'];
  const context = await browser.newContext({ viewport: { width: 1200, height: 820 } });
  contexts.push(context);
  if (microphone) await context.grantPermissions(['microphone'], { origin: backend.origin });
  await context.addInitScript((stored) => stored && localStorage.setItem('uiLanguage', stored), language);
  if (init) await context.addInitScript(init);
  const tab = await context.newPage();
  const problems = [];
  tab.on('pageerror', (error) => problems.push(error.message));
  await tab.goto(backend.pageUrl('main'), { waitUntil: 'load' });
  await tab.waitForSelector('[data-view="home"]');
  return { tab, problems };
}

async function openTab(tab, id) {
  await tab.locator('[data-nav="settings"]').click();
  await tab.locator(`[data-settings-tab="${id}"]`).click();
}

const shot = (tab, name) => tab.screenshot({ path: path.join(ARTIFACTS, name), animations: 'disabled' });

test('prompts: an edit saved by leaving the tab within a second; custom presets added, refused and deleted', async () => {
  const { tab, problems } = await openMain();
  await openTab(tab, 'prompt');
  const editor = tab.locator('#prompt-editor');
  await editor.waitFor();
  assert.match(await editor.inputValue(), /^You are a text polishing assistant/);
  await shot(tab, 'main-settings-prompt.png');

  await tab.locator('[data-preset-tab="Translate"]').click();
  await editor.fill('Into French please');
  await tab.locator('[data-nav="dictionary"]').click();
  await until(() => lastSaved()?.llmPromptPresets?.translate === 'Into French please {text}', 'the save made on leaving');
  assert.equal(backend.callsOf('save_config').length, 1);
  const presets = lastSaved().llmPromptPresets;
  assert.equal(presets.translate, 'Into French please {text}');
  assert.match(presets.lightPolish, /^You are a text polishing assistant/);
  assert.deepEqual(presets.customPresets, {});

  await openTab(tab, 'prompt');
  await tab.locator('[data-preset-tab="Translate"]').click();
  assert.equal(await editor.inputValue(), 'Into French please');
  const add = async (name) => {
    await tab.locator('[data-action="add-preset"]').click();
    await tab.locator('.tm-preset-name').fill(name);
    await tab.keyboard.press('Enter');
  };
  await add('lightpolish');
  await tab.locator('.toast-error', { hasText: 'Preset name already exists' }).waitFor();
  await tab.keyboard.press('Escape');
  await add('Work');
  await tab.locator('.toast-success', { hasText: 'Preset added' }).waitFor();
  assert.deepEqual(lastSaved().llmPromptPresets.customPresets, { Work: '{text}' });
  assert.equal(await tab.locator('[data-preset-tab="Work"]').getAttribute('aria-selected'), 'true');
  await editor.fill('Formal tone');
  await until(() => lastSaved().llmPromptPresets.customPresets.Work === 'Formal tone {text}', 'the auto-save of the custom text');

  await tab.locator('[data-preset-tab="Work"]').hover();
  await tab.locator('[data-action="delete-preset"]').click();
  await tab.locator('[data-dialog="confirm"] button', { hasText: 'Confirm' }).click();
  await tab.locator('.toast-success', { hasText: 'Preset deleted' }).waitFor();
  assert.deepEqual(lastSaved().llmPromptPresets.customPresets, {});
  assert.equal(await tab.locator('[data-preset-tab="LightPolish"]').getAttribute('aria-selected'), 'true');
  assert.deepEqual(problems, []);
});

test('prompts: a refused save shows its error and the stored text again', async () => {
  backend.state.config.llmPromptPresets = { lightPolish: 'Stored text {text}', translate: '', optimizePrompt: '', professionalPolish: '', meetingSecretary: '', customPresets: {} };
  const { tab, problems } = await openMain();
  await openTab(tab, 'prompt');
  const editor = tab.locator('#prompt-editor');
  assert.equal(await editor.inputValue(), 'Stored text');
  backend.fail('save_config', 'Failed to write config: disk full');
  await editor.fill('Changed');
  await tab.locator('.toast-error', { hasText: 'Failed to write config: disk full' }).waitFor();
  await until(async () => (await editor.inputValue()) === 'Stored text', 'the stored text back');
  assert.equal(backend.state.config.llmPromptPresets.lightPolish, 'Stored text {text}');
  assert.deepEqual(problems, []);
});

test('system: a refused save and a failing auto-start spring back; folders and the output script', async () => {
  backend.state.config.autoStart = false;
  backend.state.config.checkUpdates = false;
  const { tab, problems } = await openMain({ language: 'zh' });
  await openTab(tab, 'system');
  const view = tab.locator('[data-view="settings-system"]');
  await view.locator('.tm-setting-path', { hasText: '/logs' }).waitFor();
  await view.locator('[data-setting="output-script"]').waitFor();
  await shot(tab, 'main-settings-system.png');

  backend.fail('save_config', 'Failed to write config: read-only file system');
  const updates = view.locator('[data-switch="check-updates"]');
  await updates.click();
  await tab.locator('.toast-error', { hasText: 'Failed to write config: read-only file system' }).waitFor();
  await until(async () => (await updates.getAttribute('aria-checked')) === 'false', 'the switch back off');

  backend.reset();
  backend.fail('enable_autostart', '写入 plist 文件失败: permission denied');
  const autostart = view.locator('[data-switch="autostart"]');
  await autostart.click();
  await view.locator('.tm-error-banner', { hasText: '设置开机自启失败' }).waitFor();
  assert.equal(await autostart.getAttribute('aria-checked'), 'false');
  assert.equal(await autostart.isDisabled(), false);
  assert.equal(backend.callsOf('save_config').length, 0);

  backend.reset();
  await autostart.click();
  await until(() => lastSaved()?.autoStart === true, 'the saved choice');
  assert.equal(backend.state.autostart, true);
  await view.locator('.tm-error-banner').waitFor({ state: 'detached' });

  backend.fail('open_log_dir', 'Failed to open log directory: no file manager');
  await view.locator('[data-action="open-log-dir"]').click();
  await view.locator('.tm-error-banner', { hasText: '打开日志目录失败' }).waitFor();

  await view.locator('[data-setting="output-script"] .tm-select-button').click();
  await view.locator('[data-setting="output-script"] .tm-select-option', { hasText: '繁体中文' }).click();
  await until(() => lastSaved()?.outputScript === 'zh-TW', 'the output script');
  await view.locator('[data-setting="language"] .tm-select-button').click();
  await view.locator('[data-setting="language"] .tm-select-option', { hasText: 'English' }).click();
  await view.locator('.tm-view-title', { hasText: 'System Settings' }).waitFor();
  assert.equal(await view.locator('[data-setting="output-script"]').count(), 0);
  assert.equal(await tab.evaluate(() => localStorage.getItem('uiLanguage')), 'en');
  assert.deepEqual(problems, []);
});

test('system: out-of-list values show as stored without breaking the tab', async () => {
  const config = backend.state.config;
  config.asrIdleTimeoutSeconds = 120;
  delete config.previewHeight;
  delete config.minimizeToTrayOnStartup;
  const { tab, problems } = await openMain({ language: 'zh-CN' });
  await openTab(tab, 'system');
  const view = tab.locator('[data-view="settings-system"]');
  const value = (setting) => view.locator(`[data-setting="${setting}"] .tm-select-value`).textContent();
  await view.locator('[data-setting="idle-timeout"]').waitFor();
  assert.equal(await value('idle-timeout'), '2');
  assert.equal(await value('language'), 'zh-CN');
  assert.equal(await value('preview-height'), '低');
  assert.equal(await view.locator('[data-setting="output-script"]').count(), 0);
  assert.equal(await view.locator('[data-switch="minimize-to-tray"]').getAttribute('aria-checked'), 'false');

  await view.locator('[data-setting="idle-timeout"] .tm-select-button').click();
  await view.locator('[data-setting="idle-timeout"] .tm-select-option', { hasText: '10' }).click();
  await until(() => lastSaved()?.asrIdleTimeoutSeconds === 600, 'the picked option in seconds');
  await view.locator('[data-setting="preview-height"] .tm-select-button').click();
  await view.locator('[data-setting="preview-height"] .tm-select-option', { hasText: '高' }).click();
  await until(() => lastSaved()?.previewHeight === 'high', 'the preview height');
  assert.equal(await tab.evaluate(() => localStorage.getItem('murvane-preview-height')), 'high');
  // The page writes no value for the unset switch. Only the first save is
  // looked at: the fake back end stores defaults with a save, and the update
  // check's reload a few seconds after start may bring them into later ones.
  assert.equal(backend.callsOf('save_config')[0].args.config.minimizeToTrayOnStartup, undefined);
  assert.deepEqual(problems, []);
});

test('system: the microphone list is Chromium\'s fake devices without loopback and virtual ones', async () => {
  // Two devices the filter must drop, appended to what Chromium reports.
  const init = () => {
    const enumerate = MediaDevices.prototype.enumerateDevices;
    MediaDevices.prototype.enumerateDevices = async function () {
      const extra = ['CABLE Output (VB-Audio Virtual Cable)', 'Stereo Mix (Realtek Audio)'].map((label, i) => ({ kind: 'audioinput', label, deviceId: `extra-${i}`, groupId: '' }));
      return [...(await enumerate.call(this)), ...extra];
    };
  };
  const { tab, problems } = await openMain({ init });
  const real = await tab.evaluate(async () => (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput' && !d.deviceId.startsWith('extra-')).map((d) => ({ id: d.deviceId, label: d.label })));
  assert.ok(real.length > 0 && real.every((device) => device.label !== ''), JSON.stringify(real));
  await openTab(tab, 'system');
  const select = tab.locator('[data-setting="microphone"]');
  await until(async () => !(await select.locator('.tm-select-button').isDisabled()), 'the microphones');
  await select.locator('.tm-select-button').click();
  const names = await select.locator('.tm-select-option').allTextContents();
  assert.deepEqual(names, ['System default', ...real.map((device) => device.label)]);
  await select.locator('.tm-select-option').nth(1).click();
  await until(() => lastSaved()?.defaultMicrophone === real[0].id, 'the chosen device id');
  assert.deepEqual(problems, []);
});

test('dictionary: de-duplication, the double save, a switch flip over a pending edit, and leaving within a second', async () => {
  const { tab, problems } = await openMain();
  await tab.locator('[data-nav="dictionary"]').click();
  const view = tab.locator('[data-view="dictionary"]');
  const words = view.locator('[data-field="dictionary-words"]');
  const toggle = view.locator('[data-switch="dictionary-enabled"]');
  assert.equal(await words.isDisabled(), true);
  await toggle.click();
  await tab.locator('.toast-success', { hasText: 'Dictionary enabled' }).waitFor();
  assert.deepEqual(backend.state.config.userDictionary, { enabled: true, entries: [], threshold: 0.13, rawText: '' });

  await words.fill('Kubernetes（k8s、kube）\nTiloma, PostgreSQL\ntiloma');
  await view.locator('[data-count="4"]').waitFor();
  await tab.locator('.toast-info', { hasText: 'Automatically removed 1 duplicate word(s)' }).waitFor();
  assert.equal(await words.inputValue(), 'Kubernetes (k8s, kube)\nTiloma\nPostgreSQL');
  await view.locator('[data-count="3"]').waitFor();
  const stored = { enabled: true, entries: [{ word: 'Kubernetes', aliases: ['k8s', 'kube'] }, { word: 'Tiloma' }, { word: 'PostgreSQL' }], threshold: 0.13, rawText: 'Kubernetes (k8s, kube)\nTiloma\nPostgreSQL' };
  await until(() => lastSaved()?.userDictionary?.entries.length === 3, 'the following save_config');
  assert.deepEqual(backend.callsOf('save_user_dictionary').at(-1).args.dictionary, stored);
  assert.deepEqual(lastSaved().userDictionary, stored);
  await shot(tab, 'main-dictionary.png');

  // An edit, then the switch within the second: off wins.
  await words.fill('Redis');
  await toggle.click();
  await tab.locator('.toast-success', { hasText: 'Dictionary disabled' }).waitFor();
  await sleep(1300);
  assert.equal(backend.state.config.userDictionary.enabled, false);
  assert.deepEqual(backend.state.config.userDictionary.entries, [{ word: 'Redis' }]);
  assert.equal(await words.isDisabled(), true);

  await toggle.click();
  await until(() => backend.state.config.userDictionary.enabled === true, 'on again');
  await words.fill('Redis\nValkey');
  await tab.locator('[data-nav="home"]').click();
  await until(() => backend.state.config.userDictionary.entries.length === 2, 'the save made on leaving');
  assert.equal(backend.state.config.userDictionary.enabled, true);

  await tab.locator('[data-nav="dictionary"]').click();
  backend.fail('save_user_dictionary', 'Failed to write config: disk full');
  await tab.locator('.toast-success').first().waitFor({ state: 'detached' });
  await toggle.click();
  await view.locator('.tm-error-banner', { hasText: 'Failed to save dictionary configuration' }).waitFor();
  assert.equal(await toggle.getAttribute('aria-checked'), 'true');
  assert.equal(await tab.locator('.toast-success', { hasText: 'Dictionary disabled' }).count(), 0);
  assert.deepEqual(problems, []);
});

test('a refused microphone opens the dialog with the hint in place of a settings button', async () => {
  const { tab, problems } = await openMain({ microphone: false });
  const dialog = tab.locator('[data-dialog="microphone-permission"]');
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute('data-variant'), 'denied');
  await dialog.locator("text=Microphone access was refused. Allow the microphone in your desktop's privacy settings (or the browser's site permissions), then try again.").waitFor();
  assert.equal(await dialog.locator('button').count(), 1);
  await shot(tab, 'main-microphone-dialog.png');
  await dialog.locator('[data-action="skip"]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
});

test('a computer without a capture device: the dialog names that cause, not a refusal, and a retry finds the plugged-in microphone', async () => {
  // Chromium's own answer when no capture device exists; the page allows a plugged-in one later.
  const init = () => {
    const open = MediaDevices.prototype.getUserMedia;
    MediaDevices.prototype.getUserMedia = async function (constraints) {
      if (!window.microphonePlugged) throw new DOMException('Requested device not found', 'NotFoundError');
      return open.call(this, constraints);
    };
  };
  const { tab, problems } = await openMain({ microphone: false, init });
  const dialog = tab.locator('[data-dialog="microphone-permission"]');
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute('data-variant'), 'not-found');
  await dialog.locator('text=No microphone found. Connect one and check that the sound server (PipeWire or PulseAudio) sees it.').waitFor();
  assert.equal(await dialog.locator('text=refused').count(), 0);
  await shot(tab, 'main-microphone-not-found.png');
  await dialog.locator('[data-action="grant"]', { hasText: 'Try Again' }).click();
  await dialog.locator('[data-action="grant"]:not([disabled])').waitFor();
  assert.equal(await dialog.getAttribute('data-variant'), 'not-found');
  await tab.context().grantPermissions(['microphone'], { origin: backend.origin });
  await tab.evaluate(() => {
    window.microphonePlugged = true;
  });
  await dialog.locator('[data-action="grant"]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
});

test('accessibility banner, the restart dialog on a noticed grant, and the key-hook banner', async () => {
  backend.state.accessibility = false;
  const { tab, problems } = await openMain({ language: 'en' });
  const banner = tab.locator('[data-banner="accessibility"]');
  await banner.locator('text=自动粘贴暂不可用：Wayland 下请在桌面弹出的“远程桌面”对话框中允许 Tiloma 控制键盘').waitFor();
  // A refused paste: the text is on the clipboard, to paste with the keys of this desktop.
  await tab.evaluate(() => window.dispatchEvent(new Event('murvane:accessibility-denied')));
  await tab.locator('.toast-warning', { hasText: '无法自动粘贴：文字已复制到剪贴板，请按 Ctrl+V 粘贴（终端里按 Ctrl+Shift+V）' }).waitFor();
  await banner.locator('[data-action="authorize"]').click();
  await until(() => backend.callsOf('request_accessibility_permission').length === 1, 'the request');
  await shot(tab, 'main-accessibility-banner.png');

  const focus = () => tab.evaluate(() => window.dispatchEvent(new Event('focus')));
  await focus();
  await until(() => backend.callsOf('check_accessibility_permission').length >= 3, 'the focus re-check');
  assert.equal(await banner.count(), 1);
  backend.state.accessibility = true;
  await focus();
  const restart = tab.locator('[data-dialog="permission-restart"]');
  await restart.waitFor();
  await banner.waitFor({ state: 'detached' });
  await until(() => backend.callsOf('plugin:keyhook|start_listen').length === 1, 'listening restarted');
  assert.equal(await restart.locator('[data-action="later"]').textContent(), '稍后重启');
  await shot(tab, 'main-restart-dialog.png');

  backend.fail('plugin:process|restart', 'Command plugin:process|restart not found');
  const alerts = [];
  tab.on('dialog', (alert) => {
    alerts.push(alert.message());
    alert.dismiss();
  });
  await restart.locator('[data-action="restart-now"]').click();
  await until(() => alerts.length === 1, 'the alert');
  assert.equal(alerts[0], '重启失败: Command plugin:process|restart not found');
  backend.answer('plugin:process|restart', null);
  await restart.locator('[data-action="restart-now"]').click();
  await until(() => backend.callsOf('plugin:process|restart').length === 2, 'the restart');
  await restart.locator('[data-action="later"]').click();
  await restart.waitFor({ state: 'detached' });

  await backend.emit('keyhook:listen-failed');
  const keyhook = tab.locator('[data-banner="keyhook"]');
  await keyhook.locator('text=全局快捷键暂不可用：没有带 RECORD 扩展的 X 显示，也没有 Wayland 途径（桌面的全局快捷键门户，或运行 tiloma --trigger 场景ID 的桌面快捷键）').waitFor();
  assert.equal(await keyhook.locator('[data-action="authorize"]').textContent(), '重试');
  await shot(tab, 'main-keyhook-banner.png');
  await backend.emit('keyhook:listen-started');
  await keyhook.waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
});
