// The shell in Chromium against vumo-headless and bitnames-fake: the page's calls recorded at the
// bridge, its clock driven by the test.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { fakeNode, openShell } from './shell_helpers.js';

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

beforeEach(async () => {
  await fake('fake_reset');
  await fake('fake_set_block_count', [1234]);
});

const pill = (page) => page.locator('button[title="Node status"]');
const pillText = async (page) => (await pill(page).textContent()).trim();

test('the page opens on Messaging; twelve items with their titles, in order', async () => {
  const { page, context } = await open();
  const nav = page.getByRole('navigation', { name: 'Main' });
  const items = await nav.locator('button.nav-item').evaluateAll((els) =>
    els.map((e) => [e.textContent.trim(), e.title, e.getAttribute('aria-current')]),
  );
  assert.deepEqual(items, [
    ['Coins', 'Send, receive, deposit and withdraw', null],
    ['Lookup', 'A directory of every registered name', null],
    ['My PayMail', 'On-chain messages sent to you, and what you charge for them', null],
    ['Messaging', 'Encrypt, sign, decrypt and verify', 'page'],
    ['Activity', 'What the chain has been doing', null],
    ['Chat', 'Ongoing conversations, off-chain', null],
    ['Channels', 'Broadcasts, groups and communities', null],
    ['Files', 'Sign, encrypt and check files', null],
    ['Contacts', 'Names you saved, with the keys you pinned', null],
    ['Your names', "Your wallet's names and keys", null],
    ['Node', 'Your BitNames node', null],
    ['Settings', 'Node, profiles, hubs, lock and backup', null],
  ]);
  assert.equal(await page.locator('main h1').textContent(), 'Messaging');
  assert.equal(await nav.locator('li[aria-hidden="true"]').textContent(), 'More');
  // Every item is a button worked from the keyboard.
  await nav.getByRole('button', { name: 'Contacts' }).focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('main h1').textContent(), 'Contacts');
  await nav.getByRole('button', { name: 'Coins' }).focus();
  await page.keyboard.press(' ');
  assert.equal(await page.locator('main h1').textContent(), 'Wallet');
  assert.equal(await nav.locator('[aria-current="page"]').textContent(), ' Coins');
  await pill(page).click();
  assert.equal(await page.locator('main h1').textContent(), 'Node');
  await context.close();
});

test('the status pill: connecting, online, answering with errors, offline', async () => {
  await fake('fake_script', { method: 'getblockcount', times: 1, delay_ms: 1500 });
  const { page, context } = await open();
  assert.equal(await pillText(page), 'Connecting…');
  await pill(page).filter({ hasText: 'Online' }).waitFor();
  assert.equal(await pillText(page), 'Online · 1,234 blocks');

  await fake('fake_script', { method: 'getblockcount', error: { code: -32603, message: 'block count broke' } });
  await page.reload();
  await pill(page).filter({ hasText: 'errors' }).waitFor();
  assert.equal(await pillText(page), 'Node answering with errors');

  await fake('fake_reset');
  await fake('fake_script', { method: '*', close: true });
  await page.reload();
  await pill(page).filter({ hasText: 'offline' }).waitFor();
  assert.equal(await pillText(page), 'Node offline');
  // Offline, the chain cannot be read.
  assert.equal(await page.getByRole('button', { name: 'Refresh chain' }).isDisabled(), true);
  await context.close();
});

test('node_status: none while hidden, one per 5 s while shown', async () => {
  const { page, context, calls } = await open({ clock: true });
  await pill(page).filter({ hasText: 'Online' }).waitFor();
  assert.equal((await calls('node_status')).length, 1);
  await page.clock.runFor(5_000);
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'node_status').length === 2);
  await page.evaluate(() => (window.__visible = false));
  await page.clock.runFor(20_000);
  await page.waitForTimeout(300);
  assert.equal((await calls('node_status')).length, 2);
  await page.evaluate(() => (window.__visible = true));
  await page.clock.runFor(5_000);
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'node_status').length === 3);
  await page.clock.runFor(4_900);
  await page.waitForTimeout(300);
  assert.equal((await calls('node_status')).length, 3);
  await context.close();
});

test('Refresh chain: two quick clicks send one refresh_names; the note counts new names', async () => {
  const { page, context, calls } = await open();
  await pill(page).filter({ hasText: 'Online' }).waitFor();
  const button = page.locator('button', { hasText: /Refresh chain|Reading the chain…/ });
  await fake('fake_script', { method: 'bitnames', times: 1, delay_ms: 400 });
  await button.click();
  await button.click({ force: true });
  const note = page.getByTestId('refresh-note');
  await note.waitFor();
  assert.equal(await note.textContent(), 'nothing new · just now');
  assert.equal((await calls('refresh_names')).length, 1);

  await fake('fake_name', { name: 'alice' });
  await button.click();
  await page.waitForFunction(() => document.querySelector('[data-testid="refresh-note"]')?.textContent.startsWith('1 new'));
  assert.equal(await note.textContent(), '1 new name · just now');
  assert.equal((await calls('refresh_names')).length, 2);
  await context.close();
});

test('lock_touch on the first key, then once per 30 s of input', async () => {
  const { page, context, calls } = await open({ clock: true });
  await pill(page).filter({ hasText: 'Online' }).waitFor();
  assert.equal((await calls('lock_touch')).length, 0);
  await page.keyboard.press('a');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'lock_touch'));
  for (let i = 0; i < 5; i++) {
    await page.clock.runFor(5_000);
    await page.keyboard.press('b');
    await page.mouse.wheel(0, 10);
  }
  await page.waitForTimeout(300);
  assert.equal((await calls('lock_touch')).length, 1);
  await page.clock.runFor(5_000);
  await page.mouse.click(400, 400);
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'lock_touch').length === 2);
  const touches = await calls('lock_touch');
  assert.ok(touches[1].at - touches[0].at >= 30_000);
  await context.close();
});
