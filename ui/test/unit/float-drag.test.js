import { describe, expect, it } from 'vitest';
import { createPanelDrag } from '../../src/pages/float/drag.js';
import { recordingLogger } from './float-clock.js';

// A window whose moves settle only when the test lets them.
function setup({ origin = { x: 200, y: 1000 }, scale = 2, failMove = null } = {}) {
  const moves = [];
  const pending = [];
  const calls = [];
  const win = {
    outerPosition: async () => origin,
    scaleFactor: async () => scale,
    setPosition: (position) =>
      new Promise((resolve, reject) => {
        moves.push(position);
        pending.push(() => (failMove ? reject(failMove) : resolve()));
      }),
  };
  const invokeCommand = async (command) => {
    calls.push({ command, moves: moves.length });
    return null;
  };
  const logger = recordingLogger();
  const drag = createPanelDrag({ win, invokeCommand, logger });
  const settleMoves = async () => {
    for (let i = 0; i < 20; i++) {
      await new Promise((resolve) => setImmediate(resolve));
      while (pending.length) pending.shift()();
    }
  };
  const captured = new Set();
  const target = {
    setPointerCapture: (id) => captured.add(id),
    hasPointerCapture: (id) => captured.has(id),
    releasePointerCapture: (id) => captured.delete(id),
  };
  const pointer = (screenX, screenY, extra = {}) => ({ pointerId: 1, button: 0, screenX, screenY, currentTarget: target, preventDefault() {}, ...extra });
  return { drag, moves, calls, logger, settleMoves, pointer, captured };
}

describe('dragging the float panel', () => {
  it('moves from the logical origin by the pointer offset, coalesced to the newest position, and saves once at the end', async () => {
    const { drag, moves, calls, settleMoves, pointer, captured } = setup();
    drag.pointerDown(pointer(500, 700));
    expect(captured.has(1)).toBe(true);
    drag.pointerMove(pointer(510, 705));
    await new Promise((resolve) => setImmediate(resolve));
    drag.pointerMove(pointer(520, 710));
    drag.pointerMove(pointer(530, 690));
    await settleMoves();
    const done = drag.pointerUp(pointer(540, 680));
    await settleMoves();
    await done;
    // Origin 200, 1000 physical at scale 2 is 100, 500 logical.
    expect(moves).toEqual([
      { x: 110, y: 505 },
      { x: 130, y: 490 },
      { x: 140, y: 480 },
    ]);
    expect(calls).toEqual([{ command: 'save_float_panel_position', moves: 3 }]);
    expect(captured.has(1)).toBe(false);
    expect(drag.active).toBe(false);
  });

  for (const end of ['pointerCancel', 'lostPointerCapture']) {
    it(`stores the last applied position when the drag ends by ${end}, with no further move`, async () => {
      const { drag, moves, calls, settleMoves, pointer } = setup();
      drag.pointerDown(pointer(0, 0));
      drag.pointerMove(pointer(5, 5));
      await settleMoves();
      const done = drag[end](pointer(50, 50));
      await settleMoves();
      await done;
      expect(moves).toEqual([{ x: 105, y: 505 }]);
      expect(calls).toHaveLength(1);
    });
  }

  it('ignores other buttons and other pointers, and a second pointer while one drags', async () => {
    const { drag, moves, calls, settleMoves, pointer } = setup();
    drag.pointerDown(pointer(0, 0, { button: 2 }));
    expect(drag.active).toBe(false);
    drag.pointerDown(pointer(0, 0));
    drag.pointerDown(pointer(9, 9, { pointerId: 2 }));
    drag.pointerMove(pointer(9, 9, { pointerId: 2 }));
    expect(drag.pointerUp(pointer(9, 9, { pointerId: 2 }))).toBeNull();
    await settleMoves();
    expect(moves).toEqual([]);
    expect(calls).toEqual([]);
  });

  it('logs a failed move and still saves', async () => {
    const { drag, calls, logger, settleMoves, pointer } = setup({ failMove: 'window gone' });
    drag.pointerDown(pointer(0, 0));
    const done = drag.pointerUp(pointer(4, 4));
    await settleMoves();
    await done;
    expect(logger.lines).toContainEqual({ level: 'error', message: 'Failed to move the float panel: window gone' });
    expect(calls).toHaveLength(1);
  });
});
