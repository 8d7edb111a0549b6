// The My PayMail view in Chromium against vumo-headless installations on one bitnames-fake: B
// (bob) sets his price, A (alice) pays to write to him, and B reads, answers and spends; the calls
// the page makes are recorded at the bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser } from './harness.js';
import { holderAt, invoke, layDownNames, openView, shotPath, startNameless, startPair } from './pair_helpers.js';
import { fakeNode } from './shell_helpers.js';

let a, b, c, browser;
before(async () => {
  // B also lists carl, a name its wallet does not hold, so its price is refused.
  ({ a, b } = await startPair({ bNames: ['bob', 'carl'] }));
  c = await startNameless(a);
  browser = await launchBrowser();
  await layDownNames(a);
  await fake('fake_name', { name: 'carl', path: '/c', record: {} });
  await fake('fake_fund', { path: '/a', sats: 50_000_000 });
});
after(async () => {
  await browser?.close();
  await c?.stop();
  await b?.stop();
  await a?.stop();
});

const fake = (method, params, path) => fakeNode(a, method, params, path);
const paymail = (backend) => openView(browser, backend, 'My PayMail');
const squash = (text) => text.replace(/\s+/g, ' ').trim();
const textOf = async (locator) => squash(await locator.textContent());
const checkForNew = (page) => page.getByRole('button', { name: /^(Check for new|Checking…)$/ });
const priceRow = (page, name) => page.getByRole('group', { name: 'Your intake fee' }).locator(`li[data-name="${name}"]`);
const messages = (page) => page.getByRole('group', { name: 'Received' }).locator('li.message');

async function check(page) {
  const before = (await page.evaluate(() => window.__calls.filter((x) => x.cmd === 'paymail_inbox').length));
  await checkForNew(page).click();
  await page.waitForFunction((n) => window.__calls.filter((x) => x.cmd === 'paymail_inbox').length > n, before);
  await page.getByRole('button', { name: 'Check for new' }).waitFor();
}

test('no names and no messages: both empty texts and 0 in all', async () => {
  const C = await paymail(c);
  const fee = C.page.getByRole('group', { name: 'Your intake fee' });
  await fee.getByText(/^You have no names yet\./).waitFor();
  assert.equal(
    await textOf(fee.getByText(/^You have no names yet\./)),
    'You have no names yet. Register one under “Your names”, and this is where you set what it costs to write to it.',
  );
  const received = C.page.getByRole('group', { name: 'Received' });
  assert.equal(await textOf(received.getByTestId('count')), '0 in all');
  assert.match(await textOf(received.locator('p')), /^Nothing yet\. A PayMail arrives as a payment with the message sealed inside it/);
  assert.equal((await C.calls('paymail_inbox')).length, 1, 'loaded once, when the node came online');
  await C.context.close();
});

test('bob sets his price, alice pays it to write, bob reads, answers and spends', async () => {
  const B = await paymail(b);
  const { page } = B;
  const bob = priceRow(page, 'bob');
  await bob.waitFor();
  assert.equal(await textOf(bob.locator('.faint')), 'charges nothing — anyone may write');
  await bob.getByRole('button', { name: 'Change' }).click();
  const field = bob.getByLabel('Intake fee in sats');
  assert.equal(await field.inputValue(), '0');
  assert.deepEqual(await field.evaluate((e) => [e.type, e.min, e.step]), ['number', '0', '1']);
  await field.fill('5000');
  await fake('fake_script', { method: 'submit_transaction', times: 1, delay_ms: 600 });
  await bob.getByRole('button', { name: 'Publish' }).click();
  await bob.getByRole('button', { name: 'Publishing…' }).waitFor();
  const done = page.getByRole('group', { name: 'Your intake fee' }).getByRole('status');
  await done.waitFor();
  assert.equal(
    await textOf(done),
    "bob's price is on its way onto the chain. It takes a block, like any change to a name. Until then, senders see the old price.",
  );
  assert.equal(await textOf(done.locator('strong')), "bob's price is on its way onto the chain.");
  assert.deepEqual((await B.calls('paymail_set_price')).map((x) => x.args), [{ name: 'bob', priceSats: 5000 }]);
  // The form closed and the inbox was not reloaded: the row keeps the old price for now.
  assert.equal(await bob.getByLabel('Intake fee in sats').count(), 0);
  assert.equal(await textOf(bob.locator('.faint')), 'charges nothing — anyone may write');

  await fake('fake_mine');
  // The inbox is slowed once so that its progress word can be seen.
  await fake('fake_script', { method: 'get_wallet_utxos', path: '/b', times: 1, delay_ms: 700 });
  await checkForNew(page).click();
  const checking = page.getByRole('button', { name: 'Checking…' });
  await checking.waitFor();
  assert.equal(await checking.isDisabled(), true);
  await page.getByRole('button', { name: 'Check for new' }).waitFor();
  assert.equal(await textOf(bob.locator('.faint')), 'charges 5,000 sats per stranger');

  // alice writes twice, each paying bob's price.
  const A = await openView(browser, a, 'Coins');
  const texts = ['Hello bob, this is alice.\nA second line, and a long one that runs on and on so that it wraps.\nA third.', 'And a second note.'];
  for (const text of texts) {
    await invoke(A.page, 'paymail_send', { from: 'alice', to: 'bob', text, sats: 0, feeSats: 1000 });
    await fake('fake_mine');
  }
  await A.context.close();

  await check(page);
  await messages(page).nth(1).waitFor();
  const rows = await messages(page).evaluateAll((els) =>
    els.map((e) => ({
      avatar: e.querySelector('.avatar').textContent,
      sender: e.querySelector('.sender').textContent,
      tag: e.querySelector('.tag').textContent,
      paid: e.querySelector('.paid').textContent,
      text: e.querySelector('.text').textContent,
      kept: e.textContent.includes('kept locally'),
    })),
  );
  assert.deepEqual(rows.map((r) => [r.avatar, r.sender, r.tag, r.paid, r.kept]), [
    ['A', 'alice', 'signed by alice', 'paid 5,000 sats', false],
    ['A', 'alice', 'signed by alice', 'paid 5,000 sats', false],
  ]);
  assert.deepEqual(rows.map((r) => r.text).sort(), [...texts].sort());
  assert.equal(await textOf(page.getByTestId('count')), '2 in all');

  // More and Less open one entry at a time; a closed entry is cut to two lines.
  const first = messages(page).nth(0);
  const second = messages(page).nth(1);
  const clamped = (row) => row.locator('.text').evaluate((e) => e.classList.contains('clamped'));
  await first.getByRole('button', { name: 'More' }).click();
  assert.deepEqual([await clamped(first), await clamped(second)], [false, true]);
  await second.getByRole('button', { name: 'More' }).click();
  assert.deepEqual([await clamped(first), await clamped(second)], [true, false]);
  assert.equal(await first.getByRole('button', { name: 'More' }).count(), 1);
  await second.getByRole('button', { name: 'Less' }).click();
  assert.deepEqual([await clamped(first), await clamped(second)], [true, true]);

  for (const scheme of ['light', 'dark']) {
  await page.setViewportSize({ width: 1280, height: 1500 });
    await page.evaluate((s) => document.documentElement.setAttribute('data-theme', s), scheme);
    await page.screenshot({ path: shotPath(`paymail-${scheme}`), fullPage: true });
  }
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));

  // The sender's name opens their card.
  await first.locator('.sender').click();
  await page.getByRole('dialog', { name: "alice's card" }).waitFor();
  await page.keyboard.press('Escape');

  const nav = page.getByRole('navigation', { name: 'Main' });
  await first.getByRole('button', { name: 'Reply in Messaging' }).click();
  assert.equal(await textOf(nav.locator('[aria-current="page"]')), 'Chat');
  await nav.getByRole('button', { name: 'My PayMail' }).click();
  await messages(page).first().getByRole('button', { name: 'In the directory' }).click();
  assert.equal(await textOf(nav.locator('[aria-current="page"]')), 'Lookup');
  await nav.getByRole('button', { name: 'My PayMail' }).click();
  await messages(page).nth(1).waitFor();

  // bob spends what the messages brought: they stay, kept locally.
  const balance = await fake('balance', [], '/b');
  await invoke(page, 'wallet_send', { to: await holderAt(a, '/a'), sats: balance.available_sats - 1000, feeSats: 1000 });
  await fake('fake_mine');
  await check(page);
  await page.getByText('kept locally').nth(1).waitFor();
  assert.equal(await page.getByText('kept locally').count(), 2);
  assert.equal(
    await page.getByText('kept locally').first().getAttribute('title'),
    "You have since spent the coins it arrived with; this is Vumo's copy",
  );
  await B.context.close();
});

test('a price the wallet cannot set: its message alone; Change elsewhere moves the form; Cancel', async () => {
  const B = await paymail(b);
  const { page } = B;
  const carl = priceRow(page, 'carl');
  await carl.waitFor();
  await carl.getByRole('button', { name: 'Change' }).click();
  await carl.getByLabel('Intake fee in sats').fill('');
  await carl.getByRole('button', { name: 'Publish' }).click();
  const refused = page.getByRole('group', { name: 'Your intake fee' }).getByRole('alert');
  await refused.waitFor();
  assert.equal(await textOf(refused), "Your wallet doesn't hold “carl”, so its price is not yours to set.");
  assert.deepEqual((await B.calls('paymail_set_price')).map((x) => x.args), [{ name: 'carl', priceSats: 0 }]);
  // The form stays with what was typed; Change on another row moves it there and clears the error.
  assert.equal(await carl.getByLabel('Intake fee in sats').count(), 1);
  const bob = priceRow(page, 'bob');
  await bob.getByRole('button', { name: 'Change' }).click();
  assert.equal(await carl.getByLabel('Intake fee in sats').count(), 0);
  assert.equal(await bob.getByLabel('Intake fee in sats').inputValue(), '5000');
  assert.equal(await refused.count(), 0);
  await bob.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await bob.getByLabel('Intake fee in sats').count(), 0);
  assert.equal((await B.calls('paymail_set_price')).length, 1);
  await B.context.close();
});

test('keyboard only: Change, Publish and Cancel with a visible focus ring', async () => {
  const B = await paymail(b);
  const { page } = B;
  await priceRow(page, 'bob').waitFor();
  const focused = () =>
    page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return { text: e.textContent.trim(), label: e.getAttribute('aria-label'), style: s.outlineStyle, width: s.outlineWidth };
    });
  async function tabTo(want) {
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press('Tab');
      const at = await focused();
      if (at.text === want || at.label === want) return at;
    }
    throw new Error(`Tab never reached ${want}`);
  }
  const change = await tabTo('Change');
  assert.equal(change.style, 'solid');
  assert.notEqual(change.width, '0px');
  await page.keyboard.press('Enter');
  await tabTo('Intake fee in sats');
  await page.keyboard.press('Tab');
  const cancel = await tabTo('Cancel');
  assert.equal(cancel.style, 'solid');
  await page.keyboard.press('Enter');
  assert.equal(await page.getByLabel('Intake fee in sats').count(), 0);
  await tabTo('Change');
  await page.keyboard.press('Enter');
  const field = await tabTo('Intake fee in sats');
  assert.equal(field.style, 'solid');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('7');
  const publish = await tabTo('Publish');
  assert.equal(publish.style, 'solid');
  await page.keyboard.press('Enter');
  await page.getByRole('group', { name: 'Your intake fee' }).getByRole('status').waitFor();
  assert.deepEqual((await B.calls('paymail_set_price')).map((x) => x.args.priceSats), [7]);
  await B.context.close();
});

test('the node gone: the messages kept locally stay listed, and nothing is priced', async () => {
  const B = await paymail(b);
  const { page } = B;
  await priceRow(page, 'bob').waitFor();
  await messages(page).first().waitFor();
  const shown = await messages(page).count();
  assert.ok(shown > 0);
  // The node stops answering; it stays so for the rest of this file.
  await fake('fake_script', { method: '*', close: true });
  await check(page);
  assert.equal(await messages(page).count(), shown);
  assert.equal(await page.getByText('kept locally').count(), shown);
  assert.equal(await page.locator('.paymail [role="alert"]').count(), 0);
  assert.equal(await priceRow(page, 'bob').count(), 0);
  await B.context.close();
});
