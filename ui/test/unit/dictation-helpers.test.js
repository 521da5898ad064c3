import { describe, expect, it, vi } from 'vitest';
import { countWords, createDictationHelpers, getPromptTypeLabel, getScenePromptLabel } from '../../src/shared/dictation-helpers.js';
import { recordingLogger } from './shortcut-support.js';

// Helpers over a fake back end: answers maps a command to a value or a function of the arguments.
function setup(answers = {}) {
  const calls = [];
  const listeners = {};
  const out = { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
  const { logger, lines } = recordingLogger();
  const helpers = createDictationHelpers({
    invokeCommand: async (command, args) => {
      calls.push([command, args]);
      if (!Object.hasOwn(answers, command)) throw `Command ${command} not found`;
      const answer = answers[command];
      return typeof answer === 'function' ? answer(args) : answer;
    },
    listenEvent: async (name, handler) => {
      listeners[name] = handler;
      return () => delete listeners[name];
    },
    logger,
    console: out,
  });
  return { helpers, calls, listeners, out, lines };
}

describe('countWords', () => {
  it.each([
    ['six CJK characters, a blank and two letters', '今天天气很好 ok', 8],
    ['two English words and two CJK characters', 'hello world 你好', 3],
    ['as many CJK characters as letters, by characters', '你好 ab', 4],
    ['punctuation and digits count with CJK text', '你好，2026！', 8],
    ['a character outside the BMP counts two', '你好𠀀', 4],
    ['words split at runs of white space', '  one\t two\n\nthree  ', 3],
    ['only blanks', ' \t\n ', 0],
    ['the empty text', '', 0],
    ['no text', undefined, 0],
  ])('%s', (_, text, count) => {
    expect(countWords(text)).toBe(count);
  });
});

describe('estimateTranscribeTime', () => {
  const stats = {
    stats: {
      'sense-q8_0_GPU': { samples: 3, avgRtf: 0.1 },
      'two_GPU': { samples: 2, avgRtf: 0.2 },
      'broken_GPU': { samples: 5 },
      'text_CPU': { samples: '9', avgRtf: 'fast' },
    },
  };
  it.each([
    ['no statistics: GPU', 'none', 'GPU', { estimatedTime: 8, hasSufficientData: false, samples: 0, avgRtf: 0.8 }],
    ['no statistics: any other device', 'none', 'CPU', { estimatedTime: 50, hasSufficientData: false, samples: 0, avgRtf: 5 }],
    ['three samples are used', 'sense-q8_0', 'GPU', { estimatedTime: 1, hasSufficientData: true, samples: 3, avgRtf: 0.1 }],
    ['two samples are not', 'two', 'GPU', { estimatedTime: 8, hasSufficientData: false, samples: 2, avgRtf: 0.2 }],
    ['an entry without avgRtf is no data', 'broken', 'GPU', { estimatedTime: 8, hasSufficientData: false, samples: 5, avgRtf: 0.8 }],
    ['fields that are no numbers are no data', 'text', 'CPU', { estimatedTime: 50, hasSufficientData: false, samples: 0, avgRtf: 5 }],
  ])('%s', async (_, model, device, estimate) => {
    const { helpers } = setup({ get_performance_stats: stats });
    await helpers.initPerformanceCache();
    expect(helpers.estimateTranscribeTime(model, device, 10)).toEqual(estimate);
  });

  it('loads once, and a failed load leaves the defaults without a retry', async () => {
    const { helpers, calls, out } = setup();
    await helpers.initPerformanceCache();
    await helpers.initPerformanceCache();
    expect(calls).toEqual([['get_performance_stats', undefined]]);
    expect(out.warn.mock.calls[0][0]).toMatch(/^\[Performance\] /);
    expect(helpers.estimateTranscribeTime('m', 'GPU', 10).estimatedTime).toBe(8);
  });

  it.each([null, {}, { stats: null }, { stats: [1, 2] }, 'stats'])('an answer %j counts as no statistics', async (answer) => {
    const { helpers } = setup({ get_performance_stats: answer });
    await helpers.initPerformanceCache();
    expect(helpers.getPerformanceCacheSnapshot()).toEqual({});
  });

  it('snapshots are copies', async () => {
    const { helpers } = setup({ get_performance_stats: stats });
    await helpers.initPerformanceCache();
    const snapshot = helpers.getPerformanceCacheSnapshot();
    delete snapshot['sense-q8_0_GPU'];
    expect(helpers.estimateTranscribeTime('sense-q8_0', 'GPU', 10).hasSufficientData).toBe(true);
  });
});

describe('estimateLlmTime', () => {
  const learned = {
    short: { samples: 3, avgTimeMs: 600 },
    medium: { samples: 2, avgTimeMs: 900 },
    longCharsPerSec: 40,
    longSamples: 1,
  };
  const stats = { stats: { learned, zero: { longCharsPerSec: 0, longSamples: 4 }, partial: { short: { samples: 5 } } } };
  it.each([
    ['short without data', 'none', 99, { estimatedTime: 1, hasSufficientData: false, interval: 'short', samples: 0, avgTimeMs: 1000 }],
    ['300 characters are medium', 'none', 300, { estimatedTime: 1.4, hasSufficientData: false, interval: 'medium', samples: 0, avgTimeMs: 1400 }],
    ['100 characters are medium', 'none', 100, { estimatedTime: 1.4, hasSufficientData: false, interval: 'medium', samples: 0, avgTimeMs: 1400 }],
    [
      '460 characters without data',
      'none',
      460,
      { estimatedTime: 3.4, hasSufficientData: false, interval: 'long', samples: 0, avgTimeMs: 3400, charsPerSec: 80 },
    ],
    ['a learned short time', 'learned', 10, { estimatedTime: 0.6, hasSufficientData: true, interval: 'short', samples: 3, avgTimeMs: 600 }],
    ['two medium samples are not enough', 'learned', 200, { estimatedTime: 1.4, hasSufficientData: false, interval: 'medium', samples: 2, avgTimeMs: 1400 }],
    [
      'a learned long speed from its first sample',
      'learned',
      460,
      { estimatedTime: 5.4, hasSufficientData: false, interval: 'long', samples: 1, avgTimeMs: 5400, charsPerSec: 40 },
    ],
    [
      'a speed of zero falls back to the default',
      'zero',
      460,
      { estimatedTime: 3.4, hasSufficientData: true, interval: 'long', samples: 4, avgTimeMs: 3400, charsPerSec: 80 },
    ],
    ['samples without a time are no data', 'partial', 10, { estimatedTime: 1, hasSufficientData: false, interval: 'short', samples: 5, avgTimeMs: 1000 }],
  ])('%s', async (_, model, length, estimate) => {
    const { helpers } = setup({ get_llm_performance_stats: stats });
    await helpers.initLlmPerformanceCache();
    expect(helpers.estimateLlmTime(model, length)).toEqual(estimate);
  });

  it('reloads the cache, and a failed reload keeps the old one', async () => {
    let answer = { stats: {} };
    const { helpers, out } = setup({
      get_llm_performance_stats: () => {
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
    });
    await helpers.initLlmPerformanceCache();
    answer = { stats: { m: { short: { samples: 3, avgTimeMs: 200 } } } };
    await helpers.reloadLlmPerformanceCache();
    expect(helpers.estimateLlmTime('m', 5).avgTimeMs).toBe(200);
    answer = new Error('Command failed');
    await helpers.reloadLlmPerformanceCache();
    expect(helpers.estimateLlmTime('m', 5).avgTimeMs).toBe(200);
    expect(out.error).toHaveBeenCalledWith('[Performance] 重新加载 LLM 性能统计失败: Command failed');
  });
});

describe('polishing call', () => {
  it('sends the scene, text and prompt and answers the response', async () => {
    const response = { success: false, text: 'abc', error: 'CONTEXT_TOO_LONG:3:2:1', tokensUsed: null };
    const { helpers, calls, lines } = setup({ llm_process_text_for_scene_with_progress: response });
    await expect(helpers.processTextForSceneWithProgress('s1', 'abc', 'P')).resolves.toEqual(response);
    expect(calls).toEqual([['llm_process_text_for_scene_with_progress', { sceneId: 's1', text: 'abc', prompt: 'P' }]]);
    expect(lines).toEqual([{ level: 'debug', message: 'processTextForSceneWithProgress: sceneId=s1, textLen=3, hasPrompt=true' }]);
  });

  it('passes a command error on unchanged', async () => {
    const { helpers } = setup({
      llm_process_text_for_scene_with_progress: () => {
        throw 'Scene not found';
      },
    });
    await expect(helpers.processTextForSceneWithProgress('gone', 'x', '')).rejects.toBe('Scene not found');
  });

  it('hands each progress payload to the callback and answers the unsubscribe', async () => {
    const { helpers, listeners, lines } = setup();
    const seen = [];
    const unsubscribe = await helpers.onLlmProgress((progress) => seen.push(progress));
    listeners['llm-progress']({ event: 'llm-progress', payload: { stage: 'decoding', percentage: 40 } });
    expect(seen).toEqual([{ stage: 'decoding', percentage: 40 }]);
    expect(lines.at(-1).message).toBe('LLM progress: stage=decoding, percentage=40');
    unsubscribe();
    expect(listeners).toEqual({});
  });

  it('reads prompt presets and providers', async () => {
    const { helpers } = setup({ get_llm_prompt_presets: null, get_provider_list: [{ meta: { id: 'ollama' }, instance: null }] });
    await expect(helpers.getLlmPromptPresets()).resolves.toBeNull();
    await expect(helpers.getProviderList()).resolves.toEqual([{ meta: { id: 'ollama' }, instance: null }]);
  });
});

describe('labels', () => {
  const translate = (key) => ({ 'llmConfig.promptTypes.meetingSecretary': '会议秘书', 'llmConfig.promptTypes.custom': 'Custom' })[key] ?? key;
  const presets = { 周报: 'Write a weekly report' };
  it.each([
    ['a built-in type', 'meetingSecretary', '', '会议秘书'],
    ['a custom prompt, whatever the type', 'meetingSecretary', 'Only fix typos.', 'Custom'],
    ['a blank custom prompt is none', 'meetingSecretary', '  ', '会议秘书'],
    ['a custom preset by its name', '周报', undefined, '周报'],
    ['neither', '', null, ''],
    ['no type at all', undefined, undefined, ''],
  ])('%s', (_, promptType, customPrompt, label) => {
    expect(getScenePromptLabel(promptType, customPrompt, translate, presets)).toBe(label);
  });

  it('labels prompt types alone', () => {
    expect(getPromptTypeLabel('meetingSecretary', translate, presets)).toBe('会议秘书');
    expect(getPromptTypeLabel('周报', translate, presets)).toBe('周报');
    expect(getPromptTypeLabel('', translate, presets)).toBe('');
  });
});

describe('logPerformanceComparison', () => {
  it.each([
    ['close estimates', { asrEstimatedTime: 1, asrActualTime: 1.05, llmEstimatedTime: 1, llmActualTime: 1 }, 97.5, '✅ 预估非常准确'],
    ['fair estimates', { asrEstimatedTime: 1, asrActualTime: 1.2 }, 80, '⚠️ 预估基本合理'],
    ['too slow', { asrEstimatedTime: 1, asrActualTime: 2 }, 0, '🔴 实际耗时超出预估，需要优化预估模型'],
    ['too generous', { asrEstimatedTime: 2, asrActualTime: 1 }, 50, '🟡 预估偏大，可考虑收紧'],
    ['no estimate', { asrEstimatedTime: 0, asrActualTime: 3 }, 100, '✅ 预估非常准确'],
  ])('%s', (_, report, accuracy, verdict) => {
    const { helpers, out } = setup();
    const result = helpers.logPerformanceComparison({ asrModelId: 'm', asrDevice: 'GPU', ...report });
    expect(result.accuracy).toBeCloseTo(accuracy);
    expect(result.verdict).toBe(verdict);
    expect(out.log.mock.calls.at(-1)[0]).toContain(verdict);
  });

  it('colours each part by the size of its difference', () => {
    const { helpers, out } = setup();
    // 5 %, 25 % and, over both parts, 15 %.
    helpers.logPerformanceComparison({ asrEstimatedTime: 1, asrActualTime: 1.05, llmModelId: 'l', llmEstimatedTime: 1, llmActualTime: 1.25 });
    const coloured = out.log.mock.calls.filter((call) => call.length === 2).map(([text, style]) => [text.split(':')[0], style]);
    expect(coloured).toEqual([
      ['%c[Performance] ASR  ()', 'color: green'],
      ['%c[Performance] LLM l', 'color: orange'],
      ['%c[Performance] 总计', 'color: orange'],
    ]);
  });
});
