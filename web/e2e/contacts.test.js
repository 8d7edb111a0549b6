// The Contacts view on alice's instance, with bob on a second one: lookups, pinned keys that
// change on chain, trusting them again, blocking and removing.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser } from './harness.js';
import { rpcAt, screenshotThemes, startPair, tabTo, until } from './chat_helpers.js';
import { openShell } from './shell_helpers.js';

let pair, browser;
before(async () => {
  pair = await startPair();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await pair?.stop();
});

async function viewPage(instance, label, heading = label) {
  const shell = await openShell(browser, instance);
  await shell.page.locator('nav button.nav-item', { hasText: label }).click();
  await shell.page.getByRole('heading', { name: heading, exact: true }).waitFor();
  return shell;
}

async function lookUp(page, name) {
  await page.getByPlaceholder('Look up a BitName').fill(name);
  await page.getByRole('button', { name: 'Look up' }).click();
}

const row = (page, name) => page.locator(`[data-testid="contact"][data-name="${name}"]`);

test('contacts: lookups, pinned keys that change, trust, block and remove', async () => {
  const { page } = await viewPage(pair.a, 'Contacts');
  await page.getByText('No contacts yet. Look someone up by their BitName and save them.').waitFor();

  await lookUp(page, '  nobody ');
  await page.getByRole('alert').getByText('No BitName “nobody” is registered.').waitFor();
  assert.equal(await page.getByTestId('lookup-record').count(), 0);

  await lookUp(page, 'alice');
  const own = page.getByTestId('lookup-record');
  await own.getByText('Your name').waitFor();
  assert.equal(await own.getByRole('button', { name: 'Save contact' }).count(), 0);
  assert.equal(await own.getByRole('button', { name: 'Write a message' }).count(), 0);

  await lookUp(page, 'bob');
  const record = page.getByTestId('lookup-record');
  await record.getByRole('button', { name: 'Save contact' }).waitFor();
  await record.getByPlaceholder('Note (optional): how you know them').fill('met at the\nmeetup');
  await record.getByRole('button', { name: 'Save contact' }).click();
  await record.getByText('In your contacts').waitFor();
  await row(page, 'bob').getByText('Keys unchanged').waitFor();
  await row(page, 'bob').getByText('met at the').waitFor();

  // Bob replaces his encryption key on chain; his signing key stays.
  const before = (await pair.a.call('contacts_overview')).contacts[0];
  const signing = before.signing_key;
  const encryption = await rpcAt(pair.fake.nodePort, '/b', 'get_new_encryption_key');
  await rpcAt(pair.fake.nodePort, '/', 'fake_name', {
    name: 'bob',
    record: { signing_pubkey: signing, encryption_pubkey: encryption },
    path: '/b',
  });
  await pair.mine();

  // The view is built anew when it is visited again.
  await page.locator('nav button.nav-item', { hasText: 'Chat' }).click();
  await page.getByPlaceholder('Write to a BitName…').fill('bob');
  await page.getByPlaceholder('Write to a BitName…').press('Enter');
  await page.getByTestId('reach').getByText('· keys changed since you saved them').waitFor();
  await page.locator('nav button.nav-item', { hasText: 'Contacts' }).click();
  const bob = row(page, 'bob');
  await bob.getByText('Keys changed', { exact: true }).waitFor();
  await page.getByTestId('changed-count').getByText('1 contact changed keys.').waitFor();
  await bob.getByText('Encryption key').waitFor();
  assert.equal(await bob.getByText('Signing key').count(), 0, 'only the key that changed is listed');
  assert.equal(await bob.locator('.chip.old').count(), 1);
  assert.equal(await bob.locator('.chip.new').count(), 1);

  await bob.getByRole('button', { name: 'Trust the new keys' }).click();
  await bob.getByText('Keys unchanged').waitFor();
  assert.equal(await page.getByTestId('changed-count').count(), 0);
  const trusted = (await pair.a.call('contacts_overview')).contacts[0];
  assert.equal(trusted.encryption_key, encryption);

  // Blocked: bob's messages are dropped, and alice cannot write to him.
  await bob.getByRole('button', { name: 'Block bob' }).click();
  await bob.getByText('blocked — their messages are dropped').waitFor();
  await bob.getByRole('button', { name: 'Unblock' }).waitFor();
  await pair.b.call('chat_publish_endpoint', { name: 'bob', onlyThisDevice: false });
  await pair.a.call('chat_publish_endpoint', { name: 'alice', onlyThisDevice: false });
  await pair.mine();
  await until(async () => (await pair.b.call('chat_endpoint_published', { name: 'bob' })) === true, 'bob published');
  await until(async () => (await pair.a.call('chat_endpoint_published', { name: 'alice' })) === true, 'alice published');
  await pair.b.call('chat_send', { from: 'bob', to: 'alice', text: 'you will not see this' });
  await pair.a.call('chat_collect');
  await new Promise((r) => setTimeout(r, 1500));
  const seen = (await pair.a.call('chat_open', { name: 'bob' })).messages.filter((m) => !m.from_me);
  assert.deepEqual(seen, []);

  await page.locator('nav button.nav-item', { hasText: 'Chat' }).click();
  await page.getByPlaceholder('Write to a BitName…').fill('bob');
  await page.getByPlaceholder('Write to a BitName…').press('Enter');
  await page.getByRole('textbox', { name: 'Message' }).fill('hello?');
  await page.getByRole('textbox', { name: 'Message' }).press('Enter');
  await page.getByRole('alert').getByText('You blocked bob. Unblock them in Contacts to write to them.').waitFor();

  // Removal asks first; "Keep" keeps.
  await page.locator('nav button.nav-item', { hasText: 'Contacts' }).click();
  await row(page, 'bob').getByRole('button', { name: 'Remove bob' }).click();
  await row(page, 'bob').getByText('Remove bob?').waitFor();
  await row(page, 'bob').getByRole('button', { name: 'Keep' }).click();
  await row(page, 'bob').getByRole('button', { name: 'Remove bob' }).click();
  await row(page, 'bob').getByRole('button', { name: 'Remove', exact: true }).click();
  await row(page, 'bob').waitFor({ state: 'detached' });
  assert.deepEqual((await pair.a.call('contacts_overview')).contacts, []);
});

test('contacts by keyboard alone: look up and save; both themes', async () => {
  const { page } = await viewPage(pair.a, 'Contacts');
  await tabTo(page, () => document.activeElement?.placeholder === 'Look up a BitName', 'the lookup box');
  await page.keyboard.type('bob');
  await page.keyboard.press('Enter');
  await page.getByTestId('lookup-record').getByRole('button', { name: 'Save contact' }).waitFor();
  await tabTo(page, () => document.activeElement?.placeholder === 'Note (optional): how you know them', 'the note box');
  await page.keyboard.type('by keyboard');
  await tabTo(page, () => document.activeElement?.textContent?.trim() === 'Save contact', 'Save contact');
  await page.keyboard.press('Enter');
  await row(page, 'bob').getByText('by keyboard').waitFor();
  await screenshotThemes(page, 'contacts');
});
