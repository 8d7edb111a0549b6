// The Settings view's lock and backup cards in Chromium against vumo-headless and bitnames-fake:
// a lock set, closed and opened again, and a backup from one instance restored into another.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { eventually, fakeNode, flatText, invokeIn, openSettings as openSettingsOf, recordOperations, regionNamed, screenshots, showView } from './shell_helpers.js';

let backend, browser;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

const fake = (method, params) => fakeNode(backend, method, params);
const text = flatText;
const card = regionNamed;
const openSettings = (target = backend, options = {}) => openSettingsOf(browser, target, options);

test('the lock: set, idle time, locked and opened again, removed', async () => {
  const { page, context, calls } = await openSettings();
  const lock = card(page, 'Lock');
  await lock.getByLabel('Passphrase', { exact: true }).fill('short one');
  await lock.getByLabel('Repeat it').fill('short two');
  await lock.getByText("Those don't match.").waitFor();
  assert.equal(await lock.getByRole('button', { name: 'Set a lock' }).isDisabled(), true);
  await lock.getByLabel('Repeat it').press('Enter');
  assert.equal((await calls('lock_set')).length, 0, 'Enter sets no lock the repeat disagrees with');
  await lock.getByLabel('Repeat it').fill('short one');
  await lock.getByRole('button', { name: 'Set a lock' }).click();
  await lock.getByRole('alert').waitFor();
  assert.match(await text(lock.getByRole('alert')), /^Use at least 12 characters\./);

  const passphrase = 'a long passphrase for tests';
  await lock.getByLabel('Passphrase', { exact: true }).fill(passphrase);
  await lock.getByLabel('Repeat it').fill(passphrase);
  await lock.getByLabel('Repeat it').press('Enter');
  await lock.getByText('A passphrase guards Vumo: it asks for it whenever it locks.').waitFor();
  assert.equal(await lock.getByLabel('Passphrase (to remove the lock)').inputValue(), '', 'the fields are emptied');

  // By keyboard: from "Never" two steps down is 15 minutes.
  const idle = lock.getByLabel('Lock after');
  await idle.focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'lock_set_idle').length === 2);
  assert.deepEqual((await calls('lock_set_idle')).map((c) => c.args.afterMinutes), [5, 15]);
  assert.equal(await idle.inputValue(), '15');
  await screenshots(page, 'settings-lock');

  await lock.getByRole('button', { name: 'Lock now' }).click();
  await page.locator('.lock-screen h1', { hasText: 'Vumo is locked' }).waitFor();
  await page.locator('#unlock-passphrase').fill('not it at all');
  await page.keyboard.press('Enter');
  await page.locator('.lock-screen').getByRole('alert').waitFor();
  assert.equal(await text(page.locator('.lock-screen').getByRole('alert')), "That passphrase doesn't unlock Vumo.");
  await page.locator('#unlock-passphrase').fill(passphrase);
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  // Back where the lock was closed.
  assert.equal(await page.locator('main h1').textContent(), 'Settings');
  await showView(page, 'Settings');
  const again = card(page, 'Lock');
  await again.getByLabel('Lock after').and(page.locator('select')).waitFor();
  assert.equal(await again.getByLabel('Lock after').inputValue(), '15');
  await again.getByLabel('Passphrase (to remove the lock)').fill('wrong passphrase');
  await again.getByRole('button', { name: 'Remove the lock' }).click();
  await again.getByRole('alert').waitFor();
  await again.getByText('A passphrase guards Vumo: it asks for it whenever it locks.').waitFor();
  await again.getByLabel('Passphrase (to remove the lock)').fill(passphrase);
  await again.getByRole('button', { name: 'Remove the lock' }).click();
  await again.getByRole('button', { name: 'Set a lock' }).waitFor();
  await context.close();
});

test('a backup from one instance is not restored into another without a keychain', async () => {
  await fake('fake_reset');
  await fake('fake_name', { name: 'alice' });
  await fake('fake_name', { name: 'bob' });
  const { page, context } = await openSettings(backend);
  await page.evaluate(recordOperations);
  await eventually(() => invokeIn(page, 'contact_add', { name: 'alice', note: 'met at the market' }));
  await invokeIn(page, 'contact_add', { name: 'bob', note: '' });
  const backup = card(page, 'Backup');
  const file = join(backend.dir, 'out.vumo');
  await backend.harness({ dialog: file });
  await backup.getByLabel('Passphrase', { exact: true }).fill('tenletters');
  assert.equal(await backup.getByRole('button', { name: 'Save a backup…' }).isDisabled(), true);
  await backup.getByLabel('Repeat it (to export)').fill('tenletters');
  await backup.getByRole('button', { name: 'Save a backup…' }).click();
  const saved = backup.getByRole('status');
  await saved.waitFor();
  assert.equal(
    await text(saved),
    'Saved 2 contacts and 0 messages across 0 conversations. That passphrase is short — anyone who takes the file can try to guess it.',
  );
  const dialog = (await page.evaluate(() => window.__ops)).find((o) => o.op === 'dialog|save');
  assert.deepEqual(dialog.args, { title: 'Save your Vumo backup', defaultPath: `vumo-backup-${new Date().toISOString().slice(0, 10)}.vumo` });
  await context.close();

  const second = await startBackend({ keychain: false });
  try {
    const b = await openSettings(second);
    const restore = card(b.page, 'Backup');
    const pass = restore.getByLabel('Passphrase', { exact: true });
    await second.harness({ dialog: file });
    await pass.fill('wrong words');
    await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
    await restore.getByRole('alert').waitFor();
    assert.match(await text(restore.getByRole('alert')), /Check the passphrase\. If it's right, the file may have been altered or truncated\.$/);

    // Without a keychain nothing imported could be kept past this run: the restore is refused and
    // nothing of it is taken in.
    await second.harness({ dialog: file });
    await pass.fill('tenletters');
    await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
    await restore.getByRole('alert').filter({ hasText: 'no vault key is held' }).waitFor();
    assert.match(await restore.getByRole('alert').textContent(), /cannot write .*contacts\.vault: no vault key is held/);
    const overview = await invokeIn(b.page, 'contacts_overview');
    assert.deepEqual(overview.contacts, []);
    await screenshots(b.page, 'settings-backup');

    // No credential store: the secret would last only as long as the program.
    const node = card(b.page, 'BitNames node');
    await node.getByText('Token', { exact: true }).click();
    await node.getByText('No system keychain is available, so the token will not be remembered after Vumo quits.').waitFor();
    await b.context.close();
  } finally {
    await second.stop();
  }
});
