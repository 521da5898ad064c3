export { invoke } from './core.js';
export { emit, emitTo, listen } from './event.js';
export { getCurrentWindow } from './window.js';
