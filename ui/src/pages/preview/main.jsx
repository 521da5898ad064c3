import { render } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { getCurrentWindow } from '../../bridge/window.js';
import { createLogger } from '../../shared/logger.js';
import { useViewState } from '../../shared/view-store.js';
import { PREVIEW_EVENTS, createPreviewModel } from './preview-model.js';
import './style.css';

// The page's load lines (in its entry script: the content policy admits no
// inline script).
console.log('===== PREVIEW.HTML LOADED =====');
console.log(`Window location: ${window.location.href}`);
console.log(`Document ready state: ${document.readyState}`);

const logger = createLogger('PreviewMain');
const viewLogger = createLogger('PreviewWindow');

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function PreviewWindow({ model }) {
  const state = useViewState(model);
  const textRef = useRef(null);

  // Window-scoped: only emissions to every window or to "preview".
  useEffect(() => {
    const unsubscribes = PREVIEW_EVENTS.map((name) => {
      let unsubscribe = () => {};
      let gone = false;
      getCurrentWindow()
        .listen(name, (event) => model.events[name](event?.payload))
        .then(
          (off) => (gone ? off() : (unsubscribe = off)),
          (error) => {
            viewLogger.error(`===== FAILED to setup ${name} listener =====`);
            viewLogger.error(errorText(error));
          },
        );
      return () => {
        gone = true;
        unsubscribe();
      };
    });
    return () => {
      for (const unsubscribe of unsubscribes) unsubscribe();
    };
  }, [model]);

  useLayoutEffect(() => {
    const element = textRef.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [state.text]);

  if (!state.visible) return null;
  return (
    <div class={`preview-box${state.fading ? ' fading' : ''}`} data-testid="preview-box">
      <div ref={textRef} class={`preview-text${state.text === '' ? ' placeholder' : ''}`}>
        {state.text === '' ? '等待转录...' : state.text}
      </div>
    </div>
  );
}

document.addEventListener('contextmenu', (event) => event.preventDefault());
logger.info(`Preview page entry: ${window.location.href}`);

const root = document.getElementById('root');
if (!root) {
  logger.error('CRITICAL: No root element found! Preview window cannot render.');
} else {
  const model = createPreviewModel({
    clock: { after: (ms, fn) => setTimeout(fn, ms), cancel: (handle) => clearTimeout(handle) },
    logger: viewLogger,
  });
  render(
    <main class="page" data-page="preview">
      <PreviewWindow model={model} />
    </main>,
    root,
  );
}
