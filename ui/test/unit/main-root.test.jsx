// @vitest-environment happy-dom
// The main window's root view mounted whole on the in-process fake back end:
// its start-up duties, the reloads and the toasts it shows.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MainRoot } from '../../src/pages/main/root-view.jsx';
import { changeLanguage, t } from '../../src/shared/i18n.js';
import { ToastProvider } from '../../src/shared/toast.jsx';
import { createInProcessBackend } from './main-backend.js';
// Loaded here, so the page's own dynamic imports of them resolve on the fake clock.
import '../../src/bridge/core.js';
import '../../src/bridge/event.js';
import '../../src/shared/keyhook.js';

let backend;
let root;

// The page's services reach the back end through the desktop shell's hook,
// which leads to the current test's back end.
globalThis.__TILOMA_SHELL__ = {
  invoke: (command, args) => backend.invoke(command, args),
  listen: (name, handler) => backend.listen(name, handler),
  emit: (name, payload, to) => backend.emit(name, payload, { to: to ?? null, from: 'main' }),
  window: { label: 'main', outerPosition: async () => ({ x: 0, y: 0 }), scaleFactor: async () => 1, setPosition: async () => {} },
};

const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

async function mount() {
  act(() =>
    render(
      <ToastProvider>
        <MainRoot />
      </ToastProvider>,
      root,
    ),
  );
  await flush(100);
}

async function emit(name, payload = null) {
  await backend.emit(name, payload);
  await flush(10);
}

const toasts = (text) => [...root.querySelectorAll('.toast-title')].filter((node) => node.textContent === text).length;
const sceneRows = () => [...root.querySelectorAll('.tm-scene-row')].map((row) => row.dataset.sceneId);
const logged = (prefix) => backend.state.logs.filter((line) => line.message.startsWith(prefix)).map((line) => line.message);
const page = () => [root.querySelector('main').dataset.currentPage, root.querySelector('[data-settings-tab][aria-pressed="true"]')?.dataset.settingsTab ?? null];
const click = async (selector) => {
  act(() => root.querySelector(selector).click());
  await flush(10);
};

beforeEach(() => {
  vi.useFakeTimers();
  for (const name of ['log', 'info', 'warn', 'error', 'debug']) vi.spyOn(console, name).mockImplementation(() => {});
  changeLanguage('en');
  backend = createInProcessBackend();
  // The global speech model is present, so start-up downloads nothing.
  backend.state.asrModels[0].downloadedQuants = ['Q8_0'];
  backend.state.config.globalModelConfig.asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' };
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up duties', () => {
  it('shows the config-reset notice once, when the guided tour is finished', async () => {
    const notice = t('settings.configResetNotice');
    backend.state.versionMatches = false;
    await mount();
    expect(logged('[App] [ConfigReset]')).toHaveLength(1);
    expect(toasts(notice)).toBe(0);
    backend.state.config.tutorialCompleted = true;
    await emit('tiloma-config-updated');
    expect(toasts(notice)).toBe(1);
    await emit('tiloma-config-updated');
    expect(toasts(notice)).toBe(1);
  });

  it('opens the settings on the shortcut tab on "navigate-to" "settings" only', async () => {
    await mount();
    await click('[data-nav="settings"]');
    await click('[data-settings-tab="about"]');
    await click('[data-nav="memory"]');
    await emit('navigate-to', 'home');
    expect(page()).toEqual(['memory', null]);
    await emit('navigate-to', 'settings');
    expect(page()).toEqual(['settings', 'shortcut']);
    expect(sceneRows()).toEqual(['1', '2']);
  });

  it('saves a scene list before it rebuilds the tray', async () => {
    await mount();
    await emit('navigate-to', 'settings');
    backend.clear();
    await click('[data-scene-id="2"] [data-action="move-up"]');
    expect(backend.steps().filter((step) => ['save_config', 'update_tray_menu'].includes(step))).toEqual(['save_config', 'update_tray_menu']);
    expect(backend.state.tray.map((item) => item.id)).toEqual(['2', '1']);
    expect(sceneRows()).toEqual(['2', '1']);
  });

  it('keeps the settings when a reload fails', async () => {
    await mount();
    await emit('navigate-to', 'settings');
    backend.state.config.scenes.reverse();
    await emit('tiloma-config-updated');
    expect(sceneRows()).toEqual(['2', '1']);
    backend.state.config.scenes.reverse();
    backend.fail('load_config', 'Failed to read config.json: locked');
    await emit('tiloma-config-updated');
    expect(sceneRows()).toEqual(['2', '1']);
    expect(logged('[App] [tiloma]')).toEqual(['[App] [tiloma] config reload failed: Failed to read config.json: locked']);
  });

  it('pre-initialises the audio capture for each new settings record', async () => {
    const preinits = () => backend.callsOf('preinit_audio_capture').length;
    await mount();
    expect(preinits()).toBe(1);
    await emit('tiloma-config-updated');
    expect(preinits()).toBe(2);
    await emit('navigate-to', 'settings');
    await click('[data-scene-id="2"] [data-action="move-up"]');
    expect(preinits()).toBe(3);
    backend.fail('load_config', 'locked');
    await emit('tiloma-config-updated');
    backend.fail('preinit_audio_capture', 'Failed to open microphone: busy');
    await click('[data-scene-id="1"] [data-action="move-up"]');
    expect(preinits()).toBe(4);
    expect(logged('[App] Audio capture')).toEqual([
      ...Array(3).fill('[App] Audio capture pre-initialized, first recording will be faster'),
      '[App] Audio capture pre-initialization failed, first recording may have latency',
    ]);
  });
});

describe('a paste refused for accessibility', () => {
  const KEY = { keycode: 'RightCtrl', rawCode: 62 };
  const tap = async () => {
    await emit('keyhook:key-event', { ...KEY, eventType: 'down' });
    await emit('keyhook:key-event', { ...KEY, eventType: 'up' });
    await flush(600);
  };

  it('shows its toast once for the dictation', async () => {
    await mount();
    await flush(500);
    expect(backend.state.blockRule).toContain('RightCtrl');
    backend.state.accessibility = false;
    backend.fail('tiloma_deliver', 'tiloma_deliver: not available yet');
    await tap();
    backend.state.previewText = 'hello';
    await tap();
    expect(backend.callsOf('simulate_input').map((args) => args.text)).toEqual(['hello']);
    expect(toasts(t('accessibility.pasteFailedToast'))).toBe(1);
    expect(root.querySelectorAll('.toast-title')).toHaveLength(1);
  });
});
