// The Channels view: alice declares a broadcast and a group from the form, bob follows and reads
// them on his own instance; without a resolver the backend's refusal shows and the form stays.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser } from './harness.js';
import { registerName, screenshotThemes, startPair, tabTo } from './chat_helpers.js';
import { openShell } from './shell_helpers.js';

let pair, browser;
before(async () => {
  pair = await startPair();
  await registerName(pair.fake, 'crew', '/a');
  await pair.a.call('label_identity', { name: 'crew' });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await pair?.stop();
});

async function channelsPage(instance) {
  const shell = await openShell(browser, instance);
  await shell.page.locator('nav button.nav-item', { hasText: 'Channels' }).click();
  await shell.page.getByRole('heading', { name: 'Channels', exact: true }).waitFor();
  return shell;
}

async function openChannel(page, name) {
  await page.getByPlaceholder('Open a channel…').fill(name);
  await page.getByPlaceholder('Open a channel…').press('Enter');
  await page.getByTestId('channel-kind').waitFor();
  await page.getByText('Reading…').waitFor({ state: 'detached' });
}

async function declare(page, name, kind, fields) {
  await page.locator('.declare-links').getByRole('button', { name, exact: true }).click();
  const form = page.getByRole('form', { name: `Turn ${name} into a channel` });
  await form.getByRole('combobox').selectOption(kind);
  for (const [label, value] of Object.entries(fields)) await form.getByRole('textbox', { name: label, exact: true }).fill(value);
  await form.getByRole('button', { name: 'Publish channel' }).click();
  return form;
}

test('channels: a broadcast and a group declared, followed and read as verified', async () => {
  const A = await channelsPage(pair.a);
  const B = await channelsPage(pair.b);
  await B.page.getByText('A channel is a BitName that publishes posts.', { exact: false }).waitFor();

  await declare(A.page, 'alice', 'broadcast', { Title: 'Release notes' });
  await A.page.getByText('alice is a channel once the next block confirms it.').waitFor();
  assert.deepEqual((await A.calls('channel_declare'))[0].args, {
    name: 'alice',
    channel: { kind: 'broadcast', authors: [], members: [], hubs: [], title: 'Release notes', description: null },
  });
  await pair.mine();

  await openChannel(A.page, 'alice');
  await A.page.getByText('Nothing posted yet.').waitFor();
  await A.page.getByPlaceholder('Post to alice…').fill('v1 is out\nwith notes');
  await A.page.getByPlaceholder('Post to alice…').press('Enter');
  assert.equal(await A.page.getByPlaceholder('Post to alice…').inputValue(), 'v1 is out\nwith notes\n', 'Enter breaks the line');
  await A.page.getByRole('button', { name: 'Post', exact: true }).click();
  await A.page.getByTestId('post').filter({ hasText: 'v1 is out' }).waitFor();

  await openChannel(B.page, 'alice');
  assert.equal(await B.page.getByTestId('channel-kind').innerText(), 'alice · by invitation');
  await B.page.getByRole('button', { name: 'Follow', exact: true }).click();
  await B.page.getByRole('button', { name: 'Following' }).waitFor();
  await B.page.getByRole('list', { name: 'Followed channels' }).getByText('alice').waitFor();
  const post = B.page.getByTestId('post').filter({ hasText: 'v1 is out' });
  await post.waitFor();
  assert.equal(await post.locator('.text').innerText(), 'v1 is out\nwith notes');
  assert.equal(await post.locator('.warn-mark').count(), 0, 'the post is verified');
  assert.equal(await post.evaluate((e) => e.classList.contains('unverified')), false);
  assert.equal(await B.page.getByPlaceholder('Post to alice…').count(), 0, 'bob may not post to a broadcast of alice');

  // A group: its key is sealed to bob, who reads what alice writes.
  await declare(A.page, 'crew', 'group', { Members: 'bob' });
  await A.page.getByText('crew is a channel once the next block confirms it.').waitFor();
  await pair.mine();
  await openChannel(A.page, 'crew');
  assert.equal(await A.page.getByTestId('channel-kind').innerText(), 'crew · 2 members, encrypted');
  await A.page.getByPlaceholder('Post to crew…').fill('members only');
  await A.page.getByRole('button', { name: 'Post', exact: true }).click();
  await A.page.getByTestId('post').filter({ hasText: 'members only' }).waitFor();
  await openChannel(B.page, 'crew');
  assert.equal(await B.page.getByTestId('channel-kind').innerText(), 'crew · 2 members, encrypted');
  const secret = B.page.getByTestId('post').filter({ hasText: 'members only' });
  await secret.waitFor();
  assert.equal(await secret.locator('.warn-mark').count(), 0);
});

test('channels: without a resolver the refusal shows and the form keeps its fields', async () => {
  const settings = await pair.a.call('get_settings');
  await pair.a.call('save_profile_settings', { profiles: { ...settings.profiles, resolver_url: null } });
  try {
    const { page } = await channelsPage(pair.a);
    const form = await declare(page, 'crew', 'broadcast', { Title: 'Crew news', 'Other authors': 'bob, alice' });
    const alert = page.getByRole('alert');
    await alert.waitFor();
    const expected = await pair.a
      .call('channel_declare', { name: 'crew', channel: { kind: 'broadcast', authors: ['bob', 'alice'], members: [], hubs: [], title: 'Crew news', description: null } })
      .then(
        () => null,
        (e) => e.reject.message,
      );
    assert.ok(expected, 'the backend refuses without a resolver');
    assert.match(await alert.innerText(), new RegExp(expected.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal(await form.getByRole('textbox', { name: 'Title', exact: true }).inputValue(), 'Crew news');
    assert.equal(await form.getByRole('textbox', { name: 'Other authors', exact: true }).inputValue(), 'bob, alice');
    assert.equal(await form.getByRole('combobox').inputValue(), 'broadcast');
  } finally {
    await pair.a.call('save_profile_settings', { profiles: settings.profiles });
  }
});

test('channels by keyboard alone: open, post and follow; both themes', async () => {
  const { page } = await channelsPage(pair.a);
  await tabTo(page, () => document.activeElement?.placeholder === 'Open a channel…', 'the channel box');
  await page.keyboard.type('alice');
  await page.keyboard.press('Enter');
  await page.getByTestId('channel-kind').waitFor();
  await tabTo(page, () => document.activeElement?.placeholder === 'Post to alice…', 'the post box');
  await page.keyboard.type('posted by keyboard');
  await tabTo(page, () => document.activeElement?.textContent?.trim() === 'Post', 'Post');
  await page.keyboard.press('Enter');
  await page.getByTestId('post').filter({ hasText: 'posted by keyboard' }).waitFor();
  await page.getByPlaceholder('Open a channel…').focus();
  await tabTo(page, () => ['Follow', 'Following'].includes(document.activeElement?.textContent?.trim()), 'Follow');
  const word = await page.evaluate(() => document.activeElement.textContent.trim());
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: word === 'Follow' ? 'Following' : 'Follow', exact: true }).waitFor();
  await screenshotThemes(page, 'channels');
});
