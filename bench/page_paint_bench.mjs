// First paint of index.html served by the real program's loopback bridge,
// in Debian's Chromium, read from the Performance API; a fresh tab per run.
//
//   node bench/page_paint_bench.mjs <tiloma program> [runs]
import { createRequire } from 'node:module';
import { startProgram } from '../ui/test/program/real-program.mjs';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const program = process.argv[2] ?? 'build/bench/program/tiloma';
const runs = Number(process.argv[3] ?? 7);
const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'];

const served = await startProgram(program);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: flags });
const names = ['first-paint', 'first-contentful-paint', 'domContentLoaded', 'load'];
const samples = Object.fromEntries(names.map((name) => [name, []]));
try {
  for (let run = 0; run < runs; run += 1) {
    const context = await browser.newContext();
    const tab = await context.newPage();
    await tab.goto(served.pageUrl('main', 'index'), { waitUntil: 'load' });
    await tab.waitForTimeout(200);
    const figures = await tab.evaluate(() => {
      const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
      const [nav] = performance.getEntriesByType('navigation');
      return { ...paint, domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd };
    });
    for (const name of names) if (figures[name] !== undefined) samples[name].push(figures[name]);
    await context.close();
  }
} finally {
  await browser.close();
  await served.stop();
}
for (const name of names) {
  const sorted = [...samples[name]].sort((a, b) => a - b);
  if (sorted.length === 0) {
    console.log(`${name}: not reported`);
    continue;
  }
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`${name}: runs ${sorted.length}, min ${sorted[0].toFixed(1)} ms, median ${median.toFixed(1)} ms`);
}
