import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDownloadModule, createModelDownloads, isChineseLanguage } from '../../src/pages/main/model-downloads.js';
import { modelPrecisionLabel, parseModelId } from '../../src/shared/model-keys.js';
import { createInProcessBackend, silentLogger } from './main-backend.js';

const t = (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key);

function setup({ asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' } } = {}) {
  const backend = createInProcessBackend();
  const { logger, lines } = silentLogger();
  const view = { config: { scenes: [], globalModelConfig: { asrModel }, models: [{ id: 'sensevoice-small', name: 'SenseVoice Small' }] }, saved: [], toasts: [], failed: [], marks: [] };
  const downloads = createModelDownloads({
    module: createDownloadModule({ invoke: backend.invoke, listen: backend.listen, logger }),
    getAsrModelList: () => backend.invoke('get_asr_model_list'),
    getConfig: () => view.config,
    saveConfigRecord: async (record) => {
      view.config = record;
      view.saved.push(record);
    },
    replaceConfigRecord: (record) => {
      view.config = record;
    },
    loadConfig: async () => ({ ...view.config, ...(await backend.invoke('load_config')).config }),
    toast: (record) => view.toasts.push(record),
    t,
    onStatesChange: (marks) => view.marks.push(marks),
    onDownloadFailed: (failed) => view.failed.push(failed),
    preferChina: () => false,
    logger,
  });
  return { backend, downloads, view, lines };
}

const downloadsOf = (ctx) => ctx.backend.callsOf('download_model_with_source');

describe('model keys', () => {
  it.each([
    ['sensevoice-small-q8_0', { baseId: 'sensevoice-small', quant: 'Q8_0' }],
    ['whisper', { baseId: 'whisper' }],
    ['model-bf16', { baseId: 'model', quant: 'BF16' }],
    ['Model-F16', { baseId: 'Model', quant: 'F16' }],
    ['', { baseId: '' }],
  ])('parses %j', (key, parsed) => {
    expect(parseModelId(key)).toEqual(parsed);
  });

  it.each([
    ['sensevoice-small-Q5_K_M', 'models.quantLabels.low'],
    ['sensevoice-small', 'models.quantLabels.medium'],
    ['other-Q4_0', 'Q4_0'],
    ['other', undefined],
  ])('labels the precision of %s', (key, label) => {
    const list = [{ preset: { id: 'sensevoice-small', name: 'SenseVoice Small', quant: 'Q8_0' } }];
    expect(modelPrecisionLabel(key, list, t)).toBe(label);
  });

  it.each([
    ['en', 'zh-CN', false],
    [null, 'zh-CN', true],
    [null, undefined, true],
    [null, 'en-US', false],
  ])('stored language %s, browser %s: preferChina %s', (stored, language, expected) => {
    const storage = { getItem: () => stored };
    expect(isChineseLanguage({ storage, navigator: { language } })).toBe(expected);
  });
});

describe('download marks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fills empty settings with the default model, downloads it and follows its events', async () => {
    const ctx = setup({ asrModel: { modelId: '' } });
    await ctx.downloads.start();
    await ctx.downloads.ensureAsrModel(false);
    expect(ctx.view.saved.map((record) => record.globalModelConfig.asrModel)).toEqual([{ modelId: 'sensevoice-small', quantization: 'Q8_0' }]);
    expect(downloadsOf(ctx)).toEqual([
      {
        modelId: 'sensevoice-small-Q8_0',
        sources: [
          { name: 'ModelScope', url: 'https://modelscope.invalid/sensevoice-small/', isChinaAccessible: true, priority: 0 },
          { name: 'HuggingFace', url: 'https://huggingface.invalid/sensevoice-small/', isChinaAccessible: false, priority: 1 },
        ],
        preferredSource: null,
        preferChina: false,
      },
    ]);
    expect(ctx.view.marks.map((marks) => marks['sensevoice-small-Q8_0']?.progress?.percentage ?? (marks['sensevoice-small-Q8_0'] ? 'started' : 'none'))).toEqual(['started', 50, 100, 'none']);
    expect(ctx.view.toasts).toEqual([]);
    expect(ctx.downloads.getStates()).toEqual({});
  });

  it('starts nothing when the model is present, also with the toast asked for', async () => {
    const ctx = setup();
    ctx.backend.state.asrModels[0].downloadedQuants = ['Q8_0'];
    await ctx.downloads.ensureAsrModel(true);
    expect(downloadsOf(ctx)).toEqual([]);
    expect(ctx.view.toasts).toEqual([]);
  });

  it('clears the mark when the call answers a failure without an end event', async () => {
    const ctx = setup();
    await ctx.downloads.start();
    ctx.backend.answer('download_model_with_source', { success: false, modelId: 'sensevoice-small-Q8_0', path: null, error: 'Download cancelled by user', source: null });
    await ctx.downloads.ensureAsrModel(true);
    expect(ctx.view.toasts.map((toast) => toast.title)).toEqual(['toast.asrModelDownloadStarted {"name":"SenseVoice Small"}']);
    expect(ctx.downloads.getStates()).toEqual({});
    expect(ctx.view.failed).toEqual([]);
  });

  it('clears the mark when the download call throws, and a later press starts it again', async () => {
    const ctx = setup();
    await ctx.downloads.start();
    ctx.backend.fail('download_model_with_source', 'bridge gone');
    await ctx.downloads.ensureAsrModel(false);
    expect(ctx.downloads.getStates()).toEqual({});
    ctx.backend.answer('download_model_with_source', { success: false, modelId: 'sensevoice-small-Q8_0', path: null, error: 'boom', source: null });
    await ctx.downloads.ensureAsrModel(false);
    expect(ctx.backend.callsOf('download_model_with_source')).toHaveLength(2);
  });

  it('clears the mark when the model turns out present at the call, and ignores its late progress', async () => {
    const ctx = setup();
    await ctx.downloads.start();
    ctx.backend.answer('download_model_with_source', (args) => ({ success: true, modelId: args.modelId, path: '/m.gguf', error: null, source: null }));
    await ctx.downloads.ensureAsrModel(false);
    await ctx.backend.emit('download-progress', { modelId: 'sensevoice-small-Q8_0', downloaded: 1, total: 2, percentage: 50, speed: 1, source: null });
    expect(ctx.downloads.getStates()).toEqual({});
  });

  it('opens the failed dialog on a download-error, naming the model key when settings do not know it', async () => {
    const ctx = setup();
    await ctx.downloads.start();
    const release = ctx.backend.hold('download_model_with_source');
    const ensure = ctx.downloads.ensureAsrModel(false);
    await vi.advanceTimersByTimeAsync(0);
    await ctx.backend.emit('download-error', { modelId: 'unknown-Q8_0', error: 'Failed to download model unknown-Q8_0 after 4 attempts: 404' });
    await ctx.backend.emit('download-error', { modelId: 'sensevoice-small-Q8_0', error: 'boom' });
    expect(ctx.view.failed.map((failed) => failed.modelName)).toEqual(['unknown-Q8_0', 'sensevoice-small-Q8_0']);
    expect(ctx.downloads.getStates()).toEqual({});
    ctx.backend.answer('download_model_with_source', { success: false, modelId: 'sensevoice-small-Q8_0', error: 'boom' });
    release();
    await ensure;
  });

  it('starts one download for a double click on the tile', async () => {
    const ctx = setup();
    await ctx.downloads.start();
    const release = ctx.backend.hold('check_model_exists_cmd');
    const first = ctx.downloads.ensureAsrModel(true);
    const second = ctx.downloads.ensureAsrModel(true);
    release();
    await Promise.all([first, second]);
    expect(ctx.backend.callsOf('check_model_exists_cmd')).toHaveLength(1);
    // Downloaded now: a later click only checks.
    await ctx.downloads.ensureAsrModel(true);
    expect(downloadsOf(ctx)).toHaveLength(1);
    expect(ctx.view.toasts).toHaveLength(1);
  });

  it('leaves the update download progress alone', async () => {
    const ctx = setup();
    await ctx.downloads.start();
    await ctx.backend.emit('download-progress', { downloaded: 10, totalSize: 100, progress: 10 });
    expect(ctx.view.marks).toEqual([]);
  });

  it('offers the switch to a newly downloaded precision and saves it', async () => {
    const ctx = setup();
    ctx.backend.state.config.globalModelConfig.asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' };
    ctx.backend.state.asrModels[0].downloadedQuants = ['Q8_0', 'F16'];
    await ctx.downloads.start();
    await ctx.backend.emit('download-complete', { modelId: 'sensevoice-small-Q8_0', path: '/a' });
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.view.toasts).toEqual([]);
    await ctx.backend.emit('download-complete', { modelId: 'sensevoice-small-f16', path: '/b' });
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.view.toasts.map((toast) => toast.title)).toEqual(['download.quantDownloadComplete {"model":"SenseVoice Small","quant":"F16"}']);
    ctx.view.toasts[0].action.onClick();
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.backend.callsOf('switch_asr_model')).toEqual([{ oldModelId: 'sensevoice-small-Q8_0', newModelId: 'sensevoice-small-F16' }]);
    expect(ctx.view.config.globalModelConfig.asrModel).toEqual({ modelId: 'sensevoice-small', quantization: 'F16' });
    expect(ctx.view.toasts.at(-1).title).toBe('download.switchSuccess');
  });

  it('keeps the old reference when the switch fails', async () => {
    const ctx = setup();
    ctx.backend.state.config.globalModelConfig.asrModel = { modelId: 'sensevoice-small', quantization: 'Q8_0' };
    await ctx.downloads.start();
    await ctx.backend.emit('download-complete', { modelId: 'sensevoice-small-F16', path: '/b' });
    await vi.advanceTimersByTimeAsync(0);
    ctx.view.toasts[0].action.onClick();
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.view.toasts.at(-1)).toEqual({ type: 'error', title: 'download.switchFailed', description: 'Model not found: sensevoice-small-F16' });
    expect(ctx.view.config.globalModelConfig.asrModel.quantization).toBe('Q8_0');
  });
});
