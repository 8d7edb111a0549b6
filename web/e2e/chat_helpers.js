// Two instances that talk to each other over one bitnames-fake: alice on the wallet "/a" with her
// own hub running, bob on "/b"; A's hub is both instances' resolver and chat hub, and private
// addresses are allowed, since everything is on loopback.
import { startFake, startInstance } from './harness.js';
import { freePort, rpcAt } from './shell_helpers.js';

export { rpcAt };

// A name held by the wallet at `path`, with fresh keys of that wallet.
export async function registerName(fake, name, path) {
  const signing = await rpcAt(fake.nodePort, path, 'get_new_verifying_key');
  const encryption = await rpcAt(fake.nodePort, path, 'get_new_encryption_key');
  await rpcAt(fake.nodePort, '/', 'fake_name', { name, record: { signing_pubkey: signing, encryption_pubkey: encryption }, path });
  return { signing, encryption };
}

export async function startPair() {
  const fake = await startFake();
  const mine = () => rpcAt(fake.nodePort, '/', 'fake_mine', []);
  await registerName(fake, 'alice', '/a');
  await registerName(fake, 'bob', '/b');
  for (const path of ['/a', '/b']) await rpcAt(fake.nodePort, '/', 'fake_fund', { path, sats: 2_000_000 });
  const hubPort = await freePort();
  const hubUrl = `http://127.0.0.1:${hubPort}`;
  const settings = { profiles: { resolver_url: hubUrl, allow_private: true }, chat: { hubs: [hubUrl], use_mailbox: true } };
  const a = await startInstance(fake, { wallet: '/a', settings });
  await a.call('save_own_hub_settings', { update: { hub: { bind: '127.0.0.1', port: hubPort, hub_name: 'alice hub' } } });
  await a.call('own_hub_start');
  const b = await startInstance(fake, { wallet: '/b', settings });
  await a.call('label_identity', { name: 'alice' });
  await b.call('label_identity', { name: 'bob' });
  return {
    fake,
    a,
    b,
    hubUrl,
    mine,
    async stop() {
      await a.remove();
      await b.remove();
      fake.stop();
    },
  };
}

// Polls `probe` until it gives a truthy value.
export async function until(probe, what, ms = 20_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

// The page as it is now, in the light and the dark theme, among the test run's artifacts.
export async function screenshotThemes(page, name) {
  const { mkdirSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const { join } = await import('node:path');
  const dir = process.env.VUMO_ARTIFACTS ?? join(tmpdir(), 'vumo-e2e-artifacts');
  mkdirSync(dir, { recursive: true });
  const previous = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  const written = [];
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    const path = join(dir, `${name}-${theme}.png`);
    await page.screenshot({ path });
    written.push(path);
  }
  await page.evaluate((t) => (t === null ? document.documentElement.removeAttribute('data-theme') : document.documentElement.setAttribute('data-theme', t)), previous);
  return written;
}

// Moves the focus with Tab alone until `matches` accepts the focused element; fails after `limit`
// presses. The focused element must show the focus ring.
export async function tabTo(page, matches, what, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const hit = await page.evaluate(matches);
    if (hit) {
      const ring = await page.evaluate(() => {
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return { outline: style.outlineStyle, width: style.outlineWidth, visible: e.matches(':focus-visible') };
      });
      if (!ring.visible || ring.outline === 'none' || ring.width === '0px') throw new Error(`${what}: no visible focus ring (${JSON.stringify(ring)})`);
      return;
    }
  }
  throw new Error(`${what}: not reached with ${limit} presses of Tab`);
}
