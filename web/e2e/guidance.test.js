// What keeps a new user on track, in Chromium against vumo-headless and bitnames-fake: a checklist
// that follows what they do, views that keep out of its way and open at their top, steps that land
// where they say, work kept across a visit to Settings, and failures said in plain words.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { command, fakeNode, freePort, giveName, mine, openShell, showView } from './shell_helpers.js';

const PASSPHRASE = 'correct horse battery staple';
const LONG = { timeout: 25_000 };

let backend, browser;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  await fakeNode(backend, 'fake_set_block_count', [100]);
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

const fake = (method, params) => fakeNode(backend, method, params);
const checklist = (page) => page.locator('aside', { hasText: 'Getting started' });
const step = (page, title) => checklist(page).locator('li', { hasText: title });
const nav = (page) => page.getByRole('navigation', { name: 'Main' });
const online = (page) => page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
const squash = (text) => text.replace(/\s+/g, ' ').trim();
// The view behind a sidebar label, once it is drawn (Coins is headed "Wallet").
async function openView(page, label) {
  await nav(page).getByRole('button', { name: label, exact: true }).click();
  await page.locator('main.view-area > *:first-child h1').first().waitFor();
}

// Whether the element's box lies inside the visible part of the view area.
function inSight(locator) {
  return locator.evaluate((el) => {
    const area = document.querySelector('main.view-area').getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return box.top >= area.top - 1 && box.bottom <= area.bottom + 1;
  });
}

test('the checklist ticks a hub saved in Settings and a name registered meanwhile, without a reload', async () => {
  await fake('fake_reset');
  await fake('fake_fund', { path: '/', sats: 10_000_000 });
  const { page, context } = await openShell(browser, backend);
  await online(page);
  await checklist(page).locator('.head', { hasText: '2 of 4 done' }).waitFor();

  // "Open Settings" of the hub step lands on the hubs, not on the top of Settings.
  await page.setViewportSize({ width: 1100, height: 700 });
  await step(page, 'Add a hub (optional)').getByRole('button', { name: 'Open Settings' }).click();
  const hubs = page.getByRole('region', { name: 'Chat hubs' });
  await hubs.waitFor();
  await page.waitForFunction(() => document.querySelector('main.view-area').scrollTop > 0);
  assert.equal(await inSight(hubs.getByRole('heading', { name: 'Chat hubs' })), true, 'the hubs section is in sight');

  const port = await freePort();
  await hubs.getByLabel('Hub address').fill(`http://127.0.0.1:${port}`);
  await hubs.getByLabel('Hub address').press('Enter');
  await hubs.locator('li', { hasText: String(port) }).waitFor();
  await step(page, 'Add a hub (optional)').locator('.tick svg').waitFor();
  assert.match(await step(page, 'Add a hub (optional)').getAttribute('class'), /\bdone\b/);

  // A name registered through the backend: the name jobs announce it once it is the user's.
  const reply = await command(page, 'register_name', { name: 'dora', publish: { signing_key: true, encryption_key: true, socket_addr_v4: null } });
  assert.ok('ok' in reply, JSON.stringify(reply));
  // A block for each step of the job, as the job gets to it; the page is never reloaded meanwhile.
  await page.evaluate(() => (window.__sameDocument = true));
  for (let i = 0; i < 15 && (await checklist(page).count()) > 0; i++) {
    await mine(backend);
    await page.waitForTimeout(2000);
  }
  // With every step done the card goes; before, "Register a BitName" never ticked until a reload.
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.equal(await checklist(page).count(), 0, 'the card is gone once the name is the user\'s');
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'register_name').length), 1);
  await context.close();
});

test('with the checklist shown, no view runs under it or past its own foot, and each view opens at its top', async () => {
  await fake('fake_reset');
  const { page, context } = await openShell(browser, backend);
  await online(page);
  await checklist(page).waitFor();
  await page.setViewportSize({ width: 1100, height: 760 });
  const labels = ['Coins', 'Lookup', 'My PayMail', 'Messaging', 'Activity', 'Chat', 'Channels', 'Files', 'Contacts', 'Your names', 'Node', 'Settings'];
  for (const label of labels) {
    await openView(page, label);
    await page.waitForTimeout(150);
    const layout = await page.evaluate(() => {
      const card = document.querySelector('aside.checklist').getBoundingClientRect();
      const area = document.querySelector('main.view-area');
      const box = area.getBoundingClientRect();
      // Every element of the view, where it is drawn: none may lie over the card, and none may
      // reach below the end of what the area can scroll to.
      const over = [];
      // The view's own box: what it draws stays inside it, so nothing spills over its foot.
      const end = area.firstElementChild.getBoundingClientRect().bottom;
      const clipped = (el) => {
        for (let up = el.parentElement; up && up !== area; up = up.parentElement) {
          const style = getComputedStyle(up);
          if (style.overflowY !== 'visible' || style.overflowX !== 'visible') return true;
        }
        return false;
      };
      for (const el of area.firstElementChild.querySelectorAll('*')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0 || clipped(el)) continue;
        if (r.top < card.bottom - 0.5 && r.bottom > card.top) over.push(`${el.tagName}.${el.className} over the card`);
        if (r.bottom > end + 0.5) over.push(`${el.tagName}.${el.className} past the end (${r.bottom} > ${end})`);
      }
      return { overlapping: over.slice(0, 5), cardBottom: card.bottom, areaTop: box.top };
    });
    assert.deepEqual(layout.overlapping, [], label);
    assert.ok(layout.areaTop >= layout.cardBottom, `${label}: the view starts under the card`);
  }

  // Messaging: its text areas end above the foot's hint.
  await openView(page, 'Messaging');
  const foot = await page.getByTestId('messaging-foot').boundingBox();
  for (const name of ['Plaintext', 'Cyphertext']) {
    const area = await page.getByRole('textbox', { name, exact: true }).boundingBox();
    assert.ok(area.y + area.height <= foot.y + 0.5, `${name} ends at ${area.y + area.height}, the foot starts at ${foot.y}`);
  }

  // A view left scrolled down does not hand its place to the next one.
  await openView(page, 'Settings');
  await page.evaluate(() => (document.querySelector('main.view-area').scrollTop = 600));
  assert.ok((await page.evaluate(() => document.querySelector('main.view-area').scrollTop)) > 0);
  for (const label of ['Your names', 'Coins']) {
    await openView(page, label);
    assert.equal(await page.evaluate(() => document.querySelector('main.view-area').scrollTop), 0, label);
    await page.evaluate(() => (document.querySelector('main.view-area').scrollTop = 400));
  }
  await context.close();
});

test('the profile editor keeps what was typed across a visit to Settings for a resolver', async () => {
  await fake('fake_reset');
  await giveName(backend, '/', 'erin');
  const { page, context } = await openShell(browser, backend, { storage: { 'vumo.firstrun.dismissed': '1' } });
  await online(page);
  assert.ok('ok' in (await command(page, 'label_identity', { name: 'erin' })));
  await showView(page, 'Your names');
  const row = page.locator('li.held-row[data-name="erin"]');
  await row.getByRole('button', { name: 'Public profile…', exact: true }).click();
  let editor = page.getByRole('form', { name: 'Public profile for erin' });
  await editor.getByText('Loading your current profile…').waitFor({ state: 'detached' });
  await editor.getByPlaceholder("How you'd like to be shown").fill('Erin of the Hills');
  await editor.getByPlaceholder('A line or two about you').fill('Writes letters.');
  await editor.getByRole('button', { name: 'set one in Settings', exact: true }).click();
  await page.locator('main h1', { hasText: 'Settings' }).waitFor();
  // It lands on the profiles section, where the resolver is set.
  await page.waitForFunction(() => document.querySelector('main.view-area').scrollTop > 0);
  assert.equal(await inSight(page.getByRole('heading', { name: 'Public profiles' })), true);

  await showView(page, 'Your names');
  editor = page.getByRole('form', { name: 'Public profile for erin' });
  await editor.waitFor();
  await page.waitForTimeout(500);
  assert.equal(await editor.getByPlaceholder("How you'd like to be shown").inputValue(), 'Erin of the Hills');
  assert.equal(await editor.getByPlaceholder('A line or two about you').inputValue(), 'Writes letters.');
  await context.close();
});

test('locking from Settings and unlocking come back to Settings; a wrong passphrase is said plainly', async () => {
  await fake('fake_reset');
  const { page, context } = await openShell(browser, backend, { storage: { 'vumo.firstrun.dismissed': '1' } });
  assert.equal((await command(page, 'lock_set', { passphrase: PASSPHRASE })).ok.state, 'unlocked');
  try {
    await lockAndCome(page);
  } finally {
    // Whatever happened, the backend is left open for the tests after this one.
    await command(page, 'unlock', { passphrase: PASSPHRASE });
    assert.equal((await command(page, 'lock_remove', { passphrase: PASSPHRASE })).ok?.state, 'off');
  }
  await context.close();
});

async function lockAndCome(page) {
  await showView(page, 'Settings');
  await page.getByRole('button', { name: 'Lock now', exact: true }).click();
  await page.getByRole('heading', { name: 'Vumo is locked' }).waitFor();

  await page.getByLabel('Passphrase').fill('not the passphrase');
  await page.keyboard.press('Enter');
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal(squash(await alert.textContent()), "That passphrase doesn't unlock Vumo.");
  // The backend's answer to the same call is as it always was.
  const reply = await command(page, 'unlock', { passphrase: 'not the passphrase' });
  assert.equal(reply.reject.kind, 'wrong_passphrase');
  assert.equal(reply.reject.message, "that passphrase doesn't open this backup, or the file has been altered");

  await page.getByLabel('Passphrase').fill(PASSPHRASE);
  await page.keyboard.press('Enter');
  await nav(page).waitFor();
  assert.equal(await page.locator('main h1').textContent(), 'Settings');
}

test('a node failure reads as a plain sentence, the node\'s own text under Details', async () => {
  await fake('fake_reset');
  await giveName(backend, '/', 'fern');
  const { page, context } = await openShell(browser, backend, { storage: { 'vumo.firstrun.dismissed': '1' } });
  await online(page);
  const signed = await command(page, 'notepad_encrypt', { recipient: 'fern', text: 'hello', signAs: null });
  assert.ok('ok' in signed, JSON.stringify(signed));
  await fake('fake_script', { method: 'decrypt_msg', error: { code: -32000, message: 'failed to decrypt message' } });
  await showView(page, 'Messaging');
  await page.getByRole('button', { name: 'decrypt/verify' }).click();
  await page.getByRole('textbox', { name: 'Cyphertext', exact: true }).fill(signed.ok.armored ?? signed.ok);
  const result = page.getByTestId('messaging-foot').getByRole('alert');
  await result.waitFor(LONG);
  assert.equal(squash(await result.locator('.title').textContent()), "Couldn't open this message");
  assert.equal(squash(await result.locator('.detail').textContent()), "Your BitNames node couldn't do that.");
  const details = result.locator('details');
  assert.equal(await details.getAttribute('open'), null);
  assert.equal(await details.locator('.backend-text').isVisible(), false);
  await details.locator('summary', { hasText: 'Details' }).click();
  assert.match(await details.locator('.backend-text').textContent(), /`decrypt_msg` failed: failed to decrypt message \(code -32000\)/);

  // The chain reading under the refresh button says it the same way; the node's text is its tooltip.
  await fake('fake_script', { method: 'bitnames', error: { code: -32000, message: 'the name index is busy' } });
  await page.getByRole('button', { name: 'Refresh chain' }).click();
  const note = page.getByTestId('refresh-note');
  await note.filter({ hasText: 'node' }).waitFor(LONG);
  assert.equal(await note.textContent(), "Your BitNames node couldn't do that.");
  assert.match(await note.getAttribute('title'), /the name index is busy/);
  await context.close();
});
