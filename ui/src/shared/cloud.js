// The cloud, correction-event and memory commands behind one function each,
// and the rule that sends a finished dictation to the review window.
// Every wrapper returns the command's promise: its JSON result, or a
// rejection with its error text. Only sendCorrectionEvent waits for nothing.
import { invokeCommand } from './logger.js';

export const DEFAULT_REVIEW_LONG_THRESHOLD = 200;

// settings: the cloud-feature settings (null until loaded). Lengths count
// Unicode code points, so an emoji is one.
export function needsReview(settings, text) {
  if (!settings) return false;
  if (settings.reviewBeforePaste === true) return true;
  if (settings.reviewLongEnabled !== true) return false;
  const stored = settings.reviewLongThreshold;
  const threshold = typeof stored === 'number' && Number.isFinite(stored) && stored !== 0 ? stored : DEFAULT_REVIEW_LONG_THRESHOLD;
  return [...String(text ?? '')].length > threshold;
}

export function createCloudCommands({ invoke }) {
  return {
    getCloudSettings: () => invoke('tiloma_get_settings'),
    // The back end's built-in cloud address, fixed when it was built.
    getDefaultApiBase: () => invoke('tiloma_get_default_api_base'),
    saveCloudSettings: (settings) => invoke('tiloma_set_settings', { settings }),
    getMetrics: () => invoke('tiloma_metrics'),
    // Not awaited by anyone; a failure (even a synchronous throw) is dropped.
    sendCorrectionEvent(kind, fields) {
      try {
        Promise.resolve(invoke('tiloma_event', { kind, fields: fields ?? {} })).catch(() => {});
      } catch {
        // The event log is best effort.
      }
    },
    listMemory: (kind, query) => invoke('tiloma_memory_list', { kind: kind ?? null, query: query ?? null }),
    updateMemory: (id, patch) => invoke('tiloma_memory_update', { id, patch }),
    deleteMemory: (id) => invoke('tiloma_memory_delete', { id }),
    addMemory: (kind, text) => invoke('tiloma_memory_add', { kind, text, note: null }),
    getAuthStatus: () => invoke('tiloma_auth_status'),
    refreshAccount: () => invoke('tiloma_me'),
    startEmailLogin: (email) => invoke('tiloma_auth_start', { email }),
    verifyEmailCode: (email, code) => invoke('tiloma_auth_verify', { email, code }),
    signOut: () => invoke('tiloma_logout'),
    getBrowserLoginUrl: () => invoke('tiloma_desktop_login_url'),
    syncNow: () => invoke('tiloma_sync_now'),
  };
}

export const {
  getCloudSettings,
  getDefaultApiBase,
  saveCloudSettings,
  getMetrics,
  sendCorrectionEvent,
  listMemory,
  updateMemory,
  deleteMemory,
  addMemory,
  getAuthStatus,
  refreshAccount,
  startEmailLogin,
  verifyEmailCode,
  signOut,
  getBrowserLoginUrl,
  syncNow,
} = createCloudCommands({ invoke: invokeCommand });
