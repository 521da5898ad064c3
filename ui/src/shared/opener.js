// Opening an address with the system's default handler (the browser for a
// web address) through the shell's opener; a failure rejects with its text.
import { invokeCommand } from './logger.js';

export const openUrl = (url) => invokeCommand('plugin:opener|open_url', { url });
