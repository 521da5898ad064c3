// Bundled into the bench page: the recorder's encode and the pages' bridge.
export { encodeWav, resampleTo16k } from '../ui/src/shared/clip-recorder.js';
export { invoke } from '../ui/src/bridge/index.js';
