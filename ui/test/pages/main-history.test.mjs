// The history page in Debian's Chromium on the fake back end: paging, the
// compare dialog with its difference and copy, deleting, and clearing with a
// refusal. A screenshot of the compare dialog goes to $TILOMA_UI_ARTIFACTS.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { startFakeBackend } from '../fake-backend.mjs';
import { ARTIFACTS, launchChromium } from '../chromium.mjs';
import { openMain, until } from './main-page.mjs';

let backend;
let chromium;

before(async () => {
  backend = await startFakeBackend();
  chromium = await launchChromium();
  await chromium.browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.origin });
});

afterEach(() => backend.reset());

after(async () => {
  await chromium?.close();
  await backend?.close();
});

// count records, one minute apart, newest first; the newest one was polished.
function seed(count) {
  const now = Date.now();
  backend.state.history = Array.from({ length: count }, (_, i) => ({
    id: `r${i}`,
    timestamp: now - i * 60_000,
    content: `Record number ${i}`,
    duration: 5 + i,
    wordCount: 3,
    ...(i === 0 ? { content: 'The quick brown fox.', rawContent: 'the quick brown fox' } : {}),
    ...(i === 1 ? { rawContent: '' } : {}),
  }));
}

const cards = (tab) => tab.locator('.tm-history-card');
const pageButton = (tab, which) => tab.locator(`[data-page-button="${which}"]`);

test('23 records page as 10, 10 and 3; the compare dialog shows the difference and copies', async () => {
  seed(23);
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'memory' });
  await tab.locator('[data-view="history"]').waitFor();
  assert.equal(await cards(tab).count(), 10);
  assert.deepEqual(await tab.locator('[data-page-button]').evaluateAll((nodes) => nodes.map((node) => node.dataset.pageButton)), ['prev', '1', '2', '3', 'next']);
  assert.equal(await pageButton(tab, 'prev').isDisabled(), true);
  assert.equal(await tab.locator('.tm-history-total').textContent(), '23 records in total');
  const first = tab.locator('.tm-history-card[data-record-id="r0"]');
  assert.equal(await first.locator('.tm-history-meta').textContent(), '0:053 words');
  // An empty recognised text offers no comparison.
  assert.equal(await tab.locator('.tm-history-card[data-record-id="r1"] [data-action="compare"]').count(), 0);

  await first.locator('[data-action="compare"]').click();
  const dialog = tab.locator('[data-dialog="compare"]');
  await dialog.waitFor();
  const segments = await dialog.locator('.tm-diff span').evaluateAll((nodes) => nodes.map((node) => [node.className, node.textContent]));
  assert.deepEqual(segments, [
    ['tm-diff-removed', 't'],
    ['tm-diff-added', 'T'],
    ['tm-diff-same', 'he quick brown fox'],
    ['tm-diff-added', '.'],
  ]);
  await tab.screenshot({ path: path.join(ARTIFACTS, 'main-history-compare.png'), animations: 'disabled' });
  await tab.keyboard.press('Escape');
  await dialog.locator('[data-action="copy-original"]').click();
  await tab.locator('.toast-success', { hasText: 'Copied' }).waitFor();
  assert.equal(await tab.evaluate(() => navigator.clipboard.readText()), 'the quick brown fox');
  await dialog.locator('[data-action="close"]').click();
  await dialog.waitFor({ state: 'detached' });

  await pageButton(tab, 3).click();
  assert.equal(await cards(tab).count(), 3);
  assert.equal(await pageButton(tab, 'next').isDisabled(), true);
  assert.equal(await pageButton(tab, 3).getAttribute('aria-current'), 'page');
  await tab.close();
  assert.deepEqual(problems, []);
});

test('deleting the only record of the last page shows the new last page', async () => {
  seed(21);
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'memory' });
  await pageButton(tab, 3).click();
  assert.equal(await cards(tab).count(), 1);
  await tab.locator('.tm-history-card[data-record-id="r20"] [data-action="delete"]').click();
  const confirm = tab.locator('[data-dialog="confirm-delete"]');
  await confirm.locator('text=Confirm delete?').waitFor();
  // Only its own buttons close it.
  await tab.keyboard.press('Escape');
  await tab.mouse.click(10, 10);
  assert.equal(await confirm.count(), 1);
  await confirm.locator('[data-action="confirm"]').click();
  await until(async () => (await tab.locator('[data-page-button]').count()) === 4, 'the page bar with two pages');
  assert.equal(await pageButton(tab, 2).getAttribute('aria-current'), 'page');
  assert.equal(await cards(tab).count(), 10);
  assert.equal(backend.state.history.length, 20);
  await tab.close();
  assert.deepEqual(problems, []);
});

test('a refused clear keeps the list and shows the error; a clear that works empties it', async () => {
  seed(3);
  backend.fail('clear_history', 'Failed to clear history: disk I/O error');
  const { tab, problems } = await openMain(chromium.browser, backend, { nav: 'memory' });
  await cards(tab).first().waitFor();
  // Ten or fewer records: no page bar.
  assert.equal(await tab.locator('.tm-history-pages').count(), 0);
  const clearButton = tab.locator('[data-action="clear"]');
  await clearButton.click();
  await tab.locator('[data-dialog="confirm-clear"] [data-action="confirm"]').click();
  await tab.locator('.toast-error', { hasText: 'Failed to clear history: disk I/O error' }).waitFor();
  assert.equal(await cards(tab).count(), 3);
  assert.equal(backend.state.history.length, 3);

  backend.reset();
  await clearButton.click();
  await tab.locator('[data-dialog="confirm-clear"] [data-action="confirm"]').click();
  await tab.locator('.tm-history-empty', { hasText: 'No history records' }).waitFor();
  assert.equal(await clearButton.isDisabled(), true);
  await tab.close();
  assert.deepEqual(problems, []);
});
