// The page's budget, measured (not a test): stored size of the script and stylesheet, the first
// contentful paint over 10 loads from vumo-headless --serve, and the JS heap after load, in
// Debian's Chromium. Run with `cmake --build build --target bench_page`.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { launchBrowser, startBackend } from '../../web/e2e/harness.js';

const dist = process.env.VUMO_PAGE_DIST;
const stored = (file) =>
  brotliCompressSync(readFileSync(file), {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 },
  }).length;
const assets = readdirSync(join(dist, 'assets')).map((f) => join(dist, 'assets', f));
const storedBytes = assets.reduce((sum, f) => sum + stored(f), 0);

const backend = await startBackend();
const browser = await launchBrowser();
const paints = [];
let heap = 0;
for (let i = 0; i < 10; i++) {
  const context = await browser.newContext();
  await context.addInitScript({ content: backend.bridgeScript });
  const page = await context.newPage();
  await page.goto(backend.url);
  await page.waitForSelector('#app nav[aria-label="Main"]');
  paints.push(await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN));
  if (i === 9) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  }
  await context.close();
}
await browser.close();
await backend.stop();

paints.sort((a, b) => a - b);
const median = (paints[4] + paints[5]) / 2;
const rows = [
  ['stored JS+CSS', `${(storedBytes / 1000).toFixed(1)} KB`, '250 KB', storedBytes <= 250_000],
  ['median first contentful paint (10 loads)', `${median.toFixed(0)} ms`, '400 ms', median <= 400],
  ['JS heap after load', `${(heap / 1e6).toFixed(2)} MB`, '10 MB', heap <= 10e6],
];
for (const [what, value, limit, ok] of rows) console.log(`${ok ? 'within' : 'OVER  '}  ${what}: ${value} (limit ${limit})`);
process.exitCode = rows.every((r) => r[3]) ? 0 : 1;
