// Your names in Chromium against vumo-headless and bitnames-fake: the wallet set-up, a registration
// block by block, key replacement, labelling, the backup check and the profile editor, with a
// second backend on the same chain reading the published profile.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { fakeNode, freePort, giveName, invokeIn, mine, openShell, screenshots, structuralViolations, showView, tabTo } from './shell_helpers.js';

let backend, browser, second;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  await fakeNode(backend, 'fake_reset');
  await fakeNode(backend, 'fake_set_block_count', [100]);
});
after(async () => {
  await browser?.close();
  await second?.stop();
  await backend?.stop();
});

const fake = (method, params) => fakeNode(backend, method, params);

const LONG = { timeout: 25_000 };

async function openNames() {
  const shell = await openShell(browser, backend, { storage: { 'vumo.firstrun.dismissed': '1' } });
  await shell.page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
  await showView(shell.page, 'Your names');
  return shell;
}

const rowOf = (page, name) => page.locator(`li.held-row[data-name="${name}"]`);
const button = (scope, name) => scope.getByRole('button', { name, exact: true });

// The phrase the set-up gave the wallet, for the backup check further down.
let walletPhrase = null;

test('a wallet without a seed: restore refusals, then a new phrase checked and set, by keyboard', async () => {
  await fake('fake_wallet', { path: '/', seed: false });
  const { page, context, calls } = await openNames();
  const logged = [];
  page.on('console', (m) => logged.push(m.text()));
  await page.getByRole('heading', { name: 'Set up your wallet' }).waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Your BitNames' }).count(), 0);
  await screenshots(page, 'names-setup');
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await structuralViolations(page), [], `names-setup, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });

  // Restore: blanks keep the button disabled; eleven words and a wallet seeded meanwhile are refused.
  await button(page, /I have a recovery phrase/).click();
  const restore = button(page, 'Restore wallet');
  const text = page.getByRole('textbox', { name: 'Recovery phrase' });
  await text.fill('   ');
  assert.equal(await restore.isDisabled(), true);
  const other = await fake('generate_mnemonic');
  const eleven = other.split(' ').slice(0, 11).join(' ');
  await text.fill(eleven);
  await restore.click();
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal((await alert.textContent()).trim(), "That recovery phrase isn't valid: it has 11 words; recovery phrases have 12 or 24.");
  // "Back" keeps the text for the next visit and the error stays until the next attempt.
  await button(page, 'Back').click();
  await button(page, /I have a recovery phrase/).click();
  assert.equal(await text.inputValue(), eleven);
  assert.equal(await alert.count(), 1);
  const seededMeanwhile = await fake('generate_mnemonic');
  await fake('fake_wallet', { path: '/', mnemonic: seededMeanwhile });
  await text.fill(other);
  await restore.click();
  await page.getByRole('alert').filter({ hasText: 'different' }).waitFor();
  assert.equal((await page.getByRole('alert').textContent()).trim(), 'This wallet already has a different recovery phrase.');
  await fake('fake_wallet', { path: '/', seed: false });
  await button(page, 'Back').click();

  // A new wallet, from the keyboard alone.
  await tabTo(page, button(page, /Create a new wallet/), { back: true });
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Write down your recovery phrase' }).waitFor();
  const items = page.getByRole('list', { name: 'Recovery phrase' }).locator('li');
  const shown = await items.evaluateAll((lis) => lis.map((li) => [li.children[0].textContent, li.children[1].textContent]));
  assert.deepEqual(shown.map(([n]) => n), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12']);
  const words = shown.map(([, w]) => w);
  await tabTo(page, button(page, "I've written them down"));
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Check your copy' }).waitFor();
  const labels = await page.locator('.quiz label span').allTextContents();
  assert.equal(labels.length, 3);
  const positions = labels.map((l) => {
    assert.match(l, /^Word #\d+$/);
    return Number(l.slice(6));
  });
  assert.deepEqual([...positions].sort((a, b) => a - b), positions);
  assert.equal(new Set(positions).size, 3);
  const create = button(page, 'Create wallet');
  const inputs = page.locator('.quiz input');
  // A wrong word keeps the button disabled.
  await tabTo(page, inputs.nth(0), { back: true });
  await page.keyboard.type(`wrong`);
  await page.keyboard.press('Tab');
  await page.keyboard.type(`  ${words[positions[1] - 1].toUpperCase()} `);
  await page.keyboard.press('Tab');
  await page.keyboard.type(` ${words[positions[2] - 1].toUpperCase()}`);
  assert.equal(await create.isDisabled(), true);
  await inputs.nth(0).fill(` ${words[positions[0] - 1].toUpperCase()}  `);
  assert.equal(await create.isDisabled(), false);
  await tabTo(page, create);
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Your BitNames' }).waitFor(LONG);
  await page.getByText("You don't hold any BitNames yet. Register your first one below.").waitFor();

  // The seed was set from exactly the words shown; the phrase went nowhere else.
  const seeded = (await fake('fake_requests')).filter((r) => r.method === 'set_seed_from_mnemonic');
  assert.deepEqual(seeded.at(-1).params, [words.join(' ')]);
  assert.equal(seeded.filter((r) => r.params[0] === other).length <= 1, true);
  assert.deepEqual((await calls('wallet_restore')).map((c) => c.args.phrase), [eleven, other, words.join(' ')]);
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.deepEqual(Object.keys(await page.evaluate(() => ({ ...localStorage }))), ['vumo.firstrun.dismissed']);
  for (let i = 0; i + 1 < words.length; i++) {
    const pair = `${words[i]} ${words[i + 1]}`;
    assert.ok(!stored.includes(pair), 'the phrase in web storage');
    assert.ok(!logged.some((line) => line.includes(pair)), 'the phrase in the console');
  }
  walletPhrase = words.join(' ');
  await context.close();
});

test('registration: taken and available, one check per pause, two blocks to "carol is yours", then carol signs', async () => {
  await fake('fake_name', { name: 'bob' });
  const { page, context, calls } = await openNames();
  const input = page.getByRole('textbox', { name: 'Name' });
  const line = page.getByTestId('availability');
  assert.equal((await line.textContent()).trim(), 'Names are case-sensitive: “Alice” and “alice” are different names.');
  const register = page.locator('main').getByRole('button', { name: /Register|Reserving…/ });

  await tabTo(page, input);
  await page.keyboard.type('bob', { delay: 40 });
  await line.filter({ hasText: 'taken' }).waitFor();
  assert.equal((await line.textContent()).trim(), '“bob” is already taken');
  assert.equal(await register.isDisabled(), true);

  for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
  assert.match(await line.textContent(), /case-sensitive/);
  const before = (await calls('name_availability')).length;
  await page.keyboard.type('carol', { delay: 60 });
  await line.filter({ hasText: 'available' }).waitFor();
  assert.equal((await line.textContent()).trim(), '“carol” is available');
  assert.deepEqual((await calls('name_availability')).slice(before).map((c) => c.args), [{ name: 'carol' }]);
  // Another case is another name: the button waits for its own check.
  await input.fill('Carol');
  assert.equal(await register.isDisabled(), true);
  await input.fill('carol');
  await line.filter({ hasText: 'available' }).waitFor();

  await page.keyboard.press('Enter');
  const block = page.locator('[data-registration="carol"]');
  await block.waitFor(LONG);
  const steps = block.getByRole('list', { name: 'Registration progress' }).locator('li');
  const stateOf = () => steps.evaluateAll((lis) => lis.map((li) => `${li.className.split(' ').find((c) => ['done', 'active', 'pending'].includes(c))}:${li.textContent}`));
  assert.deepEqual(await stateOf(), ['active:Reserve', 'pending:Reveal & publish keys', 'pending:Registered']);
  await block.getByText('Waiting for the next block…').waitFor();
  assert.equal(await input.inputValue(), '');
  const reg = (await calls('register_name')).at(-1);
  assert.deepEqual(reg.args, { name: 'carol', publish: { signing_key: true, encryption_key: true, socket_addr_v4: null } });
  await screenshots(page, 'names-registering');
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await structuralViolations(page), [], `names-registering, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });

  await mine(backend);
  await block.locator('li.active', { hasText: 'Reveal & publish keys' }).waitFor(LONG);
  assert.deepEqual(await stateOf(), ['done:Reserve', 'active:Reveal & publish keys', 'pending:Registered']);
  await mine(backend);
  await block.getByText('carol is yours. It can sign and receive right away.').waitFor(LONG);
  assert.deepEqual(await stateOf(), ['done:Reserve', 'done:Reveal & publish keys', 'done:Registered']);
  await rowOf(page, 'carol').waitFor(LONG);

  // The new name signs at once, and the signature verifies as carol.
  const signed = await invokeIn(page, 'notepad_sign', { signer: 'carol', text: 'hello from carol' });
  const verified = await invokeIn(page, 'notepad_verify', { text: signed.armored ?? signed });
  assert.equal(JSON.stringify(verified).includes('"carol"'), true, JSON.stringify(verified));

  await button(block, 'Dismiss').click();
  await block.waitFor({ state: 'detached' });
  await context.close();
});

test('a dropped reservation fails with its reason; "Try again" refills the form and checks again', async () => {
  const { page, context, calls } = await openNames();
  const input = page.getByRole('textbox', { name: 'Name' });
  const line = page.getByTestId('availability');
  await input.fill('erin');
  await line.filter({ hasText: 'available' }).waitFor();
  await page.getByLabel('an encryption key (so people can write to you privately)').uncheck();
  await fake('fake_script', { method: 'get_transaction_info', result: null, times: 1 });
  await button(page.locator('main'), 'Register').click();
  const block = page.locator('[data-registration="erin"]');
  await block.getByText('The node dropped the reservation. Try again.').waitFor(LONG);
  await page.getByLabel('an encryption key (so people can write to you privately)').check();
  const checks = (await calls('name_availability')).length;
  await button(block, 'Try again').click();
  await line.filter({ hasText: '“erin” is available' }).waitFor();
  assert.equal(await input.inputValue(), 'erin');
  assert.equal(await page.getByLabel('a signing key (so people can verify you)').isChecked(), true);
  assert.equal(await page.getByLabel('an encryption key (so people can write to you privately)').isChecked(), false);
  assert.deepEqual((await calls('name_availability')).slice(checks).map((c) => c.args.name), ['erin']);
  assert.ok((await calls('dismiss_name_job')).some((c) => c.args.name === 'erin'));
  await block.waitFor({ state: 'detached' });
  await context.close();
});

test('replacing keys by keyboard; an unlabeled name labelled by its exact text; the backup check', async () => {
  await fake('fake_name', { name: 'dave', path: '/' });
  const { page, context } = await openNames();
  const carol = rowOf(page, 'carol');
  await carol.waitFor();
  const keysBefore = await invokeIn(page, 'resolve_name', { name: 'carol' });

  await tabTo(page, button(carol, 'Replace keys…'));
  await page.keyboard.press('Enter');
  const panel = page.getByRole('group', { name: 'Replace keys for carol' });
  await panel.getByText('Replace keys for carol?').waitFor();
  assert.equal(await panel.getByLabel('Signing key').isChecked(), true);
  assert.equal(await panel.getByLabel('Encryption key').isChecked(), true);
  // Neither box: nothing to replace.
  await panel.getByLabel('Signing key').uncheck();
  await panel.getByLabel('Encryption key').uncheck();
  assert.equal(await button(panel, 'Replace keys').isDisabled(), true);
  await panel.getByLabel('Signing key').check();
  await panel.getByLabel('Encryption key').check();
  await tabTo(page, button(panel, 'Replace keys'));
  await page.keyboard.press('Enter');
  const status = carol.getByTestId('rotation-status');
  await status.filter({ hasText: 'Publishing new keys… waiting for the next block.' }).waitFor(LONG);
  assert.equal(await button(carol, 'Replace keys…').count(), 0);
  await mine(backend);
  await status.filter({ hasText: 'New keys published.' }).waitFor(LONG);
  assert.equal((await status.textContent()).replace(/\s+/g, ' ').trim(), 'New keys published. Older signatures no longer verify as carol. OK');
  const keysAfter = await invokeIn(page, 'resolve_name', { name: 'carol' });
  assert.notEqual(JSON.stringify(keysAfter), JSON.stringify(keysBefore));
  await button(status, 'OK').click();
  await status.waitFor({ state: 'detached' });

  // The wallet holds a name whose text the app has never seen.
  const unlabeled = page.locator('li.held-row[data-name=""]');
  await unlabeled.waitFor(LONG);
  assert.match(await unlabeled.textContent(), /Unlabeled name/);
  assert.equal(await unlabeled.locator('.avatar').textContent(), '?');
  assert.equal(await button(unlabeled, 'Public profile…').count(), 0);
  await button(unlabeled, 'This is mine…').click();
  const field = unlabeled.getByRole('textbox', { name: 'Name' });
  await field.fill('Dave');
  await field.press('Enter');
  await unlabeled.getByRole('alert').waitFor();
  assert.equal(await unlabeled.getByRole('alert').textContent(), '“Dave” is not a BitName held by this wallet. Names are case-sensitive.');
  await field.fill('dave');
  await field.press('Enter');
  await rowOf(page, 'dave').waitFor(LONG);
  assert.equal(await page.locator('li.held-row[data-name=""]').count(), 0);

  // The recovery phrase: this wallet's, and a valid one of another wallet.
  const toggle = page.getByRole('button', { name: /^Recovery phrase/ });
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  const phrase = page.getByRole('textbox', { name: 'Recovery phrase' });
  const result = page.getByTestId('backup-result');
  await phrase.fill(walletPhrase);
  await button(page, 'Check').click();
  await result.filter({ hasText: "That's your wallet's recovery phrase." }).waitFor();
  await phrase.fill(await fake('generate_mnemonic'));
  await button(page, 'Check').click();
  await result.filter({ hasText: "That's a valid phrase, but not this wallet's." }).waitFor();
  await phrase.fill('one two three');
  await button(page, 'Check').click();
  await result.filter({ hasText: '3 words' }).waitFor();
  await context.close();
});

test('the profile editor: own server chosen without a resolver; published through the own hub; read by another instance', async () => {
  const { page, context, calls } = await openNames();
  const carol = rowOf(page, 'carol');
  await button(carol, 'Public profile…').click();
  let editor = page.getByRole('form', { name: 'Public profile for carol' });
  await editor.getByText('Loading your current profile…').waitFor({ state: 'detached' });
  assert.equal(await editor.getByRole('radio', { name: /My own server at/ }).isChecked(), true);
  assert.equal(await editor.getByRole('radio', { name: /A hosted resolver/ }).isDisabled(), true);
  await button(editor, 'set one in Settings').waitFor();
  assert.equal(await button(editor, 'Publish').isDisabled(), true);
  await button(editor, 'Cancel').click();
  await editor.waitFor({ state: 'detached' });

  // The own hub serves as the hosted resolver.
  const port = await freePort();
  await invokeIn(page, 'save_own_hub_settings', {
    update: { hub: { bind: '127.0.0.1', port, mailbox: true, retention_days: 14, public_addr: '', hub_name: null } },
  });
  const hub = await invokeIn(page, 'own_hub_start');
  const resolver = hub.url;
  assert.equal(resolver, `http://127.0.0.1:${port}`, JSON.stringify(hub));
  await invokeIn(page, 'save_profile_settings', { profiles: { resolver_url: resolver, allow_private: true } });

  await tabTo(page, button(carol, 'Public profile…'), { back: true });
  await page.keyboard.press('Enter');
  editor = page.getByRole('form', { name: 'Public profile for carol' });
  await editor.getByText('Loading your current profile…').waitFor({ state: 'detached' });
  assert.equal(await editor.getByRole('radio', { name: /A hosted resolver/ }).isChecked(), true);
  assert.equal(await editor.getByText(resolver).count(), 1);
  await tabTo(page, editor.getByPlaceholder("How you'd like to be shown"));
  await page.keyboard.type('Carol C.');
  await page.keyboard.press('Tab');
  await page.keyboard.type('https://carol.example');
  await tabTo(page, button(editor, 'Add a link'));
  await page.keyboard.press('Enter');
  await editor.getByPlaceholder('label (e.g. github, nostr)').fill('github');
  await editor.getByPlaceholder('https://… or an id').fill('https://github.com/carol');
  await button(editor, 'Add my BitNames address').click();
  await editor.getByRole('combobox', { name: 'Payment kind' }).waitFor();
  assert.equal(await button(editor, 'Add my BitNames address').count(), 0);
  const address = await editor.getByRole('textbox', { name: 'Payment address' }).inputValue();
  assert.ok(address.length > 10, address);
  await button(editor, 'Add another field').click();
  await editor.getByPlaceholder('key').fill('pronouns');
  await editor.getByPlaceholder('value').fill('she/her');

  // JSON mode: two-space indentation; an array is refused on the way back.
  await button(editor, 'Edit as JSON').click();
  const json = editor.getByRole('textbox', { name: 'Profile as JSON' });
  const expected = {
    display_name: 'Carol C.', site: 'https://carol.example', links: { github: 'https://github.com/carol' },
    pay: { bitnames: address }, pronouns: 'she/her',
  };
  assert.equal(await json.inputValue(), JSON.stringify(expected, null, 2));
  const saved = await json.inputValue();
  await json.fill('[1, 2]');
  await button(editor, 'Use the form').click();
  assert.equal(await editor.getByRole('alert').textContent(), 'The profile must be a JSON object.');
  await json.fill(saved);
  await button(editor, 'Use the form').click();
  assert.equal(await editor.getByPlaceholder("How you'd like to be shown").inputValue(), 'Carol C.');

  await tabTo(page, button(editor, 'Publish'));
  await page.keyboard.press('Enter');
  const status = carol.getByTestId('profile-status');
  await status.filter({ hasText: 'Publishing your profile… waiting for the next block.' }).waitFor(LONG);
  assert.equal(await editor.count(), 0);
  const published = (await calls('publish_profile')).at(-1).args;
  assert.deepEqual(published, { name: 'carol', document: expected, hosting: null });
  await mine(backend);
  await status.filter({ hasText: 'Profile published.' }).waitFor(LONG);
  await carol.getByText('has a public profile').waitFor(LONG);

  // Reopened, the editor holds what was published.
  await button(carol, 'Public profile…').click();
  editor = page.getByRole('form', { name: 'Public profile for carol' });
  await editor.getByText('Loading your current profile…').waitFor({ state: 'detached' });
  assert.equal(await editor.getByPlaceholder("How you'd like to be shown").inputValue(), 'Carol C.');
  assert.equal(await editor.getByPlaceholder('https://', { exact: true }).inputValue(), 'https://carol.example');
  assert.equal(await editor.getByPlaceholder('https://… or an id').inputValue(), 'https://github.com/carol');
  assert.equal(await editor.getByPlaceholder('value').inputValue(), 'she/her');
  await screenshots(page, 'names-editor');
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await structuralViolations(page), [], `names-editor, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await button(editor, 'Cancel').click();
  await button(status, 'OK').click();
  await status.waitFor({ state: 'detached' });
  await context.close();

  // Another instance on the same chain, with the same resolver, learns carol's text and reads her card.
  second = await startBackend({ shareNode: backend });
  const other = await openShell(browser, second);
  await other.page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
  await invokeIn(other.page, 'save_profile_settings', { profiles: { resolver_url: resolver, allow_private: true } });
  await invokeIn(other.page, 'label_identity', { name: 'carol' });
  await showView(other.page, 'Your names');
  await button(rowOf(other.page, 'carol'), 'carol').click();
  const card = other.page.getByRole('dialog');
  await card.getByText('Verified against the BitNames chain').waitFor(LONG);
  for (const text of ['Carol C.', 'she/her']) await card.getByText(text).first().waitFor();
  await other.context.close();
});

test('a profile that does not verify: the editor warns and a new chat key is refused; carol gets hers; the way to her price', async () => {
  // gwen commits to a document nobody serves.
  await giveName(backend, '/', 'gwen', { record: { commitment: 'ab'.repeat(32) } });
  const { page, context, calls } = await openShell(browser, backend, { storage: { 'vumo.firstrun.dismissed': '1' } });
  await page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
  await invokeIn(page, 'label_identity', { name: 'gwen' });
  await showView(page, 'Your names');
  const gwen = rowOf(page, 'gwen');
  const carol = rowOf(page, 'carol');
  await gwen.waitFor(LONG);
  await gwen.getByText('has a public profile').waitFor();
  const resolved = await invokeIn(page, 'resolve_profile', { name: 'gwen' });
  assert.equal(resolved.status.status, 'unverified', JSON.stringify(resolved));

  // The editor starts blank and says why; carol's, which verifies, says nothing of the kind.
  const warning = "Your current profile couldn't be fetched, so you're starting from a blank one.";
  await button(gwen, 'Public profile…').click();
  let editor = page.getByRole('form', { name: 'Public profile for gwen' });
  await editor.getByText('Loading your current profile…').waitFor({ state: 'detached' });
  assert.equal(await editor.locator('.notice.warn').count(), 1);
  assert.equal((await editor.locator('.notice.warn').textContent()).trim(), warning);
  assert.equal(await editor.getByPlaceholder("How you'd like to be shown").inputValue(), '');
  assert.equal(await editor.getByPlaceholder('https://', { exact: true }).inputValue(), '');
  await screenshots(page, 'names-unverified-profile');
  await button(editor, 'Cancel').click();
  await button(carol, 'Public profile…').click();
  editor = page.getByRole('form', { name: 'Public profile for carol' });
  await editor.getByText('Loading your current profile…').waitFor({ state: 'detached' });
  assert.equal(await editor.getByPlaceholder("How you'd like to be shown").inputValue(), 'Carol C.');
  assert.equal(await editor.getByText(warning).count(), 0);
  await button(editor, 'Cancel').click();

  // A new chat key for gwen would republish over a profile that could not be read: refused with
  // the lookup's reason, which stands in every named row; nothing is published.
  const chatKey = (row) => row.getByRole('button', { name: /^(New chat key…|Publishing…)$/ });
  assert.equal(
    await chatKey(gwen).getAttribute('title'),
    'Publish a new key for starting forward-secret conversations. Conversations already running carry on, and anything already sent to the old key still opens.',
  );
  const jobsBefore = (await invokeIn(page, 'identity_overview')).profile_jobs.length;
  await chatKey(gwen).click();
  const refusal = gwen.locator('.error-text');
  await refusal.waitFor();
  // The lookup's reason as a sentence: a capital first letter and a full stop.
  const reason = resolved.status.attempts.at(-1).outcome.replace(/^./, (c) => c.toUpperCase()).replace(/([^.!?])$/, '$1.');
  assert.equal(await refusal.textContent(), reason);
  assert.equal(await carol.locator('.error-text').textContent(), reason);
  assert.deepEqual((await calls('chat_rotate_prekey')).map((c) => c.args), [{ name: 'gwen' }]);
  assert.equal((await invokeIn(page, 'identity_overview')).profile_jobs.length, jobsBefore);
  assert.equal(await page.getByText('New chat key published; it takes a block.', { exact: false }).count(), 0);

  // carol's goes out through the hosted resolver: "Publishing…" while it runs, then the note in
  // her row alone, and a block later her profile carries the new key and everything else it had.
  const published = (await invokeIn(page, 'resolve_profile', { name: 'carol' })).document;
  await fake('fake_script', { method: 'submit_transaction', delay_ms: 1500, times: 1 });
  await chatKey(carol).click();
  await carol.getByRole('button', { name: 'Publishing…' }).waitFor();
  assert.equal(await chatKey(carol).isDisabled(), true);
  assert.equal(await page.locator('.error-text').count(), 0, 'a new attempt clears the last refusal');
  const note = carol.getByText('New chat key published; it takes a block.', { exact: false });
  await note.waitFor(LONG);
  assert.equal(
    (await note.textContent()).replace(/\s+/g, ' ').trim(),
    'New chat key published; it takes a block. Messages already sent to the old one still open, and conversations already running are unaffected.',
  );
  assert.equal((await chatKey(carol).textContent()).trim(), 'New chat key…');
  assert.equal(await chatKey(carol).isEnabled(), true);
  assert.equal(await gwen.getByText('New chat key published', { exact: false }).count(), 0);
  await mine(backend);
  let republished = published;
  for (let i = 0; i < 100 && republished?.chat?.prekey === published.chat?.prekey; i++) {
    await new Promise((done) => setTimeout(done, 100));
    republished = (await invokeIn(page, 'resolve_profile', { name: 'carol' })).document;
  }
  assert.match(republished?.chat?.prekey ?? '', /^[0-9a-f]{64}$/, JSON.stringify(republished));
  assert.notEqual(republished.chat.prekey, published.chat?.prekey);
  const withoutPrekey = (d) => ({ ...d, chat: { ...(d.chat ?? {}), prekey: null } });
  assert.deepEqual(withoutPrekey(republished), withoutPrekey(published));

  // What strangers pay is set in My PayMail: the button says so and goes there.
  const price = button(carol, 'Price to write to you…');
  assert.equal(await price.getAttribute('title'), 'What strangers pay to reach you is set in My PayMail, where their messages arrive');
  await price.click();
  await page.locator('main h1', { hasText: 'My PayMail' }).waitFor();
  await context.close();
});

test('the wallet check starts in the first empty word, names a wrong one, takes Enter and says what was done', async () => {
  await fake('fake_wallet', { path: '/', seed: false });
  const { page, context, calls } = await openNames();
  await button(page, /Create a new wallet/).click();
  await page.getByRole('heading', { name: 'Write down your recovery phrase' }).waitFor();
  const words = await page.getByRole('list', { name: 'Recovery phrase' }).locator('li .word').allTextContents();
  assert.equal(words.length, 12);
  await button(page, "I've written them down").click();
  const inputs = page.locator('.quiz input');
  const positions = (await page.locator('.quiz label span').allTextContents()).map((l) => Number(l.slice(6)));
  const focused = () => page.evaluate(() => [...document.querySelectorAll('.quiz input')].indexOf(document.activeElement));
  await page.waitForFunction(() => document.activeElement === document.querySelector('.quiz input'));
  // A word half typed is no mistake yet; with all three typed, the wrong ones are named.
  await page.keyboard.type('wrong');
  assert.equal(await page.getByText(/match your recovery phrase/).count(), 0);
  await page.keyboard.press('Tab');
  await page.keyboard.type(words[positions[1] - 1]);
  await page.keyboard.press('Tab');
  await page.keyboard.type(words[positions[2] - 1]);
  const said = page.getByText(/match your recovery phrase/);
  assert.equal((await said.textContent()).trim(), `Word #${positions[0]} doesn't match your recovery phrase. Check what you wrote down.`);
  await inputs.nth(2).fill('other');
  assert.equal((await said.textContent()).trim(), `Words #${positions[0]} and #${positions[2]} don't match your recovery phrase. Check what you wrote down.`);
  // Enter with a wrong word sets nothing and goes to it.
  await inputs.nth(2).fill(words[positions[2] - 1]);
  await inputs.nth(2).press('Enter');
  assert.equal(await focused(), 0);
  assert.equal((await calls('wallet_restore')).length, 0);
  await inputs.nth(0).fill(words[positions[0] - 1]);
  assert.equal(await said.count(), 0);
  await inputs.nth(0).press('Enter');
  await page.getByRole('status').filter({ hasText: 'Wallet created.' }).waitFor(LONG);
  assert.deepEqual((await calls('wallet_restore')).map((c) => c.args.phrase), [words.join(' ')]);
  await context.close();

  // Restoring: the text area takes the focus, Enter restores.
  await fake('fake_wallet', { path: '/', seed: false });
  const again = await openNames();
  await button(again.page, /I have a recovery phrase/).click();
  await again.page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Recovery phrase');
  const phrase = await fake('generate_mnemonic');
  await again.page.keyboard.type(phrase);
  await again.page.keyboard.press('Enter');
  await again.page.getByRole('status').filter({ hasText: 'Wallet restored.' }).waitFor(LONG);
  assert.deepEqual((await again.calls('wallet_restore')).map((c) => c.args.phrase), [phrase]);
  await again.context.close();
});
