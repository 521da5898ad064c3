// Opening the main page on the fake back end for the page tests of the
// later pages: English interface, tour finished, page errors collected.
import assert from 'node:assert/strict';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(check, what) {
  for (let i = 0; i < 500; i++) {
    if (await check()) return;
    await sleep(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// nav: the sidebar item to select once the page is up; tab: a settings tab.
export async function openMain(browser, backend, { nav, tab: settingsTab, clock = false } = {}) {
  backend.state.config.tutorialCompleted = true;
  // The microphone check after the tour finds access given: no dialog over the pages.
  await browser.grantPermissions(['microphone'], { origin: backend.origin });
  const tab = await browser.newPage();
  const problems = [];
  tab.on('pageerror', (error) => problems.push(error.message));
  // A dialog box (alert) would mean page code ran from inserted text.
  tab.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  await tab.setViewportSize({ width: 1200, height: 820 });
  await tab.addInitScript(() => localStorage.setItem('uiLanguage', 'en'));
  if (clock) await tab.clock.install();
  await tab.goto(backend.pageUrl('main'), { waitUntil: 'load' });
  await tab.waitForSelector('[data-view="home"]', { state: 'attached' });
  if (nav) await tab.locator(`[data-nav="${nav}"]`).click();
  if (settingsTab) await tab.locator(`[data-settings-tab="${settingsTab}"]`).click();
  return { tab, problems };
}
