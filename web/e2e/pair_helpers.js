// Two installations on one bitnames-fake: A holds alice in the wallet at /a, B holds bob in the
// wallet at /b; both read profiles through the fake's hosted resolver.
import { mkdirSync } from 'node:fs';
import { startBackend } from './harness.js';
import { fakeNode, openShell } from './shell_helpers.js';

const profiles = (port) => ({ profiles: { resolver_url: `http://127.0.0.1:${port}/`, allow_private: false } });
const ownNames = (names) => ({ 'names.json': { own: names, registrations: [], rotations: [], profiles: [] } });

export async function startPair({ aNames = ['alice'], bNames = ['bob'] } = {}) {
  const a = await startBackend({ walletPath: '/a', data: ownNames(aNames), settings: profiles });
  const b = await startBackend({ shareNode: a, walletPath: '/b', data: ownNames(bNames), settings: profiles });
  return { a, b };
}

// A third installation on the same fake, with no names of its own.
export function startNameless(a, walletPath = '/c') {
  return startBackend({ shareNode: a, walletPath, settings: profiles });
}

// The fake as it starts, with alice and bob registered to their wallets with keys those wallets hold.
export async function layDownNames(a) {
  const fake = (method, params, path) => fakeNode(a, method, params, path);
  await fake('fake_reset');
  await fake('fake_set_block_count', [100]);
  const records = {};
  for (const [name, path] of [['alice', '/a'], ['bob', '/b']]) {
    records[name] = {
      signing_pubkey: await fake('get_new_verifying_key', [], path),
      encryption_pubkey: await fake('get_new_encryption_key', [], path),
    };
    await fake('fake_name', { name, record: records[name], path });
  }
  return records;
}

// The address of the output that holds a name laid down for the wallet at `path`: the fake gives
// it the wallet's first address.
export async function holderAt(a, path) {
  return (await fakeNode(a, 'get_wallet_addresses', [], path))[0];
}

// A fresh receiving address of the wallet at `path`.
export function newAddressAt(a, path) {
  return fakeNode(a, 'get_new_address', [], path);
}

// Opens the shell of `backend` on the view whose navigation label is `label`.
export async function openView(browser, backend, label, options) {
  const shell = await openShell(browser, backend, options);
  await shell.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label }).click();
  return shell;
}

// Runs a command of the page's backend through its bridge, as a view of the page would.
export { invokeIn as invoke } from './shell_helpers.js';

// Where a test leaves its screenshots: a folder of the build tree that ctest names.
export function shotPath(name) {
  const dir = process.env.VUMO_ARTIFACTS;
  if (!dir) return undefined;
  mkdirSync(dir, { recursive: true });
  return `${dir}/${name}.png`;
}
