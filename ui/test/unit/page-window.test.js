// @vitest-environment happy-dom
import { expect, it } from 'vitest';

it("takes the window label from the page's address, and scale and position from the page", async () => {
  window.happyDOM.setURL('http://127.0.0.1:7/ui/float.html?window=float-panel#token=t');
  window.devicePixelRatio = 2;
  const { getCurrentWindow } = await import('../../src/bridge/window.js');
  const current = getCurrentWindow();
  expect(current.label).toBe('float-panel');
  await expect(current.scaleFactor()).resolves.toBe(2);
  await expect(current.outerPosition()).resolves.toEqual({ x: 2 * window.screenX, y: 2 * window.screenY });
});
