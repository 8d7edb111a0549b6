// The name panel's memory, measured (not a test): the JS heap after 50 cards opened and closed,
// against its first reading, in Debian's Chromium. The page runs from Vite's development server
// so that the measuring script reaches the page's own card store through the same modules; the
// backend is vumo-headless --serve behind that server, with bitnames-fake as the node.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, startBackend } from '../../web/e2e/harness.js';

const web = join(import.meta.dirname, '..', '..', 'web');
const { createServer } = await import(pathToFileURL(join(web, 'node_modules', 'vite', 'dist', 'node', 'index.js')).href);

const backend = await startBackend();
const node = `http://127.0.0.1:${backend.nodePort}`;
const control = (method, params) =>
  fetch(node, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }) });
await control('fake_names', { count: 50, prefix: 'card' });

const toBackend = { target: backend.origin, changeOrigin: true, headers: { 'X-Vumo-Token': backend.token } };
const server = await createServer({
  root: web,
  configFile: join(web, 'vite.config.ts'),
  logLevel: 'warn',
  server: { host: '127.0.0.1', port: 0, strictPort: false, proxy: { '/ipc': toBackend, '/events': toBackend } },
});
await server.listen();
const address = server.httpServer.address();
const browser = await launchBrowser();
const context = await browser.newContext();
await context.addInitScript({ content: backend.bridgeScript });
const page = await context.newPage();
await page.goto(`http://127.0.0.1:${address.port}/`);
await page.waitForSelector('#app nav[aria-label="Main"]');
const cdp = await context.newCDPSession(page);
const heap = async () => {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
};

async function openAndClose(name) {
  await page.evaluate(async (name) => {
    const { nameCard } = await import('/lib/stores.svelte.ts');
    nameCard.open(name);
  }, name);
  await page.locator(`[role="dialog"][aria-label="${name}'s card"] h2`).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('[role="dialog"]').waitFor({ state: 'detached' });
}

// One card first, so that the first reading already holds the panel's code.
await openAndClose('card0');
const first = await heap();
for (let i = 0; i < 50; i++) await openAndClose(`card${i}`);
const last = await heap();

await browser.close();
await server.close();
await backend.stop();

const growth = last - first;
const ok = growth <= 2e6;
console.log(`${ok ? 'within' : 'OVER  '}  JS heap after 50 cards opened and closed: ${(last / 1e6).toFixed(2)} MB, ` +
  `${(growth / 1e6).toFixed(2)} MB over the first reading of ${(first / 1e6).toFixed(2)} MB (limit 2 MB)`);
process.exitCode = ok ? 0 : 1;
