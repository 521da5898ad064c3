// The page-side update module (log module "updater"): the running version,
// the update check, download and install with progress, restart; and the
// texts the update dialog builds from an update (release notes, sizes).
import { createLogger, invokeCommand, listenEvent } from '../../shared/logger.js';

export const STARTUP_UPDATE_CHECK_DELAY_MS = 3000;

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// The back end's update record → the page's version information.
function versionInfoOf(record) {
  return {
    version: record.version,
    currentVersion: record.currentVersion,
    date: record.date ?? undefined,
    body: record.notes ?? undefined,
    downloadUrl: record.url,
    signature: record.signature,
  };
}

export function createUpdater({ invoke = invokeCommand, listen = listenEvent, logger = createLogger('updater') } = {}) {
  // Never rejects: "unknown" when the version cannot be read.
  async function getCurrentVersion() {
    try {
      return await invoke('get_app_version');
    } catch (error) {
      logger.error(`Failed to get current version: ${errorText(error)}`);
      return 'unknown';
    }
  }

  // → {hasUpdate, versionInfo?, currentVersion}; rejects with the failure.
  async function checkForUpdates(language) {
    let record;
    try {
      record = await invoke('check_for_updates_v2', { language });
    } catch (error) {
      logger.error(`[Updater] Failed to check for updates: ${errorText(error)}`);
      throw error;
    }
    if (record === null || record === undefined) return { hasUpdate: false, currentVersion: await getCurrentVersion() };
    return { hasUpdate: true, versionInfo: versionInfoOf(record), currentVersion: record.currentVersion };
  }

  // onProgress gets every "download-progress" payload while the download runs.
  // On success the back end restarts the application, so this rarely returns.
  async function downloadAndInstallUpdate(onProgress, language) {
    logger.info('[Updater] Starting download and install (V2)...');
    let unsubscribe = null;
    try {
      const check = await checkForUpdates(language);
      if (!check.hasUpdate || !check.versionInfo?.downloadUrl) {
        logger.warn('[Updater] No update available or no download URL');
        throw new Error('No update available');
      }
      const { downloadUrl, signature, version } = check.versionInfo;
      if (!downloadUrl || !signature) throw new Error('Missing download URL or signature');
      logger.info(`[Updater] Downloading ${downloadUrl} (version ${version})`);
      try {
        unsubscribe = await listen('download-progress', (event) => onProgress?.(event?.payload));
      } catch {
        logger.warn('[Updater] Failed to listen to download progress events');
      }
      await invoke('download_and_install_update_v2', { url: downloadUrl, signature });
      logger.info('[Updater] Download and install complete');
    } catch (error) {
      logger.error(`[Updater] Failed to download and install update: ${errorText(error)}`);
      throw error;
    } finally {
      unsubscribe?.();
    }
  }

  // Raises the back end's cancel flag; the download fails with "Download cancelled".
  const cancelDownload = () => invoke('cancel_download_v2');
  const restartApp = () => invoke('plugin:process|restart');

  return { getCurrentVersion, checkForUpdates, downloadAndInstallUpdate, cancelDownload, restartApp };
}

// The check a few seconds after start: only when the settings ask for it;
// a found update goes to onFound, a failure only to the log.
export async function runStartupUpdateCheck({ loadConfig, checkForUpdates, language, onFound, logger }) {
  try {
    const config = await loadConfig();
    if (config?.checkUpdates !== true) return;
    const result = await checkForUpdates(language);
    if (result.hasUpdate && result.versionInfo) onFound(result.versionInfo);
  } catch (error) {
    logger.error(`Startup update check failed: ${errorText(error)}`);
  }
}

const NOTES_SEPARATOR = '\n---\n';

// Notes of the form "<Chinese>\n---\n<English>" show the part of the
// interface language; any other notes show whole.
export function releaseNotesFor(body, language) {
  const parts = String(body ?? '').split(NOTES_SEPARATOR);
  if (parts.length !== 2) return String(body ?? '');
  return (String(language ?? '').startsWith('zh') ? parts[0] : parts[1]).trim();
}

// Bytes as megabytes with one decimal, "" for 0 or less.
export function sizeText(bytes) {
  if (!(bytes > 0)) return '';
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// The progress bar's width in percent: at least 2 once anything arrived.
export function barWidth({ downloaded, progress }) {
  if (!(downloaded > 0)) return 0;
  return Math.max(progress > 0 ? progress : 0, 2);
}

// The main window's update module.
export const updater = createUpdater();
