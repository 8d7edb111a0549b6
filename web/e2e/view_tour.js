// Every view of the page with something in it, in a chosen theme: a backend whose wallet holds
// coins, a name and a history, and a walk through the sidebar that hands each view, once its data
// has come in, to a callback. The contrast test and the screenshot script share it.
import { startBackend } from './harness.js';
import { fakeNode, giveName, openShell } from './shell_helpers.js';

export const THEMES = ['light', 'dark'];

export async function tourBackend() {
  const backend = await startBackend();
  await giveName(backend, '/', 'alice');
  await giveName(backend, '/b', 'bob', { record: { paymail_fee_sats: 500 } });
  await fakeNode(backend, 'fake_fund', { path: '/', sats: 2_000_000 });
  await fakeNode(backend, 'fake_mine', { blocks: 1 });
  return backend;
}

// Waits until no command of the page is outstanding for a moment.
async function settle(page) {
  await page.waitForFunction(() => !document.querySelector('main [aria-busy="true"]'), null, { timeout: 10_000 }).catch(() => {});
  await page.waitForTimeout(400);
}

// `visit(page, label)` runs on each view in turn, then on the lock screen ("Lock screen").
export async function tour(browser, backend, theme, visit, { storage = {} } = {}) {
  const { page, context } = await openShell(browser, backend, { storage: { 'vumo.theme': theme, ...storage } });
  await page.setViewportSize({ width: 1200, height: 800 });
  const nav = page.getByRole('navigation', { name: 'Main' });
  const labels = await nav.locator('button.nav-item').evaluateAll((els) => els.map((e) => e.textContent.trim()));
  for (const label of labels) {
    await nav.getByRole('button', { name: label, exact: true }).click();
    await page.locator('main h1').first().waitFor();
    await settle(page);
    await visit(page, label);
  }
  const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__VUMO_IPC__.invoke(c, a), [cmd, args]);
  const passphrase = 'a long enough passphrase';
  await invoke('lock_set', { passphrase });
  await invoke('lock_now');
  await page.reload();
  await page.getByRole('heading', { name: 'Vumo is locked' }).waitFor();
  await settle(page);
  await visit(page, 'Lock screen');
  await invoke('unlock', { passphrase });
  await invoke('lock_remove', { passphrase });
  await context.close();
}
