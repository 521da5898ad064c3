// The About tab, the update dialog and the badge in Debian's Chromium on the
// fake back end: scripted download progress, a download without length,
// cancel, a failed signature and Try Again, the start-up check with its
// badge, and the About dialog. A screenshot of the update dialog goes to
// $TILOMA_UI_ARTIFACTS.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { startFakeBackend } from '../fake-backend.mjs';
import { ARTIFACTS, launchChromium } from '../chromium.mjs';
import { openMain, until } from './main-page.mjs';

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

const MB = 1048576;
const UPDATE = {
  version: '0.2.0',
  currentVersion: '0.1.0',
  date: '2025-03-01',
  notes: '修复了若干问题\n---\nFixed a few problems.\nFaster start.',
  url: 'https://updates.tiloma.invalid/tiloma-0.2.0.tar.gz',
  signature: 'untrusted comment: signature\nRWQ',
};

// The download emits the given payloads, then waits for cancel_download_v2
// and fails as the back end does.
function scriptDownload(payloads) {
  let cancel = null;
  backend.answer('download_and_install_update_v2', async (_, ctx) => {
    for (const payload of payloads) await ctx.emit('download-progress', payload);
    await new Promise((resolve) => (cancel = resolve));
    throw 'Download cancelled';
  });
  backend.answer('cancel_download_v2', () => {
    cancel?.();
    return null;
  });
}

async function openDialogFromAboutTab() {
  backend.state.update = structuredClone(UPDATE);
  const opened = await openMain(chromium.browser, backend, { nav: 'settings', tab: 'about' });
  await opened.tab.locator('[data-field="version"]', { hasText: '0.1.0' }).waitFor();
  await opened.tab.locator('[data-action="check-update"]').click();
  const dialog = opened.tab.locator('[data-dialog="update"]');
  await dialog.locator('[data-action="install"]').waitFor();
  return { ...opened, dialog };
}

test('progress, a blocked close while downloading, and cancel at 40 % back to Install Now', async () => {
  scriptDownload([
    { downloaded: 0.5 * MB, totalSize: 5 * MB, progress: 10 },
    { modelId: 'sensevoice-small', downloaded: 9 * MB, totalSize: 10 * MB, progress: 90 },
    { downloaded: 2 * MB, totalSize: 5 * MB, progress: 40 },
  ]);
  const { tab, problems, dialog } = await openDialogFromAboutTab();
  assert.equal(await dialog.locator('.tm-update-versions').textContent(), 'Current: 0.1.0, Latest: 0.2.0');
  assert.equal(await dialog.locator('.tm-update-notes').textContent(), 'Fixed a few problems.\nFaster start.');
  assert.equal(await tab.locator('[data-action="update-badge"]').count(), 1);

  await dialog.locator('[data-action="install"]').click();
  await dialog.locator('.tm-update-figure', { hasText: '40%' }).waitFor();
  assert.equal(await dialog.locator('.tm-update-sizes').textContent(), '2.0 MB / 5.0 MB');
  assert.equal(await dialog.locator('.tm-update-bar-fill').evaluate((node) => node.style.width), '40%');
  assert.equal(await dialog.locator('[data-action="close"]').count(), 0);
  await tab.screenshot({ path: path.join(ARTIFACTS, 'main-update-dialog.png'), animations: 'disabled' });
  await tab.keyboard.press('Escape');
  await tab.mouse.click(8, 400);
  assert.equal(await dialog.getAttribute('data-state'), 'downloading');
  assert.deepEqual(backend.callsOf('download_and_install_update_v2').map((call) => call.args), [{ url: UPDATE.url, signature: UPDATE.signature }]);

  await dialog.locator('[data-action="cancel"]').click();
  await dialog.locator('[data-action="install"]').waitFor();
  assert.equal(backend.callsOf('cancel_download_v2').length, 1);
  await until(async () => (await dialog.locator('.tm-update-error').count()) === 0 && (await dialog.locator('.tm-update-bar').count()) === 0, 'no error and no bar');
  // Once not downloading, Escape closes it.
  await tab.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await tab.close();
  assert.deepEqual(problems, []);
});

test('a download without length shows the size so far and a 2 % bar', async () => {
  scriptDownload([{ downloaded: 3 * MB, totalSize: 0, progress: 0 }]);
  const { tab, problems, dialog } = await openDialogFromAboutTab();
  await dialog.locator('[data-action="install"]').click();
  await dialog.locator('.tm-update-figure', { hasText: '3.0 MB' }).waitFor();
  assert.equal(await dialog.locator('.tm-update-sizes').textContent(), 'Downloaded 3.0 MB');
  assert.equal(await dialog.locator('.tm-update-bar-fill').evaluate((node) => node.style.width), '2%');
  await dialog.locator('[data-action="cancel"]').click();
  await tab.close();
  assert.deepEqual(problems, []);
});

test('a failed signature shows the back end text and Try Again checks afresh', async () => {
  backend.fail('download_and_install_update_v2', 'signature verification failed: the key does not match');
  const { tab, problems, dialog } = await openDialogFromAboutTab();
  await dialog.locator('[data-action="install"]').click();
  await dialog.locator('.tm-update-error', { hasText: 'signature verification failed: the key does not match' }).waitFor();
  assert.equal(await dialog.getAttribute('data-state'), 'error');
  backend.state.update = { ...UPDATE, version: '0.2.1' };
  await dialog.locator('[data-action="try-again"]').click();
  await dialog.locator('.tm-update-versions', { hasText: 'Latest: 0.2.1' }).waitFor();
  await dialog.locator('[data-action="install"]').waitFor();
  await tab.close();
  assert.deepEqual(problems, []);
});

test('the About tab reports the latest version and a failed check', async () => {
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'settings', tab: 'about' });
  await tab.locator('[data-action="check-update"]').click();
  await tab.locator('.tm-about-message', { hasText: 'Already on the latest version' }).waitFor();
  backend.fail('check_for_updates_v2', 'Failed to reach update server: connection refused');
  await tab.locator('[data-action="check-update"]').click();
  await tab.locator('.tm-about-message', { hasText: 'Failed to check for updates, please try again later' }).waitFor();
  assert.equal(await tab.locator('[data-action="update-badge"]').count(), 0);
  await tab.close();
  assert.deepEqual(problems, []);
});

test('the start-up check after 3 s shows the badge, which opens the dialog', async () => {
  backend.state.update = structuredClone(UPDATE);
  backend.state.config.checkUpdates = true;
  const { tab, problems } = await openMain(chromium.browser, backend, { clock: true });
  // The page clock also runs on its own while the page loads, so how early
  // the badge may show is not asserted here; it shows once 3 s have passed.
  await tab.clock.fastForward(3100);
  await tab.locator('[data-action="update-badge"]', { hasText: 'New Version' }).click();
  const dialog = tab.locator('[data-dialog="update"]');
  await dialog.locator('[data-action="install"]').waitFor();
  await dialog.locator('[data-action="close"]').click();
  await dialog.waitFor({ state: 'detached' });
  await tab.close();

  // Off in the settings: no check at all.
  backend.reset();
  backend.state.update = structuredClone(UPDATE);
  backend.state.config.checkUpdates = false;
  const quiet = await openMain(chromium.browser, backend, { clock: true });
  await quiet.tab.clock.fastForward(4000);
  await until(() => backend.callsOf('load_config').length >= 2, 'the second settings load');
  assert.equal(backend.callsOf('check_for_updates_v2').length, 0);
  await quiet.tab.close();
  assert.deepEqual([...problems, ...quiet.problems], []);
});

test('the About entry opens the About dialog and the star opens the web site', async () => {
  const { tab, problems } = await openMain(chromium.browser, backend);
  await tab.locator('[data-nav="about"]').click();
  const dialog = tab.locator('[data-dialog="about"]');
  await dialog.locator('.tm-about-version', { hasText: 'v0.1.0' }).waitFor();
  await dialog.locator('[data-action="close"]').click();
  await dialog.waitFor({ state: 'detached' });
  await tab.locator('[data-action="star"]').click();
  await until(() => backend.state.openedUrls.length === 1, 'the opened site');
  assert.match(backend.state.openedUrls[0], /^https:\/\//);
  await tab.close();
  assert.deepEqual(problems, []);
});
