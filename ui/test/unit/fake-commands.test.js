import { describe, expect, it } from 'vitest';
import { COMMANDS, createFakeState, readArguments } from '../fake-commands.mjs';

// Runs a command's built-in answer on a state; events are collected.
async function run(state, command, given = {}) {
  const events = [];
  const ctx = { state, window: 'main', emit: async (name, payload, to) => events.push({ name, payload, to: to ?? null }) };
  const entry = COMMANDS[command];
  try {
    return { result: await entry.run(readArguments(command, entry.args, given), ctx), events };
  } catch (error) {
    return { error, events };
  }
}

describe('fake back end commands', () => {
  it('answers the fresh settings until they are saved, then the migrated ones', async () => {
    const state = createFakeState();
    const fresh = (await run(state, 'load_config')).result;
    expect(fresh.versionMatches).toBe(true);
    expect(fresh.config.scenes.map((s) => s.promptType)).toEqual(['lightPolish', 'professionalPolish']);
    const { scenes } = fresh.config;
    await run(state, 'save_config', { config: { scenes: [{ ...scenes[0], promptType: '' }, { ...scenes[1], name: '翻译', promptType: '' }] } });
    const saved = (await run(state, 'load_config')).result.config;
    expect(saved.scenes.map((s) => s.promptType)).toEqual(['lightPolish', 'translate', 'optimizePrompt']);
    expect(saved.outputScript).toBe('zh-CN');
  });

  it('refuses save_config without scenes', async () => {
    expect((await run(createFakeState(), 'save_config', { config: {} })).error).toBe('invalid args `config` for command `save_config`: missing field `scenes`');
  });

  it('keeps history newest first and deletes an unknown id without error', async () => {
    const state = createFakeState();
    await run(state, 'add_history_record', { content: 'old', duration: 2, wordCount: 1, timestamp: 1000 });
    const added = (await run(state, 'add_history_record', { content: 'new', duration: 3, wordCount: 2, timestamp: 2000, rawContent: 'raw' })).result;
    expect(added.id).toMatch(/^2000-\d+$/);
    expect((await run(state, 'load_history')).result.map((r) => [r.content, 'rawContent' in r])).toEqual([
      ['new', true],
      ['old', false],
    ]);
    expect(await run(state, 'delete_history_record', { id: 'missing' })).toEqual({ result: null, events: [] });
    const stats = (await run(state, 'get_full_stats')).result;
    expect([stats.totalCount, stats.totalDuration, stats.totalWords, stats.activeDays]).toEqual([2, 5, 3, 1]);
  });

  it('emits the recording events in order, and refuses a stop without a recording', async () => {
    const state = createFakeState();
    expect((await run(state, 'stop_vad_recording')).error).toBe('No active recording');
    expect((await run(state, 'start_vad_recording', { sceneId: '1' })).events.map((e) => e.name)).toEqual(['microphone-initializing', 'recording-started']);
    const stop = await run(state, 'stop_vad_recording');
    expect(stop.events.map((e) => [e.name, e.payload.pendingDurationSecs])).toEqual([['streaming-recording-stopped', 0]]);
    const cancel = await run(state, 'cancel_recording');
    expect(cancel.events.map((e) => [e.name, e.to])).toEqual([
      ['streaming-recording-stopped', null],
      ['vad-status', 'float-panel'],
      ['recording-cancelled', null],
      ['preview-window-hide', 'float-panel'],
    ]);
  });

  it('sends show_float_panel state to the float panel with absent fields as null', async () => {
    const { events } = await run(createFakeState(), 'show_float_panel', { state: { visible: true, status: 'recording', sceneName: 'A' } });
    expect(events).toHaveLength(1);
    expect(events[0].to).toBe('float-panel');
    expect(events[0].payload).toMatchObject({ visible: true, status: 'recording', sceneName: 'A', text: null, skipLlm: null });
    expect('textLen' in events[0].payload).toBe(false);
  });

  const polishing = [
    { name: 'unknown scene', config: {}, sceneId: '9', error: 'Scene not found' },
    { name: 'no global model', config: {}, sceneId: '1', error: 'Global LLM not configured' },
    { name: 'unknown provider', config: { providerId: 'nope', model: 'm' }, sceneId: '1', error: '未找到 Provider: nope' },
    { name: 'cloud provider', config: { providerId: 'tiloma', model: 'tiloma-default' }, sceneId: '1', result: { success: true, text: '你好', error: null, tokensUsed: null } },
  ];
  for (const { name, config, sceneId, error, result } of polishing) {
    it(`polishing: ${name}`, async () => {
      const state = createFakeState();
      Object.assign(state.config.globalModelConfig.llm, config);
      expect(await run(state, 'llm_process_text_for_scene_with_progress', { sceneId, text: '你好' })).toMatchObject(error ? { error } : { result });
    });
  }

  it('answers memory commands with their texts; deleting an unknown id still announces a change', async () => {
    const state = createFakeState();
    expect((await run(state, 'tiloma_memory_add', { kind: 'term', text: '  ' })).error).toBe('empty');
    const item = (await run(state, 'tiloma_memory_add', { kind: 'term', text: ' Tiloma ' })).result;
    expect(item).toMatchObject({ text: 'Tiloma', status: 'approved', note: null, hits: 0 });
    expect(state.config.userDictionary.entries).toEqual([{ word: 'Tiloma', aliases: [] }]);
    expect((await run(state, 'tiloma_memory_update', { id: item.id, patch: { status: 'x', kind: 'y' } })).error).toBe('bad status x');
    expect((await run(state, 'tiloma_memory_update', { id: 'nope', patch: {} })).error).toBe('not found');
    await run(state, 'tiloma_memory_update', { id: item.id, patch: { status: 'rejected' } });
    expect(state.config.userDictionary.entries).toEqual([]);
    expect((await run(state, 'tiloma_memory_delete', { id: 'nope' })).events.map((e) => e.name)).toEqual(['tiloma-memory-changed']);
  });

  const learning = [
    { wrong: 'a', right: 'bb', status: null },
    { wrong: 'same', right: 'same', status: null },
    { wrong: 'xx', right: 'y'.repeat(41), status: null },
    { wrong: 'tilma', right: 'Tiloma', status: 'pending' },
  ];
  for (const { wrong, right, status } of learning) {
    it(`learns "${wrong}" → "${right.slice(0, 8)}" as ${status}`, async () => {
      expect((await run(createFakeState(), 'tiloma_learn_term', { wrong, right })).result).toBe(status);
    });
  }

  it('signs in with the code, makes the cloud model the global choice, and signs out again', async () => {
    const state = createFakeState();
    expect((await run(state, 'tiloma_auth_start', { email: 'no-at' })).error).toBe('邮箱格式不对');
    expect((await run(state, 'tiloma_auth_verify', { email: 'a@b.c', code: '000000' })).error).toBe('验证码不对或已过期');
    const signedIn = await run(state, 'tiloma_auth_verify', { email: 'a@b.c', code: state.authCode });
    expect(signedIn.result).toMatchObject({ loggedIn: true, email: 'a@b.c' });
    expect(signedIn.events.map((e) => e.name)).toEqual(['tiloma-auth-changed', 'tiloma-config-updated']);
    expect(state.config.globalModelConfig.llm).toMatchObject({ providerId: 'tiloma', model: 'tiloma-default' });
    await run(state, 'tiloma_logout');
    expect((await run(state, 'tiloma_auth_status')).result).toMatchObject({ loggedIn: false, email: '', me: null });
    expect(state.config.globalModelConfig.llm.providerId).toBe('');
  });

  it('lists the fifteen providers, tiloma first and custom last', async () => {
    const rows = (await run(createFakeState(), 'get_provider_list')).result;
    expect(rows).toHaveLength(15);
    expect([rows[0].meta.id, rows[14].meta.id, rows[0].instance]).toEqual(['tiloma', 'custom', null]);
  });

  it('reads bytes only in 0..255', async () => {
    expect((await run(createFakeState(), 'tiloma_save_wav', { data: [0, 256] })).error).toBe('invalid args `data` for command `tiloma_save_wav`: invalid value: integer `256`, expected u8');
  });
});
