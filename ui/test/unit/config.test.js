import { describe, expect, it } from 'vitest';
import { configFromBackend, configToBackend, createConfigModule, DEFAULT_PAGE_LLM } from '../../src/shared/config.js';
import { defaultConfig } from '../fake-records.mjs';

// A config.json as the back end answers it, with the keys the page never holds.
function storedConfig() {
  const config = defaultConfig();
  config.logLevel = 'debug';
  config.llmProvider = { ...config.llmProvider, providerType: 'openai', apiKey: 'sk-stored', model: 'gpt-x' };
  config.llmModels = [{ id: 'm', name: 'M' }];
  config.customAsrModelDirs = ['/data/asr'];
  config.outputScript = 'zh-HK';
  config.models = [
    {
      id: 'sensevoice-small',
      name: 'SenseVoice Small',
      size: '',
      downloaded: true,
      languages: ['zh'],
      ggufConfig: { quant: 'Q8_0' },
    },
  ];
  config.modelLanguagePrefs = { 'sensevoice-small': 'auto' };
  config.modelQuantPrefs = { 'sensevoice-small': 'Q8_0' };
  return config;
}

// A back end that answers load_config with `stored` and keeps what save_config sends.
function fakeBackend(stored, { saveError = null } = {}) {
  const backend = { stored: structuredClone(stored), sent: [] };
  backend.invoke = async (command, args) => {
    if (command === 'load_config') return { config: structuredClone(backend.stored), versionMatches: true };
    if (command === 'save_config') {
      backend.sent.push(structuredClone(args.config));
      if (saveError) throw saveError;
      backend.stored = structuredClone(args.config);
      return null;
    }
    throw `unexpected ${command}`;
  };
  return backend;
}

async function loadEditSave(stored, edit) {
  const backend = fakeBackend(stored);
  const module = createConfigModule({ invoke: backend.invoke });
  const page = await module.loadConfig();
  edit(page);
  await module.saveConfig(page);
  return { page, sent: backend.sent[0] };
}

// Paths whose values differ between two JSON values (key order aside).
function changedPaths(a, b, path = '') {
  const bothObjects = a !== null && b !== null && typeof a === 'object' && typeof b === 'object' && Array.isArray(a) === Array.isArray(b);
  if (!bothObjects) return Object.is(a, b) ? [] : [path];
  if (Array.isArray(a) && a.length !== b.length) return [path];
  return [...new Set([...Object.keys(a), ...Object.keys(b)])].flatMap((key) => changedPaths(a[key], b[key], path ? `${path}.${key}` : key));
}

describe('page configuration: one save from the page', () => {
  // without: the mapping alone (configToBackend with no loaded record);
  // with: through the module, which keeps the loaded record under the page's fields.
  const cases = [
    {
      name: "a Lazy scene's loadStrategy",
      read: (sent) => sent.scenes[1].loadStrategy,
      without: { type: 'Always' },
      with: { type: 'Lazy', idle_timeout: { idle_timeout: 300 } },
    },
    { name: 'logLevel "debug"', read: (sent) => sent.logLevel, without: undefined, with: 'debug' },
    { name: 'the stored llmProvider and its key', read: (sent) => sent.llmProvider?.apiKey, without: undefined, with: 'sk-stored' },
    { name: 'llmModels', read: (sent) => sent.llmModels, without: undefined, with: [{ id: 'm', name: 'M' }] },
    { name: 'customAsrModelDirs', read: (sent) => sent.customAsrModelDirs, without: undefined, with: ['/data/asr'] },
    { name: "a model's ggufConfig", read: (sent) => sent.models[0].ggufConfig, without: undefined, with: { quant: 'Q8_0' } },
    { name: 'an outputScript of zh-HK', read: (sent) => sent.outputScript, without: undefined, with: 'zh-HK' },
  ];
  it.each(cases)('$name: reset by the mapping alone, kept by the module', async ({ read, without, with: kept }) => {
    const page = configFromBackend(storedConfig());
    expect(read(configToBackend(page))).toEqual(without);
    const { sent } = await loadEditSave(storedConfig(), () => {});
    expect(read(sent)).toEqual(kept);
  });

  it('load, edit one field, save: exactly that field changes in the sent record', async () => {
    const stored = storedConfig();
    stored.outputScript = 'zh-TW';
    stored.models[0].size = '230MB';
    stored.models[0].downloadUrls = [{ name: 'hub', url: 'https://hub.invalid/m.gguf', isChinaAccessible: true, priority: 1 }];
    const { sent } = await loadEditSave(stored, (page) => {
      page.autoStart = false;
    });
    expect(changedPaths(stored, sent)).toEqual(['autoStart']);
  });

  it('a scene added on the page is sent with the Always strategy', async () => {
    const { sent } = await loadEditSave(storedConfig(), (page) => {
      page.scenes.push({ id: 'new', name: 'n', shortcut: 'F5', model: { modelId: '' }, enabled: true });
    });
    expect(sent.scenes.map((scene) => scene.loadStrategy.type)).toEqual(['Always', 'Lazy', 'Always']);
  });

  it('a removed field the page holds is removed, not brought back from the loaded record', async () => {
    const stored = storedConfig();
    stored.scenes[0].customPrompt = 'old prompt';
    stored.defaultMicrophone = 'usb-mic';
    const { sent } = await loadEditSave(stored, (page) => {
      delete page.scenes[0].customPrompt;
      delete page.defaultMicrophone;
    });
    expect(sent.scenes[0]).not.toHaveProperty('customPrompt');
    expect(sent).not.toHaveProperty('defaultMicrophone');
  });
});

describe('page configuration mapping', () => {
  const scene = (fields) => ({ id: 's', shortcut: 'F1', enabled: true, ...fields });
  it.each([
    { name: 'neither name nor promptType', held: scene({}), name_: 'Unknown' },
    { name: 'a promptType and no name', held: scene({ promptType: 'translate' }), name_: 'translate' },
    { name: 'a held name', held: scene({ name: 'Mine', promptType: 'translate' }), name_: 'Mine' },
  ])('scene name: $name', ({ held, name_ }) => {
    expect(configToBackend({ scenes: [held] }).scenes[0].name).toBe(name_);
  });

  it('a scene without model is sent with an empty modelId and no quantization key; autoType defaults to true', () => {
    const [sent] = configToBackend({ scenes: [scene({ name: 'x' })] }).scenes;
    expect(sent.model).toEqual({ modelId: '' });
    expect(JSON.stringify(sent.model)).toBe('{"modelId":""}');
    expect(sent.autoType).toBe(true);
    expect(configFromBackend({ scenes: [scene({ model: { modelId: 'a', quantization: 'Q4_0' } })] }).scenes[0]).toMatchObject({
      model: { modelId: 'a', quantization: 'Q4_0' },
      autoType: true,
    });
  });

  it('a model with an empty size reads as 0MB; one without downloadUrls reads and goes back with an empty list', () => {
    const page = configFromBackend({
      scenes: [],
      models: [{ id: 'a', name: 'A', size: '', downloadUrls: [{ name: 'hub', url: 'u', isChinaAccessible: true, priority: 1, extra: 1 }] }, { id: 'b', name: 'B' }],
    });
    expect(page.models.map(({ size, downloaded, downloadUrls }) => [size, downloaded, downloadUrls])).toEqual([
      ['0MB', false, [{ name: 'hub', url: 'u', isChinaAccessible: true, priority: 1 }]],
      ['0MB', false, []],
    ]);
    expect(configToBackend(page).models[1].downloadUrls).toEqual([]);
  });

  it('defaults of a save: segmentTranscribe true, empty maps and model list, the page llm record', () => {
    const sent = configToBackend({ scenes: [] });
    expect(sent).toMatchObject({ segmentTranscribe: true, modelLanguagePrefs: {}, modelQuantPrefs: {}, models: [], llm: DEFAULT_PAGE_LLM });
    expect(sent).not.toHaveProperty('outputScript');
    expect(configToBackend({ scenes: [], segmentTranscribe: false }).segmentTranscribe).toBe(false);
  });

  it('records copied key by key drop other keys', () => {
    const page = configFromBackend({
      scenes: [],
      llm: { enabled: true, provider: { providerType: 'ollama', apiKey: 'k', secret: 1 }, junk: 2 },
      llmProviders: { p1: { metaId: 'openai', apiKey: 'k', note: 'x' } },
      llmProfiles: [{ id: 'f', sceneId: 's', extra: true }],
    });
    expect(page.llm).toEqual({ enabled: true, provider: { providerType: 'ollama', apiKey: 'k' } });
    expect(page.llmProviders).toEqual({ p1: { metaId: 'openai', apiKey: 'k' } });
    expect(page.llmProfiles).toEqual([{ id: 'f', sceneId: 's' }]);
  });

  it.each(['zh-CN', 'zh-TW'])('keeps an outputScript of %s', (script) => {
    expect(configFromBackend({ scenes: [], outputScript: script }).outputScript).toBe(script);
  });

  it.each([
    { name: 'no record', backend: undefined },
    { name: 'a list', backend: [] },
    { name: 'scenes of the wrong type', backend: { scenes: 'x' } },
    {
      name: 'fields of the wrong types',
      backend: {
        scenes: [null, 3, { id: 1, name: 'a', autoType: 'yes', model: 'm' }],
        models: 5,
        autoStart: 'yes',
        maxRecordingDuration: 'long',
        asrIdleTimeoutSeconds: Number.NaN,
        outputScript: 3,
        modelLanguagePrefs: ['a'],
        modelQuantPrefs: { a: 1, b: 'Q8_0' },
        llm: 'x',
        llmProviders: { bad: 'x' },
        globalModelConfig: 'x',
        previewHeight: 2,
      },
    },
  ])('bad input ($name) reads as defaults without throwing, and saves', ({ backend }) => {
    const page = configFromBackend(backend);
    expect(page.scenes.every((entry) => entry.autoType === true && entry.model.modelId === '')).toBe(true);
    for (const field of ['models', 'autoStart', 'maxRecordingDuration', 'asrIdleTimeoutSeconds', 'outputScript', 'llm', 'globalModelConfig', 'previewHeight']) {
      expect(page).not.toHaveProperty(field);
    }
    if (backend?.modelQuantPrefs) expect(page.modelQuantPrefs).toEqual({ b: 'Q8_0' });
    expect(() => configToBackend(page, backend)).not.toThrow();
  });
});

describe('page configuration module', () => {
  it('loadConfigWithNotice passes versionMatches on', async () => {
    const module = createConfigModule({ invoke: async () => ({ config: defaultConfig(), versionMatches: false }) });
    const { config, versionMatches } = await module.loadConfigWithNotice();
    expect(versionMatches).toBe(false);
    expect(config.scenes).toHaveLength(2);
  });

  it('a refused load or save rejects with the back end text; a refused save keeps the loaded record', async () => {
    const refusedLoad = createConfigModule({ invoke: () => Promise.reject('Failed to parse config file: line 3') });
    await expect(refusedLoad.loadConfig()).rejects.toBe('Failed to parse config file: line 3');

    const backend = fakeBackend(storedConfig(), { saveError: 'Failed to write config file: disk full' });
    const module = createConfigModule({ invoke: backend.invoke });
    const page = await module.loadConfig();
    page.llmProvider = 'ignored';
    await expect(module.saveConfig(page)).rejects.toBe('Failed to write config file: disk full');
    await expect(module.saveConfig(page)).rejects.toBe('Failed to write config file: disk full');
    expect(backend.sent[1].logLevel).toBe('debug');
    expect(backend.sent[1].llmProvider.apiKey).toBe('sk-stored');
  });

  it('after a reload, a view still on the old copy does not write back what the back end changed', async () => {
    const backend = fakeBackend(storedConfig());
    const module = createConfigModule({ invoke: backend.invoke });
    const viewCopy = await module.loadConfig();

    // Sign-in on the back end: the cloud model becomes the global choice, a memory term lands in the dictionary.
    backend.stored.globalModelConfig.llm = { ...backend.stored.globalModelConfig.llm, providerId: 'tiloma', model: 'tiloma-default' };
    backend.stored.userDictionary.entries = [{ word: 'Tiloma', aliases: [] }];
    backend.stored.logLevel = 'trace';
    await module.loadConfig();

    viewCopy.autoStart = false;
    viewCopy.globalModelConfig.asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' };
    await module.saveConfig(viewCopy);
    const [sent] = backend.sent;
    expect(sent.autoStart).toBe(false);
    expect(sent.globalModelConfig).toEqual({
      asrModel: { modelId: 'sensevoice-small', quantization: 'Q8_0' },
      llm: { ...storedConfig().globalModelConfig.llm, providerId: 'tiloma', model: 'tiloma-default' },
    });
    expect(sent.userDictionary.entries).toEqual([{ word: 'Tiloma', aliases: [] }]);
    expect(sent.logLevel).toBe('trace');

    // Once saved, the next save is the page's own again: no stale merging.
    const next = await module.loadConfig();
    next.userDictionary.entries = [];
    await module.saveConfig(next);
    expect(backend.sent[1].userDictionary.entries).toEqual([]);
  });

  it("a view's own change to a field the back end also changed wins", async () => {
    const backend = fakeBackend(storedConfig());
    const module = createConfigModule({ invoke: backend.invoke });
    const viewCopy = await module.loadConfig();
    backend.stored.userDictionary.entries = [{ word: 'FromBackend', aliases: [] }];
    await module.loadConfig();
    viewCopy.userDictionary.entries = [{ word: 'Typed', aliases: [] }];
    await module.saveConfig(viewCopy);
    expect(backend.sent[0].userDictionary.entries).toEqual([{ word: 'Typed', aliases: [] }]);
  });
});
