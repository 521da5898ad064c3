// The current window's handle.
import { currentTransport } from './transport.js';

export function getCurrentWindow() {
  const transport = currentTransport();
  const { window } = transport;
  return {
    label: window.label,
    // Physical pixels.
    outerPosition: () => window.outerPosition(),
    scaleFactor: () => window.scaleFactor(),
    // Logical points.
    setPosition: (position) => window.setPosition(position),
    // Only emissions sent to every window or to this window's label.
    listen: (name, handler) => transport.listen(name, handler, { scope: 'window' }),
  };
}
