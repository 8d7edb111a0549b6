// The Activity view in Chromium against vumo-headless and bitnames-fake: what "Refresh chain"
// writes into the feed, the filters by keyboard, paging a long feed and a deposit in sats.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { fakeNode, invokeIn, mine, openShell, screenshots, structuralViolations, showView, tabTo } from './shell_helpers.js';

let backend, browser;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  await fakeNode(backend, 'fake_reset');
  await fakeNode(backend, 'fake_set_block_count', [100]);
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

const fake = (method, params) => fakeNode(backend, method, params);
const LONG = { timeout: 25_000 };

async function openActivity() {
  const shell = await openShell(browser, backend, { storage: { 'vumo.firstrun.dismissed': '1' } });
  await shell.page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
  await showView(shell.page, 'Activity');
  return shell;
}

const rows = (page) => page.getByTestId('activity-feed').locator('li.row');
const filterButton = (page, label) => page.getByRole('toolbar', { name: 'Filter activity' }).getByRole('button', { name: label, exact: true });

async function registerThroughTheApp(page, name) {
  await invokeIn(page, 'register_name', { name, publish: { signing_key: true, encryption_key: true, socket_addr_v4: null } });
  for (const stage of ['registering', 'done']) {
    await mine(backend);
    const end = Date.now() + 20_000;
    for (;;) {
      const o = await invokeIn(page, 'identity_overview');
      if (o.registrations.some((r) => r.name === name && r.stage === stage)) break;
      if (Date.now() > end) throw new Error(`${name} never reached ${stage}: ${JSON.stringify(o.registrations)}`);
      await new Promise((r) => setTimeout(r, 300));
    }
  }
}

test('"Refresh chain" brings carol under Names and the job under Your jobs; a click opens carol in Lookup', async () => {
  const { page, context, calls } = await openActivity();
  await page.getByTestId('activity-summary').waitFor();
  assert.equal((await calls('activity_feed')).length, 1);
  await registerThroughTheApp(page, 'carol');

  // The view loads again after each chain refresh started from the shell.
  await page.getByRole('button', { name: 'Refresh chain' }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'activity_feed').length === 2, null, LONG);
  await tabTo(page, filterButton(page, 'Names'));
  await page.keyboard.press('Enter');
  assert.equal(await filterButton(page, 'Names').getAttribute('aria-pressed'), 'true');
  await rows(page).filter({ hasText: 'carol was registered' }).waitFor(LONG);
  assert.deepEqual(await rows(page).evaluateAll((lis) => [...new Set(lis.map((li) => li.dataset.kind))]), ['name_registered']);

  await tabTo(page, filterButton(page, 'Your jobs'));
  await page.keyboard.press(' ');
  await rows(page).filter({ hasText: 'You registered carol (done)' }).waitFor();
  assert.equal(await rows(page).filter({ hasText: 'carol was registered' }).count(), 0);
  await screenshots(page, 'activity');
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await structuralViolations(page), [], `activity, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });

  const link = rows(page).getByRole('button', { name: 'You registered carol (done)' });
  assert.equal(await link.getAttribute('title'), 'Open carol in Lookup');
  await tabTo(page, link);
  await page.keyboard.press('Enter');
  // Lookup opens with carol's card: its heading is her name, not the view's own title.
  await page.getByTestId('entry-card').locator('h1', { hasText: /^carol$/ }).waitFor(LONG);
  assert.equal(await page.locator('main h1').count(), 1);
  await context.close();
});

test('a feed of over 200 entries pages 100 at a time; a filter change starts over; the summary counts the filtered list', async () => {
  // The feed keeps the newest 200 registrations; the job and the coins of carol come on top.
  await fake('fake_names', { count: 230, prefix: 'many' });
  const { page, context } = await openActivity();
  await page.getByRole('button', { name: 'Refresh chain' }).click();
  await page.getByTestId('activity-summary').filter({ hasText: 'the oldest registrations are left out' }).waitFor(LONG);
  const more = page.getByRole('button', { name: /^Show 100 more of/ });
  await more.waitFor(LONG);
  const count = Number((await more.textContent()).split(' of ')[1].replace(/\D/g, ''));
  assert.ok(count > 200, `${count}`);
  const grouped = count.toLocaleString('en-US');
  assert.equal((await more.textContent()).trim(), `Show 100 more of ${grouped}`);
  assert.match(await page.getByTestId('activity-summary').textContent(), new RegExp(`· ${grouped} events shown`));
  assert.equal(await rows(page).count(), 100);
  await more.click();
  assert.equal(await rows(page).count(), 200);
  await more.click();
  assert.equal(await rows(page).count(), count);
  assert.equal(await more.count(), 0);

  // Another filter starts again at 100, and "Only mine" narrows it to the user's own.
  await filterButton(page, 'Names').click();
  assert.equal(await rows(page).count(), 100);
  assert.equal((await more.textContent()).trim(), 'Show 100 more of 200');
  await filterButton(page, 'Everything').click();
  await page.getByLabel('Only mine').check();
  const own = await rows(page).evaluateAll((lis) => lis.map((li) => [li.textContent.trim(), li.querySelector('.mark').classList.contains('mine')]));
  assert.ok(own.length > 0 && own.every(([, mine]) => mine), JSON.stringify(own));
  assert.ok(own.some(([text]) => text.startsWith('You registered carol (done)')), JSON.stringify(own));
  // carol's registration is among the oldest, which the feed leaves out.
  await filterButton(page, 'Names').click();
  await page.getByText('Nothing here yet. The feed fills as blocks arrive.').waitFor();
  await context.close();
});

test('a deposit shows under Your coins with its amount in sats; a failed read keeps the feed and shows the hint', async () => {
  await fake('fake_fund', { path: '/', sats: 1_250_000 });
  const { page, context } = await openActivity();
  await filterButton(page, 'Your coins').click();
  const deposit = rows(page).filter({ hasText: 'You deposited from the parent chain' });
  await deposit.first().waitFor(LONG);
  assert.match(await deposit.first().locator('.when').textContent(), /\+0\.0125 BTC/);

  await fake('fake_script', { method: '*', close: true });
  await page.getByRole('button', { name: 'Refresh', exact: true }).click();
  const alert = page.getByRole('alert');
  await alert.waitFor(LONG);
  assert.match(await alert.textContent(), /Make sure your BitNames node is running, then check the address in Settings\./);
  assert.equal(await deposit.count() > 0, true);
  await fake('fake_reset');
  await context.close();
});
