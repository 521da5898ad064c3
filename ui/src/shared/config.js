// The main page's copy of config.json (`PageConfig`), its mapping to and from
// the back end's record, and the load and save operations.
//
// A save never resets what the page does not hold: the module keeps the last
// back-end record it loaded or saved and writes the page's fields over it, so
// keys such as logLevel, llmProvider, llmModels, a scene's loadStrategy or a
// model's ggufConfig go back as they came.
import { invokeCommand } from './logger.js';

const SCENE_KEYS = ['id', 'name', 'shortcut', 'model', 'modelId', 'autoType', 'enabled', 'promptType', 'customPrompt'];
const MODEL_KEYS = [
  'id',
  'name',
  'backend',
  'size',
  'downloaded',
  'path',
  'downloadUrls',
  'languages',
  'description',
  'supportsAutoDetect',
  'supportsStreaming',
  'accuracyScore',
  'speedScore',
  'defaultLanguage',
];
const SOURCE_KEYS = ['name', 'url', 'isChinaAccessible', 'priority'];
const LLM_KEYS = ['enabled', 'provider', 'systemPrompt', 'maxTokens', 'temperature'];
const LLM_PROVIDER_KEYS = ['providerType', 'enabled', 'baseUrl', 'apiKey', 'model', 'timeoutSecs'];
const PROFILE_KEYS = ['id', 'sceneId', 'enabled', 'providerId', 'model', 'userPromptType', 'userPromptCustom', 'maxTokens', 'temperature'];
const PROVIDER_INSTANCE_KEYS = ['metaId', 'enabled', 'baseUrl', 'apiKey', 'defaultModel', 'contextLimit', 'maxTokens', 'keepAlive'];

// The page record's plain fields and the JSON type each must have.
const PLAIN_FIELDS = {
  configVersion: 'number',
  globalModelConfig: 'object',
  llmPromptPresets: 'object',
  userDictionary: 'object',
  autoStart: 'boolean',
  minimizeToTrayOnStartup: 'boolean',
  defaultMicrophone: 'string',
  checkUpdates: 'boolean',
  showShortcutHint: 'boolean',
  maxHistoryRecords: 'number',
  maxRecordingDuration: 'number',
  segmentTranscribe: 'boolean',
  previewHeight: 'string',
  tutorialCompleted: 'boolean',
  versionInfoUrl: 'string',
  asrIdleTimeoutSeconds: 'number',
};
const PAGE_FIELDS = [
  ...Object.keys(PLAIN_FIELDS),
  'models',
  'modelLanguagePrefs',
  'modelQuantPrefs',
  'scenes',
  'llm',
  'llmProfiles',
  'llmProviders',
  'outputScript',
];
const OUTPUT_SCRIPTS = ['zh-CN', 'zh-TW'];

export const DEFAULT_PAGE_LLM = Object.freeze({
  enabled: false,
  provider: Object.freeze({ providerType: 'ollama', enabled: true, baseUrl: 'http://127.0.0.1:11434', model: 'qwen2.5:3b', timeoutSecs: 30 }),
  systemPrompt: '',
  maxTokens: 1024,
  temperature: 0.3,
});

const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function hasType(value, type) {
  if (type === 'object') return isPlainObject(value);
  if (type === 'number') return typeof value === 'number' && Number.isFinite(value);
  return typeof value === type;
}

// Leaves out undefined values, as JSON would.
function compact(record) {
  return Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined));
}

function pick(record, keys) {
  return isPlainObject(record) ? compact(Object.fromEntries(keys.map((key) => [key, record[key]]))) : undefined;
}

const clone = (value) => (value === undefined ? undefined : structuredClone(value));

function textMap(value) {
  if (!isPlainObject(value)) return undefined;
  return Object.fromEntries(Object.entries(value).filter(([, text]) => typeof text === 'string'));
}

function providerMap(value) {
  if (!isPlainObject(value)) return undefined;
  return Object.fromEntries(
    Object.entries(value)
      .filter(([, instance]) => isPlainObject(instance))
      .map(([id, instance]) => [id, pick(instance, PROVIDER_INSTANCE_KEYS)]),
  );
}

function llmRecord(value) {
  if (!isPlainObject(value)) return undefined;
  const record = pick(value, LLM_KEYS);
  if (record.provider !== undefined) record.provider = pick(record.provider, LLM_PROVIDER_KEYS);
  return compact(record);
}

const objects = (list) => (Array.isArray(list) ? list.filter(isPlainObject) : []);

function modelRef(value) {
  const ref = isPlainObject(value) ? value : {};
  return compact({
    modelId: typeof ref.modelId === 'string' ? ref.modelId : '',
    quantization: typeof ref.quantization === 'string' ? ref.quantization : undefined,
  });
}

function sceneFromBackend(scene) {
  const page = pick(scene, SCENE_KEYS);
  page.model = modelRef(scene.model);
  page.autoType = typeof page.autoType === 'boolean' ? page.autoType : true;
  return page;
}

function sceneToBackend(scene) {
  const held = pick(scene, SCENE_KEYS);
  return compact({
    ...held,
    name: held.name || held.promptType || 'Unknown',
    model: modelRef(held.model),
    loadStrategy: { type: 'Always' },
    autoType: held.autoType ?? true,
  });
}

function modelFromBackend(model) {
  const page = pick(model, MODEL_KEYS);
  page.size = typeof page.size === 'string' && page.size !== '' ? page.size : '0MB';
  page.downloaded = typeof page.downloaded === 'boolean' ? page.downloaded : false;
  page.downloadUrls = objects(page.downloadUrls).map((source) => pick(source, SOURCE_KEYS));
  page.languages = Array.isArray(page.languages) ? page.languages.filter((code) => typeof code === 'string') : [];
  return page;
}

function modelToBackend(model) {
  const page = pick(model, MODEL_KEYS);
  if (Array.isArray(page.downloadUrls)) page.downloadUrls = objects(page.downloadUrls).map((source) => pick(source, SOURCE_KEYS));
  return page;
}

// Back end (`config::AppConfig` JSON) → page record. Missing keys and values
// of the wrong type read as absent (or the field's default); nothing throws.
export function configFromBackend(backend) {
  const source = isPlainObject(backend) ? backend : {};
  const page = {};
  for (const [field, type] of Object.entries(PLAIN_FIELDS)) {
    if (hasType(source[field], type)) page[field] = clone(source[field]);
  }
  if (Array.isArray(source.models)) page.models = objects(source.models).map(modelFromBackend);
  page.modelLanguagePrefs = textMap(source.modelLanguagePrefs);
  page.modelQuantPrefs = textMap(source.modelQuantPrefs);
  page.scenes = objects(source.scenes).map(sceneFromBackend).map(clone);
  page.llm = clone(llmRecord(source.llm));
  if (Array.isArray(source.llmProfiles)) page.llmProfiles = clone(objects(source.llmProfiles).map((profile) => pick(profile, PROFILE_KEYS)));
  page.llmProviders = clone(providerMap(source.llmProviders));
  if (OUTPUT_SCRIPTS.includes(source.outputScript)) page.outputScript = source.outputScript;
  return compact(page);
}

// Keys of `loaded` that the page's mapping does not write go back as loaded.
function overlay(mapped, loaded, pageKeys) {
  if (!isPlainObject(loaded)) return mapped;
  const kept = Object.fromEntries(Object.entries(loaded).filter(([key]) => !pageKeys.includes(key)));
  return { ...clone(kept), ...mapped };
}

function overlayById(mappedList, loadedList, pageKeys) {
  if (!Array.isArray(mappedList)) return mappedList;
  const loadedById = new Map();
  for (const entry of objects(loadedList)) if (!loadedById.has(entry.id)) loadedById.set(entry.id, entry);
  return mappedList.map((entry) => overlay(entry, loadedById.get(entry.id), pageKeys));
}

function overlayMap(mappedMap, loadedMap, pageKeys) {
  if (!isPlainObject(mappedMap) || !isPlainObject(loadedMap)) return mappedMap;
  return Object.fromEntries(Object.entries(mappedMap).map(([id, value]) => [id, overlay(value, loadedMap[id], pageKeys)]));
}

// Page record → back end JSON. Given the last loaded back-end record
// (`loaded`), what the page does not hold is taken from it.
export function configToBackend(config, loaded) {
  const page = isPlainObject(config) ? config : {};
  const mapped = {};
  for (const field of Object.keys(PLAIN_FIELDS)) mapped[field] = clone(page[field]);
  mapped.models = Array.isArray(page.models) ? objects(page.models).map(modelToBackend).map(clone) : [];
  mapped.modelLanguagePrefs = clone(page.modelLanguagePrefs) ?? {};
  mapped.modelQuantPrefs = clone(page.modelQuantPrefs) ?? {};
  mapped.scenes = objects(page.scenes).map(sceneToBackend).map(clone);
  mapped.llm = clone(llmRecord(page.llm)) ?? structuredClone(DEFAULT_PAGE_LLM);
  if (Array.isArray(page.llmProfiles)) mapped.llmProfiles = clone(objects(page.llmProfiles).map((profile) => pick(profile, PROFILE_KEYS)));
  mapped.llmProviders = clone(providerMap(page.llmProviders));
  mapped.segmentTranscribe = page.segmentTranscribe ?? true;
  mapped.outputScript = page.outputScript;
  const backend = compact(mapped);
  if (!isPlainObject(loaded)) return backend;

  const merged = overlay(backend, loaded, PAGE_FIELDS);
  // A script the page does not offer (zh-HK) reads as absent and is kept.
  if (backend.outputScript === undefined && typeof loaded.outputScript === 'string') merged.outputScript = loaded.outputScript;
  merged.scenes = overlayById(backend.scenes, loaded.scenes, SCENE_KEYS);
  // The page always sends Always; a stored strategy of the same scene stays.
  merged.scenes.forEach((scene, index) => {
    const stored = objects(loaded.scenes).find((entry) => entry.id === backend.scenes[index].id)?.loadStrategy;
    if (isPlainObject(stored)) scene.loadStrategy = clone(stored);
  });
  merged.models = overlayById(backend.models, loaded.models, MODEL_KEYS);
  merged.llm = overlay(backend.llm, loaded.llm, LLM_KEYS);
  if (isPlainObject(merged.llm.provider)) merged.llm.provider = overlay(backend.llm.provider, loaded.llm?.provider, LLM_PROVIDER_KEYS);
  if (backend.llmProfiles) merged.llmProfiles = overlayById(backend.llmProfiles, loaded.llmProfiles, PROFILE_KEYS);
  if (backend.llmProviders) merged.llmProviders = overlayMap(backend.llmProviders, loaded.llmProviders, PROVIDER_INSTANCE_KEYS);
  return merged;
}

function deepEqual(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keysA = Object.keys(a).filter((key) => a[key] !== undefined);
  const keysB = Object.keys(b).filter((key) => b[key] !== undefined);
  return keysA.length === keysB.length && keysA.every((key) => deepEqual(a[key], b[key]));
}

// A value the view still holds from an earlier load, which the latest load
// changed, is the back end's change: the latest value wins. Everything else
// the view holds is its own and wins.
function takeReloaded(held, earlier, latest) {
  if (deepEqual(held, latest)) return held;
  if (earlier.some((value) => deepEqual(held, value))) return clone(latest);
  if (!isPlainObject(held) || !isPlainObject(latest)) return held;
  const out = {};
  for (const key of new Set([...Object.keys(held), ...Object.keys(latest)])) {
    const value = takeReloaded(
      held[key],
      earlier.filter(isPlainObject).map((record) => record[key]),
      latest[key],
    );
    if (value !== undefined) out[key] = value;
  }
  return out;
}

const EARLIER_RECORDS_KEPT = 8;

// invoke(command, args): resolves with the result, rejects with the error text.
export function createConfigModule({ invoke }) {
  // The back end's record as last loaded or saved; the page records a view
  // may still hold from before it; whether a load came after the last save.
  let loaded = null;
  let earlierPages = [];
  let reloaded = false;

  function rememberLoad(record) {
    if (loaded !== null) {
      earlierPages = [...earlierPages, configFromBackend(loaded)].slice(-EARLIER_RECORDS_KEPT);
      reloaded = true;
    }
    loaded = structuredClone(record);
  }

  function rememberSave(held, sent) {
    loaded = structuredClone(sent);
    earlierPages = isPlainObject(held) ? [structuredClone(held)] : [];
    reloaded = false;
  }

  async function loadBackend() {
    const result = await invoke('load_config');
    const record = isPlainObject(result?.config) ? result.config : {};
    rememberLoad(record);
    return { config: configFromBackend(record), versionMatches: result?.versionMatches !== false };
  }

  async function loadConfig() {
    return (await loadBackend()).config;
  }

  async function loadConfigWithNotice() {
    return loadBackend();
  }

  // Resolves once the back end has written the file; rejects with its text.
  async function saveConfig(record) {
    let held = record;
    if (reloaded && isPlainObject(record)) {
      held = takeReloaded(record, earlierPages, configFromBackend(loaded));
      held.scenes ??= [];
    }
    const backend = configToBackend(held, loaded ?? undefined);
    await invoke('save_config', { config: backend });
    rememberSave(held, backend);
  }

  return { loadConfig, loadConfigWithNotice, saveConfig };
}

export const { loadConfig, loadConfigWithNotice, saveConfig } = createConfigModule({ invoke: invokeCommand });
export { getAsrModelList, parseModelId, QUANT_LABELS } from './model-keys.js';
