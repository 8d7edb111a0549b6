// The page's words as a reader meets them, in Chromium against vumo-headless and bitnames-fake:
// counts of one, prices of nothing, spaces around inline parts, file names instead of paths, long
// keys shortened in a profile card, a link where a text points somewhere, and the name
// suggestions drawn by the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { shotPath } from './pair_helpers.js';
import { command, fakeNode, giveName, openShell, showView } from './shell_helpers.js';

let backend, browser, dir;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  dir = mkdtempSync(join(tmpdir(), 'vumo-words-'));
  await giveName(backend, '/', 'alice');
  await giveName(backend, '/', 'dora', { record: { paymail_fee_sats: 500 } });
  // The wallet's names by their texts, as a user labels them.
  const { page, context } = await open();
  for (const name of ['alice', 'dora']) assert.ok('ok' in (await command(page, 'label_identity', { name })), name);
  await context.close();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const squash = (text) => text.replace(/\s+/g, ' ').trim();
const open = () => openShell(browser, backend, { storage: { 'vumo.firstrun.dismissed': '1' } });
const online = (page) => page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();

test('a name without a price is free for strangers, one with a price costs it; one block is "1 block"', async () => {
  const { page, context } = await open();
  await online(page);
  await showView(page, 'Your names');
  const price = (name) => page.locator(`li.held-row[data-name="${name}"] .keys .small.faint`).last();
  await price('alice').waitFor();
  assert.equal(squash(await price('alice').textContent()), 'free for strangers to write to');
  assert.equal(squash(await price('dora').textContent()), 'strangers pay 500 sats');
  const pill = page.locator('button[title="Node status"]');
  await fakeNode(backend, 'fake_set_block_count', [1]);
  try {
    await pill.filter({ hasText: 'Online · 1 block' }).waitFor();
    assert.equal(squash(await pill.textContent()), 'Online · 1 block');
    await showView(page, 'Node');
    const chain = page.locator('section.stat[aria-label="Chain"]');
    await chain.locator('.value', { hasText: /^1$/ }).waitFor();
    assert.equal(squash(await chain.locator('.small').textContent()), 'block on the sidechain');
  } finally {
    await fakeNode(backend, 'fake_set_block_count', [100]);
  }
  await context.close();
});

test('Messaging: a space before the count of blocks; names suggested in a list of the page', async () => {
  const { page, context } = await open();
  await online(page);
  await showView(page, 'Messaging');
  const block = '-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\nAAAA\n-----END BITNAMES ENCRYPTED MESSAGE-----\n';
  await page.getByRole('button', { name: 'decrypt/verify' }).click();
  await page.getByRole('textbox', { name: 'Cyphertext' }).fill(block + block);
  // The two blocks do not open here; once that is said and dismissed, the hint counts them.
  const foot = page.getByTestId('messaging-foot');
  const dismiss = foot.getByRole('button', { name: 'Dismiss' });
  await dismiss.waitFor({ timeout: 15_000 });
  await dismiss.click();
  const hint = foot.locator('.hint-line');
  await hint.filter({ hasText: 'blocks' }).waitFor();
  assert.match(squash(await hint.textContent()), /^Paste on the right; it opens on the left\. 2 blocks — the one addressed to you/);
  await page.getByRole('button', { name: 'encrypt/sign' }).click();

  // Typing part of a name offers the names that fit, in a listbox drawn in the page's colours.
  const to = page.getByPlaceholder('their BitName, or several separated by commas');
  await to.click();
  await to.pressSequentially('bob, al');
  const list = page.getByRole('listbox');
  await list.waitFor();
  assert.deepEqual(await list.getByRole('option').allTextContents(), ['alice']);
  assert.equal(await to.getAttribute('aria-expanded'), 'true');
  const [listBackground, surface] = await page.evaluate(() => [
    getComputedStyle(document.querySelector('[role="listbox"]')).backgroundColor,
    getComputedStyle(document.querySelector('.card')).backgroundColor,
  ]);
  assert.equal(listBackground, surface);
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    const path = shotPath(`suggestions-${theme}`);
    const box = await page.locator('.card.controls').boundingBox();
    if (path) await page.screenshot({ path, clip: { x: box.x, y: box.y, width: box.width, height: box.height + 120 } });
  }
  await to.press('ArrowDown');
  assert.equal(await list.getByRole('option', { name: 'alice' }).getAttribute('aria-selected'), 'true');
  await to.press('Enter');
  assert.equal(await to.inputValue(), 'bob, alice');
  await list.waitFor({ state: 'hidden' });
  // Escape closes the list and leaves the text as typed; a click takes a name.
  await to.fill('');
  await to.pressSequentially('d');
  await list.waitFor();
  await to.press('Escape');
  await list.waitFor({ state: 'hidden' });
  assert.equal(await to.inputValue(), 'd');
  await to.pressSequentially('o');
  await list.getByRole('option', { name: 'dora' }).click();
  assert.equal(await to.inputValue(), 'dora');
  await context.close();
});

test('Files: a checksum list of full paths is reported by file name, and one of two reads "doesn\'t"', async () => {
  const a = join(dir, 'a.txt');
  const b = join(dir, 'b.txt');
  writeFileSync(a, 'first\n');
  writeFileSync(b, 'second\n');
  const list = join(dir, 'list.b3sums');
  writeFileSync(list, execFileSync('b3sum', [a, b]));
  writeFileSync(b, 'changed\n');
  const { page, context } = await open();
  await online(page);
  await showView(page, 'Files');
  await backend.harness({ dialog: [list] });
  await page.getByRole('button', { name: /^(Choose files…|Add more)$/ }).click();
  await page.locator('.file-row').first().waitFor();
  await page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'Check sums', exact: true }).click();
  const result = page.getByTestId('file-results').locator('.result').first();
  await result.waitFor({ timeout: 15_000 });
  assert.equal(squash(await result.locator('.title').textContent()), "1 of 2 files doesn't match list.b3sums");
  const entries = await result.locator('.report li').allTextContents();
  assert.deepEqual(entries.map(squash), ['a.txt', 'b.txt changed']);
  assert.deepEqual(await result.locator('.report li span[title]').evaluateAll((s) => s.map((e) => e.title)), [a, b]);
  await context.close();
});

test('a profile card shortens keys and ids, keeps bullets on the first line, and the manual is a link', async () => {
  const resolver = `http://127.0.0.1:${backend.nodePort}/`;
  const prekey = 'ab'.repeat(32);
  const relay = `relay-${'x'.repeat(240)}`;
  const { page, context } = await open();
  assert.ok('ok' in (await command(page, 'save_profile_settings', { profiles: { resolver_url: resolver, allow_private: false } })));
  const commitment = await fakeNode(backend, 'fake_doc', { document: { display_name: 'Erin', chat: { prekey }, relays: [relay] } });
  await fakeNode(backend, 'fake_name', { name: 'erin', record: { commitment } });
  await online(page);
  await showView(page, 'Lookup');
  const search = page.getByRole('searchbox', { name: 'Search the directory' });
  await search.fill('erin');
  await search.press('Enter');
  const card = page.getByTestId('entry-card').locator('.profile-card');
  await card.waitFor({ timeout: 10_000 });
  const shown = card.getByRole('button', { name: `Copy ${prekey}` });
  assert.equal(squash(await shown.textContent()), `${prekey.slice(0, 8)}…${prekey.slice(-6)}`);
  assert.ok(!(await card.textContent()).includes(prekey), 'the whole key is in the card');
  await shown.click();
  assert.equal((await backend.harness()).clipboard, prekey);
  // The bullet of a wrapped value stands on the value's first line: a mark put where the bullet
  // is drawn (the start of the item's first line) is level with the value's top.
  const [markTop, valueTop, valueHeight] = await card.locator('.items li').first().evaluate((li) => {
    const value = li.querySelector('button');
    const mark = document.createElement('span');
    mark.textContent = '\u200b';
    li.prepend(mark);
    const out = [mark.getBoundingClientRect().top, value.getBoundingClientRect().top, value.getBoundingClientRect().height];
    mark.remove();
    return out;
  });
  assert.ok(valueHeight > 40, `the value wraps (${valueHeight}px)`);
  assert.ok(Math.abs(markTop - valueTop) < 6, `the bullet is ${markTop - valueTop}px below the value's top`);

  await showView(page, 'Node');
  const manual = page.getByRole('link', { name: 'The manual has the steps.' });
  await manual.waitFor();
  await manual.click();
  await page.waitForFunction(() => true);
  for (let i = 0; i < 20 && (await backend.harness()).opened.length === 0; i++) await page.waitForTimeout(100);
  assert.deepEqual((await backend.harness()).opened, ['https://github.com/LayerTwo-Labs/plain-bitnames']);
  await context.close();
});
