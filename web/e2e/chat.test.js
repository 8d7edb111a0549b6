// The Chat view between two real instances: alice on A (with her own hub) and bob on B, both
// served by vumo-headless over one bitnames-fake.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser } from './harness.js';
import { screenshotThemes, startPair, tabTo, until } from './chat_helpers.js';
import { openShell } from './shell_helpers.js';

let pair, browser, files;
before(async () => {
  pair = await startPair();
  browser = await launchBrowser();
  files = mkdtempSync(join(tmpdir(), 'vumo-chat-files-'));
});
after(async () => {
  await browser?.close();
  await pair?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

async function chatPage(instance) {
  const shell = await openShell(browser, instance);
  await shell.page.locator('nav button.nav-item', { hasText: 'Chat' }).click();
  await shell.page.getByRole('heading', { name: 'Chat', exact: true }).waitFor();
  return shell;
}

const footer = (page) => page.getByTestId('endpoint-footer');
const composer = (page) => page.getByRole('textbox', { name: 'Message' });
const bubbles = (page) => page.getByTestId('bubble');
const alerts = (page) => page.locator('.pane [role="alert"]');

async function openConversation(page, name) {
  const box = page.getByPlaceholder('Write to a BitName…');
  await box.fill(name);
  await box.press('Enter');
  await page.getByTestId('reach').waitFor();
  assert.equal(await box.inputValue(), '');
}

test('chat end to end: publication, a paid first message, replies, mail that waits, files, search, export, delete', async () => {
  const A = await chatPage(pair.a);
  const B = await chatPage(pair.b);

  // Both devices list themselves in their profiles from the footer; one block confirms it.
  for (const [{ page }, name] of [
    [A, 'alice'],
    [B, 'bob'],
  ]) {
    await page.getByText('peer-to-peer ready').waitFor();
    await page.getByRole('button', { name: `Publish it for ${name}` }).click();
    await footer(page).getByText(`Publishing your endpoint for ${name}; it takes one block. This will clear by itself.`).waitFor();
  }
  await pair.mine();
  for (const [{ page }, name] of [
    [A, 'alice'],
    [B, 'bob'],
  ]) {
    await footer(page).getByText(`${name}'s profile lists this device, so people can reach you.`).waitFor({ timeout: 15_000 });
  }

  // Bob charges strangers 5000 sats.
  await pair.b.call('paymail_set_price', { name: 'bob', priceSats: 5000 });
  await pair.mine();

  await openConversation(A.page, 'bob');
  await A.page.getByTestId('reach').getByText('reachable').waitFor();
  await composer(A.page).fill('hello bob, paid');
  await composer(A.page).press('Enter');
  const offer = A.page.getByText("bob asks 5000 sats from people they haven't talked to.");
  await offer.waitFor();
  assert.equal(await alerts(A.page).count(), 0, 'the refusal is an offer, not an error');
  await A.page.getByRole('button', { name: 'Keep it as a draft' }).click();
  await offer.waitFor({ state: 'detached' });
  assert.equal(await composer(A.page).inputValue(), 'hello bob, paid');
  await A.page.getByRole('button', { name: 'Send', exact: true }).click();
  await offer.waitFor();
  await A.page.getByRole('button', { name: 'Send with 5000 sats' }).click();
  await offer.waitFor({ state: 'detached' });
  assert.equal(await composer(A.page).inputValue(), '');
  const paid = (await A.calls('paymail_send')).map((c) => c.args);
  assert.deepEqual(paid, [{ from: 'alice', to: 'bob', text: 'hello bob, paid', sats: 5000, feeSats: 1000 }]);
  await pair.mine();
  // The background pass files paid messages once a minute; the same step is run here at once.
  assert.deepEqual(await pair.b.call('paymail_collect'), ['alice']);
  await B.page.locator('nav button.nav-item', { hasText: 'Contacts' }).click();
  await B.page.locator('nav button.nav-item', { hasText: 'Chat' }).click();
  await B.page.locator('.conversations').getByText('alice').waitFor();

  // Bob's reply reaches alice's open thread by the event, without a reload.
  await B.page.locator('.conversations button', { hasText: 'alice' }).click();
  await B.page.getByTestId('reach').waitFor();
  await composer(B.page).fill('hi alice, writing is free now');
  await composer(B.page).press('Enter');
  await bubbles(A.page).filter({ hasText: 'hi alice, writing is free now' }).waitFor({ timeout: 20_000 });

  // Shift+Enter breaks the line; Enter sends, for free, forward secret.
  await composer(A.page).click();
  await A.page.keyboard.type('line one');
  await A.page.keyboard.press('Shift+Enter');
  await A.page.keyboard.type('line two');
  assert.equal(await composer(A.page).inputValue(), 'line one\nline two');
  await A.page.keyboard.press('Enter');
  const twoLines = bubbles(A.page).filter({ hasText: 'line one' });
  await twoLines.waitFor();
  assert.equal(await twoLines.locator('.text').innerText(), 'line one\nline two');
  assert.equal(await A.page.getByText('Send with 5000 sats').count(), 0);
  const reach = await A.page.getByTestId('reach').innerText();
  assert.match(reach, /reachable/);
  assert.match(reach, /forward secret/);
  assert.equal((await A.calls('paymail_send')).length, 1);

  // Bob is away: the message waits at the hub until he collects it.
  await B.context.close();
  await pair.b.stop();
  await composer(A.page).fill('are you there?');
  await composer(A.page).press('Enter');
  const waiting = bubbles(A.page).filter({ hasText: 'are you there?' });
  await waiting.getByText(`waiting at ${pair.hubUrl} until they collect it`).waitFor({ timeout: 30_000 });
  await pair.b.start();
  const B2 = await chatPage(pair.b);
  const ready = B2.page.getByRole('button', { name: 'peer-to-peer ready' });
  await ready.click();
  await B2.page.locator('.conversations button', { hasText: 'alice' }).click();
  await bubbles(B2.page).filter({ hasText: 'are you there?' }).waitFor({ timeout: 20_000 });
  assert.ok((await B2.calls('chat_collect')).length >= 1);

  // A file at the limit arrives as a file bubble that only shows where it is; one above is refused.
  const small = join(files, 'notes.bin');
  writeFileSync(small, Buffer.alloc(153_600, 7));
  await pair.a.harness({ dialog: small });
  await A.page.getByRole('button', { name: 'Send a file' }).click();
  const fileBubble = B2.page.locator('[data-testid="bubble"] button.file');
  await fileBubble.waitFor({ timeout: 30_000 });
  const savedAt = await fileBubble.getAttribute('title');
  await fileBubble.click();
  await until(async () => (await pair.b.harness()).revealed.includes(savedAt), 'the file shown in its folder');
  assert.equal(readFileSync(savedAt).length, 153_600);

  const big = join(files, 'big.bin');
  writeFileSync(big, Buffer.alloc(160_000, 1));
  await pair.a.harness({ dialog: big });
  await A.page.getByRole('button', { name: 'Send a file' }).click();
  await alerts(A.page).getByText('(156 KB; the limit is 150 KB)').waitFor();

  // Search matches whatever the capitals; nothing found hides the list until the box is cleared.
  const search = A.page.getByPlaceholder('Search messages…');
  await search.fill('LINE TWO');
  await A.page.locator('.hits button', { hasText: 'line one' }).waitFor();
  await search.fill('no such words anywhere');
  await A.page.getByText('Nothing matches.').waitFor();
  assert.equal(await A.page.locator('.conversations').count(), 0);
  await search.fill('');
  await A.page.locator('.conversations button', { hasText: 'bob' }).waitFor();

  // Export, with the suggested name; then the trash button removes the conversation.
  const exported = join(files, 'bob-export.txt');
  await pair.a.harness({ dialog: exported });
  await A.page.getByRole('button', { name: 'Export' }).click();
  await A.page.getByText(`Saved to ${exported}`).waitFor();
  assert.match(readFileSync(exported, 'utf8'), /^Conversation with bob/);
  await A.page.getByRole('button', { name: 'Delete this conversation' }).click();
  await A.page.getByText('Messages are signed with your BitName and encrypted to theirs').waitFor();
  await A.page.locator('.conversations button', { hasText: 'bob' }).waitFor({ state: 'detached' });
  assert.deepEqual((await pair.a.call('chat_open', { name: 'bob' })).messages, []);
});

test('chat by keyboard alone: open, send, search and a name card closed with Escape; both themes', async () => {
  // The conversation was deleted, so bob's price would ask again; he writes for free now.
  await pair.b.call('paymail_set_price', { name: 'bob', priceSats: 0 });
  await pair.mine();
  const { page } = await chatPage(pair.a);
  await tabTo(page, () => document.activeElement?.placeholder === 'Write to a BitName…', 'the new-conversation box');
  await page.keyboard.type('bob');
  await page.keyboard.press('Enter');
  await page.getByTestId('reach').waitFor();
  await tabTo(page, () => document.activeElement?.getAttribute('aria-label') === 'Message', 'the message box');
  await page.keyboard.type('typed without a mouse');
  await page.keyboard.press('Enter');
  await bubbles(page).filter({ hasText: 'typed without a mouse' }).waitFor();

  await page.getByPlaceholder('Write to a BitName…').focus();
  await tabTo(page, () => document.activeElement?.placeholder === 'Search messages…', 'the search box');
  await page.keyboard.type('WITHOUT A MOUSE');
  await page.locator('.hits button', { hasText: 'typed without a mouse' }).waitFor();
  await tabTo(page, () => document.activeElement?.classList.contains('hit'), 'the first hit');
  await page.keyboard.press('Enter');
  await page.locator('.conversations').waitFor();
  assert.equal(await page.getByPlaceholder('Search messages…').inputValue(), '');

  await tabTo(page, () => document.activeElement?.title === "Open bob's card", "bob's card button");
  await page.keyboard.press('Enter');
  const card = page.getByRole('dialog');
  await card.waitFor();
  await page.keyboard.press('Escape');
  await card.waitFor({ state: 'detached' });

  await screenshotThemes(page, 'chat');
});
