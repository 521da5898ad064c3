// Typing into the frontmost application (module "Keyboard").
import { createLogger, invokeCommand } from '../../shared/logger.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

export const ACCESSIBILITY_DENIED_EVENT = 'murvane:accessibility-denied';

export function createKeyboard({ invoke = invokeCommand, logger = createLogger('Keyboard'), target = globalThis.window, now = () => Date.now() } = {}) {
  // Rejects with the back end's error text.
  async function typeText(text) {
    const started = now();
    logger.info(`[${started}] typeText called, length=${String(text).length}`);
    try {
      await invoke('simulate_input', { text });
    } catch (error) {
      logger.error(`[${started}] typeText failed: ${errorText(error)}`);
      throw error;
    }
    logger.info(`[${started}] typeText completed successfully`);
  }

  // Answers {success} or {success: false, error}; never rejects.
  async function pasteText(text) {
    try {
      await typeText(text);
      return { success: true };
    } catch (error) {
      const message = errorText(error);
      if (message.includes('ACCESSIBILITY_DENIED')) {
        logger.warn('Accessibility permission denied, text kept in clipboard');
        target?.dispatchEvent?.(new Event(ACCESSIBILITY_DENIED_EVENT));
        return { success: false, error: 'ACCESSIBILITY_DENIED' };
      }
      logger.error(`Keyboard simulation failed: ${message}`);
      return { success: false, error: message };
    }
  }

  return { typeText, pasteText };
}
