import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createUpdateDialogModel, INSTALL_START_DELAY_MS } from '../../src/pages/main/update-dialog-model.js';
import { barWidth, createUpdater, releaseNotesFor, runStartupUpdateCheck, sizeText } from '../../src/pages/main/updater.js';
import { createInProcessBackend, silentConsole } from './main-backend.js';
import { recordingLogger } from './shortcut-support.js';

const UPDATE = { version: '0.2.0', currentVersion: '0.1.0', date: '2025-03-01', notes: '修复\n---\nFixes', url: 'https://updates.invalid/tiloma-0.2.0.tar.gz', signature: 'sig' };

function setup() {
  const backend = createInProcessBackend();
  const { logger, lines } = recordingLogger();
  const updater = createUpdater({ invoke: backend.invoke, listen: backend.listen, logger });
  return { backend, lines, updater };
}

describe('release notes, sizes and the bar', () => {
  const twoParts = '中文说明\n---\nEnglish notes  ';
  it.each([
    [twoParts, 'zh', '中文说明'],
    [twoParts, 'zh-CN', '中文说明'],
    [twoParts, 'en', 'English notes'],
    ['one\n---\ntwo\n---\nthree', 'en', 'one\n---\ntwo\n---\nthree'],
    ['one\n---\ntwo\n---\nthree', 'zh', 'one\n---\ntwo\n---\nthree'],
    ['  no separator  ', 'en', '  no separator  '],
    ['a---b', 'en', 'a---b'],
  ])('%j in %s', (body, language, shown) => expect(releaseNotesFor(body, language)).toBe(shown));

  it.each([
    [0, ''],
    [-5, ''],
    [1048576, '1.0 MB'],
    [5767168, '5.5 MB'],
    [100, '0.0 MB'],
  ])('%i bytes read %j', (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it.each([
    [{ downloaded: 0, progress: 0 }, 0],
    [{ downloaded: 10, progress: 0 }, 2],
    [{ downloaded: 10, progress: 1 }, 2],
    [{ downloaded: 10, progress: 40 }, 40],
  ])('bar of %j is %i %%', (progress, width) => expect(barWidth(progress)).toBe(width));
});

describe('update module', () => {
  it('maps the back end record, and reads "no update" with the running version', async () => {
    const { backend, updater } = setup();
    backend.answer('check_for_updates_v2', UPDATE);
    expect(await updater.checkForUpdates('en')).toEqual({
      hasUpdate: true,
      currentVersion: '0.1.0',
      versionInfo: { version: '0.2.0', currentVersion: '0.1.0', date: '2025-03-01', body: '修复\n---\nFixes', downloadUrl: UPDATE.url, signature: 'sig' },
    });
    expect(backend.callsOf('check_for_updates_v2')).toEqual([{ language: 'en' }]);
    backend.answer('check_for_updates_v2', null);
    expect(await updater.checkForUpdates('zh')).toEqual({ hasUpdate: false, currentVersion: '0.1.0' });
  });

  it('answers "unknown" for an unreadable version and passes a failed check on', async () => {
    const { backend, updater, lines } = setup();
    backend.fail('get_app_version', 'boom');
    expect(await updater.getCurrentVersion()).toBe('unknown');
    backend.fail('check_for_updates_v2', 'Failed to reach update server: refused');
    await expect(updater.checkForUpdates('en')).rejects.toBe('Failed to reach update server: refused');
    expect(lines.map((line) => line.message)).toEqual(['Failed to get current version: boom', '[Updater] Failed to check for updates: Failed to reach update server: refused']);
  });

  it('downloads with the fresh address and signature, hands on progress and unsubscribes', async () => {
    const { backend, updater } = setup();
    backend.answer('check_for_updates_v2', UPDATE);
    const seen = [];
    await updater.downloadAndInstallUpdate((payload) => seen.push(payload), 'en');
    expect(backend.callsOf('download_and_install_update_v2')).toEqual([{ url: UPDATE.url, signature: 'sig' }]);
    expect(seen).toEqual([
      { downloaded: 500, totalSize: 1000, progress: 50 },
      { downloaded: 1000, totalSize: 1000, progress: 100 },
    ]);
    await backend.emit('download-progress', { downloaded: 1, totalSize: 1, progress: 100 });
    expect(seen).toHaveLength(2);
  });

  it.each([
    ['no update', null, 'Error: No update available'],
    ['no address', { ...UPDATE, url: '' }, 'Error: No update available'],
    ['no signature', { ...UPDATE, signature: '' }, 'Error: Missing download URL or signature'],
  ])('refuses to download with %s', async (_, record, text) => {
    const { backend, updater } = setup();
    backend.answer('check_for_updates_v2', record);
    await expect(updater.downloadAndInstallUpdate(() => {}, 'en')).rejects.toSatisfy((error) => String(error) === text);
    expect(backend.callsOf('download_and_install_update_v2')).toEqual([]);
  });

  it('goes on without progress when the subscription fails', async () => {
    const { backend } = setup();
    backend.answer('check_for_updates_v2', UPDATE);
    const { logger, lines } = recordingLogger();
    const updater = createUpdater({ invoke: backend.invoke, listen: () => Promise.reject('no events'), logger });
    await updater.downloadAndInstallUpdate(() => {}, 'en');
    expect(backend.callsOf('download_and_install_update_v2')).toHaveLength(1);
    expect(lines.filter((line) => line.level === 'warn')).toEqual([{ level: 'warn', message: '[Updater] Failed to listen to download progress events' }]);
  });
});

describe('start-up update check', () => {
  const run = async ({ config, check }) => {
    const found = [];
    const { logger, lines } = recordingLogger();
    await runStartupUpdateCheck({ loadConfig: async () => config, checkForUpdates: check, language: 'en', onFound: (info) => found.push(info), logger });
    return { found, lines };
  };

  it('stores what it finds only when the settings ask for checks', async () => {
    const info = { version: '0.2.0' };
    const check = vi.fn(async () => ({ hasUpdate: true, versionInfo: info }));
    expect((await run({ config: { checkUpdates: true }, check })).found).toEqual([info]);
    expect((await run({ config: { checkUpdates: false }, check })).found).toEqual([]);
    expect(check).toHaveBeenCalledTimes(1);
  });

  it('only logs a failure', async () => {
    const { found, lines } = await run({ config: { checkUpdates: true }, check: () => Promise.reject('HTTP error from update server: 500') });
    expect(found).toEqual([]);
    expect(lines).toEqual([{ level: 'error', message: 'Startup update check failed: HTTP error from update server: 500' }]);
  });
});

describe('update dialog model', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const INFO = { version: '0.2.0', currentVersion: '0.1.0', downloadUrl: UPDATE.url, signature: 'sig' };

  // download(onProgress) stands in for the back end's download.
  function dialog({ check = async () => ({ hasUpdate: true, versionInfo: INFO }), download = () => new Promise(() => {}), cancelDownload = async () => null } = {}) {
    const closed = [];
    const out = silentConsole();
    out.error = vi.fn();
    const { logger, lines } = recordingLogger();
    const updater = { checkForUpdates: vi.fn(check), downloadAndInstallUpdate: vi.fn((onProgress) => download(onProgress)), cancelDownload: vi.fn(cancelDownload) };
    const model = createUpdateDialogModel({ updater, language: () => 'en', onClose: () => closed.push(true), logger, out });
    return { model, updater, closed, lines, out, state: () => model.store.state };
  }

  it('opens available with the information, and checks first without it', async () => {
    const shown = dialog();
    shown.model.open(INFO);
    expect([shown.state().status, shown.state().info]).toEqual(['available', INFO]);

    const none = dialog({ check: async () => ({ hasUpdate: false, currentVersion: '0.1.0' }) });
    none.model.open(null);
    expect(none.state().status).toBe('checking');
    await vi.advanceTimersByTimeAsync(0);
    expect(none.closed).toEqual([true]);

    const failing = dialog({ check: () => Promise.reject('Failed to parse update response: eof') });
    failing.model.open(null);
    await vi.advanceTimersByTimeAsync(0);
    expect([failing.state().status, failing.state().error]).toEqual(['error', 'Failed to parse update response: eof']);
  });

  it('downloads after 100 ms, applies update progress and ignores model downloads and foreign shapes', async () => {
    let feed;
    const d = dialog({ download: (onProgress) => ((feed = onProgress), new Promise(() => {})) });
    d.model.open(INFO);
    d.model.install();
    expect([d.state().status, d.state().progress]).toEqual(['downloading', { downloaded: 0, totalSize: 0, progress: 0 }]);
    await vi.advanceTimersByTimeAsync(INSTALL_START_DELAY_MS - 1);
    expect(d.updater.downloadAndInstallUpdate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    feed({ downloaded: 400, totalSize: 1000, progress: 40 });
    feed({ modelId: 'sensevoice-small', downloaded: 5, totalSize: 10, progress: 50 });
    feed({ progress: 90 });
    feed(null);
    expect(d.state().progress).toEqual({ downloaded: 400, totalSize: 1000, progress: 40 });
    // A download without length.
    feed({ downloaded: 2048 });
    expect(d.state().progress).toEqual({ downloaded: 2048, totalSize: 0, progress: 0 });
    expect(d.model.close()).toBe(false);
    expect(d.state().status).toBe('downloading');
  });

  it('cancel returns to available with no progress and swallows the expected failure', async () => {
    let fail;
    const d = dialog({ download: () => new Promise((_, reject) => (fail = reject)), cancelDownload: () => Promise.reject('flag lost') });
    d.model.open(INFO);
    const installing = d.model.install();
    await vi.advanceTimersByTimeAsync(INSTALL_START_DELAY_MS);
    d.model.applyProgress({ downloaded: 400, totalSize: 1000, progress: 40 });
    await d.model.cancel();
    expect([d.state().status, d.state().progress, d.state().error]).toEqual(['available', { downloaded: 0, totalSize: 0, progress: 0 }, '']);
    expect(d.out.error).toHaveBeenCalledWith('Failed to cancel download:', 'flag lost');
    fail('Download cancelled');
    await installing;
    expect(d.state().status).toBe('available');
    expect(d.lines.at(-1).message).toBe('[UpdateDialog] Download cancelled by user, ignoring error');
    // Progress after the cancel changes nothing.
    d.model.applyProgress({ downloaded: 500, totalSize: 1000, progress: 50 });
    expect(d.state().progress.progress).toBe(0);
  });

  it('a failed signature shows the back end text until Try Again checks afresh', async () => {
    const d = dialog({ download: () => Promise.reject('signature verification failed: bad key') });
    d.model.open(INFO);
    d.model.install();
    await vi.advanceTimersByTimeAsync(INSTALL_START_DELAY_MS);
    expect([d.state().status, d.state().error]).toEqual(['error', 'signature verification failed: bad key']);
    const newer = { ...INFO, version: '0.2.1' };
    d.updater.checkForUpdates.mockImplementation(async () => ({ hasUpdate: true, versionInfo: newer }));
    d.model.tryAgain();
    expect([d.state().status, d.state().error]).toEqual(['checking', '']);
    await vi.advanceTimersByTimeAsync(0);
    expect([d.state().status, d.state().info]).toEqual(['available', newer]);
    expect(d.model.close()).toBe(true);
    expect(d.state()).toEqual({ status: 'idle', info: null, progress: { downloaded: 0, totalSize: 0, progress: 0 }, error: '' });
  });

  it('a page failure reads with the word Error', async () => {
    const d = dialog({ download: () => Promise.reject(new Error('No update available')) });
    d.model.open(INFO);
    d.model.install();
    await vi.advanceTimersByTimeAsync(INSTALL_START_DELAY_MS);
    expect(d.state().error).toBe('Error: No update available');
  });
});
