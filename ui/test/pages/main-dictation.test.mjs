// One dictation in the main page, in Debian's Chromium on the fake back end:
// from the key-hook's key events to the delivery, the history record and the
// page's "history-updated".
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeBackend } from '../fake-backend.mjs';

const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ARTIFACTS = process.env.TILOMA_UI_ARTIFACTS ?? path.join(UI_ROOT, 'test-artifacts');
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// RightCtrl, the shortcut of the fake settings' scene "2".
const KEY = { keycode: 'RightCtrl', rawCode: 62 };

let backend;
let browser;
let profile;

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  backend = await startFakeBackend();
  profile = await mkdtemp(path.join(os.tmpdir(), 'tiloma-chromium-'));
  browser = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  await browser.grantPermissions(['microphone'], { origin: backend.origin });
});

after(async () => {
  await browser?.close();
  await backend?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function tap() {
  await backend.emit('keyhook:key-event', { ...KEY, eventType: 'down' });
  await backend.emit('keyhook:key-event', { ...KEY, eventType: 'up' });
}

// A fresh back end with the speech model present and polishing on, and the
// main page in English once its scene shortcuts are registered; the page
// counts its "history-updated" events in window.historyUpdates.
async function openDictation() {
  backend.reset();
  const { state } = backend;
  state.asrModels[0].downloadedQuants = ['Q8_0'];
  state.config.globalModelConfig.asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' };
  state.config.globalModelConfig.llm = { ...state.config.globalModelConfig.llm, providerId: 'ollama', model: 'qwen2.5:3b', enabled: true };

  const tab = await browser.newPage();
  const problems = [];
  tab.on('pageerror', (error) => problems.push(error.message));
  await tab.addInitScript(() => localStorage.setItem('uiLanguage', 'en'));
  await tab.goto(backend.pageUrl('main'), { waitUntil: 'load' });
  await tab.evaluate(() => {
    window.historyUpdates = 0;
    window.addEventListener('history-updated', () => window.historyUpdates++);
  });
  // The shortcuts are registered once the block rule holds both scenes.
  while (!(backend.callsOf('plugin:keyhook|set_shortcut_block').at(-1)?.args.shortcuts ?? []).includes('RightCtrl')) await sleep(20);
  await sleep(200);
  return { state, tab, problems };
}

test('a key press starts, a second stops, and the text is delivered and recorded', async () => {
  const { state, tab, problems } = await openDictation();
  state.polish = (text) => `${text}.`;

  const started = backend.nextCall('start_vad_recording');
  const escape = backend.nextCall('register_esc_cancel');
  await tap();
  assert.deepEqual((await started).args, { sceneId: '2' });
  await escape;
  state.previewText = 'hello world';
  await sleep(600);
  const deliver = backend.nextCall('tiloma_deliver');
  await tap();
  assert.deepEqual((await deliver).args.payload, { text: 'hello world.', raw: 'hello world', sceneId: '2', speechSecs: (await deliver).args.payload.speechSecs });
  await tab.waitForFunction(() => window.historyUpdates === 1);

  // Left out: the logs, the speed caches, the signature check, the update check 3 s after
  // start (which a slow machine can reach mid-dictation) and the home page's statistics reload.
  const timed = ['log_from_frontend', 'get_performance_stats', 'get_llm_performance_stats', 'check_signature_changed', 'load_config', 'check_for_updates_v2', 'get_app_version', 'get_full_stats'];
  // The press shows the recording panel without waiting, so that call may
  // arrive before or after the model check and the start: it is checked
  // apart.
  const recordingPanel = backend.calls.findIndex((call) => call.command === 'show_float_panel' && call.args.state?.status === 'recording');
  assert.ok(recordingPanel >= 0 && recordingPanel < backend.calls.findIndex((call) => call.command === 'stop_vad_recording'));
  const steps = backend.calls.filter((call, index) => index !== recordingPanel).map((call) => call.command).filter((command) => !timed.includes(command));
  const from = steps.indexOf('check_model_exists_cmd', steps.indexOf('start_vad_recording') - 2);
  assert.deepEqual(steps.slice(from), [
    'check_model_exists_cmd',
    'start_vad_recording',
    'register_esc_cancel',
    'show_float_panel',
    'stop_vad_recording',
    'show_float_panel',
    'get_preview_text',
    'show_float_panel',
    'llm_process_text_for_scene_with_progress',
    'hide_float_panel',
    'get_preview_text',
    'clear_preview_text',
    'tiloma_deliver',
    'add_history_record',
    'unregister_esc_cancel',
  ]);
  assert.deepEqual(
    state.history.map(({ content, rawContent }) => ({ content, rawContent })),
    [{ content: 'hello world.', rawContent: 'hello world' }],
  );
  assert.deepEqual(state.typed, ['hello world.']);
  assert.equal(backend.emitted.filter((event) => event.name === 'app-ready' && event.from === 'main').length, 1);
  await tab.screenshot({ path: path.join(ARTIFACTS, 'main-dictation.png') });
  await tab.close();
  assert.deepEqual(problems, []);
});

test('a stop whose recognition did not finish in time pastes nothing, says so, and keeps the text marked in the history', async () => {
  const { state, tab, problems } = await openDictation();

  const escape = backend.nextCall('register_esc_cancel');
  await tap();
  await escape;
  state.previewText = 'the first half of';
  state.stopIncomplete = true;
  await sleep(600);
  const hidden = backend.nextCall('hide_float_panel');
  // Watched from before the stop: a toast shown and gone while a loaded
  // machine waits for the history still counts.
  const toasts = Promise.all([
    tab.locator('.toast-error', { hasText: 'Recognition did not finish in time, so nothing was pasted' }).waitFor(),
    tab.locator('.toast-error', { hasText: 'What was recognised is kept in History, marked "[Incomplete]".' }).waitFor(),
  ]);
  toasts.catch(() => {});  // awaited below
  await tap();
  await tab.waitForFunction(() => window.historyUpdates === 1);
  await toasts;
  assert.equal((await hidden).args.reason, 'recognition-incomplete');

  assert.deepEqual(backend.callsOf('tiloma_deliver'), []);
  assert.deepEqual(backend.callsOf('simulate_input'), []);
  assert.deepEqual(backend.callsOf('llm_process_text_for_scene_with_progress'), []);
  assert.deepEqual(state.typed, []);
  assert.deepEqual(
    state.history.map(({ content, wordCount, rawContent }) => ({ content, wordCount, rawContent })),
    [{ content: '[Incomplete] the first half of', wordCount: 4, rawContent: undefined }],
  );
  assert.deepEqual(
    backend.emitted.filter((event) => event.name === 'recognition-incomplete').map(({ payload, to, from }) => ({ payload, to, from })),
    [{ payload: { textKept: true }, to: 'float-panel', from: 'main' }],
  );
  await tab.screenshot({ path: path.join(ARTIFACTS, 'main-dictation-incomplete.png') });
  await tab.close();
  assert.deepEqual(problems, []);
});
