import { describe, expect, it, vi } from 'vitest';
import { createCloudCommands, needsReview } from '../../src/shared/cloud.js';

describe('needsReview', () => {
  const long = { reviewBeforePaste: false, reviewLongEnabled: true, reviewLongThreshold: 200 };
  // 199 letters and one emoji: 200 code points but 201 UTF-16 units.
  const emoji200 = `${'a'.repeat(199)}😀`;
  const emoji201 = `${'a'.repeat(199)}😀😀`;

  it.each([
    { name: 'no settings yet', settings: null, text: 'x'.repeat(500), review: false },
    { name: '200 code points with an emoji is pasted', settings: long, text: emoji200, review: false },
    { name: '201 code points with an emoji goes to review', settings: long, text: emoji201, review: true },
    { name: 'threshold 0 counts as 200', settings: { ...long, reviewLongThreshold: 0 }, text: 'a'.repeat(201), review: true },
    { name: 'threshold 0, 200 code points', settings: { ...long, reviewLongThreshold: 0 }, text: 'a'.repeat(200), review: false },
    { name: 'missing threshold counts as 200', settings: { reviewLongEnabled: true }, text: 'a'.repeat(201), review: true },
    { name: 'a stored threshold', settings: { ...long, reviewLongThreshold: 20 }, text: 'a'.repeat(21), review: true },
    { name: 'long review off', settings: { ...long, reviewLongEnabled: false }, text: 'a'.repeat(1000), review: false },
    { name: 'review before paste: a short text', settings: { ...long, reviewBeforePaste: true }, text: 'hi', review: true },
    {
      name: 'review before paste whatever the long-text setting',
      settings: { reviewBeforePaste: true, reviewLongEnabled: false },
      text: '',
      review: true,
    },
  ])('$name', ({ settings, text, review }) => {
    expect(needsReview(settings, text)).toBe(review);
  });

  it('the emoji fixtures have the lengths they claim', () => {
    expect([emoji200.length, [...emoji200].length]).toEqual([201, 200]);
    expect([...emoji201].length).toBe(201);
  });
});

describe('cloud command wrappers', () => {
  it('sendCorrectionEvent sends an empty object for missing fields and never raises', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      const rejecting = vi.fn(() => Promise.reject('tiloma_event: not available yet'));
      const { sendCorrectionEvent } = createCloudCommands({ invoke: rejecting });
      expect(sendCorrectionEvent('select')).toBeUndefined();
      expect(rejecting).toHaveBeenCalledWith('tiloma_event', { kind: 'select', fields: {} });

      const throwing = createCloudCommands({
        invoke: () => {
          throw new Error('bridge gone');
        },
      });
      expect(() => throwing.sendCorrectionEvent('dismiss', { ms: 5 })).not.toThrow();
      await new Promise((done) => setTimeout(done, 10));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });

  it.each([
    ['listMemory', [], 'tiloma_memory_list', { kind: null, query: null }],
    ['listMemory', ['term', 'foo'], 'tiloma_memory_list', { kind: 'term', query: 'foo' }],
    ['addMemory', ['idea', 'buy milk'], 'tiloma_memory_add', { kind: 'idea', text: 'buy milk', note: null }],
    ['updateMemory', ['m1', { status: 'approved' }], 'tiloma_memory_update', { id: 'm1', patch: { status: 'approved' } }],
    ['verifyEmailCode', ['a@b.c', '123456'], 'tiloma_auth_verify', { email: 'a@b.c', code: '123456' }],
    ['saveCloudSettings', [{ telemetryEnabled: false }], 'tiloma_set_settings', { settings: { telemetryEnabled: false } }],
  ])('%s(%j) calls %s with %j', async (wrapper, args, command, sent) => {
    const invoke = vi.fn(async () => 'answer');
    await expect(createCloudCommands({ invoke })[wrapper](...args)).resolves.toBe('answer');
    expect(invoke).toHaveBeenCalledWith(command, sent);
  });

  it('a wrapper passes the command error text on', async () => {
    const { syncNow } = createCloudCommands({ invoke: () => Promise.reject('未登录') });
    await expect(syncNow()).rejects.toBe('未登录');
  });
});
