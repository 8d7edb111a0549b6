// The Lookup view in Chromium against two vumo-headless processes on one bitnames-fake: A holds
// alice, B holds bob; PayMails go through the fake's chain.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { command, fakeNode, focusRing, giveName, openShell, screenshot, setTheme } from './shell_helpers.js';

const XSS = '<img src=x onerror=alert(1)>';

let a, b, browser, pageA, pageB, callsA, dialogs;
before(async () => {
  a = await startBackend();
  b = await startBackend({ shareNode: a, walletPath: '/b' });
  browser = await launchBrowser();
  await fakeNode(a, 'fake_set_block_count', [100]);
  await giveName(a, '/', 'alice');
  await giveName(a, '/b', 'bob', { record: { paymail_fee_sats: 500 } });
  for (const [name, seq] of [['nine', '9'], ['ten', '10'], ['hundred', '100']]) await fakeNode(a, 'fake_name', { name, seq_id: seq });
  await fakeNode(a, 'fake_fund', { path: '/', sats: 1_000_000 });
  ({ page: pageA, calls: callsA } = await openShell(browser, a));
  ({ page: pageB } = await openShell(browser, b));
  assert.ok('ok' in (await command(pageA, 'label_identity', { name: 'alice' })));
  assert.ok('ok' in (await command(pageB, 'label_identity', { name: 'bob' })));
  dialogs = [];
  pageA.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
});
after(async () => {
  await browser?.close();
  await b?.stop();
  await a?.stop();
});

const nav = (page) => page.getByRole('navigation', { name: 'Main' });
const counts = (page) => page.getByTestId('directory-counts');
const rows = (page) => page.getByTestId('directory-rows').locator('button.row');
const searchBox = (page) => page.getByRole('searchbox', { name: 'Search the directory' });
const card = (page) => page.getByTestId('entry-card');
const seqs = async (page, n) => (await rows(page).locator('.seq').allTextContents()).slice(0, n);

async function openLookup(page) {
  await nav(page).getByRole('button', { name: 'Coins' }).click();
  await page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
  await nav(page).getByRole('button', { name: 'Lookup' }).click();
  await counts(page).filter({ hasText: / names · / }).waitFor();
}

test('offline at the start: no names and the syncing sentence; once online the directory loads', async () => {
  // A backend of its own, whose node refuses every connection until it is reset.
  const lone = await startBackend();
  try {
    await fakeNode(lone, 'fake_script', { method: '*', close: true });
    const { page, context, calls } = await openShell(browser, lone);
    await page.locator('button[title="Node status"]', { hasText: 'offline' }).waitFor();
    await nav(page).getByRole('button', { name: 'Lookup' }).click();
    assert.equal((await counts(page).textContent()).trim(), '0 names · 0 Vumo can name');
    await page.getByText('Nothing yet. If your node is still syncing, the directory fills as it catches up.').waitFor();
    await fakeNode(lone, 'fake_reset');
    await fakeNode(lone, 'fake_name', { name: 'late' });
    assert.equal((await calls('directory')).length, 0);
    // The next status poll finds the node.
    await counts(page).filter({ hasText: /^\s*1 name ·/ }).waitFor({ timeout: 12_000 });
    assert.equal((await calls('directory')).length, 1);
    await context.close();
  } finally {
    await lone.stop();
  }
});

test('a typed registered name names its row; Enter selects it; the card shows keys, key control and "free"', async () => {
  await openLookup(pageA);
  assert.equal(await counts(pageA).textContent().then((t) => t.trim()), '5 names · 1 Vumo can name');
  assert.equal(await pageA.locator('main h1').textContent(), 'Lookup');
  await searchBox(pageA).pressSequentially('ten', { delay: 60 });
  await rows(pageA).filter({ hasText: 'ten' }).waitFor();
  assert.equal(await rows(pageA).count(), 1);
  assert.equal(await card(pageA).count(), 0, 'named, not selected');
  assert.equal(await counts(pageA).textContent().then((t) => t.trim()), '5 names · 2 Vumo can name');
  await searchBox(pageA).press('Enter');
  await card(pageA).locator('h1', { hasText: 'ten' }).waitFor();
  // ten publishes nothing and asks nothing.
  const facts = await card(pageA).locator('.facts').textContent();
  assert.match(facts, /signs with none/);
  assert.match(facts, /free/);

  await searchBox(pageA).fill('');
  await searchBox(pageA).pressSequentially('bob', { delay: 60 });
  await searchBox(pageA).press('Enter');
  await card(pageA).locator('h1', { hasText: 'bob' }).waitFor();
  await card(pageA).locator('.facts .mono.small').waitFor();
  const shown = await card(pageA).locator('.facts').textContent();
  assert.match(shown, /signs with \S+/);
  assert.match(shown, /receives with \S+/);
  assert.match(shown, /500 sats/);
  assert.doesNotMatch(shown, /Looking for the output that holds it…/);
  await card(pageA).getByPlaceholder('Note (optional): how you know them').fill('met at the fair');
  await card(pageA).getByRole('button', { name: 'Save contact' }).click();
  await card(pageA).locator('.tag', { hasText: 'Saved contact' }).waitFor();
  assert.equal(await card(pageA).getByRole('button', { name: 'Save contact' }).count(), 0);
  const [added] = (await callsA('contact_add')).slice(-1);
  assert.deepEqual(added.args, { name: 'bob', note: 'met at the fair' });
});

test('key control says why no output holds a name; the PayMail composer opens in sight', async () => {
  await openLookup(pageA);
  await searchBox(pageA).fill('ten');
  await searchBox(pageA).press('Enter');
  await card(pageA).locator('h1', { hasText: 'ten' }).waitFor();
  // ten is registered, but nothing on the chain holds it: the backend says so, and the card shows it.
  const why = card(pageA).getByTestId('key-control-error');
  await why.waitFor();
  assert.equal((await why.textContent()).trim(), '“ten” is registered but nothing on-chain holds it right now.');
  assert.doesNotMatch(await card(pageA).locator('.facts').textContent(), /Looking for the output that holds it…/);

  const size = pageA.viewportSize();
  await pageA.setViewportSize({ width: 1000, height: 720 });
  try {
    await searchBox(pageA).fill('bob');
    await searchBox(pageA).press('Enter');
    await card(pageA).locator('h1', { hasText: 'bob' }).waitFor();
    await card(pageA).getByRole('button', { name: 'PayMail', exact: true }).click();
    const composer = pageA.getByTestId('paymail-composer');
    await composer.waitFor();
    await pageA.waitForTimeout(300);
    const seen = await composer.evaluate((el) => {
      const area = document.querySelector('main.view-area').getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return { top: box.top, bottom: box.bottom, areaTop: area.top, areaBottom: area.bottom };
    });
    assert.ok(seen.bottom <= seen.areaBottom + 1 && seen.top >= seen.areaTop - 1, JSON.stringify(seen));
    await composer.getByRole('button', { name: 'Cancel' }).click();
  } finally {
    await pageA.setViewportSize(size);
  }
});

test('"Encrypt to them" hands the name to Messaging, which appends it under To', async () => {
  await openLookup(pageA);
  await searchBox(pageA).fill('bob');
  await searchBox(pageA).press('Enter');
  await card(pageA).locator('h1', { hasText: 'bob' }).waitFor();
  await card(pageA).getByRole('button', { name: 'Encrypt to them' }).click();
  await pageA.locator('main h1', { hasText: 'Messaging' }).waitFor();
  assert.equal(await pageA.getByRole('combobox', { name: 'To', exact: true }).inputValue(), 'bob');
  assert.equal(await pageA.getByRole('button', { name: 'encrypt/sign' }).getAttribute('aria-pressed'), 'true');
});

test('a name that is not registered is noted 500 ms after the last key; the next key removes the note', async () => {
  await openLookup(pageA);
  await searchBox(pageA).pressSequentially('nobody-here', { delay: 40 });
  const note = pageA.getByText('No BitName “nobody-here” is registered.');
  await note.waitFor();
  await searchBox(pageA).press('x');
  assert.equal(await note.count(), 0);
  await searchBox(pageA).fill('');
});

test('PayMail on bob\'s name card: the composer with its quote, sent, and in B\'s inbox after a block', async () => {
  await openLookup(pageA);
  // The card is opened the way a user does: from the entry's Card button.
  await searchBox(pageA).fill('bob');
  await searchBox(pageA).press('Enter');
  await card(pageA).getByRole('button', { name: 'Card' }).click();
  const panel = pageA.getByRole('dialog', { name: "bob's card" });
  await panel.getByRole('button', { name: 'PayMail' }).click();
  const composer = pageA.getByTestId('paymail-composer');
  await composer.waitFor();
  await composer.getByText('500 sats', { exact: true }).waitFor();
  assert.equal((await composer.locator('.price').textContent()).trim().replace(/\s+/g, ' '), "500 sats to reach them, 1,500 sats in all with the miner's fee");
  const send = composer.getByRole('button', { name: /^Send PayMail/ });
  assert.equal(await send.textContent().then((t) => t.trim()), 'Send PayMail · 1,500 sats');
  assert.equal(await send.isDisabled(), true, 'a blank message is not sent');
  await composer.getByRole('textbox').fill('Hello bob, alice here. Write back in Messaging.');
  await send.click();
  await card(pageA).getByText('Your PayMail is on its way to bob.').waitFor({ timeout: 15_000 });
  const [sent] = (await callsA('paymail_send')).slice(-1);
  assert.deepEqual(sent.args, { from: 'alice', to: 'bob', text: 'Hello bob, alice here. Write back in Messaging.', sats: 500, feeSats: 1000 });
  const [quoted] = (await callsA('paymail_quote')).slice(-1);
  assert.deepEqual(quoted.args, { to: 'bob', sats: 0, feeSats: 1000 });

  await fakeNode(a, 'fake_mine', []);
  let inbox;
  for (let i = 0; i < 20; i++) {
    await command(pageB, 'paymail_collect');
    inbox = await command(pageB, 'paymail_inbox');
    if (inbox.ok?.messages?.length) break;
    await pageB.waitForTimeout(250);
  }
  assert.equal(inbox.ok.messages.length, 1, JSON.stringify(inbox));
  assert.equal(inbox.ok.messages[0].text, 'Hello bob, alice here. Write back in Messaging.');
  assert.equal(inbox.ok.messages[0].from, 'alice');
});

test('9, 10 and 100 sort as numbers, newest first; the headers flip and switch the order', async () => {
  await openLookup(pageA);
  assert.deepEqual(await seqs(pageA, 5), ['100', '10', '9', '2', '1']);
  await pageA.getByRole('button', { name: /^Registered/ }).click();
  assert.equal(await pageA.getByRole('button', { name: /^Registered/ }).textContent().then((t) => t.trim()), 'Registered ▴');
  assert.deepEqual(await seqs(pageA, 5), ['1', '2', '9', '10', '100']);
  await pageA.getByRole('button', { name: /^Name/ }).click();
  assert.equal(await pageA.getByRole('button', { name: /^Name/ }).textContent().then((t) => t.trim()), 'Name ▴');
  // Named first, by name (alice is ours; bob and ten were searched); the rest by hash.
  const names = (await rows(pageA).locator('.name').allTextContents()).slice(0, 3);
  assert.deepEqual(names, ['alice', 'bob', 'ten']);
});

test('a name and a profile field holding markup show as text and run nothing', async () => {
  const resolver = `http://127.0.0.1:${a.nodePort}/`;
  assert.ok('ok' in (await command(pageA, 'save_profile_settings', { profiles: { resolver_url: resolver, allow_private: false } })));
  const document = { display_name: XSS, bio: XSS };
  const commitment = await fakeNode(a, 'fake_doc', { document });
  await fakeNode(a, 'fake_name', { name: XSS, record: { commitment } });
  await openLookup(pageA);
  await searchBox(pageA).fill(XSS);
  await searchBox(pageA).press('Enter');
  await card(pageA).locator('h1').filter({ hasText: XSS }).waitFor();
  await card(pageA).locator('.profile-card').waitFor({ timeout: 10_000 });
  assert.equal(await card(pageA).locator('h1').first().textContent(), XSS);
  assert.match(await card(pageA).locator('.profile-card').textContent(), /<img src=x onerror=alert\(1\)>/);
  assert.equal(await rows(pageA).filter({ hasText: XSS }).count(), 1);
  assert.equal(await pageA.locator('main img').count(), 0);
  await pageA.waitForTimeout(300);
  assert.deepEqual(dialogs, []);
});

test('keyboard only: search, Enter, Tab to a row, the menu by its key and Escape; focus rings show', async () => {
  await openLookup(pageA);
  await searchBox(pageA).focus();
  await pageA.keyboard.type('ten');
  await pageA.keyboard.press('Enter');
  await card(pageA).locator('h1', { hasText: 'ten' }).waitFor();
  assert.equal((await pageA.evaluate(() => getComputedStyle(document.activeElement.closest('label')).outlineStyle)), 'solid');
  await pageA.keyboard.press('Tab');
  await pageA.keyboard.press('Tab');
  await pageA.keyboard.press('Tab');
  await pageA.keyboard.press('Tab');
  const focused = await pageA.evaluate(() => document.activeElement.className);
  assert.match(focused, /row/);
  assert.equal((await focusRing(pageA)).outline, 'solid');
  await pageA.keyboard.press('Shift+F10');
  await pageA.getByRole('menu').waitFor();
  await pageA.keyboard.press('Escape');
  await pageA.waitForTimeout(100);
  assert.equal(await pageA.getByRole('menu').count(), 0);
  await searchBox(pageA).fill('');
  for (const theme of ['light', 'dark']) {
    await setTheme(pageA, theme);
    await screenshot(pageA, `lookup-${theme}`);
  }
  await setTheme(pageA, 'light');
});

test('450 rows page by "Show 200 more of 450"; a change of sort goes back to 200', async () => {
  await openLookup(pageA);
  const have = Number((await counts(pageA).textContent()).trim().split(' ')[0]);
  await fakeNode(a, 'fake_names', { count: 450 - have, prefix: 'bulk' });
  await pageA.getByRole('button', { name: 'Refresh', exact: true }).click();
  await counts(pageA).filter({ hasText: /^\s*450 names/ }).waitFor();
  const more = pageA.getByRole('button', { name: /^Show 200 more of/ });
  assert.equal(await more.textContent(), 'Show 200 more of 450');
  assert.equal(await rows(pageA).count(), 200);
  await more.click();
  assert.equal(await rows(pageA).count(), 400);
  await more.click();
  assert.equal(await rows(pageA).count(), 450);
  assert.equal(await more.count(), 0);
  await pageA.getByRole('button', { name: /^Registered/ }).click();
  assert.equal(await rows(pageA).count(), 200);

  // A search typed into the long list: its first rows are drawn at once and the rest follow; the
  // list ends up exactly the matches, oldest first.
  const { entries } = (await command(pageA, 'directory')).ok;
  const matching = (c) => entries.filter((e) => (e.name !== null && e.name.toLowerCase().includes(c)) || e.hash.startsWith(c));
  const [needle] = [...'0123456789abcdef'].filter((c) => matching(c).length > 25 && matching(c).length <= 200).sort((x, y) => matching(y).length - matching(x).length);
  assert.ok(needle, 'a hex digit that matches more than one block of rows');
  const want = new Set(matching(needle).map((e) => e.hash));
  await pageA.getByTestId('directory-rows').evaluate((list) => list.scrollTo(0, 0));
  await searchBox(pageA).focus();
  await pageA.keyboard.type(needle);
  await pageA.waitForFunction((n) => document.querySelectorAll('[data-testid="directory-rows"] button.row').length === n, want.size);
  const shown = await rows(pageA).evaluateAll((buttons) => buttons.map((b) => [b.dataset.hash, b.querySelector('.seq').textContent]));
  assert.deepEqual(new Set(shown.map(([hash]) => hash)), want);
  assert.ok(shown.every(([, seq], i) => i === 0 || BigInt(shown[i - 1][1]) <= BigInt(seq)), 'oldest first');
  await pageA.waitForTimeout(100);
  assert.equal(await rows(pageA).count(), want.size);
  await searchBox(pageA).fill('');
  await pageA.waitForFunction(() => document.querySelectorAll('[data-testid="directory-rows"] button.row').length === 200);
});
