// Builds the dictation controller over the in-process fake back end.
import { configFromBackend } from '../../src/shared/config.js';
import { createDictationHelpers } from '../../src/shared/dictation-helpers.js';
import { createAudioModule, createRecorder } from '../../src/pages/main/audio.js';
import { createDictationController } from '../../src/pages/main/dictation-controller.js';
import { createHistoryModule } from '../../src/pages/main/history.js';
import { createKeyboard } from '../../src/pages/main/keyboard.js';
import { createInProcessBackend, silentConsole, silentLogger } from './main-backend.js';

const t = (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key);

export async function setupController({ llm = { providerId: 'ollama', model: 'qwen2.5:3b', enabled: true }, downloadStates = {}, tilomaSettings } = {}) {
  const backend = createInProcessBackend();
  const { state } = backend;
  state.asrModels[0].downloadedQuants = ['Q8_0'];
  state.config.globalModelConfig.asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' };
  state.config.globalModelConfig.llm = { ...state.config.globalModelConfig.llm, ...llm };
  state.config.models = [{ id: 'sensevoice-small', name: 'SenseVoice Small', backend: 'Tonvera', size: '239 MB', downloaded: true, languages: [] }];
  state.polish = (text) => `polished:${text}`;
  if (tilomaSettings) state.tilomaSettings = { ...state.tilomaSettings, ...tilomaSettings };

  const { logger, lines } = silentLogger();
  const target = new EventTarget();
  const dom = [];
  for (const name of ['history-updated', 'murvane:accessibility-denied']) target.addEventListener(name, () => dom.push(name));
  const view = { config: configFromBackend(state.config), history: [], toasts: [], dialogs: [], downloadStates };
  const helpers = createDictationHelpers({ invokeCommand: backend.invoke, listenEvent: backend.listen, logger, console: silentConsole() });
  const audio = createAudioModule({ invoke: backend.invoke, logger });
  const controller = createDictationController({
    invoke: backend.invoke,
    listen: backend.listen,
    emitTo: backend.emitTo,
    logger,
    console: silentConsole(),
    t,
    toast: (record) => view.toasts.push(record),
    getConfig: () => view.config,
    getDownloadStates: () => view.downloadStates,
    checkModelExists: (key) => backend.invoke('check_model_exists_cmd', { modelId: key }),
    openModelNotDownloaded: (name) => view.dialogs.push(name),
    prependHistory: (record) => view.history.unshift(record),
    history: createHistoryModule({ invoke: backend.invoke, logger }),
    helpers,
    keyboard: createKeyboard({ invoke: backend.invoke, logger, target }),
    createRecorder: (callbacks) => createRecorder({ audio, callbacks: () => callbacks, logger }),
    target,
  });
  await controller.start();
  backend.clear();
  return { backend, state, controller, view, lines, dom };
}

// Steps of the timeline without the float panel's own traffic.
export function commandSteps(backend) {
  return backend.steps().filter((step) => !step.startsWith('>float-panel-') && !step.startsWith('>preview-window-hide') && step !== '>microphone-initializing');
}
