// The pick bubble's geometry: the spring that opens it, the values derived
// from its width and its two SVG paths. Widths are in bubble units (2.5 px).

export const UNIT_PX = 2.5;
export const FULL_WIDTH = 144;
export const START_WIDTH = 64;
export const BUBBLE_HEIGHT = 64;
const STIFFNESS = 210;
const DAMPING = 19;
const MAX_STEP = 1 / 120;
const MAX_FRAME = 0.05;
const REST = 0.05;

// One animation frame of dtSeconds; returns {x, v, done}. Integrated in steps
// of at most 1/120 s, so the motion is the same at any frame rate.
export function springFrame({ x, v }, dtSeconds) {
  let left = Math.min(MAX_FRAME, Math.max(0, dtSeconds));
  while (left > 0) {
    const step = Math.min(MAX_STEP, left);
    v += (-STIFFNESS * (x - FULL_WIDTH) - DAMPING * v) * step;
    x += v * step;
    left -= step;
  }
  if (Math.abs(x - FULL_WIDTH) < REST && Math.abs(v) < REST) return { x: FULL_WIDTH, v: 0, done: true };
  return { x, v, done: false };
}

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// Invisible until the bubble is 55 % open (W = 108), fully visible at 144.
export const rowOpacity = (width) => clamp(((width - START_WIDTH) / 80 - 0.55) / 0.45, 0, 1);
export const rowWidthPx = (width) => Math.max(0, width - 36) * UNIT_PX;
export const micScale = (level) => 1 + Math.min(1, level * 25) * 0.35;

const r2 = (n) => String(Math.round(n * 100) / 100);

export function bubblePaths(width) {
  const W = (d) => r2(width + d);
  const upper = `M24 8 H${W(-16)} C${W(-10)} 8 ${W(-6)} 12 ${W(-6)} 18 C${W(-6)} 24 ${W(-10)} 28 ${W(-16)} 28 H24 C16 28 10 31 6 36 V28 C6 16 13 8 24 8 Z`;
  const lower = `M${W(-24)} 56 H16 C10 56 6 52 6 46 C6 40 10 36 16 36 H${W(-24)} C${W(-16)} 36 ${W(-10)} 33 ${W(-6)} 28 V36 C${W(-6)} 48 ${W(-13)} 56 ${W(-24)} 56 Z`;
  return { upper, lower, viewBox: `0 0 ${r2(width)} ${BUBBLE_HEIGHT}` };
}
