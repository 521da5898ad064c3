import { describe, expect, it } from 'vitest';
import { createHistoryModule } from '../../src/pages/main/history.js';
import { clampPage, clockText, dayGroups, diffChars, durationText, pageCount, pageRecords } from '../../src/pages/main/history-view.js';
import { createInProcessBackend } from './main-backend.js';
import { recordingLogger } from './shortcut-support.js';

describe('character difference', () => {
  const cases = [
    { from: 'abcd', to: 'abxd', want: [['same', 'ab'], ['removed', 'c'], ['added', 'x'], ['same', 'd']] },
    { from: 'abc', to: 'aXbc', want: [['same', 'a'], ['added', 'X'], ['same', 'bc']] },
    { from: 'ab', to: 'ba', want: [['removed', 'a'], ['same', 'b'], ['added', 'a']] },
    { from: '', to: 'abc', want: [['added', 'abc']] },
    { from: 'abc', to: '', want: [['removed', 'abc']] },
    { from: 'same', to: 'same', want: [['same', 'same']] },
    // A match four units ahead is found; five units ahead is beyond the look-ahead.
    { from: 'abcde', to: 'e', want: [['removed', 'abcd'], ['same', 'e']] },
    { from: 'abcdef', to: 'f', want: [['removed', 'a'], ['added', 'f'], ['removed', 'bcdef']] },
    { from: '今天天气好', to: '今天天气很好。', want: [['same', '今天天气'], ['added', '很'], ['same', '好'], ['added', '。']] },
  ];
  for (const { from, to, want } of cases) {
    it(`${from || '(empty)'} → ${to || '(empty)'}`, () => {
      expect(diffChars(from, to).map(({ type, text }) => [type, text])).toEqual(want);
    });
  }

  it('gives back both texts: same and removed make the original, same and added the polished one', () => {
    const segments = diffChars('the quick brown fox', 'a quick red fox!');
    expect(segments.filter((s) => s.type !== 'added').map((s) => s.text).join('')).toBe('the quick brown fox');
    expect(segments.filter((s) => s.type !== 'removed').map((s) => s.text).join('')).toBe('a quick red fox!');
  });
});

describe('day groups', () => {
  const now = new Date(2025, 2, 5, 0, 30).getTime();
  const at = (...parts) => new Date(...parts).getTime();
  const labels = (records, when = now) => dayGroups(records, when).map((group) => [group.label.key ?? group.label.text, group.records.map((r) => r.id)]);

  it('splits at local midnight into today and yesterday', () => {
    const records = [
      { id: 'b', timestamp: at(2025, 2, 5, 0, 1) },
      { id: 'a', timestamp: at(2025, 2, 4, 23, 59) },
      { id: 'c', timestamp: at(2025, 2, 3, 12, 0) },
    ];
    expect(labels(records)).toEqual([
      ['memory.today', ['b']],
      ['memory.yesterday', ['a']],
      ['3月3日', ['c']],
    ]);
  });

  it('labels a day a year back by month and day and joins other years of that day', () => {
    const records = [
      { id: 'today', timestamp: at(2025, 2, 5, 9, 0) },
      { id: 'jan', timestamp: at(2025, 0, 1, 9, 0) },
      { id: 'lastYear', timestamp: at(2024, 2, 5, 9, 0) },
      { id: 'older', timestamp: at(2023, 2, 5, 9, 0) },
      { id: 'janBefore', timestamp: at(2024, 0, 1, 9, 0) },
    ];
    expect(labels(records)).toEqual([
      ['memory.today', ['today']],
      ['1月1日', ['jan', 'janBefore']],
      ['3月5日', ['lastYear', 'older']],
    ]);
  });

  it('finds yesterday across a year boundary', () => {
    expect(labels([{ id: 'eve', timestamp: at(2024, 11, 31, 22, 0) }], at(2025, 0, 1, 8, 0))).toEqual([['memory.yesterday', ['eve']]]);
  });
});

describe('texts and paging', () => {
  it.each([
    [5, '0:05'],
    [75, '1:15'],
    [600, '10:00'],
    [0, '0:00'],
  ])('a duration of %i s shows as %s', (seconds, text) => expect(durationText(seconds)).toBe(text));

  it('shows two-digit local hours and minutes', () => {
    expect(clockText(new Date(2025, 2, 7, 9, 5).getTime())).toBe('09:05');
    expect(clockText(new Date(2025, 2, 7, 23, 59).getTime())).toBe('23:59');
  });

  it('pages 23 records as 10, 10 and 3 and moves past the end to the last page', () => {
    const records = Array.from({ length: 23 }, (_, i) => ({ id: String(i) }));
    expect(pageCount(23)).toBe(3);
    expect(pageRecords(records, 3).map((r) => r.id)).toEqual(['20', '21', '22']);
    expect([pageCount(10), pageCount(0)]).toEqual([1, 0]);
    expect([clampPage(3, 20), clampPage(3, 23), clampPage(2, 0)]).toEqual([2, 3, 2]);
  });
});

describe('history module', () => {
  const setup = () => {
    const backend = createInProcessBackend();
    const { logger, lines } = recordingLogger();
    return { backend, lines, history: createHistoryModule({ invoke: backend.invoke, logger }) };
  };
  const record = (id, timestamp, extra = {}) => ({ id, timestamp, content: id, duration: 1, wordCount: 1, ...extra });

  it('loads once, keeps the six fields and answers later loads from the cache', async () => {
    const { backend, history } = setup();
    backend.state.history = [record('old', 1), record('new', 2, { rawContent: 'raw', extra: 'dropped' })];
    expect(await history.loadHistory()).toEqual([record('new', 2, { rawContent: 'raw' }), record('old', 1)]);
    backend.state.history = [];
    expect(await history.loadHistory()).toHaveLength(2);
    expect(backend.callsOf('load_history')).toHaveLength(1);
  });

  it('caches an empty list when the load fails', async () => {
    const { backend, history, lines } = setup();
    backend.fail('load_history', 'Failed to query history: locked');
    expect(await history.loadHistory()).toEqual([]);
    expect(lines).toContainEqual({ level: 'error', message: 'Failed to load history: Failed to query history: locked' });
  });

  it('keeps the cache when the back end refuses a clear and passes the refusal on', async () => {
    const { backend, history, lines } = setup();
    backend.state.history = [record('a', 1)];
    await history.loadHistory();
    backend.fail('clear_history', 'Failed to clear history: disk I/O error');
    await expect(history.clearHistory()).rejects.toBe('Failed to clear history: disk I/O error');
    expect(await history.loadHistory()).toHaveLength(1);
    expect(lines.at(-1)).toEqual({ level: 'error', message: 'Failed to clear history: Failed to clear history: disk I/O error' });
    backend.answer('clear_history', null);
    await history.clearHistory();
    expect(await history.loadHistory()).toEqual([]);
  });

  it('drops a deleted record from the cache only when the back end deleted it', async () => {
    const { backend, history, lines } = setup();
    backend.state.history = [record('a', 1), record('b', 2)];
    await history.loadHistory();
    backend.fail('delete_history_record', 'History record not found: a');
    await expect(history.deleteHistoryRecord('a')).rejects.toBe('History record not found: a');
    expect((await history.loadHistory()).map((r) => r.id)).toEqual(['b', 'a']);
    expect(lines.at(-1).message).toBe('Failed to delete history record: History record not found: a');
    backend.answer('delete_history_record', null);
    await history.deleteHistoryRecord('a');
    expect((await history.loadHistory()).map((r) => r.id)).toEqual(['b']);
  });
});
