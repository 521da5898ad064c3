// The command interface: one named command with one JSON argument object.
import { currentTransport } from './transport.js';

// Resolves with the command's JSON result; rejects with its error text.
export function invoke(command, args) {
  return currentTransport().invoke(command, args);
}
