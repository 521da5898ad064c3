// The home page's in-place shortcut change on a scene card's key cap.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { sameShortcut } from '../../shared/keys.js';
import { CAPTURE_TIMEOUT_MS, createReleaseCapture } from './shortcut-capture.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// options: {getScenes, setPaused, tryRegisterShortcut, onSaved(scenes-changer), onError(record), logger}.
export function useHomeCapture(options) {
  const latest = useRef(options);
  latest.current = options;
  const [sceneId, setSceneId] = useState(null);
  const [shown, setShown] = useState([]);
  const capture = useRef(createReleaseCapture());
  const sceneRef = useRef(null);
  const saving = useRef(false);
  const timer = useRef(null);

  const end = () => {
    clearTimeout(timer.current);
    timer.current = null;
    capture.current.reset();
    sceneRef.current = null;
    setSceneId(null);
    setShown([]);
    latest.current.setPaused?.(false);
  };

  const start = (id) => {
    latest.current.setPaused?.(true);
    clearTimeout(timer.current);
    capture.current.reset();
    setShown([]);
    sceneRef.current = id;
    setSceneId(id);
    timer.current = setTimeout(end, CAPTURE_TIMEOUT_MS);
  };

  const save = async (shortcut) => {
    clearTimeout(timer.current);
    const id = sceneRef.current;
    const scene = latest.current.getScenes().find((item) => item.id === id);
    // The keys the scene has already: its stored text stays as it is.
    if (!scene || sameShortcut(scene.shortcut, shortcut)) return end();
    saving.current = true;
    try {
      const answer = await latest.current.tryRegisterShortcut?.(shortcut, id);
      if (answer && answer.success === false) {
        latest.current.onError({ shortcut, errorType: answer.errorType ?? 'unknown', errorMessage: answer.error ?? '' });
      } else {
        latest.current.onSaved(id, shortcut);
      }
    } catch (error) {
      latest.current.logger?.error(`Failed to save shortcut: ${errorText(error)}`);
      latest.current.onError({ shortcut, errorType: 'unknown', errorMessage: errorText(error) });
    } finally {
      saving.current = false;
      end();
    }
    return undefined;
  };

  // Attached in the render that shows the key cap listening, so no key
  // pressed once it shows so is missed.
  useLayoutEffect(() => {
    if (sceneId === null) return undefined;
    const onKeyDown = (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (saving.current) return;
      const answer = capture.current.keyDown(event, sceneRef.current);
      if (answer?.type === 'cancel') end();
      else if (answer) setShown(capture.current.shown());
    };
    const onKeyUp = (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (saving.current) return;
      const answer = capture.current.keyUp(event);
      if (answer) save(answer.shortcut);
    };
    const onPointer = (event) => {
      if (!event.target?.closest?.('[data-shortcut-capture]')) end();
    };
    const onBlur = () => end();
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    window.addEventListener('mousedown', onPointer, true);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('keyup', onKeyUp, true);
      window.removeEventListener('mousedown', onPointer, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [sceneId]);

  useEffect(
    () => () => {
      clearTimeout(timer.current);
      latest.current.setPaused?.(false);
    },
    [],
  );

  return { sceneId, shown, start, end };
}
