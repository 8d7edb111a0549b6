// The Settings view in Chromium against vumo-headless and bitnames-fake: the node form with a
// node that asks for a password, chat hubs and the hub run inside the program, the theme, and the
// keyboard. The lock and backups are in vault.test.js.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend, startFake } from './harness.js';
import { fakeNode, flatText, freePort, invokeIn, openSettings as openSettingsOf, openShell, regionNamed, screenshots, showView, structuralViolations } from './shell_helpers.js';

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
const text = flatText;
const card = regionNamed;
const openSettings = (target = backend, options = {}) => openSettingsOf(browser, target, options);

test('the node form against a node that asks for a password', async () => {
  await fake('fake_reset');
  await fake('fake_set_block_count', [1234]);
  await fake('fake_auth', { basic: 'vumo:correct horse' });
  const { page, context, calls } = await openSettings();
  const node = card(page, 'BitNames node');
  const endpoint = `http://127.0.0.1:${backend.nodePort}`;

  // Nothing changed: nothing to save. The default is one click away, and saving waits for it.
  const save = node.getByRole('button', { name: 'Save' });
  assert.equal(await save.isDisabled(), true);
  const { default_url: defaultUrl } = await invokeIn(page, 'get_settings');
  await node.getByRole('button', { name: 'Use default' }).click();
  assert.equal(await node.getByLabel('Node address').inputValue(), defaultUrl);
  assert.equal(await node.getByRole('button', { name: 'Use default' }).count(), 0);
  assert.equal(await save.isEnabled(), true);
  await node.getByLabel('Node address').fill(endpoint);
  assert.equal(await save.isDisabled(), true);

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
    await node.getByLabel('Node address').fill(`http://127.0.0.1:${other.nodePort}`);
    assert.equal(await node.getByText('Saved', { exact: true }).count(), 0, 'a change takes the mark away');
    await node.getByRole('button', { name: 'Test connection' }).click();
    await result.filter({ hasText: 'Connected to' }).waitFor();
    assert.equal((await calls('test_connection')).at(-1).args.update.secret, null);
    const heard = await fetch(`http://127.0.0.1:${other.nodePort}/`, {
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
  await screenshots(page, 'settings-node-form');
  await node.getByLabel('Node address').fill(endpoint);
  await invokeIn(page, 'save_settings', {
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
  const shown = url.replace(/\./g, '\\.');
  assert.match(await text(own.locator('dl')), new RegExp(`^Listening on ${shown} Others reach it at ${shown} Holding it in \\S+hub Mail kept for 14 days$`));
  // Loopback is this computer's alone, and the card says so.
  await own.getByTestId('hub-loopback-only').waitFor();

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
  // With no resolver of its own, the page now publishes profiles there too, and says so.
  await page.waitForFunction((u) => document.querySelector('#resolver-url')?.value === u, url);
  await hubs.locator('li', { hasText: url }).waitFor();
  await screenshots(page, 'settings-hubs');
  await showView(page, 'Node');
  await showView(page, 'Settings');
  await card(page, 'Chat hubs').locator('li', { hasText: url }).waitFor();
  // Stopped behind the card's back: using it is refused, and the box keeps what the user gave it.
  const ownAgain = card(page, 'Run a hub');
  await ownAgain.locator('.pill', { hasText: 'running' }).waitFor();
  await invokeIn(page, 'own_hub_stop');
  await ownAgain.getByLabel('Use it for my own mail and profiles').uncheck();
  await ownAgain.getByRole('alert').waitFor();
  assert.equal(await text(ownAgain.getByRole('alert')), 'The hub is not running.');
  assert.equal(await ownAgain.getByLabel('Use it for my own mail and profiles').isChecked(), false);
  await ownAgain.getByRole('button', { name: 'Stop it' }).click();
  await ownAgain.getByRole('button', { name: 'Start a hub' }).waitFor();
  assert.equal(await ownAgain.getByRole('alert').count(), 0);
  await invokeIn(page, 'save_chat_settings', { chat: { hubs: [], use_mailbox: true } });
  await context.close();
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
  await screenshots(page, 'settings');
  // The faint and accent tones are the themes' own, shared by every view; the rest is this view's.
  const structural = () => structuralViolations(page);
  assert.deepEqual(await structural(), []);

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

test('the settings cannot be read: the reason in the node card, the other cards as before an answer', async () => {
  // A backend of its own on the same chain, gone once its page has loaded.
  const gone = await startBackend({ shareNode: backend });
  let stopped = false;
  const { page, context, calls } = await openShell(browser, gone);
  try {
    await page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
    await gone.stop();
    stopped = true;
    const reason = await page.evaluate(() =>
      window.__VUMO_IPC__.invoke('get_settings').then(
        () => null,
        (e) => (e instanceof Error ? e.message : JSON.stringify(e)),
      ),
    );
    assert.ok(reason, 'get_settings still answers');
    const before = (await calls()).length;
    const since = async (cmd) => (await calls()).slice(before).filter((c) => c.cmd === cmd);
    await showView(page, 'Settings');

    const node = card(page, 'BitNames node');
    const alert = node.getByRole('alert');
    await alert.waitFor();
    // A failure of the page's own plumbing: the plain sentence, the reason under Details.
    assert.equal(await text(alert.locator('.sentence')), 'Something went wrong inside Vumo.');
    assert.equal(await alert.locator('details .backend-text').textContent(), reason);
    // The node card's error carries no hint.
    assert.equal(await alert.locator('.muted, .hint').count(), 0);
    assert.equal(await node.getByLabel('Node address').inputValue(), '');
    assert.equal(await node.getByRole('radio', { name: 'None' }).isChecked(), true);
    assert.equal(await node.getByLabel('Timeout (seconds)').inputValue(), '10');
    assert.equal(await node.getByRole('button', { name: 'Save' }).isDisabled(), true);
    assert.equal(await node.getByRole('button', { name: 'Use default' }).count(), 0);

    const hubs = card(page, 'Chat hubs');
    await hubs.getByTestId('no-hubs').waitFor();
    assert.equal(await hubs.getByRole('checkbox', { name: /Leave and collect mail/ }).isChecked(), true);
    // The lock status is asked for only once settings arrive: the lock card has its heading and text alone.
    const lock = page.getByRole('region', { name: 'Lock', exact: true });
    assert.equal(await lock.locator('form, input, button, [role="alert"], [role="status"]').count(), 0);
    assert.match(await text(lock), /^Lock Without a lock, Vumo opens whenever this machine is unlocked: .* merely hiding it\.$/);
    assert.equal((await since('lock_status')).length, 0);
    const profiles = card(page, 'Public profiles');
    assert.equal(await profiles.getByLabel('Hosted resolver').inputValue(), '');
    assert.equal(await profiles.getByRole('button', { name: 'Save' }).isDisabled(), true);
    assert.equal((await since('get_settings')).length, 1);
    await screenshots(page, 'settings-unread');
  } finally {
    await context.close();
    if (!stopped) await gone.stop();
  }
});

test('dark on a light system: the native controls are dark, "Lock after" shows the stored time; a resolver of blanks is none', async () => {
  const { page, context, calls } = await openSettings(backend, { storage: { 'vumo.theme': 'dark' } });
  const passphrase = 'a long enough passphrase';
  // The vault opens a moment after the page.
  for (let i = 0; ; i++) {
    try {
      await invokeIn(page, 'lock_set', { passphrase });
      break;
    } catch (e) {
      if (i > 50 || !/opened its vault yet/.test(e?.message ?? String(e))) throw e;
      await page.waitForTimeout(100);
    }
  }
  await invokeIn(page, 'lock_set_idle', { afterMinutes: 30 });
  try {
    await page.reload();
    await showView(page, 'Settings');
    const idle = page.getByLabel('Lock after');
    await idle.waitFor();
    const looks = await page.evaluate(() => {
      const select = document.getElementById('lock-idle');
      const box = document.querySelector('form:has(#resolver-url) input[type=checkbox]');
      const option = select.querySelector('option');
      return {
        root: getComputedStyle(document.documentElement).colorScheme,
        select: getComputedStyle(select).colorScheme,
        box: getComputedStyle(box).colorScheme,
        option: [getComputedStyle(option).backgroundColor, getComputedStyle(option).color],
        shown: select.selectedOptions[0].textContent,
        value: select.value,
      };
    });
    assert.deepEqual(looks, {
      root: 'dark',
      select: 'dark',
      box: 'dark',
      option: ['rgb(23, 26, 34)', 'rgb(233, 230, 223)'],
      shown: '30 minutes',
      value: '30',
    });
    // Another choice is stored and shown; the time set elsewhere is no longer offered.
    await idle.selectOption('15');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'lock_set_idle' && c.args.afterMinutes === 15));
    assert.equal((await invokeIn(page, 'lock_status')).after_minutes, 15);
    await page.waitForFunction(() => !document.querySelector('#lock-idle option[value="30"]'));
    assert.equal(await idle.inputValue(), '15');

    // A resolver field of blanks is saved as no resolver, not refused as an address.
    const profiles = card(page, 'Public profiles');
    const resolver = profiles.getByLabel('Hosted resolver');
    await resolver.fill(`http://127.0.0.1:${backend.nodePort}`);
    await resolver.press('Enter');
    await profiles.getByText('Saved', { exact: true }).waitFor();
    const saves = (await calls('save_profile_settings')).length;
    await resolver.fill('   ');
    await resolver.press('Enter');
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'save_profile_settings').length === n + 1, saves, { timeout: 5_000 });
    assert.equal((await calls('save_profile_settings')).at(-1).args.profiles.resolver_url, null);
  } finally {
    await invokeIn(page, 'lock_remove', { passphrase });
    await context.close();
  }
});
