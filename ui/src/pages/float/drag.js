// Dragging the float panel by its handle: the window follows the pointer
// from the origin read once at the start, moves are serialised and coalesced
// to the newest pointer position, and the end of a drag stores the position.

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// win: the current window's handle {outerPosition(), scaleFactor(), setPosition({x, y})}.
export function createPanelDrag({ win, invokeCommand, logger }) {
  let drag = null;

  // Physical outer position converted to logical points.
  async function readOrigin() {
    const [position, scale] = await Promise.all([win.outerPosition(), win.scaleFactor()]);
    const factor = typeof scale === 'number' && scale > 0 ? scale : 1;
    return { x: position.x / factor, y: position.y / factor };
  }

  // Applies waiting positions one request at a time until none is left.
  async function pump(current) {
    let origin;
    try {
      origin = await current.origin;
    } catch (error) {
      logger.error(`Failed to read the window position: ${errorText(error)}`);
      current.latest = null;
      return;
    }
    while (current.latest) {
      const pointer = current.latest;
      current.latest = null;
      try {
        await win.setPosition({ x: origin.x + (pointer.x - current.start.x), y: origin.y + (pointer.y - current.start.y) });
      } catch (error) {
        logger.error(`Failed to move the float panel: ${errorText(error)}`);
      }
    }
  }

  function ensurePump(current) {
    if (current.moving) return current.moving;
    current.moving = pump(current).finally(() => {
      current.moving = null;
    });
    return current.moving;
  }

  async function finish(current) {
    while (current.moving) await current.moving;
    try {
      await invokeCommand('save_float_panel_position');
    } catch (error) {
      logger.error(`Failed to save the float panel position: ${errorText(error)}`);
    }
  }

  function end(event, applyRelease) {
    const current = drag;
    if (!current || event.pointerId !== current.pointerId) return null;
    drag = null;
    if (applyRelease) {
      current.latest = { x: event.screenX, y: event.screenY };
      ensurePump(current);
    } else {
      current.latest = null;
    }
    const target = current.target;
    try {
      if (target?.hasPointerCapture?.(current.pointerId)) target.releasePointerCapture(current.pointerId);
    } catch {
      // the capture is already gone
    }
    current.done = finish(current);
    return current.done;
  }

  return {
    get active() {
      return drag !== null;
    },
    pointerDown(event) {
      if (event.button !== 0 || drag) return;
      event.preventDefault?.();
      const target = event.currentTarget ?? event.target;
      try {
        target?.setPointerCapture?.(event.pointerId);
      } catch {
        // capture is a convenience: moves outside the handle still arrive on most shells
      }
      const origin = readOrigin();
      origin.catch(() => {});
      drag = { pointerId: event.pointerId, target, start: { x: event.screenX, y: event.screenY }, origin, latest: null, moving: null };
    },
    pointerMove(event) {
      if (!drag || event.pointerId !== drag.pointerId) return;
      drag.latest = { x: event.screenX, y: event.screenY };
      ensurePump(drag);
    },
    // Each resolves once the position is stored (null when no drag of that pointer runs).
    pointerUp: (event) => end(event, true),
    pointerCancel: (event) => end(event, false),
    lostPointerCapture: (event) => end(event, false),
  };
}
