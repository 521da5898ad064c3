// The page's model downloads: the download module's commands and events, the
// per-key download marks, making sure the global speech model is present, and
// the offer to switch to a freshly downloaded precision.
import { DEFAULT_ASR_MODEL, getAsrModelList as defaultModelList, modelKey, parseModelId } from '../../shared/model-keys.js';
import { createLogger, invokeCommand, listenEvent } from '../../shared/logger.js';

const SOURCE_KEYS = ['name', 'url', 'isChinaAccessible', 'priority'];

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

const compact = (record) => Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined && value !== null && value !== ''));

// The download sources go first to the China-accessible hubs when the
// interface language is Chinese; with no language known, they do.
export function isChineseLanguage({ storage = globalThis.localStorage, navigator = globalThis.navigator } = {}) {
  let stored = null;
  try {
    stored = storage?.getItem('uiLanguage') ?? null;
  } catch {
    stored = null;
  }
  if (typeof stored === 'string' && stored !== '') return stored.startsWith('zh');
  const browser = navigator?.language || navigator?.userLanguage;
  if (typeof browser === 'string' && browser !== '') return browser.startsWith('zh');
  return true;
}

// The download module (log module "Downloader").
export function createDownloadModule({ invoke = invokeCommand, listen = listenEvent, logger = createLogger('Downloader') } = {}) {
  const checkModelExists = (key) => invoke('check_model_exists_cmd', { modelId: key });

  // Never rejects: a failed call answers {success: false, modelId, error}.
  async function downloadModelWithSource(key, sources, preferredSource, preferChina) {
    const args = {
      modelId: key,
      sources: (Array.isArray(sources) ? sources : []).map((source) => Object.fromEntries(SOURCE_KEYS.map((name) => [name, source?.[name]]))),
      preferredSource: preferredSource ?? null,
      preferChina: preferChina ?? null,
    };
    try {
      const answer = await invoke('download_model_with_source', args);
      return compact({ success: answer?.success === true, modelId: answer?.modelId ?? key, path: answer?.path, error: answer?.error, source: answer?.source });
    } catch (error) {
      logger.error(`download_model_with_source failed: ${errorText(error)}`);
      return { success: false, modelId: key, error: errorText(error) };
    }
  }

  const subscribe = (name) => (handler) => listen(name, (event) => handler(event?.payload));

  return {
    checkModelExists,
    downloadModelWithSource,
    subscribeToDownloadProgress: subscribe('download-progress'),
    subscribeToDownloadComplete: subscribe('download-complete'),
    subscribeToDownloadError: subscribe('download-error'),
    switchAsrModel: (oldModelId, newModelId) => invoke('switch_asr_model', { oldModelId, newModelId }),
    isModelLoaded: (key) => invoke('is_model_loaded', { modelId: key }),
  };
}

const modelNameFromSettings = (config, id) => (config?.models ?? []).find((model) => model?.id === id)?.name ?? id;

// The controller's side: marks, ensure, download events.
// getConfig() answers the page's settings record (none until loaded);
// saveConfigRecord(record) replaces and saves it; replaceConfigRecord(record)
// only replaces it (after a reload); loadConfig() reloads from the back end.
// onStatesChange(marks) and onDownloadFailed(failed) drive the view.
export function createModelDownloads({
  module = createDownloadModule(),
  getAsrModelList = defaultModelList,
  getConfig,
  saveConfigRecord,
  replaceConfigRecord,
  loadConfig,
  toast,
  t,
  onStatesChange = () => {},
  onDownloadFailed = () => {},
  preferChina = () => isChineseLanguage(),
  logger = createLogger('App'),
}) {
  let states = {};
  // Keys an ensure is checking right now, and keys whose download call has
  // answered (a late progress event of theirs sets no mark again).
  const ensuring = new Set();
  const answered = new Set();
  const unsubscribers = [];

  function setStates(next) {
    states = next;
    onStatesChange(states);
  }

  function setMark(key, mark) {
    setStates({ ...states, [key]: mark });
  }

  function removeMark(key) {
    if (!Object.hasOwn(states, key)) return;
    const next = { ...states };
    delete next[key];
    setStates(next);
  }

  const isDownloading = (key) => states[key]?.downloading === true;

  async function startModelDownload(request) {
    const key = request.id;
    answered.delete(key);
    setMark(key, { downloading: true });
    try {
      const answer = await module.downloadModelWithSource(key, request.downloadUrls, undefined, preferChina());
      if (!answer.success) logger.warn(`Download of ${key} did not succeed: ${answer.error ?? ''}`);
    } catch (error) {
      logger.error(`Download failed: ${errorText(error)}`);
    } finally {
      // The answer ends the download whether or not an end event came.
      answered.add(key);
      removeMark(key);
    }
  }

  async function ensureAsrModel(showToast = false) {
    let key = '';
    try {
      let config = getConfig();
      if (!config) return;
      let ref = config.globalModelConfig?.asrModel;
      if (!ref?.modelId) {
        ref = { ...DEFAULT_ASR_MODEL };
        config = { ...config, globalModelConfig: { ...config.globalModelConfig, asrModel: ref } };
        await saveConfigRecord(config);
      }
      key = modelKey(ref);
      if (isDownloading(key) || ensuring.has(key)) return;
      ensuring.add(key);
      if (await module.checkModelExists(key)) return;
      const list = await getAsrModelList();
      const wanted = ref.modelId.toLowerCase();
      const entry = (Array.isArray(list) ? list : []).find((item) => typeof item?.preset?.id === 'string' && item.preset.id.toLowerCase() === wanted);
      const sources = entry?.preset?.downloadUrls;
      if (!Array.isArray(sources) || sources.length === 0) {
        logger.warn(`[ASR] No download source for built-in model: ${key}`);
        return;
      }
      if (showToast) toast({ type: 'info', title: t('toast.asrModelDownloadStarted', { name: entry.preset.name }) });
      const download = startModelDownload({ id: key, name: entry.preset.name, modelType: 'asr', downloadUrls: sources });
      ensuring.delete(key);
      await download;
    } catch (error) {
      logger.error(`[ASR] ensure built-in model failed: ${errorText(error)}`);
    } finally {
      ensuring.delete(key);
    }
  }

  function onProgress(payload) {
    const key = payload?.modelId;
    // The update download's payload carries no model id.
    if (typeof key !== 'string' || key === '' || answered.has(key)) return;
    const progress = compact({
      modelId: key,
      downloaded: payload.downloaded,
      total: payload.total,
      percentage: payload.percentage,
      speed: payload.speed,
      source: payload.source,
    });
    setMark(key, { downloading: true, progress });
  }

  async function switchTo(baseId, quant) {
    const config = getConfig();
    const oldKey = modelKey(config?.globalModelConfig?.asrModel);
    const newKey = modelKey({ modelId: baseId, quantization: quant });
    try {
      const answer = await module.switchAsrModel(oldKey, newKey);
      if (answer?.success) {
        const current = getConfig() ?? config;
        await saveConfigRecord({ ...current, globalModelConfig: { ...current.globalModelConfig, asrModel: { modelId: baseId, quantization: quant } } });
        toast({ type: 'success', title: t('download.switchSuccess') });
      } else {
        toast({ type: 'error', title: t('download.switchFailed'), description: answer?.error ?? '' });
      }
    } catch (error) {
      logger.error(`Failed to switch model: ${errorText(error)}`);
      toast({ type: 'error', title: t('download.switchFailed'), description: errorText(error) });
    }
  }

  async function onComplete(payload) {
    const key = payload?.modelId;
    if (typeof key !== 'string') return;
    removeMark(key);
    let config;
    try {
      config = await loadConfig();
      replaceConfigRecord(config);
    } catch (error) {
      logger.error(`Failed to reload config: ${errorText(error)}`);
      return;
    }
    const ref = config?.globalModelConfig?.asrModel;
    const { baseId, quant } = parseModelId(key);
    if (!ref?.modelId || ref.modelId !== baseId || !quant || quant === (ref.quantization ?? '').toUpperCase()) return;
    toast({
      type: 'success',
      title: t('download.quantDownloadComplete', { model: modelNameFromSettings(config, baseId), quant: quant.toUpperCase() }),
      description: t('download.switchQuantHint'),
      action: { label: t('download.switchNow'), onClick: () => switchTo(baseId, quant) },
    });
  }

  function onError(payload) {
    const key = payload?.modelId;
    if (typeof key !== 'string') return;
    logger.error(`Download failed for model ${key}: ${payload?.error ?? ''}`);
    removeMark(key);
    onDownloadFailed({ modelId: key, modelName: modelNameFromSettings(getConfig(), key), error: payload?.error ?? '' });
  }

  async function start() {
    const subscriptions = [
      module.subscribeToDownloadProgress(onProgress),
      module.subscribeToDownloadComplete(onComplete),
      module.subscribeToDownloadError(onError),
    ];
    for (const subscription of subscriptions) {
      try {
        unsubscribers.push(await subscription);
      } catch (error) {
        logger.error(`Failed to listen for download events: ${errorText(error)}`);
      }
    }
  }

  function dispose() {
    for (const unsubscribe of unsubscribers.splice(0)) unsubscribe();
  }

  return {
    start,
    dispose,
    ensureAsrModel,
    startModelDownload,
    checkModelExists: module.checkModelExists,
    getStates: () => states,
  };
}
