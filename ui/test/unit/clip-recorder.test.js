import { describe, expect, it } from 'vitest';
import { BLOCK_FRAMES, encodeWav, recordClip, resampleTo16k } from '../../src/shared/clip-recorder.js';

// A capture whose microphone opens when `grant()` is called and whose
// blocks are pushed by the test, each 4096 frames at `rate`, on a clock
// that advances by one block per push.
function fakeCapture({ rate = 48000, fail = null } = {}) {
  let clock = 0;
  let grant;
  let processor = null;
  const events = [];
  const context = {
    sampleRate: rate,
    destination: {},
    createMediaStreamSource: () => ({ connect: () => {}, disconnect: () => events.push('source off') }),
    createScriptProcessor: (frames, inputs, outputs) => {
      events.push(`processor ${frames} ${inputs} ${outputs}`);
      processor = { connect: () => {}, disconnect: () => events.push('processor off') };
      return processor;
    },
    close: () => events.push('closed'),
  };
  const capture = {
    requests: [],
    events,
    getUserMedia(request) {
      capture.requests.push(request);
      return new Promise((resolve, reject) => {
        grant = () => (fail ? reject(fail) : resolve({ getTracks: () => [{ stop: () => events.push('track stopped') }] }));
      });
    },
    createContext: () => context,
    now: () => clock,
    async grant() {
      grant();
      await Promise.resolve();
      await Promise.resolve();
    },
    // Pushes one block filled with `value` (or the given samples).
    push(value) {
      clock += (BLOCK_FRAMES / rate) * 1000;
      const samples = typeof value === 'number' ? new Float32Array(BLOCK_FRAMES).fill(value) : value;
      processor.onaudioprocess?.({ inputBuffer: { getChannelData: () => samples } });
    },
    get open() {
      return processor !== null;
    },
  };
  return capture;
}

const settled = async (promise) => {
  let outcome = 'pending';
  promise.then(
    (value) => (outcome = { value }),
    (error) => (outcome = { error: error.message }),
  );
  await new Promise((resolve) => setTimeout(resolve, 0));
  return outcome;
};

const u32 = (bytes, at) => new DataView(bytes.buffer).getUint32(at, true);
const u16 = (bytes, at) => new DataView(bytes.buffer).getUint16(at, true);
const i16 = (bytes, at) => new DataView(bytes.buffer).getInt16(at, true);
const ascii = (bytes, at) => String.fromCharCode(...bytes.slice(at, at + 4));

describe('encodeWav', () => {
  it('writes a 16 kHz mono 16-bit RIFF header for n samples', () => {
    const bytes = encodeWav(new Float32Array(5));
    expect(bytes.length).toBe(44 + 10);
    expect([ascii(bytes, 0), u32(bytes, 4), ascii(bytes, 8), ascii(bytes, 12)]).toEqual(['RIFF', 36 + 10, 'WAVE', 'fmt ']);
    expect([u32(bytes, 16), u16(bytes, 20), u16(bytes, 22), u32(bytes, 24), u32(bytes, 28), u16(bytes, 32), u16(bytes, 34)]).toEqual([
      16, 1, 1, 16000, 32000, 2, 16,
    ]);
    expect([ascii(bytes, 36), u32(bytes, 40)]).toEqual(['data', 10]);
    expect(encodeWav(new Float32Array(0)).length).toBe(44);
  });

  it.each([
    { sample: -1, stored: -32768 },
    { sample: 1, stored: 32767 },
    { sample: -3, stored: -32768 },
    { sample: 2.5, stored: 32767 },
    { sample: 0.5, stored: 16383 },
    { sample: -0.5, stored: -16384 },
    { sample: 0.00002, stored: 0 },
    { sample: -0.00002, stored: 0 },
  ])('stores $sample as $stored', ({ sample, stored }) => {
    expect(i16(encodeWav(Float32Array.of(sample)), 44)).toBe(stored);
  });
});

describe('resampleTo16k', () => {
  it('keeps 16 kHz samples as they are', () => {
    const samples = Float32Array.of(0.1, 0.2);
    expect(resampleTo16k(samples, 16000)).toBe(samples);
  });

  it.each([1, 2, 5])('a 48 kHz capture of 4096 × %i frames gives floor(4096k/3) means of three', (k) => {
    const input = Float32Array.from({ length: 4096 * k }, (_, i) => (i % 7) / 10);
    const out = resampleTo16k(input, 48000);
    expect(out.length).toBe(Math.floor((4096 * k) / 3));
    for (const i of [0, 1, out.length - 1]) {
      expect(out[i]).toBeCloseTo((input[3 * i] + input[3 * i + 1] + input[3 * i + 2]) / 3, 6);
    }
  });

  it('averages uneven groups at 44.1 kHz', () => {
    const input = Float32Array.from({ length: 441 }, (_, i) => i);
    const out = resampleTo16k(input, 44100);
    expect(out.length).toBe(160);
    // ratio 2.75625: sample 1 covers input 2..4 (floor(2.75625) to floor(5.5125)).
    expect(out[1]).toBeCloseTo((2 + 3 + 4) / 3, 5);
  });
});

describe('recordClip', () => {
  const quiet = 0.002;
  const loud = 0.2;

  it('asks for one channel with echo cancellation and noise suppression and a 4096-frame processor', async () => {
    const capture = fakeCapture();
    recordClip({}, capture);
    await capture.grant();
    expect(capture.requests).toEqual([{ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } }]);
    expect(capture.events).toEqual(['processor 4096 1 1']);
  });

  it('silence ends after noSpeechMs at the first block boundary past it and yields null; everything is released', async () => {
    const capture = fakeCapture();
    const levels = [];
    const clip = recordClip({ onLevel: (rms) => levels.push(rms) }, capture);
    await capture.grant();
    // 5000 ms is 58.6 blocks of 85.33 ms: block 59 ends past it.
    for (let i = 0; i < 58; i++) capture.push(quiet);
    expect(await settled(clip.done)).toBe('pending');
    capture.push(quiet);
    expect(await settled(clip.done)).toEqual({ value: null });
    expect(levels).toHaveLength(59);
    expect(levels[0]).toBeCloseTo(quiet, 6);
    expect(capture.events).toEqual(['processor 4096 1 1', 'processor off', 'source off', 'track stopped', 'closed']);
  });

  it('voice within the first three blocks does not count', async () => {
    const capture = fakeCapture();
    const clip = recordClip({ noSpeechMs: 400 }, capture);
    await capture.grant();
    for (let i = 0; i < 3; i++) capture.push(loud);
    // The calibrated floor (0.18) makes the threshold 0.54: the same level is no voice later either.
    for (let i = 0; i < 2; i++) capture.push(loud);
    expect(await settled(clip.done)).toEqual({ value: null });
  });

  it('voice from the fourth block on counts', async () => {
    const capture = fakeCapture();
    const clip = recordClip({ noSpeechMs: 400, silenceMs: 200 }, capture);
    await capture.grant();
    for (let i = 0; i < 3; i++) capture.push(quiet);
    capture.push(loud);
    // Past noSpeechMs but voiced: only the silence rule ends it now.
    capture.push(quiet);
    capture.push(quiet);
    expect(await settled(clip.done)).toBe('pending');
    capture.push(quiet);
    const { value } = await settled(clip.done);
    // Seven blocks, leading and trailing silence included.
    expect(value.length).toBe(44 + 2 * Math.floor((4096 * 7) / 3));
  });

  it('voice then silence ends at the first boundary more than silenceMs after the last voice', async () => {
    const capture = fakeCapture({ rate: 16000 });
    // One block is 256 ms at 16 kHz.
    const clip = recordClip({ silenceMs: 500 }, capture);
    await capture.grant();
    for (let i = 0; i < 3; i++) capture.push(quiet);
    capture.push(loud);
    capture.push(quiet);
    capture.push(quiet); // 512 ms after the voice block: past 500
    const { value } = await settled(clip.done);
    expect(value.length).toBe(44 + 2 * 4096 * 6);
    expect(i16(value, 44 + 2 * 4096 * 3)).toBe(Math.trunc(loud * 32767));
  });

  it('continuous speech ends at maxMs', async () => {
    const capture = fakeCapture({ rate: 16000 });
    const clip = recordClip({ maxMs: 1200 }, capture);
    await capture.grant();
    for (let i = 0; i < 3; i++) capture.push(quiet);
    capture.push(loud);
    expect(await settled(clip.done)).toBe('pending');
    capture.push(loud); // 1280 ms
    const { value } = await settled(clip.done);
    expect(value.length).toBe(44 + 2 * 4096 * 5);
  });

  it('stop() during the permission prompt does nothing; after opening it ends the recording once', async () => {
    const capture = fakeCapture({ rate: 16000 });
    const clip = recordClip({}, capture);
    clip.stop();
    await capture.grant();
    expect(capture.open).toBe(true);
    for (let i = 0; i < 3; i++) capture.push(quiet);
    capture.push(loud);
    expect(await settled(clip.done)).toBe('pending');
    clip.stop();
    clip.stop();
    capture.push(loud);
    const { value } = await settled(clip.done);
    expect(value.length).toBe(44 + 2 * 4096 * 4);
    expect(capture.events.filter((e) => e === 'closed')).toHaveLength(1);
  });

  it('a refused microphone rejects with the capture error and opens nothing', async () => {
    const capture = fakeCapture({ fail: new Error('Permission denied') });
    const clip = recordClip({}, capture);
    clip.stop();
    await capture.grant();
    expect(await settled(clip.done)).toEqual({ error: '麦克风不可用: Permission denied' });
    expect(capture.events).toEqual([]);
  });
});
