// The review and pick pages in Debian's Chromium on the fake back end, with
// Chromium's fake microphone playing a spoken espeak-ng sentence (silence,
// speech, silence) made in the set-up. Screenshots go to $TILOMA_UI_ARTIFACTS.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeBackend } from '../fake-backend.mjs';

const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ARTIFACTS = process.env.TILOMA_UI_ARTIFACTS ?? path.join(UI_ROOT, 'test-artifacts');
const REVIEW = { text: '今天和张山开会', raw: '今天和张山开会', sceneId: 'scene-1', speechSecs: 2 };
const PICK = { selected: '张山', before: '今天和', after: '开会', raw: '今天和张山开会', sceneId: 'scene-1', seq: 7 };

let backend;
let browser;
let scratch;

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  scratch = await mkdtemp(path.join(os.tmpdir(), 'tiloma-respeak-'));
  const spoken = path.join(scratch, 'spoken.wav');
  const microphone = path.join(scratch, 'microphone.wav');
  execFileSync('espeak-ng', ['-v', 'zh', '-w', spoken, '今天和张三开会']);
  // Silence first, so the recorder calibrates on the room, and a long tail so its silence rule ends the clip.
  execFileSync('sox', [spoken, '-r', '48000', '-c', '1', '-b', '16', microphone, 'pad', '1.5', '4']);
  backend = await startFakeBackend();
  browser = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${microphone}`,
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
});

after(async () => {
  await browser?.close();
  await backend?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

beforeEach(() => backend.reset());

// The tab closes when the test ends, passed or not; resolves once the page listens to its events.
async function openPage(t, label, size, { reducedMotion = 'no-preference', initScript } = {}) {
  const tab = await browser.newPage();
  t.after(() => tab.close());
  const problems = [];
  tab.on('pageerror', (error) => problems.push(error.message));
  if (initScript) await tab.addInitScript(initScript);
  await tab.emulateMedia({ reducedMotion });
  await tab.setViewportSize(size);
  await tab.goto(backend.pageUrl(label), { waitUntil: 'load' });
  await tab.waitForSelector('#root > main[data-page]', { state: 'attached' });
  await waitFor(() => backend.openStreams().some((stream) => stream.label === label), `the ${label} page to listen`);
  return { tab, problems };
}

const waitFor = async (check, what, timeoutMs = 15000) => {
  for (const deadline = Date.now() + timeoutMs; Date.now() < deadline; ) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
};

// Selects [start, end) of the review text and releases the mouse over it.
async function selectSpan(tab, start, end) {
  await tab.evaluate(
    ([from, to]) => {
      const node = document.querySelector('.review-text').firstChild;
      const range = document.createRange();
      range.setStart(node, from);
      range.setEnd(node, to);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    },
    [start, end],
  );
  await tab.locator('.review-text').dispatchEvent('mouseup');
}

test('appended speech is saved as a 16 kHz mono WAV of whole capture blocks and appended', async (t) => {
  backend.state.review = structuredClone(REVIEW);
  backend.state.transcript = '明天再说';
  const { tab, problems } = await openPage(t, 'review', { width: 560, height: 260 });
  await tab.getByText(REVIEW.text).waitFor();
  const rate = await tab.evaluate(() => new AudioContext().sampleRate);
  await tab.getByRole('button', { name: '接着说' }).click();
  await tab.getByRole('button', { name: '说完了' }).waitFor();
  await waitFor(() => backend.callsOf('tiloma_save_wav').length === 1, 'the clip to be saved', 20000);
  const bytes = Buffer.from(backend.callsOf('tiloma_save_wav')[0].args.data);
  const samples = (bytes.length - 44) / 2;
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.readUInt32LE(4), 36 + 2 * samples);
  assert.equal(bytes.toString('latin1', 8, 16), 'WAVEfmt ');
  assert.deepEqual([bytes.readUInt16LE(20), bytes.readUInt16LE(22), bytes.readUInt32LE(24), bytes.readUInt16LE(34)], [1, 1, 16000, 16]);
  assert.equal(bytes.toString('latin1', 36, 40), 'data');
  assert.equal(bytes.readUInt32LE(40), 2 * samples);
  // Whole 4096-frame blocks at the context's rate, boxed down to 16 kHz.
  const blocks = Math.round((samples * rate) / 16000 / 4096);
  assert.equal(samples, Math.floor((4096 * blocks) / (rate / 16000)));
  // Calibration, speech, then the silence rule: between 2 and 9 seconds.
  assert.ok(samples > 2 * 16000 && samples < 9 * 16000, `clip of ${samples} samples`);
  assert.equal(bytes.subarray(44).some((b) => b !== 0), true);
  await tab.getByText(`${REVIEW.text}明天再说`).waitFor();
  assert.equal(backend.callsOf('transcribe_audio')[0].args.request.initialPrompt, REVIEW.text);
  assert.deepEqual(problems, []);
});

test('a chosen candidate edits the text and send commits the edited text', async (t) => {
  backend.answer('tiloma_candidates', ['张三', '章三', '张珊']);
  const { tab, problems } = await openPage(t, 'review', { width: 560, height: 260 });
  await backend.emit('tiloma-review-load', REVIEW, { to: 'review' });
  await tab.getByText(REVIEW.text).waitFor();
  await selectSpan(tab, 3, 5);
  await tab.getByRole('button', { name: '章三' }).waitFor();
  assert.deepEqual(backend.callsOf('tiloma_candidates')[0].args.request, { before: '今天和', selected: '张山', after: '开会', raw: REVIEW.raw, respoken: null });
  await tab.screenshot({ path: path.join(ARTIFACTS, 'review-candidates.png') });
  await tab.getByRole('button', { name: '张三', exact: true }).click();
  await tab.getByText('今天和张三开会').waitFor();
  await tab.getByRole('button', { name: '发送' }).click();
  const commit = await backend.nextCall('tiloma_commit').catch(() => backend.callsOf('tiloma_commit')[0]);
  assert.deepEqual(commit.args, { text: '今天和张三开会' });
  assert.equal(await tab.getByRole('button', { name: '发送' }).isDisabled(), true);
  assert.deepEqual(problems, []);
});

test('discard sends nothing, also when a late recognition of a send phrase arrives', async (t) => {
  backend.state.transcript = '发送。';
  backend.delay('transcribe_audio', 1500);
  const { tab, problems } = await openPage(t, 'review', { width: 560, height: 260 });
  await backend.emit('tiloma-review-load', REVIEW, { to: 'review' });
  await tab.getByText(REVIEW.text).waitFor();
  await tab.getByRole('button', { name: '接着说' }).click();
  await tab.getByRole('button', { name: '识别中…' }).waitFor({ timeout: 20000 });
  assert.equal(await tab.getByTitle('放弃').isDisabled(), true);
  const second = { ...REVIEW, text: '第二段' };
  await backend.emit('tiloma-review-load', second, { to: 'review' });
  await tab.getByText('第二段').waitFor();
  await tab.getByTitle('放弃').click();
  await waitFor(() => backend.callsOf('tiloma_cancel').length === 1, 'the cancel');
  await waitFor(() => backend.callsOf('transcribe_audio').length === 1, 'the recognition');
  await new Promise((resolve) => setTimeout(resolve, 1800));
  assert.deepEqual(backend.callsOf('tiloma_commit'), []);
  assert.deepEqual(
    backend.state.frontendLog.map((line) => line.type),
    ['open', 'open', 'cancel'],
  );
  assert.deepEqual(problems, []);
});

test('the pick bubble opens once for the pulled and the sent payload and applies the first candidate', async (t) => {
  backend.state.pick = structuredClone(PICK);
  backend.answer('tiloma_candidates', ['张三', '章三']);
  const { tab, problems } = await openPage(t, 'pick', { width: 360, height: 168 });
  await tab.getByRole('button', { name: '张三' }).waitFor();
  await backend.emit('tiloma-pick-open', PICK, { to: 'pick' });
  await tab.waitForFunction(() => Math.abs(document.querySelector('.bubble').getBoundingClientRect().width - 360) < 0.5);
  await tab.screenshot({ path: path.join(ARTIFACTS, 'pick-candidates.png') });
  assert.equal(backend.callsOf('tiloma_candidates').length, 1);
  await tab.getByRole('button', { name: '张三' }).click();
  const apply = await waitFor(() => backend.callsOf('tiloma_pick_apply').length === 1, 'the apply').then(() => backend.callsOf('tiloma_pick_apply')[0]);
  assert.deepEqual(apply.args, { original: '张山', value: '张三', kind: 'candidate_pick', rank: 0, shown: 2, latencyMs: apply.args.latencyMs });
  assert.equal(typeof apply.args.latencyMs, 'number');
  await tab.waitForSelector('.bubble', { state: 'detached' });
  assert.deepEqual(problems, []);
});

// In the page: the bubble's selection and width as drawn, read at the start
// of every animation frame, one entry per change.
function recordDrawnBubbles() {
  window.drawnBubbles = [];
  const sample = () => {
    const bubble = document.querySelector('.bubble');
    if (bubble) {
      const selected = bubble.querySelector('.selected').textContent;
      const width = bubble.getBoundingClientRect().width;
      const last = window.drawnBubbles.at(-1);
      if (!last || last.selected !== selected || last.width !== width) window.drawnBubbles.push({ selected, width });
    }
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
}

test('every new selection is first drawn at the start width, then springs open', async (t) => {
  backend.state.pick = structuredClone(PICK);
  backend.answer('tiloma_candidates', ['张三', '章三']);
  const { tab, problems } = await openPage(t, 'pick', { width: 360, height: 168 }, { initScript: recordDrawnBubbles });
  const drawnOpen = (selected) => tab.waitForFunction((text) => window.drawnBubbles.some((entry) => entry.selected === text && Math.abs(entry.width - 360) < 0.5), selected);
  await drawnOpen('张山');
  await backend.emit('tiloma-pick-open', { ...PICK, selected: '开会', before: '今天和张山', after: '', seq: 8 }, { to: 'pick' });
  await drawnOpen('开会');
  const drawn = await tab.evaluate(() => window.drawnBubbles);
  for (const selected of ['张山', '开会']) {
    const first = drawn.find((entry) => entry.selected === selected);
    assert.ok(first.width <= 64 * 2.5 + 1, `${selected} first drawn ${first.width} px wide`);
  }
  assert.deepEqual(problems, []);
});

test('with reduced motion the bubble opens at full width at once', async (t) => {
  const { tab, problems } = await openPage(t, 'pick', { width: 360, height: 168 }, { reducedMotion: 'reduce' });
  await backend.emit('tiloma-pick-open', PICK, { to: 'pick' });
  await tab.waitForSelector('.bubble');
  assert.equal(await tab.evaluate(() => document.querySelector('.bubble').getBoundingClientRect().width), 360);
  assert.equal(await tab.evaluate(() => getComputedStyle(document.querySelector('.row.said')).opacity), '1');
  assert.deepEqual(problems, []);
});
