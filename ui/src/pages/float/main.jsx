import { render } from 'preact';
import { getCurrentWindow } from '../../bridge/window.js';
import {
  estimateLlmTime,
  estimateTranscribeTime,
  initLlmPerformanceCache,
  initPerformanceCache,
  onLlmProgress,
} from '../../shared/dictation-helpers.js';
import { i18n } from '../../shared/i18n.js';
import { createLogger, invokeCommand, listenEvent } from '../../shared/logger.js';
import { browserClock } from './clock.js';
import { createPanelDrag } from './drag.js';
import { FloatPanel } from './FloatPanel.jsx';
import { createFloatPanelModel } from './panel-model.js';
import './style.css';

const logger = createLogger('FloatMain');
const panelLogger = createLogger('FloatPanel');

function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// A handler that throws must not take the page's other events with it.
function guarded(name, handler) {
  return (event) => {
    try {
      handler(event?.payload);
    } catch (error) {
      panelLogger.error(`Handling ${name} failed: ${error instanceof Error ? error.message : String(error)}`);
    }
  };
}

document.addEventListener('contextmenu', (event) => event.preventDefault());

const model = createFloatPanelModel({
  invokeCommand,
  logger: panelLogger,
  helpers: { estimateTranscribeTime, estimateLlmTime },
  storage: pageStorage(),
  clock: browserClock(),
});
const drag = createPanelDrag({ win: getCurrentWindow(), invokeCommand, logger: panelLogger });

Promise.all([initPerformanceCache(), initLlmPerformanceCache()]);

for (const [name, handler] of Object.entries(model.events)) {
  listenEvent(name, guarded(name, handler)).catch((error) => panelLogger.error(`Failed to listen ${name}: ${error}`));
}
Promise.resolve()
  .then(() => onLlmProgress((progress) => model.onLlmProgress(progress)))
  .catch((error) => panelLogger.error(`Failed to subscribe to llm-progress: ${error}`));
i18n.followStorageEvents(window);

const root = document.getElementById('root');
if (root) {
  render(
    <main class="page" data-page="float">
      <FloatPanel model={model} drag={drag} />
    </main>,
    root,
  );
} else {
  logger.error('No root element found: the float panel cannot render.');
}
