// The lock screen and the first-run checklist in Chromium against vumo-headless and bitnames-fake,
// and axe-core on the shell, the lock screen, the checklist and an open card.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { fakeNode, openShell, seriousViolations } from './shell_helpers.js';

const PASSPHRASE = 'correct horse battery staple';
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
const open = (options) => openShell(browser, backend, options);
const invoke = (page, cmd, args = {}) =>
  page.evaluate(([cmd, args]) => window.__VUMO_IPC__.invoke(cmd, args).then((ok) => ({ ok }), (reject) => ({ reject })), [cmd, args]);
const checklist = (page) => page.locator('aside', { hasText: 'Getting started' });

test('checklist: a seeded wallet without names or hubs has 2 of 4 done', async () => {
  await fake('fake_reset');
  const { page, context } = await open();
  await checklist(page).waitFor();
  const head = checklist(page).locator('.head');
  await head.filter({ hasText: '2 of 4 done' }).waitFor();
  assert.equal((await head.textContent()).replace(/\s+/g, ' ').trim(), 'Getting started · 2 of 4 done');
  const open_ = await checklist(page).locator('li:not(.done) .title').allTextContents();
  assert.deepEqual(open_, ['Register a BitName', 'Add a hub (optional)']);
  const actions = await checklist(page).locator('li button').allTextContents();
  assert.deepEqual(actions, ['Register', 'Open Settings']);
  await checklist(page).getByRole('button', { name: 'Register' }).click();
  assert.equal(await page.locator('main h1').textContent(), 'Your names');
  await context.close();
});

test('checklist: has_seed null and a name known only by its hash leave their steps open', async () => {
  await fake('fake_reset');
  await fake('fake_script', { method: 'get_wallet_master_xvk', error: { code: -32603, message: 'the wallet is busy' } });
  await fake('fake_name', { name: 'hidden', registered: false, path: '/' });
  const { page, context } = await open();
  await checklist(page).waitFor();
  await checklist(page).locator('li.done').first().waitFor();
  assert.equal(await invoke(page, 'node_status').then((r) => r.ok.has_seed), null);
  const ids = (await invoke(page, 'my_identities')).ok;
  assert.ok(ids.length > 0 && ids.every((e) => e.name === null), JSON.stringify(ids));
  await page.waitForTimeout(500);
  assert.deepEqual(await checklist(page).locator('li.done .title').allTextContents(), ['Connect to a BitNames node']);
  assert.match(await checklist(page).locator('.head').textContent(), /1 of 4 done/);
  await context.close();
});

test('checklist: "Hide this" writes "1" and the card stays away after a reload', async () => {
  await fake('fake_reset');
  const { page, context } = await open();
  await checklist(page).waitFor();
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await seriousViolations(page), [], `the shell with its checklist, ${colorScheme}`);
  }
  await page.getByRole('button', { name: 'Hide this' }).click();
  assert.equal(await checklist(page).count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('vumo.firstrun.dismissed')), '1');
  await page.reload();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.waitForTimeout(800);
  assert.equal(await checklist(page).count(), 0);
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).sort()), ['vumo.firstrun.dismissed']);
  await context.close();
});

test('lock screen: focus, empty Enter, a wrong passphrase, then the right one', async () => {
  await fake('fake_reset');
  const { page, context, calls } = await open();
  assert.deepEqual(await invoke(page, 'lock_set', { passphrase: PASSPHRASE }).then((r) => r.ok?.state), 'unlocked');
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Files' }).click();
  assert.equal((await invoke(page, 'lock_now')).ok.state, 'locked');
  await page.reload();
  await page.getByRole('heading', { name: 'Vumo is locked' }).waitFor();
  assert.equal(await page.getByRole('navigation').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'unlock-passphrase');
  assert.equal(await page.getByLabel('Passphrase').evaluate((e) => e === document.activeElement), true);
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await seriousViolations(page), [], `lock screen, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });

  const unlockButton = page.getByRole('button', { name: 'Unlock' });
  assert.equal(await unlockButton.isDisabled(), true);
  const before = (await calls()).length;
  await page.keyboard.press('Enter');
  await page.waitForTimeout(300);
  assert.equal((await calls()).length, before);
  assert.equal(await page.getByRole('alert').count(), 0);

  await page.keyboard.type('not the passphrase');
  await page.keyboard.press('Enter');
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal((await alert.textContent()).trim(), "That passphrase doesn't unlock Vumo.");
  assert.equal(await page.getByLabel('Passphrase').inputValue(), 'not the passphrase');
  assert.equal(await unlockButton.isEnabled(), true);
  assert.equal((await calls('lock_touch')).length, 0);

  await page.getByLabel('Passphrase').fill(PASSPHRASE);
  await unlockButton.click();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.equal(await page.locator('main h1').textContent(), 'Messaging');
  assert.deepEqual((await calls('unlock')).map((c) => c.args), [{ passphrase: 'not the passphrase' }, { passphrase: PASSPHRASE }]);
  assert.equal((await calls('lock_touch')).length, 0);
  await page.keyboard.press('x');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'lock_touch'));
  assert.equal((await invoke(page, 'lock_remove', { passphrase: PASSPHRASE })).ok.state, 'off');
  await context.close();
});

test('the idle lock closes over an open view; unlocking builds that view again', { timeout: 240_000 }, async () => {
  await fake('fake_reset');
  const { page, context, calls } = await open();
  assert.equal((await invoke(page, 'lock_set', { passphrase: PASSPHRASE })).ok.state, 'unlocked');
  assert.equal((await invoke(page, 'lock_set_idle', { afterMinutes: 1 })).ok.after_minutes, 1);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Contacts' }).click();
  const contacts = page.locator('main h1');
  assert.equal(await contacts.textContent(), 'Contacts');
  await contacts.evaluate((h) => (h.dataset.built = 'first'));
  // The backend's minute pass announces "locked" once the minute without input is over.
  await page.getByRole('heading', { name: 'Vumo is locked' }).waitFor({ timeout: 200_000 });
  assert.equal(await page.getByRole('navigation').count(), 0);
  const touches = (await calls('lock_touch')).length;
  await page.getByLabel('Passphrase').pressSequentially(PASSPHRASE);
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.equal(await contacts.textContent(), 'Contacts');
  assert.equal(await contacts.getAttribute('data-built'), null);
  assert.equal((await calls('lock_touch')).length, touches);
  await invoke(page, 'lock_remove', { passphrase: PASSPHRASE });
  await context.close();
});
