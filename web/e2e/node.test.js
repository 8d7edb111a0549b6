// The Node view and its managed-node card in Chromium against vumo-headless and bitnames-fake.
// The managed node is fetched from a loopback server of this test that hands out a runnable copy
// of bitnames-fake slowly, so the page sees the download move.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, beforeEach, describe, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { fakeNode, flatText, freePort, invokeIn, openShell, regionNamed, screenshots, showView, structuralViolations } from './shell_helpers.js';

const MiB = 1_048_576;

// bitnames-fake padded past 4 MiB: the bytes after an ELF file's sections are never loaded.
function runnableAsset() {
  const program = readFileSync(process.env.BITNAMES_FAKE_BIN);
  const size = Math.max(program.length, 4 * MiB + 4321);
  const bytes = Buffer.alloc(size);
  program.copy(bytes);
  return bytes;
}

// Serves the build in 1 MiB pieces a pause apart; `sized` false sends it without a length.
function releaseServer() {
  const served = { bytes: runnableAsset(), sized: true, pauseMs: 250, requests: [] };
  const server = createServer(async (request, response) => {
    served.requests.push(request.url);
    const { bytes, sized, pauseMs } = served;
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', ...(sized ? { 'Content-Length': bytes.length } : {}) });
    for (let at = 0; at < bytes.length; at += MiB) {
      response.write(bytes.subarray(at, at + MiB));
      await new Promise((done) => setTimeout(done, pauseMs));
    }
    response.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ served, server, port: server.address().port })));
}

let backend, browser, release;
const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');

before(async () => {
  release = await releaseServer();
  const good = release.served.bytes;
  backend = await startBackend({
    env: {
      VUMO_HEADLESS_NODE_BASE: `http://127.0.0.1:${release.port}/rel`,
      VUMO_HEADLESS_NODE_SHA256: digest(good),
    },
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
  release?.server.close();
});

const fake = (method, params) => fakeNode(backend, method, params);
const open = (options) => openShell(browser, backend, options);

async function openNode(options) {
  const shell = await open(options);
  await showView(shell.page, 'Node');
  return shell;
}

const card = (page, name) => regionNamed(page, name, true);
const text = flatText;

describe('the node view', () => {
  beforeEach(async () => {
    await fake('fake_reset');
    await fake('fake_set_block_count', [1234]);
  });

  test('the three cards: blocks, a balance all available, peers connected of known', async () => {
    await fake('fake_fund', { path: '/', sats: 150_000_000 });
    const peers = [
      { address: '10.1.0.1:4000', status: 'Connected' },
      { address: '10.1.0.2:4000', status: 'Connecting' },
      { address: '10.1.0.3:4000', status: 'Connected' },
    ];
    await fake('fake_script', { method: 'list_peers', result: peers });
    const { page, context } = await openNode();
    await card(page, 'Peers').getByText('connected of 3 known').waitFor();
    assert.equal(await text(card(page, 'Chain')), 'CHAIN 1,234 blocks on the sidechain');
    assert.equal(await text(card(page, 'Wallet')), 'WALLET 1.50 BTC all available');
    assert.equal(await text(card(page, 'Peers')), 'PEERS 2 connected of 3 known');
    const rows = await card(page, 'Peer connections').locator('tbody tr').evaluateAll((trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(rows, ['10.1.0.1:4000 Connected', '10.1.0.2:4000 Connecting', '10.1.0.3:4000 Connected']);
    assert.match(await text(page.locator('main .sub')), /^http:\/\/127\.0\.0\.1:\d+\/? · checked (just now|\d+s ago)$/);
    await screenshots(page, 'node-view');
    await context.close();
  });

  test('a wallet without a seed is "Not set up" and leads to Your names', async () => {
    await fake('fake_wallet', { path: '/', seed: false });
    const { page, context } = await openNode();
    const wallet = card(page, 'Wallet');
    await wallet.getByText('Not set up').waitFor();
    await wallet.getByRole('button', { name: 'Set up your wallet' }).click();
    assert.equal(await page.locator('main h1').textContent(), 'Your names');
    await context.close();
  });

  test('Ask for a block: the bid note, then a refused bid in the bad notice', async () => {
    const { page, context, calls } = await openNode();
    const chains = card(page, 'Chains');
    const ask = chains.getByRole('button', { name: 'Ask for a block' });
    await ask.click();
    await chains.getByRole('status').filter({ hasText: 'Asked for a block' }).waitFor();
    assert.equal(await text(chains.getByRole('status')), 'Asked for a block. It lands when a mainchain block carries the bid.');
    assert.equal((await calls('chain_request_bmm')).length, 1);

    await fake('fake_script', { method: 'mine', error: { code: -32603, message: 'no mainchain to bid on' } });
    await ask.click();
    const refusal = chains.getByRole('alert');
    await refusal.waitFor();
    assert.match(await text(refusal), /no mainchain to bid on/);
    assert.equal(await chains.getByRole('status').count(), 0, 'the earlier note is gone');
    assert.equal(await ask.isEnabled(), true);
    await context.close();
  });

  test('without an enforcer the Bitcoin row explains itself; a pending registration waits on a block', async () => {
    const { page, context } = await openNode();
    await fake('fake_fund', { path: '/', sats: 50_000_000 });
    const { node } = await invokeIn(page, 'get_settings');
    await invokeIn(page, 'register_name', { name: 'zephyr', publish: { signing_key: true, encryption_key: true, socket_addr_v4: null } });
    const chains = card(page, 'Chains');
    const hint = chains.getByTestId('enforcer-hint');
    await hint.waitFor({ timeout: 12_000 });
    assert.ok(node.mainchain_url !== '');
    assert.equal(
      await text(hint),
      `no enforcer answered at ${node.mainchain_url}. Bitcoin's height comes from an enforcer, not from your BitNames node — set one under Settings, or leave it and the row stays blank.`,
    );
    await chains.getByRole('heading', { name: /Waiting on a block/ }).waitFor();
    const row = chains.locator('table.jobs tbody tr');
    assert.equal(await row.count(), 1);
    assert.match(await text(row), /^registration zephyr reserving the name unconfirmed [0-9a-f]{10}…[0-9a-f]{6}$/);
    assert.equal(await text(chains.getByRole('heading', { name: /Waiting on a block/ })), 'Waiting on a block');
    assert.match(await text(chains.locator('table.tips tr').first()), /^Bitcoin — /);
    await invokeIn(page, 'dismiss_name_job', { name: 'zephyr' });
    await context.close();
  });

  test('the node gone: the problem notice with its hint, and Open Settings', async () => {
    await fake('fake_script', { method: '*', close: true });
    const { page, context } = await openNode();
    const problem = page.getByRole('alert').filter({ hasText: "Vumo can't use your BitNames node." });
    await problem.waitFor();
    assert.match(await text(problem), /Make sure your BitNames node is running, then check the address in Settings\./);
    assert.equal(await card(page, 'Chains').count(), 0);
    await problem.getByRole('button', { name: 'Open Settings' }).click();
    assert.equal(await page.locator('main h1').textContent(), 'Settings');
    await context.close();
  });
});

describe('the managed node', () => {
  // The progress line every time the page drew it.
  function progressLog() {
    window.__progress = [];
    new MutationObserver(() => {
      const line = document.querySelector('[aria-label="A node of your own"] [role="status"] .small');
      const bar = document.querySelector('[aria-label="A node of your own"] .bar');
      const last = window.__progress.at(-1);
      if (line && (!last || last.text !== line.textContent)) window.__progress.push({ text: line.textContent, width: bar?.style.width });
    }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  }

  test('a wrong build, then the right one: the bar, installed, the chain editor, running and stopped', async () => {
    await fake('fake_reset');
    const { page, context, calls } = await open();
    await page.addInitScript(progressLog);
    await page.evaluate(progressLog);
    await showView(page, 'Node');
    const managed = card(page, 'A node of your own');
    const setUp = managed.getByRole('button', { name: 'Set one up for me' });
    await setUp.waitFor();
    const facts = await text(managed.locator('dl'));
    assert.doesNotMatch(facts, /Installed at|Listening on/);
    assert.match(facts, /Checked against [0-9a-f]{16}…/);

    // Other bytes, sent without a length: megabytes only, and nothing installed.
    const good = release.served.bytes;
    release.served.bytes = Buffer.concat([good.subarray(0, good.length - 1), Buffer.from([1])]);
    release.served.sized = false;
    await setUp.click();
    await managed.getByRole('button', { name: 'Downloading…' }).waitFor();
    const refusal = managed.getByRole('alert');
    await refusal.waitFor({ timeout: 20_000 });
    assert.match(await text(refusal), /^The downloaded file is not the build Vumo expects \(wanted [0-9a-f]{64}, got [0-9a-f]{64}\)\. Nothing was installed\./);
    let seen = await page.evaluate(() => window.__progress);
    assert.ok(seen.length >= 2, JSON.stringify(seen));
    for (const step of seen) {
      assert.match(step.text, /^Downloading \d+\.\d MB$/);
      assert.equal(step.width, '0%');
    }
    assert.equal(await managed.locator('.pill').count(), 0);

    // The build it expects, with its length: megabytes of megabytes and a growing bar.
    release.served.bytes = good;
    release.served.sized = true;
    await page.evaluate(() => (window.__progress = []));
    await setUp.click();
    await managed.locator('.pill', { hasText: 'installed' }).waitFor({ timeout: 20_000 });
    // Drawn once before the first event arrives.
    seen = (await page.evaluate(() => window.__progress)).filter((step) => step.text !== 'Downloading 0.0 MB');
    const total = (good.length / 1_000_000).toFixed(1);
    assert.ok(seen.length >= 3, JSON.stringify(seen));
    let previous = -1;
    for (const step of seen) {
      const m = step.text.match(/^Downloading (\d+\.\d) MB of (\d+\.\d) MB · (\d+)%$/);
      assert.ok(m, step.text);
      assert.equal(m[2], total);
      assert.equal(step.width, `${m[3]}%`);
      assert.ok(Number(m[3]) > previous);
      previous = Number(m[3]);
    }
    assert.equal(await managed.getByRole('alert').count(), 0);
    assert.match(await text(managed.locator('dl')), /Installed at \S+bitnames/);
    await managed.getByRole('button', { name: 'Download it again' }).waitFor();
    assert.ok((await calls('node_status')).length >= 2);

    // The chain editor: peers typed with commas, an emptied port refused, then saved.
    await managed.getByRole('button', { name: 'Which chain…' }).click();
    const editor = managed.getByRole('form', { name: 'Which chain' });
    await editor.waitFor();
    // The faint and accent tones are the themes' own, shared by every view; the rest is this view's.
    const findings = await structuralViolations(page);
    assert.deepEqual(findings, []);
    await editor.getByLabel('Peers').fill(' a, ,b , c');
    const rpcPort = await freePort();
    await editor.getByLabel('RPC port').fill('');
    await editor.getByRole('button', { name: 'Save' }).click();
    await managed.getByRole('alert').waitFor();
    // The dispatcher's refusal of the argument is the page's own plumbing: said plainly, its text under Details.
    assert.equal(await text(managed.getByRole('alert').locator('.sentence')), 'Something went wrong inside Vumo.');
    assert.match(await managed.getByRole('alert').locator('details .backend-text').textContent(), /update/);
    assert.equal(await editor.isVisible(), true);
    await editor.getByLabel('RPC port').fill(String(rpcPort));
    await editor.getByLabel('RPC port').press('Enter');
    await managed.getByText('Saved. It takes effect the next time the node starts.').waitFor();
    assert.equal(await editor.count(), 0);
    const stored = await invokeIn(page, 'managed_node_status');
    assert.deepEqual(stored.network.peers, ['a', 'b', 'c']);
    assert.equal(stored.network.rpc_port, rpcPort);
    await screenshots(page, 'managed-node-installed');

    await managed.getByRole('button', { name: 'Start it' }).click();
    await managed.locator('.pill', { hasText: 'running' }).waitFor({ timeout: 15_000 });
    const listening = await text(managed.locator('dl div', { hasText: 'Listening on' }));
    assert.match(listening, new RegExp(`^Listening on http://127\\.0\\.0\\.1:${rpcPort}\\S* pid \\d+$`));
    await screenshots(page, 'managed-node-running');
    await managed.getByRole('button', { name: 'Stop it' }).click();
    await managed.locator('.pill', { hasText: 'installed' }).waitFor({ timeout: 15_000 });
    await managed.getByRole('button', { name: 'Start it' }).waitFor();
    await context.close();
  });

  test('a platform without a published build: the head, the stance and the notice, nothing to press', async () => {
    // The same chain, through a backend that knows no build to fetch for this machine.
    const unbuilt = await startBackend({ shareNode: backend, env: { VUMO_HEADLESS_NODE_BASE: '' } });
    try {
      const { page, context, calls } = await openShell(browser, unbuilt);
      await showView(page, 'Node');
      const managed = card(page, 'A node of your own');
      const notice = managed.locator('.notice.warn');
      await notice.waitFor();
      assert.equal(
        await text(notice),
        'There is no published BitNames node for this machine, so it has to be built from source. The manual has the steps.',
      );
      assert.equal((await calls('managed_node_status')).length, 1);
      assert.equal((await invokeIn(page, 'managed_node_status')).supported, false);
      assert.equal(await managed.getByRole('heading', { name: 'A node of your own' }).count(), 1);
      assert.match(await text(managed.locator('p.muted')), /^Vumo never holds your keys: .* will not offer to borrow someone else's\.$/);
      // Nothing of the facts, the progress, the buttons, the editor or an error.
      assert.equal(await managed.locator('dl, .progress, form, [role="alert"], .pill').count(), 0);
      assert.equal(await managed.getByRole('button').count(), 0);
      assert.equal(await text(managed), `A node of your own ${await text(managed.locator('p.muted'))} ${await text(notice)}`);
      await screenshots(page, 'managed-node-unbuilt');
      assert.deepEqual(await structuralViolations(page), []);
      await context.close();
    } finally {
      await unbuilt.stop();
    }
  });
});
