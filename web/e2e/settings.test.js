// The Settings view in Chromium against vumo-headless and bitnames-fake: the node form with a
// node that asks for a password, chat hubs and the hub run inside the program, the lock, backups
// between two instances, the theme, and the keyboard.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend, startFake } from './harness.js';
import { fakeNode, invoke, openShell, screenshot, showView } from './shell_helpers.js';

let backend, browser;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

const fake = (method, params) => fakeNode(backend, method, params);
const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
const card = (page, name) => page.getByRole('region', { name });

// The host operations the page asks for, beside the commands the shell helpers record.
function recordOperations() {
  window.__ops = [];
  const send = window.fetch.bind(window);
  window.fetch = (url, init) => {
    if (String(url) === '/ipc' && init?.body) {
      const body = JSON.parse(init.body);
      if (body.op) window.__ops.push({ op: body.op, args: body.args });
    }
    return send(url, init);
  };
}

async function openSettings(target = backend, options = {}) {
  const shell = await openShell(browser, target, options);
  await showView(shell.page, 'Settings');
  await shell.page.waitForFunction(() => document.querySelector('#node-url')?.value !== '');
  return shell;
}

// The contacts open a moment after the page does.
async function eventually(action, tries = 50) {
  for (let i = 1; ; i++) {
    try {
      return await action();
    } catch (e) {
      if (i >= tries || !/still waiting/.test(e?.message ?? '')) throw e;
      await new Promise((done) => setTimeout(done, 100));
    }
  }
}

async function freePort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

test('the node form against a node that asks for a password', async () => {
  await fake('fake_reset');
  await fake('fake_set_block_count', [1234]);
  await fake('fake_auth', { basic: 'vumo:correct horse' });
  const { page, context, calls } = await openSettings();
  const node = card(page, 'BitNames node');
  const endpoint = `http://127.0.0.1:${backend.nodePort}`;

  await node.getByText('Username & password').click();
  await node.getByLabel('Username', { exact: true }).fill('vumo');
  await node.getByLabel('Password', { exact: true }).fill('wrong');
  await node.getByRole('button', { name: 'Test connection' }).click();
  const result = node.getByTestId('connection-card');
  await result.waitFor();
  assert.match(await text(result), /^Could not connect\. \S/);

  await node.getByLabel('Password', { exact: true }).fill('correct horse');
  await node.getByRole('button', { name: 'Test connection' }).click();
  await result.filter({ hasText: 'Connected to' }).waitFor();
  assert.match(await text(result), new RegExp(`^Connected to ${endpoint.replace(/\./g, '\\.')}/?\\. 1,234 blocks\\. Wallet balance 0\\.00 BTC\\.$`));
  const tested = (await calls('test_connection')).at(-1).args.update;
  assert.deepEqual(tested.node.auth_kind, 'basic');
  assert.equal(tested.secret, 'correct horse');

  await node.getByRole('button', { name: 'Save' }).click();
  await node.getByText('Saved', { exact: true }).waitFor();
  assert.equal(await result.count(), 0, 'a save clears the test result');
  await page.locator('button[title="Node status"]', { hasText: 'Online · 1,234 blocks' }).waitFor();
  assert.equal(await text(node.locator('.dots')), '••••••••');
  await node.getByText('saved in your system keychain').waitFor();
  assert.equal(await node.locator('#node-secret').count(), 0, 'the stored secret is never shown back');
  assert.equal(await page.locator('input[type="password"]').evaluateAll((els) => els.filter((e) => e.value.includes('correct')).length), 0);

  // Another address tested with the stored secret: that node hears no credentials.
  const other = await startFake();
  try {
    await node.getByLabel('Node address').fill(`http://127.0.0.1:${other.port}`);
    assert.equal(await node.getByText('Saved', { exact: true }).count(), 0, 'a change takes the mark away');
    await node.getByRole('button', { name: 'Test connection' }).click();
    await result.filter({ hasText: 'Connected to' }).waitFor();
    assert.equal((await calls('test_connection')).at(-1).args.update.secret, null);
    const heard = await fetch(`http://127.0.0.1:${other.port}/`, {
      method: 'POST',
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'fake_requests', params: [] }),
    }).then((r) => r.json());
    assert.ok(heard.result.length > 0);
    // The typed username goes along, the stored password stays with the saved address.
    const withoutSecret = `Basic ${Buffer.from('vumo:').toString('base64')}`;
    assert.deepEqual(heard.result.map((r) => r.authorization), heard.result.map(() => withoutSecret));
  } finally {
    other.stop();
  }
  await screenshot(page, 'settings-node-form');
  await node.getByLabel('Node address').fill(endpoint);
  await invoke(page, 'save_settings', {
    update: { node: { url: endpoint, mainchain_url: '', auth_kind: 'none', username: '', timeout_secs: 10 }, secret: null },
  });
  await fake('fake_auth', {});
  await context.close();
});

test('hubs: one added is stored trimmed and checked; the own hub started, used and listed', async () => {
  await fake('fake_reset');
  const { page, context, calls } = await openSettings();
  const hubs = card(page, 'Chat hubs');
  await hubs.getByTestId('no-hubs').waitFor();
  assert.match(await text(hubs.getByTestId('no-hubs')), /^No hubs\. Messages only arrive while both of you have Vumo open,/);

  const own = card(page, 'Run a hub');
  await own.getByText('It would listen on 0.0.0.0:7777').waitFor();
  const port = await freePort();
  await own.getByRole('button', { name: 'Settings…' }).click();
  const form = own.getByRole('form', { name: 'Hub settings' });
  await form.getByLabel('Bind to').fill('127.0.0.1');
  await form.getByLabel('Port', { exact: true }).fill(String(port));
  await form.getByLabel('Its BitName').fill('');
  await form.getByRole('button', { name: 'Save' }).click();
  await own.getByText(`It would listen on 127.0.0.1:${port}`).waitFor();
  assert.equal((await calls('save_own_hub_settings')).at(-1).args.update.hub.hub_name, null);
  await own.getByRole('button', { name: 'Start a hub' }).click();
  await own.locator('.pill', { hasText: 'running' }).waitFor();
  const url = `http://127.0.0.1:${port}`;
  assert.match(await text(own.locator('dl')), new RegExp(`^Listening on ${url.replace(/\./g, '\\.')} Holding it in \\S+hub Mail kept for 14 days$`));

  // Typed with blanks and a trailing slash; checked as soon as it is stored.
  await hubs.getByLabel('Hub address').fill(` ${url}/ `);
  await hubs.getByLabel('Hub address').press('Enter');
  const row = hubs.locator('li', { hasText: url });
  await row.locator('.small').waitFor();
  assert.deepEqual((await calls('save_chat_settings')).at(-1).args.chat, { hubs: [url], use_mailbox: true });
  assert.equal((await calls('hub_info')).at(-1).args.url, url);
  assert.match(await text(row.locator('.small')), /^(\S.* — )?[a-z_]+(, [a-z_]+)*$/);
  assert.equal(await hubs.getByLabel('Hub address').inputValue(), '');
  await row.getByRole('button', { name: 'Remove' }).click();
  await hubs.getByTestId('no-hubs').waitFor();

  await own.getByLabel('Use it for my own mail and profiles').check();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'own_hub_use' && c.args.useIt === true));
  await own.getByLabel('Use it for my own mail and profiles').and(page.locator(':checked')).waitFor();
  await screenshot(page, 'settings-hubs');
  await showView(page, 'Node');
  await showView(page, 'Settings');
  await card(page, 'Chat hubs').locator('li', { hasText: url }).waitFor();
  // Stopped behind the card's back: using it is refused, and the box keeps what the user gave it.
  const ownAgain = card(page, 'Run a hub');
  await ownAgain.locator('.pill', { hasText: 'running' }).waitFor();
  await invoke(page, 'own_hub_stop');
  await ownAgain.getByLabel('Use it for my own mail and profiles').uncheck();
  await ownAgain.getByRole('alert').waitFor();
  assert.equal(await text(ownAgain.getByRole('alert')), 'The hub is not running.');
  assert.equal(await ownAgain.getByLabel('Use it for my own mail and profiles').isChecked(), false);
  await ownAgain.getByRole('button', { name: 'Stop it' }).click();
  await ownAgain.getByRole('button', { name: 'Start a hub' }).waitFor();
  assert.equal(await ownAgain.getByRole('alert').count(), 0);
  await invoke(page, 'save_chat_settings', { chat: { hubs: [], use_mailbox: true } });
  await context.close();
});

test('the lock: set, idle time, locked and opened again, removed', async () => {
  const { page, context, calls } = await openSettings();
  const lock = card(page, 'Lock');
  await lock.getByLabel('Passphrase', { exact: true }).fill('short one');
  await lock.getByLabel('Repeat it').fill('short two');
  await lock.getByText("Those don't match.").waitFor();
  assert.equal(await lock.getByRole('button', { name: 'Set a lock' }).isDisabled(), true);
  await lock.getByLabel('Repeat it').fill('short one');
  await lock.getByRole('button', { name: 'Set a lock' }).click();
  await lock.getByRole('alert').waitFor();
  assert.match(await text(lock.getByRole('alert')), /^Use at least 12 characters\./);

  const passphrase = 'a long passphrase for tests';
  await lock.getByLabel('Passphrase', { exact: true }).fill(passphrase);
  await lock.getByLabel('Repeat it').fill(passphrase);
  await lock.getByRole('button', { name: 'Set a lock' }).click();
  await lock.getByText('Vumo is locked with a passphrase.').waitFor();
  assert.equal(await lock.getByLabel('Passphrase (to remove the lock)').inputValue(), '', 'the fields are emptied');

  // By keyboard: from "Never" two steps down is 15 minutes.
  const idle = lock.getByLabel('Lock after');
  await idle.focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'lock_set_idle').length === 2);
  assert.deepEqual((await calls('lock_set_idle')).map((c) => c.args.afterMinutes), [5, 15]);
  assert.equal(await idle.inputValue(), '15');
  await screenshot(page, 'settings-lock');

  await lock.getByRole('button', { name: 'Lock now' }).click();
  await page.locator('.lock-screen h1', { hasText: 'Vumo is locked' }).waitFor();
  await page.locator('#unlock-passphrase').fill('not it at all');
  await page.keyboard.press('Enter');
  await page.locator('.lock-screen').getByRole('alert').waitFor();
  assert.match(await text(page.locator('.lock-screen').getByRole('alert')), /passphrase doesn't open/);
  await page.locator('#unlock-passphrase').fill(passphrase);
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await showView(page, 'Settings');
  const again = card(page, 'Lock');
  await again.getByLabel('Lock after').and(page.locator('select')).waitFor();
  assert.equal(await again.getByLabel('Lock after').inputValue(), '15');
  await again.getByLabel('Passphrase (to remove the lock)').fill('wrong passphrase');
  await again.getByRole('button', { name: 'Remove the lock' }).click();
  await again.getByRole('alert').waitFor();
  await again.getByText('Vumo is locked with a passphrase.').waitFor();
  await again.getByLabel('Passphrase (to remove the lock)').fill(passphrase);
  await again.getByRole('button', { name: 'Remove the lock' }).click();
  await again.getByRole('button', { name: 'Set a lock' }).waitFor();
  await context.close();
});

test('a backup from one instance restored into another without a keychain', async () => {
  await fake('fake_reset');
  await fake('fake_name', { name: 'alice' });
  await fake('fake_name', { name: 'bob' });
  const { page, context } = await openSettings(backend);
  await page.evaluate(recordOperations);
  await eventually(() => invoke(page, 'contact_add', { name: 'alice', note: 'met at the market' }));
  await invoke(page, 'contact_add', { name: 'bob', note: '' });
  const backup = card(page, 'Backup');
  const file = join(backend.dir, 'out.vumo');
  await backend.harness({ dialog: file });
  await backup.getByLabel('Passphrase', { exact: true }).fill('tenletters');
  assert.equal(await backup.getByRole('button', { name: 'Save a backup…' }).isDisabled(), true);
  await backup.getByLabel('Repeat it (to export)').fill('tenletters');
  await backup.getByRole('button', { name: 'Save a backup…' }).click();
  const saved = backup.getByRole('status');
  await saved.waitFor();
  assert.equal(
    await text(saved),
    'Saved 2 contacts and 0 messages across 0 conversations. That passphrase is short — anyone who takes the file can try to guess it.',
  );
  const dialog = (await page.evaluate(() => window.__ops)).find((o) => o.op === 'dialog|save');
  assert.deepEqual(dialog.args, { title: 'Save your Vumo backup', defaultPath: `vumo-backup-${new Date().toISOString().slice(0, 10)}.vumo` });
  await context.close();

  const second = await startBackend({ keychain: false });
  try {
    const b = await openSettings(second);
    const restore = card(b.page, 'Backup');
    const pass = restore.getByLabel('Passphrase', { exact: true });
    await second.harness({ dialog: file });
    await pass.fill('wrong words');
    await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
    await restore.getByRole('alert').waitFor();
    assert.match(await text(restore.getByRole('alert')), /Check the passphrase\. If it's right, the file may have been altered or truncated\.$/);

    await second.harness({ dialog: file });
    await pass.fill('tenletters');
    await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
    await restore.getByRole('status').waitFor();
    assert.equal(await text(restore.getByRole('status')), 'Added 2 contacts and 0 messages.');
    const overview = await invoke(b.page, 'contacts_overview');
    assert.deepEqual(overview.contacts.map((c) => [c.name, c.note]), [['alice', 'met at the market'], ['bob', '']]);

    await second.harness({ dialog: file });
    await pass.fill('tenletters');
    await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
    await restore.getByRole('status').filter({ hasText: 'already here' }).waitFor();
    assert.equal(
      await text(restore.getByRole('status')),
      'Added 0 contacts and 0 messages. 2 contacts were already here and were left as they are — the keys you pinned on this machine are the ones you checked.',
    );
    await screenshot(b.page, 'settings-backup');

    // No credential store: the secret would last only as long as the program.
    const node = card(b.page, 'BitNames node');
    await node.getByText('Token', { exact: true }).click();
    await node.getByText('No system keychain is available, so the token will not be remembered after Vumo quits.').waitFor();
    await b.context.close();
  } finally {
    await second.stop();
  }
});

test('the theme: dark at once and after a reload, kept under vumo.theme alone; arrows and Enter work', async () => {
  const { page, context, calls } = await openSettings();
  const appearance = card(page, 'Appearance');
  await appearance.getByText('Dark', { exact: true }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.reload();
  await showView(page, 'Settings');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await card(page, 'Appearance').getByRole('radio', { name: /Dark/ }).isChecked(), true);
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), ['vumo.theme']);
  assert.equal(await page.evaluate(() => localStorage.getItem('vumo.theme')), 'dark');

  // Arrow keys move the theme; the focused tile carries the focus outline.
  await card(page, 'Appearance').getByRole('radio', { name: /Dark/ }).focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'breeze');
  const outline = await page.evaluate(() => {
    const tile = document.activeElement.closest('label');
    const style = getComputedStyle(tile);
    return `${style.outlineStyle} ${style.outlineWidth}`;
  });
  assert.equal(outline, 'solid 2px');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => localStorage.getItem('vumo.theme')), 'light');
  await screenshot(page, 'settings');

  // Authentication by arrows, the node form and the profile form by Enter.
  const node = card(page, 'BitNames node');
  await node.getByRole('radio', { name: 'None' }).focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await node.getByRole('radio', { name: 'Username & password' }).isChecked(), true);
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.activeElement.closest('label')).outlineStyle),
    'solid',
  );
  await page.keyboard.press('ArrowLeft');
  await node.getByLabel('Timeout (seconds)').fill('20');
  await node.getByLabel('Timeout (seconds)').press('Enter');
  await node.getByText('Saved', { exact: true }).waitFor();
  assert.equal((await calls('save_settings')).at(-1).args.update.node.timeout_secs, 20);

  const profiles = card(page, 'Public profiles');
  await profiles.getByLabel('Hosted resolver').fill(`  http://127.0.0.1:${backend.nodePort}  `);
  await profiles.getByLabel('Hosted resolver').press('Enter');
  await profiles.getByText('Saved', { exact: true }).waitFor();
  assert.deepEqual((await calls('save_profile_settings')).at(-1).args.profiles, {
    resolver_url: `http://127.0.0.1:${backend.nodePort}`,
    allow_private: false,
  });
  await profiles.getByLabel('Hosted resolver').fill('');
  await profiles.getByLabel('Hosted resolver').press('Enter');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'save_profile_settings').length === 2);
  assert.equal((await calls('save_profile_settings')).at(-1).args.profiles.resolver_url, null);
  await context.close();
});
