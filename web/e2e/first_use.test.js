// What a new user meets on the first day, in Chromium against vumo-headless and bitnames-fake:
// a Settings page that never moves the window, a wallet whose node is gone, the checksum list's
// folder, the checklist after a backup is restored, texts that point the right way, the keyboard's
// way past the sidebar, the lock screen's landmarks and the logo in the dark, and axe (every rule,
// every impact) on every view and the lock screen in both themes.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { fakeNode, flatText, giveName, invokeIn, openShell, recordOperations, regionNamed, showView } from './shell_helpers.js';
import { THEMES, tour, tourBackend } from './view_tour.js';

let backend, browser, dir;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vumo-first-use-'));
  backend = await startBackend({ env: { VUMO_HEADLESS_P2P_BIND: '127.0.0.1:0' } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const fake = (method, params) => fakeNode(backend, method, params);

async function shellAt(target, size = { width: 1280, height: 800 }) {
  const shell = await openShell(browser, target);
  await shell.page.setViewportSize(size);
  return shell;
}

// Where the window stands: scrolled or not, and the sidebar's top edge.
const windowPlace = (page) =>
  page.evaluate(() => ({
    scrolled: window.scrollY,
    height: document.scrollingElement.scrollHeight,
    inner: window.innerHeight,
    navTop: document.querySelector('nav[aria-label="Main"]').getBoundingClientRect().top,
  }));

async function expectWindowStill(page, what) {
  const place = await windowPlace(page);
  assert.equal(place.scrolled, 0, `${what}: the window scrolled`);
  assert.equal(place.navTop, 0, `${what}: the sidebar moved`);
  assert.ok(place.height <= place.inner, `${what}: the document is ${place.height} px in a ${place.inner} px window`);
}

test('the Settings page scrolls inside the view, never the window, at every size', async () => {
  const { page, context } = await shellAt(backend);
  for (const size of [{ width: 1280, height: 800 }, { width: 1000, height: 640 }, { width: 1600, height: 1000 }]) {
    await page.setViewportSize(size);
    await showView(page, 'Settings');
    await page.waitForFunction(() => document.querySelector('#node-url')?.value !== '');
    await expectWindowStill(page, `Settings at ${size.width}×${size.height}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  // The checklist's "Open Settings" for hubs jumps within the view.
  await showView(page, 'Lookup');
  await page.locator('aside.checklist').getByRole('button', { name: 'Open Settings' }).last().click();
  await page.locator('main h1', { hasText: 'Settings' }).waitFor();
  await page.waitForTimeout(300);
  await expectWindowStill(page, 'after the checklist opened Settings');
  // Tabbing onto the hidden radio buttons of the node form.
  await page.locator('#node-url').focus();
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.getAttribute('name') === 'auth')) break;
  }
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'auth');
  await expectWindowStill(page, 'with the Authentication switch focused');
  await context.close();
});

test('a node that cannot be reached reads as such in Wallet, never as an empty wallet', async () => {
  const gone = await startBackend();
  try {
    await fakeNode(gone, 'fake_fund', { path: '/', sats: 2_000_000 });
    gone.stopNode();
    const { page, context } = await shellAt(gone);
    await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Coins', exact: true }).click();
    await page.locator('main h1', { hasText: 'Wallet' }).waitFor();
    const alert = page.getByRole('alert').filter({ hasText: "Vumo can't reach your BitNames node." });
    await alert.waitFor({ timeout: 15_000 });
    assert.match(await flatText(alert), /Make sure your BitNames node is running/);
    assert.notEqual((await page.getByTestId('available').textContent()).trim(), '0.00 BTC');
    assert.equal(await page.getByText('Set up a wallet under').count(), 0);
    await context.close();
  } finally {
    await gone.stop();
  }
});

test('the checksum list is offered beside the files and named by its file name', async () => {
  const files = ['a.txt', 'b.txt'].map((n) => {
    const path = join(dir, n);
    writeFileSync(path, `${n}\n`);
    return path;
  });
  const { page, context } = await shellAt(backend);
  await showView(page, 'Files');
  await page.evaluate(recordOperations);
  await backend.harness({ dialog: files });
  await page.getByRole('button', { name: 'Choose files…' }).click();
  await page.locator('.file-row').nth(1).waitFor();
  const list = join(dir, 'checksums.b3sums');
  await backend.harness({ dialog: list });
  await page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'Checksums…', exact: true }).click();
  const result = page.getByTestId('file-results').locator('.result').first();
  await result.waitFor();
  const saves = (await page.evaluate(() => window.__ops)).filter((o) => o.op === 'dialog|save');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].args.defaultPath, list);
  assert.equal(await result.locator('.detail').textContent(), 'Saved to checksums.b3sums. Send it along so others can check nothing changed.');
  assert.match(readFileSync(list, 'utf8'), /^[0-9a-f]{64} {2}a\.txt\n[0-9a-f]{64} {2}b\.txt\n$/);
  await context.close();
});

test('the checklist follows a backup restored in Settings', async () => {
  await fake('fake_reset');
  await giveName(backend, '/', 'restored');
  const file = join(dir, 'names.vumo');
  const first = await shellAt(backend);
  await invokeIn(first.page, 'label_identity', { name: 'restored' });
  await invokeIn(first.page, 'vault_export', { path: file, passphrase: 'a long passphrase' });
  await first.context.close();
  // Another program on the same wallet, which has never heard the name's text.
  const other = await startBackend({ shareNode: backend, walletPath: '/' });
  try {
    const { page, context } = await shellAt(other);
    const open = page.locator('aside.checklist li:not(.done) .title', { hasText: 'Register a BitName' });
    await open.waitFor();
    await showView(page, 'Settings');
    const backup = regionNamed(page, 'Backup');
    await other.harness({ dialog: file });
    await backup.getByLabel('Passphrase', { exact: true }).fill('a long passphrase');
    await backup.getByRole('button', { name: 'Restore from a backup…' }).click();
    await backup.getByRole('status').waitFor();
    // Without a reload: the name came back with the backup, and the step is ticked off.
    await open.waitFor({ state: 'detached', timeout: 10_000 });
    await page.locator('aside.checklist li.done .title', { hasText: 'Register a BitName' }).waitFor();
    await context.close();
  } finally {
    await other.stop();
  }
});

test('texts point the right way', async () => {
  await fake('fake_reset');
  await giveName(backend, '/', 'alice');
  await giveName(backend, '/b', 'nohub');
  const { page, context, calls } = await shellAt(backend);
  await invokeIn(page, 'label_identity', { name: 'alice' });
  await page.reload();

  // Publishing a chat endpoint without a resolver: the sentence says where, no hint about the node.
  await showView(page, 'Chat');
  await page.getByRole('button', { name: 'Publish it for alice' }).click();
  const refused = page.getByRole('alert').filter({ hasText: 'Set a hosted resolver' });
  await refused.waitFor();
  assert.doesNotMatch(await flatText(refused), /node address/);

  // A peer with no hub while the own settings list one: mail waits at the own hub.
  await invokeIn(page, 'save_chat_settings', { chat: { hubs: ['http://127.0.0.1:9/'], use_mailbox: true } });
  await page.reload();
  await showView(page, 'Chat');
  await page.getByPlaceholder(/Write to a BitName/).fill('nohub');
  await page.keyboard.press('Enter');
  assert.equal((await page.getByTestId('reach').textContent()).trim(), 'not listening — mail waits at your hub');

  // An encrypted message pasted where the plaintext goes.
  await showView(page, 'Messaging');
  const armored = '-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\nabc\n-----END BITNAMES ENCRYPTED MESSAGE-----';
  await page.getByLabel('Plaintext').fill(armored);
  await page.locator('.blocker').filter({ hasText: 'That is an encrypted message: paste it on the right to open it' }).waitFor();

  // The profile editor says why Publish is off.
  await showView(page, 'Your names');
  await page.locator('li.held-row[data-name="alice"]').getByRole('button', { name: /Public profile/ }).click();
  const publish = page.getByRole('button', { name: 'Publish', exact: true });
  assert.equal(await publish.isDisabled(), true);
  assert.equal(await publish.getAttribute('title'), 'Enter your server’s address (IP:port), or set a hosted resolver in Settings.');
  await page.getByText('Enter your server’s address (IP:port), or set a hosted resolver in Settings.').waitFor();

  // An emptied time-out is not sent as null.
  await showView(page, 'Settings');
  const node = regionNamed(page, 'BitNames node');
  await page.waitForFunction(() => document.querySelector('#node-url')?.value !== '');
  await node.getByLabel('Timeout (seconds)').fill('');
  await node.getByText('Enter a time-out of 1 to 300 seconds.').waitFor();
  assert.equal(await node.getByRole('button', { name: 'Save' }).isDisabled(), true);
  assert.equal(await node.getByRole('button', { name: 'Test connection' }).isDisabled(), true);
  assert.equal((await calls('save_settings')).length, 0);

  // Activity counts coins as Wallet does, and a name bought for nothing shows no "0".
  await fake('fake_fund', { path: '/', sats: 2_000_000 });
  await fake('fake_mine', { blocks: 1 });
  await showView(page, 'Activity');
  await page.getByRole('button', { name: 'Your coins' }).click();
  const deposit = page.locator('li', { hasText: 'You deposited from the parent chain' }).first();
  await deposit.waitFor({ timeout: 15_000 });
  assert.match(await deposit.locator('.sats').textContent(), /^\+0\.02 BTC$/);
  assert.equal(await page.locator('.sats', { hasText: /\bsats\b/ }).count(), 0);
  await context.close();
});

test('the keyboard skips the sidebar; the logo keeps its edge in the dark', async () => {
  const { page, context } = await shellAt(backend);
  await showView(page, 'Lookup');
  // The stop before the sidebar's first entry.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button').first().focus();
  await page.keyboard.press('Shift+Tab');
  const skip = await page.evaluate(() => ({ text: document.activeElement?.textContent?.trim(), visible: document.activeElement?.getBoundingClientRect().top >= 0 }));
  assert.deepEqual(skip, { text: 'Skip to the view', visible: true });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest('main') && document.activeElement.tagName !== 'MAIN'), true);

  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    const ratio = await page.evaluate(() => {
      const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = ([r, g, b]) => {
        const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const edge = lum(rgb(getComputedStyle(document.querySelector('.logo rect')).stroke));
      const ground = lum(rgb(getComputedStyle(document.querySelector('nav[aria-label="Main"]')).backgroundColor));
      return (Math.max(edge, ground) + 0.05) / (Math.min(edge, ground) + 0.05);
    });
    assert.ok(ratio >= 3, `the logo's edge stands ${ratio.toFixed(2)}:1 off the sidebar in ${colorScheme}`);
  }
  await context.close();
});

// Every axe rule at every impact, on the page as it is now.
async function axeFindings(page) {
  const require = createRequire(import.meta.url);
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8'));
  return page.evaluate(async () => {
    const r = await window.axe.run(document);
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

test('axe finds nothing on any view or the lock screen, in either theme', async () => {
  const toured = await tourBackend();
  try {
    const found = [];
    for (const theme of THEMES) {
      await tour(browser, toured, theme, async (page, label) => {
        for (const v of await axeFindings(page)) found.push(`${label}, ${theme}: ${v}`);
      });
    }
    assert.deepEqual(found, []);
  } finally {
    await toured.stop();
  }
});
