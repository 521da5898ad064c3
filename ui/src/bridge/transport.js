// Picks the page's transport once: the desktop shell's when its hook is on
// the page, else the loopback one from the page's own address.
import { createLoopbackTransport, loopbackSettingsFromLocation } from './loopback.js';
import { createShellTransport } from './shell.js';

let transport = null;

export function pickTransport(scope = globalThis) {
  if (scope.__TILOMA_SHELL__) return createShellTransport(scope.__TILOMA_SHELL__);
  return createLoopbackTransport(loopbackSettingsFromLocation(scope.location));
}

export function currentTransport() {
  transport ??= pickTransport();
  return transport;
}
