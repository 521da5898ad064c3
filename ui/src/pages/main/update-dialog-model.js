// The update dialog's state machine (log module "UpdateDialog"): idle,
// checking, available, downloading, error; the download progress and the
// cancelled flag that tells the expected "Download cancelled" failure from
// a real one.
import { createViewStore } from '../../shared/view-store.js';

export const INSTALL_START_DELAY_MS = 100;
export const NO_PROGRESS = Object.freeze({ downloaded: 0, totalSize: 0, progress: 0 });

const IDLE = Object.freeze({ status: 'idle', info: null, progress: NO_PROGRESS, error: '' });

// A page failure (an Error) reads "Error: <message>"; the back end's text stays as it is.
const failureText = (error) => String(error);

const count = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

// updater: the update module; language(): the interface language; onClose():
// the dialog's close callback; out: the console.
export function createUpdateDialogModel({ updater, language, onClose, logger, out = globalThis.console, wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms)) }) {
  const store = createViewStore(IDLE);
  let cancelled = false;
  // Each open, check and install gets a new number; older answers are dropped.
  let run = 0;

  async function check() {
    const mine = ++run;
    store.set({ status: 'checking', info: null, progress: NO_PROGRESS, error: '' });
    try {
      const result = await updater.checkForUpdates(language());
      if (mine !== run) return;
      if (result.hasUpdate && result.versionInfo) store.set({ status: 'available', info: result.versionInfo });
      else onClose();
    } catch (error) {
      if (mine === run) store.set({ status: 'error', error: failureText(error) });
    }
  }

  // Model downloads share the event name; their payloads carry a modelId.
  function applyProgress(payload) {
    if (store.state.status !== 'downloading') return;
    if (!payload || typeof payload !== 'object' || 'modelId' in payload) return;
    if (typeof payload.downloaded !== 'number') return;
    store.set({ progress: { downloaded: count(payload.downloaded), totalSize: count(payload.totalSize), progress: count(payload.progress) } });
  }

  return {
    store,
    open(info) {
      if (info) {
        run += 1;
        store.set({ status: 'available', info, progress: NO_PROGRESS, error: '' });
      } else {
        check();
      }
    },
    // false while downloading: the dialog cannot be closed then.
    close() {
      if (store.state.status === 'downloading') return false;
      run += 1;
      store.set(IDLE);
      return true;
    },
    canClose: () => store.state.status !== 'downloading',
    async install() {
      if (store.state.status !== 'available') return;
      const mine = ++run;
      cancelled = false;
      store.set({ status: 'downloading', error: '', progress: NO_PROGRESS });
      await wait(INSTALL_START_DELAY_MS);
      if (mine !== run) return;
      try {
        await updater.downloadAndInstallUpdate((payload) => mine === run && applyProgress(payload), language());
      } catch (error) {
        if (cancelled) {
          logger.info('[UpdateDialog] Download cancelled by user, ignoring error');
          return;
        }
        if (mine === run) store.set({ status: 'error', error: failureText(error) });
      }
    },
    async cancel() {
      if (store.state.status !== 'downloading') return;
      cancelled = true;
      run += 1;
      store.set({ status: 'available', progress: NO_PROGRESS });
      try {
        await updater.cancelDownload();
      } catch (error) {
        out.error('Failed to cancel download:', error);
      }
    },
    tryAgain() {
      if (store.state.status !== 'error') return undefined;
      return check();
    },
    applyProgress,
  };
}
