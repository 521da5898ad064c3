import { describe, expect, it } from 'vitest';
import {
  addressChange,
  codeDigits,
  fixTimeText,
  isSafeCloudAddress,
  memoryDateText,
  memoryTabCounts,
  metricCards,
  numberText,
  rateText,
  thresholdShown,
  visibleMemoryItems,
} from '../../src/pages/main/cloud-figures.js';
import { createI18n } from '../../src/shared/i18n.js';
import en from '../../src/shared/locales/en.js';

const { t } = createI18n({ resources: { en }, fallbackLanguage: 'en', storage: null, navigator: null });

describe('metric formats', () => {
  it.each([
    [0.05, '5.0%'],
    [0.5, '50%'],
    [0.0999, '10.0%'],
    [0.1, '10%'],
    [1, '100%'],
    [0, '0.0%'],
    [null, '—'],
    [undefined, '—'],
  ])('rate %s → %s', (value, text) => expect(rateText(value)).toBe(text));

  it.each([
    [9500, '9.5s'],
    [12400, '12s'],
    [9999, '10.0s'],
    [10000, '10s'],
    [12500, '13s'],
    [null, '—'],
  ])('fix time %s ms → %s', (ms, text) => expect(fixTimeText(ms)).toBe(text));

  it.each([
    [1.5, '1.50'],
    [0, '0.00'],
    [null, '—'],
  ])('number %s → %s', (value, text) => expect(numberText(value)).toBe(text));

  it('builds the six cards with their hints and arrows', () => {
    const metrics = {
      dictations: 12,
      dictatedChars: 340,
      selects: 5,
      appliedFixes: 4,
      firstCandidatePicks: 3,
      describes: 1,
      deletes: 2,
      dismisses: 1,
      keyboardFallbacks: 1,
      respeaks: 2,
      firstCandidateHitRate: 0.75,
      medianFixMs: 2400,
      respeakRate: 0.05,
      keyboardFallbackRate: null,
      fixesPer100Chars: 1.176,
    };
    expect(metricCards(metrics, t).map(({ label, value, hint, better }) => [label, value, hint, better])).toEqual([
      ['First candidate right', '75%', '3 of 4 fixes', 'up'],
      ['Median fix time', '2.4s', 'From selecting to the applied fix', 'down'],
      ['Re-speak rate', '5.0%', '2 re-spoken, 1 described', null],
      ['Keyboard fallback', '—', '1 fixed by typing', 'down'],
      ['Fixes per 100 characters', '1.18', '340 characters dictated', 'down'],
      ['Dictations', '12', '5 selections, 1 dismissed, 2 deleted', null],
    ]);
  });
});

describe('sign-in code and threshold fields', () => {
  it.each([
    ['12a3 45 6', '123456'],
    ['1234567', '123456'],
    ['abc', ''],
    ['０１２', ''],
  ])('typing %j keeps %j', (typed, kept) => expect(codeDigits(typed)).toBe(kept));

  it.each([
    ['5', 5],
    ['', 200],
    ['0', 200],
    ['abc', 200],
    ['350', 350],
  ])('threshold text %j shows %i', (text, shown) => expect(thresholdShown(text)).toBe(shown));
});

describe('cloud address', () => {
  it.each([
    ['https://api.example.test', true],
    ['https://api.example.test:8443/base', true],
    ['http://127.0.0.1:8787', true],
    ['http://127.8.9.10', true],
    ['http://localhost:3000', true],
    ['http://[::1]:8080', true],
    ['http://api.example.test', false],
    ['http://127.0.0.1.example.test', false],
    ['http://localhost.example.test', false],
    ['http://192.168.1.10', false],
    ['ftp://api.example.test', false],
    ['https://user:secret@api.example.test', false],
    ['api.example.test', false],
    ['javascript:alert(1)', false],
  ])('%s safe: %s', (address, safe) => expect(isSafeCloudAddress(address)).toBe(safe));

  it.each([
    { typed: 'https://api.example.test', stored: 'https://api.example.test', want: null },
    { typed: '  https://api.example.test ', stored: 'https://api.example.test', want: null },
    { typed: '', stored: 'https://api.example.test', builtIn: 'https://built.example.test', want: { apiBase: 'https://built.example.test' } },
    { typed: '  ', stored: 'https://api.example.test', builtIn: null, want: { apiBase: '' } },
    { typed: ' https://other.example.test ', stored: 'https://api.example.test', want: { apiBase: 'https://other.example.test' } },
    { typed: 'http://api.example.test', stored: 'https://api.example.test', want: { refused: true } },
  ])('leaving $typed over $stored', ({ typed, stored, builtIn = 'https://built.example.test', want }) => expect(addressChange(typed, stored, builtIn)).toEqual(want));
});

describe('memory tabs', () => {
  const item = (id, kind, status) => ({ id, kind, status, text: id, updatedAt: 0 });
  const items = [item('pt', 'term', 'pending'), item('rt', 'term', 'rejected'), item('at', 'term', 'approved'), item('pm', 'meeting', 'pending'), item('ri', 'idea', 'rejected')];

  it('counts pending of every kind, and per kind what is not rejected', () => {
    expect(memoryTabCounts(items)).toEqual({ pending: 2, todo: 0, meeting: 1, memo: 0, idea: 0, term: 2 });
  });

  it.each([
    ['pending', false, ['pt', 'pm']],
    ['pending', true, ['pt', 'pm']],
    ['term', false, ['pt', 'at']],
    ['term', true, ['pt', 'rt', 'at']],
    ['idea', false, []],
  ])('tab %s with rejected shown %s', (tab, showRejected, ids) => {
    expect(visibleMemoryItems(items, tab, showRejected).map((i) => i.id)).toEqual(ids);
  });

  it('dates an item as month/day hours:minutes', () => {
    expect(memoryDateText(new Date(2025, 2, 7, 9, 5).getTime())).toBe('3/7 09:05');
    expect(memoryDateText(new Date(2025, 11, 25, 23, 0).getTime())).toBe('12/25 23:00');
  });
});
