// The privacy grants the dictation needs, page side: the "Permissions"
// command module, the process restart, and the flow behind the microphone
// dialog, the accessibility and key-hook banners and the restart dialog
// (flags of the root view, first-run checks, window-focus re-check).
import { createLogger, invokeCommand } from '../../shared/logger.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// Each operation calls one back-end command and never rejects.
export function createPermissionsModule({ invoke = invokeCommand, logger = createLogger('Permissions') } = {}) {
  // A failed query counts as granted: it never shows a banner.
  async function checkAccessibilityPermission() {
    try {
      return (await invoke('check_accessibility_permission')) === true;
    } catch (error) {
      logger.error(`checkAccessibilityPermission failed: ${errorText(error)}`);
      return true;
    }
  }

  async function requestAccessibilityPermission() {
    try {
      return (await invoke('request_accessibility_permission')) === true;
    } catch (error) {
      logger.error(`requestAccessibilityPermission failed: ${errorText(error)}`);
      return false;
    }
  }

  async function resetInputMonitoringPermission() {
    try {
      await invoke('reset_input_monitoring_permission');
    } catch (error) {
      logger.error(`resetInputMonitoringPermission failed: ${errorText(error)}`);
    }
  }

  return { checkAccessibilityPermission, requestAccessibilityPermission, resetInputMonitoringPermission };
}

// Restarts the application through the shell's process plugin; rejects with its text.
export async function restartApp(invoke = invokeCommand) {
  await invoke('plugin:process|restart');
}

export const INITIAL_PERMISSION_FLAGS = Object.freeze({
  microphoneChecked: false,
  microphoneDialogOpen: false,
  microphoneDenied: false,
  // {cause, error} of a failed request (see microphoneFailureCause), or null.
  microphoneFailure: null,
  accessibilityChecked: false,
  accessibilityBanner: false,
  keyhookBanner: false,
  restartDialog: false,
});

// permissions: the module above; audio: checkMicrophonePermission and
// requestMicrophoneAccess; keyhook: isListening and startListen
// (rejecting with the back end's text); onChange(flags) after every change.
export function createPermissionFlow({ permissions, audio, keyhook, logger, toast, t, onChange }) {
  let flags = INITIAL_PERMISSION_FLAGS;
  let firstChecksStarted = false;

  function set(change) {
    flags = { ...flags, ...change };
    onChange?.(flags);
  }

  async function checkMicrophone() {
    try {
      const state = await audio.checkMicrophonePermission();
      logger.info(`Microphone permission state: ${state}`);
      if (state === 'prompt') {
        const access = await audio.requestMicrophoneAccess();
        if (!access.granted) set({ microphoneDenied: true, microphoneFailure: { cause: access.cause, error: access.error }, microphoneDialogOpen: true });
      } else if (state === 'denied') {
        set({ microphoneDenied: true, microphoneFailure: { cause: 'denied', error: '' }, microphoneDialogOpen: true });
      }
    } catch (error) {
      logger.error(`Permission check failed: ${errorText(error)}`);
    }
    set({ microphoneChecked: true });
  }

  async function checkAccessibility() {
    try {
      const granted = await permissions.checkAccessibilityPermission();
      logger.info(`Accessibility permission: ${granted}`);
      if (!granted) set({ accessibilityBanner: true });
    } catch (error) {
      logger.error(`Accessibility check failed: ${errorText(error)}`);
    }
    set({ accessibilityChecked: true });
  }

  // Both checks at once, once per page life.
  function runFirstChecks() {
    if (firstChecksStarted || flags.microphoneChecked) return Promise.resolve();
    firstChecksStarted = true;
    return Promise.all([checkMicrophone(), checkAccessibility()]).then(() => undefined);
  }

  function accessibilityDenied() {
    logger.warn('Accessibility permission denied during paste');
    set({ accessibilityBanner: true });
    toast({ type: 'warning', title: t('accessibility.pasteFailedToast') });
  }

  function listenStarted() {
    logger.info('Keyhook started, clearing keyhook banner');
    set({ keyhookBanner: false });
  }

  function listenFailed() {
    logger.info('Keyhook failed, showing keyhook banner');
    set({ keyhookBanner: true });
  }

  // Each command is awaited in turn; a focus during a re-check starts another.
  async function windowFocused() {
    if (flags.accessibilityBanner) {
      logger.info('Window focused, re-checking accessibility permission');
      if (await permissions.checkAccessibilityPermission()) {
        set({ accessibilityBanner: false, restartDialog: true });
        try {
          if (!(await keyhook.isListening())) {
            logger.info('Restarting keyhook listener after accessibility permission granted');
            await keyhook.startListen();
          }
        } catch (error) {
          logger.error(`Failed to restart keyhook: ${errorText(error)}`);
        }
      }
    }
    if (flags.keyhookBanner) {
      try {
        if (!(await keyhook.isListening())) {
          logger.info('Window focused, trying to restart keyhook');
          await keyhook.startListen();
          set({ restartDialog: true });
        }
      } catch (error) {
        logger.error(`Failed to restart keyhook: ${errorText(error)}`);
      }
    }
  }

  // The answer is not used: the focus re-check notices the grant.
  async function authorizeAccessibility() {
    await permissions.requestAccessibilityPermission();
  }

  async function authorizeKeyhook() {
    if (!(await permissions.checkAccessibilityPermission())) {
      set({ keyhookBanner: false, accessibilityBanner: true });
      return;
    }
    await permissions.resetInputMonitoringPermission();
    try {
      await keyhook.startListen();
      logger.info('Keyhook restarted after resetting input monitoring');
    } catch (error) {
      logger.error(`Failed to restart keyhook: ${errorText(error)}`);
    }
  }

  return {
    get flags() {
      return flags;
    },
    runFirstChecks,
    accessibilityDenied,
    listenStarted,
    listenFailed,
    windowFocused,
    authorizeAccessibility,
    dismissAccessibility: () => set({ accessibilityBanner: false }),
    authorizeKeyhook,
    dismissKeyhook: () => set({ keyhookBanner: false }),
    microphoneGranted: () => {
      logger.info('Permission granted via modal');
      set({ microphoneDialogOpen: false });
    },
    closeMicrophoneDialog: () => set({ microphoneDialogOpen: false }),
    closeRestartDialog: () => set({ restartDialog: false }),
  };
}
