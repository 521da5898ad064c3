// recordClip: one short utterance from the web view's own microphone
// capture, handed back as a 16 kHz mono 16-bit WAV file in memory. The
// recording ends by itself: silence after voice, no voice at all, or the
// time limit. A recording in which no voice was heard yields null.

export const CLIP_RATE = 16000;
export const BLOCK_FRAMES = 4096;
export const CLIP_DEFAULTS = { silenceMs: 900, noSpeechMs: 5000, maxMs: 30000 };
const CAPTURE_REQUEST = { audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } };
const INITIAL_NOISE_FLOOR = 0.004;
const CALIBRATION_BLOCKS = 3;
const CALIBRATION_FACTOR = 0.9;
const MIN_VOICE_RMS = 0.012;

export function blockRms(samples) {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.sqrt(sum / samples.length);
}

// Box filter: each output sample is the mean of the input samples it covers.
export function resampleTo16k(samples, rate) {
  if (rate === CLIP_RATE) return samples;
  const ratio = rate / CLIP_RATE;
  const length = Math.floor(samples.length / ratio);
  const out = new Float32Array(length);
  for (let i = 0; i < length; i++) {
    const from = Math.floor(i * ratio);
    const to = Math.min(samples.length, Math.floor((i + 1) * ratio));
    let sum = 0;
    for (let j = from; j < to; j++) sum += samples[j];
    out[i] = sum / Math.max(1, to - from);
  }
  return out;
}

// 44-byte RIFF header, then the samples clamped to [-1, 1] as signed 16-bit.
export function encodeWav(samples) {
  const n = samples.length;
  const bytes = new Uint8Array(44 + 2 * n);
  const view = new DataView(bytes.buffer);
  const ascii = (offset, text) => {
    for (let i = 0; i < text.length; i++) bytes[offset + i] = text.charCodeAt(i);
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + 2 * n, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, CLIP_RATE, true);
  view.setUint32(28, CLIP_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(44 + 2 * i, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return bytes;
}

function joinBlocks(blocks) {
  let total = 0;
  for (const block of blocks) total += block.length;
  const out = new Float32Array(total);
  let at = 0;
  for (const block of blocks) {
    out.set(block, at);
    at += block.length;
  }
  return out;
}

const errorText = (error) => (typeof error === 'string' ? error : error?.message || String(error));

// The web view's capture; tests pass their own with the same three members.
export const browserCapture = {
  getUserMedia: (request) => globalThis.navigator.mediaDevices.getUserMedia(request),
  createContext: () => new globalThis.AudioContext(),
  now: () => globalThis.performance.now(),
};

// options: onLevel(rms), silenceMs, noSpeechMs, maxMs. Returns {done, stop}
// at once: done resolves with the WAV bytes (Uint8Array) or null, or rejects
// with "麦克风不可用: …" when the microphone cannot be opened.
export function recordClip(options = {}, capture = browserCapture) {
  const { onLevel, silenceMs, noSpeechMs, maxMs } = { ...CLIP_DEFAULTS, ...options };
  const blocks = [];
  let recording = null;  // {stream, context, source, processor, startedAt} once the graph is built
  let finished = false;
  let voiced = false;
  let lastVoice = 0;
  let noiseFloor = INITIAL_NOISE_FLOOR;
  let seen = 0;
  let resolveDone;
  let rejectDone;
  const done = new Promise((resolve, reject) => {
    resolveDone = resolve;
    rejectDone = reject;
  });

  function finish() {
    if (finished || !recording) return;
    finished = true;
    const { stream, context, source, processor } = recording;
    processor.onaudioprocess = null;
    processor.disconnect();
    source.disconnect();
    for (const track of stream.getTracks()) track.stop();
    const rate = context.sampleRate;
    Promise.resolve()
      .then(() => context.close())
      .catch(() => {});
    if (!voiced) {
      resolveDone(null);
      return;
    }
    resolveDone(encodeWav(resampleTo16k(joinBlocks(blocks), rate)));
  }

  function onBlock(event) {
    if (finished) return;
    const samples = Float32Array.from(event.inputBuffer.getChannelData(0));
    blocks.push(samples);
    const rms = blockRms(samples);
    onLevel?.(rms);
    seen += 1;
    if (seen <= CALIBRATION_BLOCKS) noiseFloor = Math.max(noiseFloor, CALIBRATION_FACTOR * rms);
    const now = capture.now();
    if (rms > Math.max(MIN_VOICE_RMS, 3 * noiseFloor)) {
      voiced = true;
      lastVoice = now;
    }
    const elapsed = now - recording.startedAt;
    if ((voiced && now - lastVoice > silenceMs) || (!voiced && elapsed > noSpeechMs) || elapsed > maxMs) finish();
  }

  async function start() {
    let stream;
    try {
      stream = await capture.getUserMedia(CAPTURE_REQUEST);
    } catch (error) {
      rejectDone(new Error(`麦克风不可用: ${errorText(error)}`));
      return;
    }
    let context = null;
    try {
      context = capture.createContext();
      const source = context.createMediaStreamSource(stream);
      const processor = context.createScriptProcessor(BLOCK_FRAMES, 1, 1);
      processor.onaudioprocess = onBlock;
      source.connect(processor);
      processor.connect(context.destination);
      recording = { stream, context, source, processor, startedAt: capture.now() };
    } catch (error) {
      // The stream is open: release it before reporting.
      for (const track of stream.getTracks()) track.stop();
      Promise.resolve()
        .then(() => context?.close())
        .catch(() => {});
      rejectDone(new Error(`麦克风不可用: ${errorText(error)}`));
    }
  }

  start();
  return { done, stop: finish };
}
