// The event interface: subscriptions and emissions.
import { currentTransport } from './transport.js';

// Every emission of the name, whichever window it was sent to. Resolves with
// the unsubscribe function once the subscription stands.
export function listen(name, handler) {
  return currentTransport().listen(name, handler, { scope: 'all' });
}

// To every window (and the back end).
export function emit(name, payload) {
  return currentTransport().emit(name, payload);
}

// To the one window with that label.
export function emitTo(label, name, payload) {
  return currentTransport().emit(name, payload, label);
}
