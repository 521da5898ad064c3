// A 120 s re-spoken clip through the page's encode (48 kHz float blocks →
// 16 kHz WAV) and the bridge's JSON path into tiloma_save_wav (the bytes as
// a JSON array of numbers), in Debian's Chromium; a fresh tab per run.
//
//   node bench/clip_roundtrip_bench.mjs [tiloma program] [runs]
//
// With a program the real loopback bridge answers (its save command writes
// the clip to the program's private re-speak folder); without one the fake
// back end of the page tests does.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startProgram } from '../ui/test/program/real-program.mjs';
import { startFakeBackend } from '../ui/test/fake-backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const { build } = require('vite');

const program = process.argv[2];
const runs = Number(process.argv[3] ?? 7);
const SECONDS = 120;
const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'];

const [bundle] = await build({
  configFile: false,
  root: path.join(here, '../ui'),
  logLevel: 'silent',
  build: { write: false, minify: true, lib: { entry: path.join(here, 'clip_roundtrip_entry.js'), formats: ['iife'], name: 'clipBench', fileName: 'clip' } },
});
const script = bundle.output[0].code;

const served = program ? await startProgram(program) : await startFakeBackend();
const pageUrl = program ? served.pageUrl('review', 'review') : served.pageUrl('review');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: flags });
// The bench's own script goes in inline; the pages' content policy admits none.
const context = await browser.newContext({ bypassCSP: true });
const names = ['encode', 'roundTrip', 'total'];
const samples = Object.fromEntries(names.map((name) => [name, []]));
let answer = '';
let bodyBytes = 0;
try {
  for (let run = 0; run < runs; run += 1) {
    const tab = await context.newPage();
    await tab.goto(pageUrl, { waitUntil: 'load' });
    await tab.addScriptTag({ content: script });
    const figures = await tab.evaluate(async (seconds) => {
      const { encodeWav, resampleTo16k, invoke } = window.clipBench;
      const rate = 48000;
      const blocks = [];
      for (let at = 0; at < rate * seconds; at += 4096) {
        const block = new Float32Array(4096);
        for (let i = 0; i < 4096; i++) block[i] = 0.3 * Math.sin((2 * Math.PI * 220 * (at + i)) / rate) + 0.01 * (Math.random() - 0.5);
        blocks.push(block);
      }
      const start = performance.now();
      const joined = new Float32Array(blocks.length * 4096);
      blocks.forEach((block, i) => joined.set(block, i * 4096));
      const wav = encodeWav(resampleTo16k(joined, rate));
      const encoded = performance.now();
      const data = Array.from(wav);
      const answer = await invoke('tiloma_save_wav', { data }).then((path) => `path ${path}`, (error) => `error ${error}`);
      const end = performance.now();
      // Worked out after the timings: the bridge already stringifies the array once.
      const body = JSON.stringify({ data }).length;
      return { encode: encoded - start, roundTrip: end - encoded, total: end - start, answer, body, bytes: wav.length };
    }, SECONDS);
    for (const name of names) samples[name].push(figures[name]);
    answer = `${figures.answer} (${figures.bytes} WAV bytes)`;
    bodyBytes = figures.body;
    await tab.close();
  }
} finally {
  await browser.close();
  await (program ? served.stop() : served.close());
}
console.log(`${program ? 'real bridge' : 'fake back end'}: ${answer}; JSON body ${bodyBytes} bytes`);
for (const name of names) {
  const sorted = [...samples[name]].sort((a, b) => a - b);
  console.log(`${name}: runs ${sorted.length}, min ${sorted[0].toFixed(1)} ms, median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms`);
}
