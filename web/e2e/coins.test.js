// The Coins view in Chromium against two vumo-headless installations on one bitnames-fake: A
// (alice, wallet /a) pays B (bob, wallet /b) by address and by BitName, and moves coins to and
// from Bitcoin; the calls the page makes are recorded at the bridge.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { launchBrowser } from './harness.js';
import { holderAt, layDownNames, newAddressAt, openView, shotPath, startPair } from './pair_helpers.js';
import { fakeNode } from './shell_helpers.js';

let a, b, browser, records;
before(async () => {
  ({ a, b } = await startPair());
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await b?.stop();
  await a?.stop();
});

const fake = (method, params, path) => fakeNode(a, method, params, path);
const coins = (backend, options) => openView(browser, backend, 'Coins', options);

beforeEach(async () => {
  records = await layDownNames(a);
  await fake('fake_fund', { path: '/a', sats: 150_000_000 });
});

const squash = (text) => text.replace(/\s+/g, ' ').trim();
const textOf = async (locator) => squash(await locator.textContent());
const alert = (page) => page.locator('.coins [role="alert"]');
const review = (page) => page.getByRole('button', { name: /^(Review|Looking up…)$/ });
const send = (page) => page.getByRole('group', { name: 'Send' });
const historyRows = (page) => page.getByRole('group', { name: 'History' }).getByRole('listitem');

// The history's rows, once one of `kind` is among them.
async function rowsOf(page, kind) {
  await historyRows(page).filter({ has: page.locator('.kind', { hasText: kind }) }).first().waitFor();
  return historyRows(page).evaluateAll((rows) =>
    rows.map((r) => ({
      kind: r.querySelector('.kind').textContent.trim(),
      txid: r.querySelector('[title]').title,
      line: r.querySelector('[title]').textContent.replace(/\s+/g, ' ').trim(),
      amount: r.querySelector('.amount').textContent.trim(),
    })),
  );
}

test('A funded shows its balance and deposit; B is paid at its copied address and sees the depth grow', async () => {
  const A = await coins(a);
  await A.page.getByText('1.50 BTC', { exact: true }).waitFor();
  assert.equal(await textOf(A.page.getByTestId('available')), '1.50 BTC');
  const [deposit] = await rowsOf(A.page, 'Deposit from Bitcoin');
  assert.equal(deposit.kind, 'Deposit from Bitcoin');
  assert.equal(deposit.amount, '+1.50 BTC');
  // To a screen reader the rows are the items of one list, whatever blocks they are drawn in.
  const outline = (await A.page.getByRole('group', { name: 'History' }).ariaSnapshot()).split('\n');
  assert.equal(outline.filter((line) => /^\s*- list\b/.test(line)).length, 1, outline.join('\n'));
  const listAt = outline.findIndex((line) => /^\s*- list\b/.test(line));
  const items = outline.slice(listAt + 1).filter((line) => /^\s*- listitem\b/.test(line));
  assert.equal(items.length, await historyRows(A.page).count());
  const indent = (line) => line.length - line.trimStart().length;
  assert.ok(items.every((line) => indent(line) === indent(outline[listAt]) + 2), outline.join('\n'));

  const B = await coins(b);
  const receive = B.page.getByRole('group', { name: 'Receive' });
  const copyButton = receive.locator('button.copy');
  await copyButton.waitFor();
  const address = await textOf(copyButton);
  assert.ok((await fake('get_wallet_addresses', [], '/b')).includes(address), 'the receive address is a new one of B');
  await copyButton.click();
  const copied = receive.getByText('Copied', { exact: true });
  await copied.waitFor();
  const shownAt = Date.now();
  assert.equal((await b.harness()).clipboard, address);
  await copied.waitFor({ state: 'detached', timeout: 4_000 });
  const shownFor = Date.now() - shownAt;
  assert.ok(shownFor >= 1_200 && shownFor < 3_000, `"Copied" stood for ${shownFor} ms`);

  const form = send(A.page);
  await form.getByPlaceholder('BitNames address').fill(address);
  await form.getByPlaceholder('0.001').fill('0.29');
  await review(A.page).click();
  const confirmation = A.page.getByTestId('confirmation');
  await confirmation.waitFor();
  const lines = await confirmation.locator('p').evaluateAll((ps) => ps.map((p) => p.textContent.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(lines, [
    `Pay 0.29 BTC to ${address}`,
    'Plus 0.00001 BTC fee — 0.29001 BTC leaves the wallet. There is no undo, and addresses have no checksum: check it character by character.',
  ]);
  assert.deepEqual((await A.calls('wallet_quote')).map((c) => c.args), [{ to: address, sats: 29_000_000, feeSats: 1000 }]);

  // The transfer is slowed so that its progress word can be seen.
  await fake('fake_script', { method: 'create_transfer', times: 1, delay_ms: 700 });
  await A.page.getByRole('button', { name: 'Confirm payment' }).click();
  const sending = A.page.getByRole('button', { name: 'Sending…' });
  await sending.waitFor();
  assert.equal(await sending.isDisabled(), true);
  const sentLine = form.getByRole('status').filter({ hasText: 'Payment sent.' });
  await sentLine.waitFor();
  assert.deepEqual((await A.calls('wallet_send')).map((c) => c.args), [{ to: address, sats: 29_000_000, feeSats: 1000 }]);
  // The form is back with the address and amount emptied, the fee kept.
  assert.equal(await form.getByPlaceholder('BitNames address').inputValue(), '');
  assert.equal(await form.getByPlaceholder('0.001').inputValue(), '');
  assert.equal(await form.getByLabel('Fee (BTC)').inputValue(), '0.00001');
  // The overview is loaded again after the payment; the history lists the payment once it is in
  // a block, without a Refresh: the new block is enough.
  await A.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'wallet_overview').length >= 2);
  await fake('fake_mine');
  const sentRow = (await rowsOf(A.page, 'Sent')).find((r) => r.kind === 'Sent');
  assert.equal(
    await textOf(sentLine),
    `Payment sent. 0.29 BTC to ${address}, plus 0.00001 BTC fee. It shows in the history below and is settled once a block takes it. Transaction ${sentRow.txid}`,
  );
  assert.equal(sentRow.amount, '-0.29001 BTC');

  const refresh = B.page.getByRole('button', { name: 'Refresh', exact: true });
  await refresh.click();
  await B.page.getByText('+0.29 BTC').waitFor();
  const received = (await rowsOf(B.page, 'Received')).find((r) => r.kind === 'Received');
  assert.equal(received.amount, '+0.29 BTC');
  assert.equal(received.txid, sentRow.txid);
  const depthOf = (line) => line.split(' · ')[1];
  const first = depthOf(received.line);
  assert.match(first, /^(in the latest block|1 block deep|\d+ blocks deep)$/);
  const n = (d) => (d === 'in the latest block' ? 0 : Number(d.split(' ')[0]));
  for (let i = 1; i <= 2; i++) {
    await fake('fake_mine');
    await refresh.click();
    const deep = n(first) + i;
    const want = deep === 1 ? '1 block deep' : `${deep} blocks deep`;
    await B.page.getByText(`${received.txid.slice(0, 16)}… · ${want}`).waitFor();
  }
  await A.context.close();
  await B.context.close();
});

test('paying a BitName: the holding address, then the address bob publishes in his profile', async () => {
  const A = await coins(a);
  await A.page.getByText('1.50 BTC', { exact: true }).waitFor();
  const form = send(A.page);
  await form.getByRole('button', { name: 'A BitName' }).click();
  await form.getByPlaceholder('alice').fill(' bob ');
  await form.getByPlaceholder('0.001').fill('0.001');
  // The lookup is slowed so that its progress word can be seen.
  await fake('fake_script', { method: 'bitname_data', times: 1, delay_ms: 600 });
  await review(A.page).click();
  await A.page.getByRole('button', { name: 'Looking up…' }).waitFor();
  assert.equal(await A.page.getByRole('button', { name: 'Looking up…' }).isDisabled(), true);
  const confirmation = A.page.getByTestId('confirmation');
  await confirmation.waitFor();
  const holder = await holderAt(a, '/b');
  const lines = async () => confirmation.locator('p').evaluateAll((ps) => ps.map((p) => p.textContent.replace(/\s+/g, ' ').trim()));
  assert.deepEqual((await lines()).slice(0, 2), [`Pay 0.001 BTC to bob, at ${holder}`, 'This is the address holding bob on-chain.']);
  assert.deepEqual((await A.calls('wallet_address_for_name')).map((c) => c.args), [{ name: 'bob' }]);

  // Back keeps the fields; bob then publishes a payment address in his profile.
  await A.page.getByRole('button', { name: 'Back' }).click();
  assert.equal(await form.getByPlaceholder('alice').inputValue(), ' bob ');
  const published = await newAddressAt(a, '/b');
  const commitment = await fake('fake_doc', { document: { pay: { bitnames: published } } });
  await fake('fake_name', { name: 'bob', path: '/b', record: { ...records.bob, commitment } });
  await review(A.page).click();
  await confirmation.waitFor();
  assert.deepEqual((await lines()).slice(0, 2), [
    `Pay 0.001 BTC to bob, at ${published}`,
    'bob publishes this address in their profile, checked against the chain.',
  ]);
  await A.page.getByRole('button', { name: 'Confirm payment' }).click();
  await form.getByRole('status').filter({ hasText: 'Payment sent.' }).waitFor();
  assert.match(await textOf(form.getByRole('status')), /^Payment sent\. 0\.001 BTC to bob, plus 0\.00001 BTC fee\./);
  assert.deepEqual((await A.calls('wallet_send')).map((c) => c.args), [{ to: published, sats: 100_000, feeSats: 1000 }]);
  // The name stays for the next payment; the amount is emptied.
  assert.equal(await form.getByPlaceholder('alice').inputValue(), ' bob ');
  assert.equal(await form.getByPlaceholder('0.001').inputValue(), '');

  // An address reviewed after a BitName names no one (the change of the payment is spendable once mined).
  await fake('fake_mine');
  await form.getByRole('button', { name: 'An address' }).click();
  await form.getByPlaceholder('BitNames address').fill(holder);
  await form.getByPlaceholder('0.001').fill('0.002');
  await review(A.page).click();
  await confirmation.waitFor();
  assert.deepEqual((await lines()).slice(0, 1), [`Pay 0.002 BTC to ${holder}`]);
  assert.equal((await lines()).length, 2);
  await A.context.close();
});

test('refusals: more than the balance, amounts that are no number, a fractional fee', async () => {
  const A = await coins(a);
  await A.page.getByText('1.50 BTC', { exact: true }).waitFor();
  const form = send(A.page);
  const to = form.getByPlaceholder('BitNames address');
  const amount = form.getByPlaceholder('0.001');
  const fee = form.getByLabel('Fee (BTC)');
  const address = await holderAt(a, '/b');

  await to.fill(address);
  await amount.fill('2');
  await review(A.page).click();
  // The shortfall in the form's unit, beside the form, with the backend's own text folded away.
  const refusal = form.getByRole('alert');
  await refusal.waitFor();
  assert.equal(
    await textOf(refusal.locator('.sentence')),
    'You have 1.50 BTC available, and that would spend 2.00001 BTC (the amount plus the fee).',
  );
  assert.equal(await textOf(refusal.locator('.hint')), 'Add funds in Wallet, or send less.');
  assert.equal(await refusal.locator('details').getAttribute('open'), null);
  assert.equal(
    await textOf(refusal.locator('details .backend-text')),
    'you have 150000000 sats available, and that would spend 200001000 (the amount plus the fee)',
  );
  assert.equal(await alert(A.page).count(), 1, 'nothing at the top of the view');
  assert.equal(await A.page.getByTestId('confirmation').count(), 0);

  // What the amount field holds, and whether Review may be pressed.
  const cases = [
    ['0.000000005', true],
    ['0.000000004', false],
    ['0,5', false],
    ['-1', false],
    ['   ', false],
    ['', false],
    ['0x10', false],
    ['Infinity', false],
    ['1e-3', true],
  ];
  for (const [text, enabled] of cases) {
    await amount.fill(text);
    assert.equal(await review(A.page).isEnabled(), enabled, `amount ${JSON.stringify(text)}`);
  }
  // An address of blanks keeps it disabled; blanks around an address are sent as typed.
  await amount.fill('0.000000005');
  await to.fill('   ');
  assert.equal(await review(A.page).isEnabled(), false);
  await to.fill(`  ${address} `);
  await review(A.page).click();
  await A.page.getByTestId('confirmation').waitFor();
  assert.equal(await alert(A.page).count(), 0, 'a Review clears the last error');
  const quotes = (await A.calls('wallet_quote')).map((c) => c.args);
  assert.deepEqual(quotes.at(-1), { to: `  ${address} `, sats: 1, feeSats: 1000 });
  await A.page.getByRole('button', { name: 'Back' }).click();

  // The fee is in BTC as the amount is: rounded to whole sats, and no number keeps Review disabled.
  for (const text of ['0,0001', '-0.00001', 'abc']) {
    await fee.fill(text);
    assert.equal(await review(A.page).isEnabled(), false, `fee ${JSON.stringify(text)}`);
  }
  await fee.fill('0.000010005');
  await review(A.page).click();
  await A.page.getByTestId('confirmation').waitFor();
  assert.deepEqual((await A.calls('wallet_quote')).at(-1).args, { to: `  ${address} `, sats: 1, feeSats: 1001 });
  await A.page.getByRole('button', { name: 'Back' }).click();
  await fee.fill('');
  await review(A.page).click();
  await A.page.getByTestId('confirmation').waitFor();
  assert.deepEqual((await A.calls('wallet_quote')).at(-1).args, { to: `  ${address} `, sats: 1, feeSats: 0 });
  await A.context.close();
});

test('deposit and withdraw: a fresh address of the wallet, then a withdrawal into a pending bundle', async () => {
  const A = await coins(a);
  await A.page.getByText('1.50 BTC', { exact: true }).waitFor();
  await fake('fake_script', { method: 'get_new_address', times: 1, delay_ms: 700 });
  const toggle = A.page.getByRole('button', { name: 'Deposit or withdraw' });
  await toggle.click();
  const card = A.page.getByRole('group', { name: 'Bitcoin' });
  await card.getByText('Getting an address…').waitFor();
  const explained = card.getByText(/^Pay this from any Bitcoin wallet/);
  await explained.waitFor();
  const depositText = await textOf(explained);
  const arrivesAt = depositText.match(/^Pay this from any Bitcoin wallet\. It arrives at (\S+)\.$/)?.[1];
  assert.ok(arrivesAt, depositText);
  assert.ok((await fake('get_wallet_addresses', [], '/a')).includes(arrivesAt), 'a new address of A');
  const copyButton = card.locator('button.copy');
  const shown = await textOf(copyButton);
  assert.ok(shown.startsWith(`s2_${arrivesAt}_`), shown);
  await copyButton.click();
  await card.getByText('Copied', { exact: true }).waitFor();
  assert.equal((await a.harness()).clipboard, shown);

  // Hidden and shown again, the address stays: it is asked once per mount.
  await A.page.getByRole('button', { name: 'Hide', exact: true }).click();
  await toggle.click();
  await explained.waitFor();
  assert.equal((await A.calls('wallet_deposit_address')).length, 1);

  const start = card.getByRole('button', { name: /^(Start withdrawal|Starting…)$/ });
  assert.equal(await start.isDisabled(), true);
  await card.getByPlaceholder('bc1…').fill(' bc1qexampleexampleexample ');
  await card.getByPlaceholder('0.01').fill('0.01');
  await fake('fake_script', { method: 'create_withdrawal', times: 1, delay_ms: 700 });
  await start.click();
  await card.getByRole('button', { name: 'Starting…' }).waitFor();
  assert.equal(await card.getByRole('button', { name: 'Starting…' }).isDisabled(), true);
  const started = card.getByRole('status').filter({ hasText: 'Withdrawal started.' });
  await started.waitFor();
  const withdrawals = (await A.calls('wallet_withdraw')).map((c) => c.args);
  assert.deepEqual(withdrawals, [
    { mainchainAddress: ' bc1qexampleexampleexample ', sats: 1_000_000, feeSats: 1000, mainchainFeeSats: 10000 },
  ]);
  assert.equal(await card.getByPlaceholder('0.01').inputValue(), '');
  assert.equal(await card.getByPlaceholder('bc1…').inputValue(), ' bc1qexampleexampleexample ');
  // In a block, the withdrawal waits in a bundle: the notice shows, and the history lists the
  // transaction that started it.
  await fake('fake_mine');
  const refresh = A.page.getByRole('button', { name: 'Refresh', exact: true });
  await refresh.click();
  const pending = A.page.getByText(/^A withdrawal is waiting in a bundle\./);
  await pending.waitFor();
  assert.equal(
    await textOf(pending),
    "A withdrawal is waiting in a bundle. Bitcoin settles these on its own schedule, so it isn't spendable on either chain until it lands.",
  );
  const startedTxid = (await textOf(started)).match(/^Withdrawal started\. 0\.01 BTC waits for a withdrawal bundle, which Bitcoin settles on its own schedule\. Transaction ([0-9a-f]{64})$/)?.[1];
  assert.ok(startedTxid, await textOf(started));
  await A.page.getByRole('group', { name: 'History' }).getByTitle(new RegExp(`^${startedTxid}`)).waitFor();
  // Bitcoin pays the bundle: the notice goes, and the payout is listed as a withdrawal.
  assert.ok(await fake('fake_pay_bundle'));
  await fake('fake_mine');
  await refresh.click();
  await rowsOf(A.page, 'Withdrawal to Bitcoin');
  await pending.waitFor({ state: 'detached' });
  await A.context.close();
});

test('the node offline: said so at once, with no figure and no wallet advice, and Refresh says why', async () => {
  await fake('fake_script', { method: '*', close: true });
  const A = await coins(a);
  await A.page.locator('button[title="Node status"]').filter({ hasText: 'offline' }).waitFor();
  // Not an empty wallet: no figure, no "set up a wallet", and the node's sentence at the top.
  await alert(A.page).filter({ hasText: "Vumo can't reach your BitNames node." }).waitFor();
  assert.equal(await textOf(A.page.getByTestId('available')), '—');
  assert.equal(await textOf(A.page.getByRole('group', { name: 'Receive' }).locator('p')), 'A fresh address shows once your node answers.');
  assert.equal(await historyRows(A.page).count(), 0);
  assert.equal(await A.page.getByText('Nothing yet.').count(), 0);
  assert.equal((await A.calls('wallet_overview')).length, 0);
  await A.page.getByRole('button', { name: 'Refresh', exact: true }).click();
  await alert(A.page).waitFor();
  assert.equal(
    await textOf(alert(A.page).locator('.hint')),
    'Make sure your BitNames node is running, then check the address in Settings.',
  );
  // The node back: the overview loads by itself and the error goes.
  await fake('fake_reset');
  await layDownNames(a);
  await alert(A.page).waitFor({ state: 'detached', timeout: 15_000 });
  await A.page.getByRole('group', { name: 'Receive' }).locator('button.copy').waitFor();
  await A.context.close();
});

test('a copy the clipboard refuses shows no "Copied"', async () => {
  const B = await coins(b);
  const receive = B.page.getByRole('group', { name: 'Receive' });
  await receive.locator('button.copy').waitFor();
  await b.harness({ clipboard: 'before' });
  await b.harness({ clipboard_fails: true });
  try {
    await receive.locator('button.copy').click();
    await B.page.waitForTimeout(400);
    assert.equal(await receive.getByText('Copied').count(), 0);
    assert.equal((await b.harness()).clipboard, 'before');
  } finally {
    await b.harness({ clipboard_fails: false });
  }
  await receive.locator('button.copy').click();
  await receive.getByText('Copied', { exact: true }).waitFor();
  await B.context.close();
});

test('keyboard only: Review, Back, Confirm payment and the withdrawal, with a focus ring; screenshots', async () => {
  const A = await coins(a);
  const { page } = A;
  await page.getByText('1.50 BTC', { exact: true }).waitFor();
  const address = await holderAt(a, '/b');
  const form = send(page);
  const ring = () =>
    page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { style: s.outlineStyle, width: s.outlineWidth, text: document.activeElement.textContent.trim() };
    });
  async function tabTo(label) {
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press('Tab');
      const at = await ring();
      if (at.text === label) return at;
    }
    throw new Error(`Tab never reached ${label}`);
  }
  await form.getByPlaceholder('BitNames address').focus();
  await page.keyboard.type(address);
  await page.keyboard.press('Tab');
  await page.keyboard.type('0.01');
  const onReview = await tabTo('Review');
  assert.equal(onReview.style, 'solid');
  assert.notEqual(onReview.width, '0px');
  await page.keyboard.press('Enter');
  await page.getByTestId('confirmation').waitFor();
  await tabTo('Back');
  await page.keyboard.press('Enter');
  await form.getByPlaceholder('0.001').waitFor();
  await form.getByPlaceholder('0.001').focus();
  await page.keyboard.press('Enter');
  await page.getByTestId('confirmation').waitFor();
  // Screenshots of the view with a confirmation and a history, in both themes.
  await page.setViewportSize({ width: 1280, height: 1500 });
  for (const scheme of ['light', 'dark']) {
    await page.evaluate((s) => document.documentElement.setAttribute('data-theme', s), scheme);
    await page.screenshot({ path: shotPath(`coins-${scheme}`), fullPage: true });
  }
  const confirm = await tabTo('Confirm payment');
  assert.equal(confirm.style, 'solid');
  await page.keyboard.press('Enter');
  await form.getByRole('status').filter({ hasText: 'Payment sent.' }).waitFor();
  assert.equal((await A.calls('wallet_send')).length, 1);
  await fake('fake_mine');

  await tabTo('Deposit or withdraw');
  await page.keyboard.press('Enter');
  const card = page.getByRole('group', { name: 'Bitcoin' });
  await card.getByPlaceholder('bc1…').focus();
  await page.keyboard.type('bc1qkeyboard');
  await page.keyboard.press('Tab');
  await page.keyboard.type('0.02');
  const start = await tabTo('Start withdrawal');
  assert.equal(start.style, 'solid');
  await page.keyboard.press('Enter');
  await card.getByRole('status').filter({ hasText: 'Withdrawal started.' }).waitFor();
  assert.deepEqual((await A.calls('wallet_withdraw')).map((c) => c.args.sats), [2_000_000]);
  await A.context.close();
});
