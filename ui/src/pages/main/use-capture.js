// The capture hook of the scene form and the scene list: window listeners in
// the capture phase while it runs, the 10 s time-out, and the matcher paused
// from start to end.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CAPTURE_TIMEOUT_MS, createModifierCapture } from './shortcut-capture.js';

// options: {setPaused, onResult(shortcut, target), onIgnored(key), onTimeout(), endOnBlur}.
// `target` is what start() was given (the scene id for the list).
export function useModifierCapture(options) {
  const latest = useRef(options);
  latest.current = options;
  const [target, setTarget] = useState(null);
  const [held, setHeld] = useState([]);
  const capture = useRef(null);
  const timer = useRef(null);
  const targetRef = useRef(null);

  const stop = () => {
    clearTimeout(timer.current);
    timer.current = null;
    capture.current = null;
    targetRef.current = null;
    setTarget(null);
    setHeld([]);
    latest.current.setPaused?.(false);
  };

  const start = (what = true) => {
    latest.current.setPaused?.(true);
    clearTimeout(timer.current);
    capture.current = createModifierCapture();
    targetRef.current = what;
    setTarget(what);
    setHeld([]);
    timer.current = setTimeout(() => {
      latest.current.onTimeout?.();
      stop();
    }, CAPTURE_TIMEOUT_MS);
  };

  // Attached in the render that shows the capture, so no key pressed once
  // the field shows it is listening is missed.
  useLayoutEffect(() => {
    if (target === null) return undefined;
    // Only the first result counts: the capture and its time-out are dropped
    // before the result is handled; the listeners go on swallowing keys until
    // onResult calls stop().
    const finish = (shortcut) => {
      clearTimeout(timer.current);
      capture.current = null;
      latest.current.onResult(shortcut, targetRef.current, stop);
    };
    const onKeyDown = (event) => {
      event.preventDefault();
      event.stopPropagation();
      const current = capture.current;
      if (!current) return;
      const answer = current.keyDown(event);
      if (answer.type === 'cancel') stop();
      else if (answer.type === 'held') setHeld(current.held());
      else if (answer.type === 'ignored') latest.current.onIgnored?.(answer.key);
      else if (answer.type === 'result') finish(answer.shortcut);
    };
    const onKeyUp = (event) => {
      const current = capture.current;
      if (!current) return;
      const answer = current.keyUp(event);
      setHeld(current.held());
      if (answer) finish(answer.shortcut);
    };
    const onBlur = () => {
      if (latest.current.endOnBlur) stop();
    };
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('keyup', onKeyUp, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [target]);

  // Unmounting ends a running capture and resumes the matcher.
  useEffect(() => () => {
    clearTimeout(timer.current);
    if (targetRef.current !== null) latest.current.setPaused?.(false);
  }, []);

  return { target, capturing: target !== null, held, start, stop };
}
