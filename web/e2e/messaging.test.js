// The Messaging view in Chromium against two vumo-headless processes on one bitnames-fake:
// A holds alice, B holds bob, each on a wallet of its own.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { command, fakeNode, focusRing, giveName, nodeMethods, openShell, screenshot, setTheme } from './shell_helpers.js';

let a, b, browser, pageA, pageB, callsA, callsB;
before(async () => {
  a = await startBackend();
  b = await startBackend({ shareNode: a, walletPath: '/b' });
  browser = await launchBrowser();
  await fakeNode(a, 'fake_set_block_count', [100]);
  await giveName(a, '/', 'alice');
  await giveName(a, '/b', 'bob');
  // Each program learns the words of its own name once, as "Your names" tells it.
  ({ page: pageA, calls: callsA } = await openShell(browser, a));
  ({ page: pageB, calls: callsB } = await openShell(browser, b));
  assert.ok('ok' in (await command(pageA, 'label_identity', { name: 'alice' })));
  assert.ok('ok' in (await command(pageB, 'label_identity', { name: 'bob' })));
  await pageA.reload();
  await pageB.reload();
  await online(pageA);
  await online(pageB);
});
after(async () => {
  await browser?.close();
  await b?.stop();
  await a?.stop();
});

const online = (page) => page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
const plain = (page) => page.getByRole('textbox', { name: 'Plaintext' });
const cipher = (page) => page.getByRole('textbox', { name: 'Cyphertext' });
// Inputs with a completion list are comboboxes.
const toField = (page) => page.getByRole('combobox', { name: 'To', exact: true });
const fromField = (page) => page.getByRole('combobox', { name: 'From', exact: true });
const foot = (page) => page.getByTestId('messaging-foot');
const title = (page) => foot(page).locator('.title');
const paneButton = (page, pane, name) => page.locator('.pane', { has: pane(page) }).getByRole('button', { name });

// A fresh view: away and back, so that every state starts over.
async function freshView(page, direction = 'out') {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Coins' }).click();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Messaging' }).click();
  await page.waitForFunction(() => document.querySelector('input[placeholder="your BitName"]')?.value !== '');
  if (direction === 'in') await page.getByRole('button', { name: 'decrypt/verify' }).click();
}

async function resultTitle(page, pattern) {
  await title(page).filter({ hasText: pattern }).waitFor({ timeout: 15_000 });
  return (await title(page).textContent()).trim();
}

test('From fills with alice; one encryption 500 ms after the last key; bob opens it in B', async () => {
  await freshView(pageA);
  assert.equal(await fromField(pageA).inputValue(), 'alice');
  await toField(pageA).fill('bob');
  await pageA.evaluate(() => {
    window.__calls.length = 0;
    document.addEventListener('keydown', () => (window.__lastKey = Date.now()), true);
  });
  // Keys 150 ms apart: no run while typing.
  await plain(pageA).pressSequentially('meet at noon', { delay: 150 });
  const typedAt = await pageA.evaluate(() => window.__lastKey);
  const heading = await resultTitle(pageA, /^Encrypted for/);
  assert.match(heading, /^Encrypted for bob \(\d+\), signed as alice \(\d+\)$/);
  const runs = await callsA('notepad_encrypt_many');
  assert.equal(runs.length, 1);
  assert.deepEqual(runs[0].args, { recipients: ['bob'], text: 'meet at noon', signAs: 'alice' });
  assert.ok(runs[0].at - typedAt >= 490, `ran ${runs[0].at - typedAt} ms after the last key`);
  const bobShown = heading.match(/^Encrypted for (bob \(\d+\))/)[1];
  assert.equal(await foot(pageA).locator('.detail').textContent(), `Only ${bobShown} can read it. Copy it and send it any way you like.`);

  await paneButton(pageA, cipher, 'Copy').click();
  await paneButton(pageA, cipher, 'Copied').waitFor();
  const block = (await a.harness()).clipboard;
  assert.equal(block, await cipher(pageA).inputValue());
  assert.match(block, /^-----BEGIN BITNAMES ENCRYPTED MESSAGE-----/);
  // The mark goes after 1.6 s.
  await paneButton(pageA, cipher, 'Copy').waitFor({ timeout: 3_000 });

  await freshView(pageB, 'in');
  await b.harness({ clipboard: block });
  await paneButton(pageB, cipher, 'Paste').click();
  const opened = await resultTitle(pageB, /^Decrypted/);
  assert.match(opened, /^Decrypted as bob \(\d+\)\. Good signature from alice$/);
  assert.equal(await plain(pageB).inputValue(), 'meet at noon');
  assert.equal((await callsB('notepad_decrypt')).length, 1);
  assert.equal(await foot(pageB).getByRole('button', { name: "alice's card" }).count(), 1);
});

test('"bob, alice, bob": two recipient chips and one block each', async () => {
  await freshView(pageA);
  await toField(pageA).fill('bob, alice, , bob');
  await plain(pageA).fill('to you both');
  await resultTitle(pageA, /^Encrypted for/);
  assert.equal(await pageA.locator('.chips li.recipient').count(), 2);
  assert.deepEqual(
    (await pageA.locator('.chips li.recipient').allTextContents()).map((t) => t.replace(/ \(\d+\)$/, '')),
    ['bob', 'alice'],
  );
  assert.match(await title(pageA).textContent(), /^Encrypted for bob \(\d+\), alice \(\d+\), signed as alice \(\d+\)$/);
  assert.equal(await foot(pageA).locator('.detail').textContent(), 'One block each — 2 in all. Send the whole thing; each of them opens their own.');
  const [run] = (await callsA('notepad_encrypt_many')).slice(-1);
  assert.deepEqual(run.args.recipients, ['bob', 'alice']);
  assert.equal((await cipher(pageA).inputValue()).split('-----BEGIN BITNAMES ENCRYPTED MESSAGE-----').length - 1, 2);
  // Sign off and on again before the delay is up: the state is the one that ran, so nothing runs.
  const runs = (await callsA('notepad_encrypt_many')).length;
  await pageA.getByRole('checkbox', { name: 'Sign message' }).uncheck();
  await pageA.getByRole('checkbox', { name: 'Sign message' }).check();
  await pageA.waitForTimeout(900);
  assert.equal((await callsA('notepad_encrypt_many')).length, runs);
});

test('a password round trip; a wrong password is named with its hint', async () => {
  await freshView(pageA);
  await pageA.getByRole('checkbox', { name: 'Password' }).check();
  await pageA.getByPlaceholder('password').fill('correct horse');
  await plain(pageA).fill('the safe is behind the painting');
  assert.equal(await resultTitle(pageA, /^Encrypted with a password/), 'Encrypted with a password and signed as alice');
  const block = await cipher(pageA).inputValue();
  assert.match(block, /^-----BEGIN BITNAMES PASSWORD MESSAGE-----/);
  // Switching opens what was just made, with the same password.
  await pageA.getByRole('button', { name: 'Switch direction' }).click();
  assert.equal(await resultTitle(pageA, /^Opened/), 'Opened with the password. Good signature from alice');
  assert.equal(await plain(pageA).inputValue(), 'the safe is behind the painting');

  await pageA.getByPlaceholder('password').fill('wrong horse');
  assert.equal(await resultTitle(pageA, /password doesn't/), "That password doesn't open this message");
  assert.equal(await foot(pageA).locator('.hint').textContent(), "Check the password with whoever sent it. If it's right, the message has been altered.");
  assert.equal(await foot(pageA).getByRole('alert').count(), 1);
  await pageA.getByRole('checkbox', { name: 'Password' }).uncheck();
});

test('a signed block with one letter changed is a bad signature', async () => {
  const signed = await command(pageA, 'notepad_sign', { signer: 'alice', text: 'pay bob 5 coins' });
  assert.ok(signed.ok, JSON.stringify(signed));
  const altered = signed.ok.armored.replace('pay bob 5 coins', 'pay bob 9 coins');
  assert.notEqual(altered, signed.ok.armored);
  await freshView(pageB, 'in');
  const decryptions = (await callsB('notepad_decrypt')).length;
  await cipher(pageB).fill(signed.ok.armored);
  assert.equal(await resultTitle(pageB, /signature/), 'Good signature from alice');
  assert.equal(await plain(pageB).inputValue(), 'pay bob 5 coins');
  await cipher(pageB).fill(altered);
  assert.equal(await resultTitle(pageB, /^Bad/), 'Bad signature. Do not trust this message.');
  assert.equal((await callsB('notepad_verify')).length >= 2, true);
  assert.equal((await callsB('notepad_decrypt')).length, decryptions, 'a signed block is verified, not decrypted');
});

test('plain text in decrypt/verify: the warning, and nothing reaches the node', async () => {
  await freshView(pageB, 'in');
  const logged = (await fakeNode(a, 'fake_requests')).length;
  const sent = (await callsB()).length;
  await cipher(pageB).fill('just some words, no armor at all');
  await foot(pageB).getByText('Paste a BitNames message on the right').waitFor();
  await pageB.waitForTimeout(1_200);
  // A forced run says the same, as a warning result.
  await cipher(pageB).press('Control+Enter');
  assert.equal(await resultTitle(pageB, /Paste/), 'Paste a BitNames message on the right');
  const commands = (await callsB()).slice(sent).map((c) => c.cmd);
  assert.deepEqual(commands.filter((c) => c !== 'node_status' && c !== 'lock_touch'), []);
  const methods = await nodeMethods(a, logged);
  for (const m of ['verify_signature', 'decrypt_msg', 'bitname_data', 'sign_arbitrary_msg', 'encrypt_msg']) assert.ok(!methods.includes(m), m);
});

test('Undo after a failed run brings back both panes from before Clear', async () => {
  await freshView(pageA);
  await toField(pageA).fill('bob');
  await plain(pageA).fill('first draft');
  await resultTitle(pageA, /^Encrypted for/);
  const first = await cipher(pageA).inputValue();
  await pageA.getByRole('button', { name: 'Clear', exact: true }).click();
  assert.equal(await plain(pageA).inputValue(), '');
  assert.equal(await cipher(pageA).inputValue(), '');
  // The node refuses to sign the next text: the run fails and keeps the snapshot of Clear.
  await fakeNode(a, 'fake_script', { method: 'sign_arbitrary_msg', times: 1, error: { code: -32603, message: 'signing broke' } });
  await plain(pageA).fill('second');
  assert.equal(await resultTitle(pageA, /^Couldn't/), "Couldn't encrypt");
  await foot(pageA).getByRole('button', { name: 'Undo' }).click();
  assert.equal(await plain(pageA).inputValue(), 'first draft');
  assert.equal(await cipher(pageA).inputValue(), first);
  // The restored texts do not run again by themselves.
  const before = (await callsA('notepad_encrypt_many')).length;
  await pageA.waitForTimeout(900);
  assert.equal((await callsA('notepad_encrypt_many')).length, before);
});

test('keyboard only: Tab to the fields, Ctrl+Enter runs at once, the focus ring shows', async () => {
  await freshView(pageA);
  await pageA.locator('body').click({ position: { x: 5, y: 5 } });
  const tabTo = async (locator) => {
    for (let i = 0; i < 60; i++) {
      await pageA.keyboard.press('Tab');
      if (await locator.evaluate((el) => el === document.activeElement)) return;
    }
    assert.fail('never reached by Tab');
  };
  await tabTo(toField(pageA));
  assert.equal((await focusRing(pageA)).outline, 'solid');
  await pageA.keyboard.type('bob');
  await tabTo(plain(pageA));
  assert.equal((await focusRing(pageA)).outline, 'solid');
  const before = (await callsA('notepad_encrypt_many')).length;
  await pageA.keyboard.type('typed by keys');
  await pageA.keyboard.press('Control+Enter');
  // Well inside the 500 ms the automatic run would wait.
  await pageA.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'notepad_encrypt_many').length > n, before, { timeout: 400 });
  await resultTitle(pageA, /^Encrypted for bob/);
  await tabTo(foot(pageA).getByRole('button', { name: 'Dismiss' }));
  await pageA.keyboard.press('Enter');
  assert.equal(await title(pageA).count(), 0);
  for (const theme of ['light', 'dark']) {
    await setTheme(pageA, theme);
    await screenshot(pageA, `messaging-${theme}`);
  }
  await setTheme(pageA, 'light');
});

test('the node stopped: the offline notice, and nothing is sent', async () => {
  await freshView(pageA);
  a.stopNode();
  const notice = pageA.locator('.messaging .offline');
  await notice.getByText("Vumo can't reach your BitNames node.").waitFor({ timeout: 12_000 });
  assert.equal(await notice.textContent().then((t) => t.trim()), "Vumo can't reach your BitNames node. Signing, encryption and lookups need it. Open Settings");
  const sent = (await callsA()).length;
  await toField(pageA).fill('bob');
  await plain(pageA).fill('nobody hears this');
  await foot(pageA).getByText('Your BitNames node is not reachable').waitFor();
  await pageA.waitForTimeout(1_000);
  const commands = (await callsA()).slice(sent).map((c) => c.cmd);
  assert.deepEqual(commands.filter((c) => c !== 'node_status' && c !== 'lock_touch'), []);
  await notice.getByRole('button', { name: 'Open Settings' }).click();
  assert.equal(await pageA.locator('main h1').first().textContent(), 'Settings');
});
