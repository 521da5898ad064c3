import { describe, expect, it } from 'vitest';
import { checkConflict, runStartup, syncTrayScenes } from '../../src/pages/main/startup.js';
import { createInProcessBackend, silentLogger } from './main-backend.js';

const t = (key, values) => (key === 'llmConfig.promptTypes.custom' ? 'Custom' : values ? `${key} ${JSON.stringify(values)}` : key);

describe('tray scene items', () => {
  it('names each scene by its prompt and gives its model key', async () => {
    const backend = createInProcessBackend();
    const scenes = [
      { id: 'a', name: 'A', shortcut: 'F5', enabled: true, promptType: 'lightPolish', customPrompt: 'mine', model: { modelId: 'sensevoice-small', quantization: 'Q8_0' } },
      { id: 'b', name: 'B', shortcut: '', enabled: false, promptType: '会议', model: { modelId: '' } },
    ];
    await syncTrayScenes(scenes, { getLlmPromptPresets: () => backend.invoke('get_llm_prompt_presets'), invoke: backend.invoke, t });
    expect(backend.callsOf('update_tray_menu')).toEqual([
      {
        scenes: [
          { id: 'a', name: 'Custom', shortcut: 'F5', modelId: 'sensevoice-small-Q8_0', enabled: true },
          { id: 'b', name: '会议', shortcut: '', modelId: '', enabled: false },
        ],
      },
    ]);
  });

  it('rejects when the presets cannot be read', async () => {
    const backend = createInProcessBackend();
    backend.fail('get_llm_prompt_presets', 'no presets');
    await expect(syncTrayScenes([], { getLlmPromptPresets: () => backend.invoke('get_llm_prompt_presets'), invoke: backend.invoke, t })).rejects.toBe('no presets');
    expect(backend.callsOf('update_tray_menu')).toEqual([]);
  });
});

describe('checkConflict', () => {
  const config = {
    scenes: [
      { id: '1', name: 'one', shortcut: 'F5', enabled: true },
      { id: '2', name: 'two', shortcut: 'F5', enabled: true },
      { id: '3', name: 'three', shortcut: 'F6', enabled: false },
      { id: '4', name: 'four', shortcut: 'RightAlt', enabled: true },
    ],
  };
  it.each([
    ['F5', '1', 'home.shortcutConflict {"shortcut":"F5","scene":"two"}'],
    ['F5', '2', 'home.shortcutConflict {"shortcut":"F5","scene":"one"}'],
    ['F6', '1', undefined],
    ['F7', '1', undefined],
    ['RightOption', '1', 'home.shortcutConflict {"shortcut":"RightOption","scene":"four"}'],
    ['RightOption', '4', undefined],
  ])('%s for scene %s', (shortcut, id, text) => {
    expect(checkConflict(config, shortcut, id, t)).toBe(text);
  });
  it('finds nothing without scenes', () => {
    expect(checkConflict({}, 'F5', '1', t)).toBeUndefined();
  });
});

describe('start-up', () => {
  function run(backend, overrides = {}) {
    const { logger, lines } = silentLogger();
    const seen = { loaded: null, done: 0, ready: 0 };
    const promise = runStartup({
      loadConfigWithNotice: async () => ({ config: (await backend.invoke('load_config')).config, versionMatches: backend.state.versionMatches }),
      loadHistory: () => backend.invoke('load_history'),
      syncTray: (scenes) => backend.invoke('update_tray_menu', { scenes }),
      emitAppReady: () => backend.emit('app-ready', null, { from: 'main' }),
      logger,
      onLoaded: (loaded) => (seen.loaded = loaded),
      onDone: () => seen.done++,
      ...overrides,
    });
    return promise.then(() => ({ seen, lines }));
  }

  it('loads, rebuilds the tray and then tells the back end it is ready', async () => {
    const backend = createInProcessBackend();
    backend.state.versionMatches = false;
    const { seen } = await run(backend);
    expect(backend.steps()).toEqual(['load_config', 'load_history', 'update_tray_menu', '>app-ready']);
    expect(seen.loaded.resetNotice).toBe(true);
    expect(seen.done).toBe(1);
  });

  it('still sends app-ready when the tray update fails', async () => {
    const backend = createInProcessBackend();
    backend.fail('update_tray_menu', 'Tray not initialized');
    const { lines } = await run(backend);
    expect(backend.steps().at(-1)).toBe('>app-ready');
    expect(lines.map((line) => line.message)).toContain('[启动] Tray menu 更新失败（非关键错误）: Tray not initialized');
  });

  it('sends nothing after a failed settings load and ends the loading state', async () => {
    const backend = createInProcessBackend();
    backend.fail('load_config', 'Failed to read config file: denied');
    const { seen, lines } = await run(backend);
    expect(backend.steps()).toEqual(['load_config', 'load_history']);
    expect(seen.loaded).toBeNull();
    expect(seen.done).toBe(1);
    expect(lines.map((line) => line.message)).toContain('Failed to load config: Failed to read config file: denied');
  });
});
