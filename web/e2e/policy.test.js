// The page as vumo-headless serves it, in Chromium: its security policy, its four files and what
// the policy refuses.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startBackend } from './harness.js';

const dist = process.env.VUMO_PAGE_DIST;
let backend, browser, outsider, outsiderHits = 0;

before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  // Another loopback origin, which the page must never reach.
  outsider = createServer((req, res) => {
    outsiderHits++;
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'image/svg+xml' });
    res.end('<svg xmlns="http://www.w3.org/2000/svg"/>');
  });
  await new Promise((done) => outsider.listen(0, '127.0.0.1', done));
});
after(async () => {
  await browser?.close();
  await backend?.stop();
  outsider?.close();
});

const hashOf = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

function scriptPath(html) {
  return html.match(/<script type="module" crossorigin src="(\/assets\/index-[A-Za-z0-9_-]{8}\.js)"><\/script>/)[1];
}

test('the HTML carries the policy with the hash of the script it loads', async () => {
  const page = await backend.get('/index.html');
  assert.equal(page.status, 200);
  const html = page.bytes.toString();
  const script = await backend.get(scriptPath(html));
  assert.equal(
    page.headers.get('content-security-policy'),
    "default-src 'self'; connect-src ipc: http://ipc.localhost 'self'; style-src 'self' 'unsafe-inline'; " +
      `img-src 'self' data:; script-src 'self' ${hashOf(script.bytes)}`,
  );
  // One changed byte and the hash no longer names the script.
  const changed = Buffer.from(script.bytes);
  changed[changed.length >> 1] ^= 1;
  assert.notEqual(hashOf(changed), hashOf(script.bytes));
});

test('the four paths give the build bytes; an unknown path the page', async () => {
  const html = readFileSync(join(dist, 'index.html'));
  const scriptFile = scriptPath(html.toString());
  const styleFile = html.toString().match(/href="(\/assets\/index-[A-Za-z0-9_-]{8}\.css)"/)[1];
  for (const [path, type] of [['/index.html', 'text/html'], ['/favicon.svg', 'image/svg+xml'],
    [scriptFile, 'text/javascript'], [styleFile, 'text/css']]) {
    const served = await backend.get(path);
    assert.equal(served.status, 200, path);
    assert.equal(served.headers.get('content-type'), type, path);
    assert.ok(served.bytes.equals(readFileSync(join(dist, path))), path);
  }
  for (const path of ['/views/lookup', '/Index.html', '/assets/missing.js']) {
    const served = await backend.get(path);
    assert.ok(served.bytes.equals(html), path);
    assert.ok(served.headers.get('content-security-policy'), path);
  }
});

test('the policy admits exactly the built script by its hash', async () => {
  const { page, context } = await openPage(browser, backend);
  const html = (await backend.get('/index.html')).bytes.toString();
  const source = (await backend.get(scriptPath(html))).bytes.toString();
  const csp = (await backend.get('/index.html')).headers.get('content-security-policy');
  const inlinePage = (text) =>
    `<!doctype html><html><head><script type="module">${text}</script></head><body><div id="app"></div></body></html>`;
  const variant = source.replace('Vumo', 'Vumu');
  assert.notEqual(variant, source);
  await page.route('**/hash-check/*', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', headers: { 'Content-Security-Policy': csp },
      body: inlinePage(route.request().url().endsWith('/same') ? source : variant) }));
  await page.goto(`${backend.origin}/hash-check/same`);
  await page.waitForSelector('#app .brand span');
  assert.equal(await page.textContent('#app .brand span'), 'Vumo');
  await page.goto(`${backend.origin}/hash-check/changed`);
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => document.getElementById('app').childElementCount), 0);
  await context.close();
});

test('inline scripts, string timers and other origins are refused; nothing leaves the origin', async () => {
  const { page, context, requests, violations } = await openPage(browser, backend);
  assert.equal(await page.textContent('.brand span'), 'Vumo');
  const other = `http://127.0.0.1:${outsider.address().port}`;
  const outcome = await page.evaluate(async (other) => {
    const s = document.createElement('script');
    s.textContent = 'window.__inline = true';
    document.body.append(s);
    // The very thing the policy must refuse in the page.
    // eslint-disable-next-line no-restricted-syntax
    setTimeout('window.__timer = true', 0);
    let fetched = 'fetched';
    try {
      await fetch(`${other}/data`);
    } catch {
      fetched = 'refused';
    }
    const img = new Image();
    const loaded = await new Promise((done) => {
      img.onload = () => done('loaded');
      img.onerror = () => done('refused');
      img.src = `${other}/pixel.svg`;
    });
    await new Promise((done) => setTimeout(done, 200));
    return { inline: window.__inline === true, timer: window.__timer === true, fetched, loaded };
  }, other);
  assert.deepEqual(outcome, { inline: false, timer: false, fetched: 'refused', loaded: 'refused' });
  const directives = new Set(violations.map((v) => v.directive));
  for (const d of ['script-src-elem', 'script-src', 'connect-src', 'img-src']) assert.ok(directives.has(d), `${d}: ${JSON.stringify(violations)}`);
  assert.equal(outsiderHits, 0);
  const foreign = requests.filter((u) => !u.startsWith(`${backend.origin}/`));
  assert.deepEqual(foreign, []);
  await context.close();
});

test('the page shows the node status answered by the backend', async () => {
  const { page, context } = await openPage(browser, backend);
  const direct = await page.evaluate(() => window.__VUMO_IPC__.invoke('node_status', {}));
  assert.equal(direct.reachable, true);
  const pill = page.locator('button[title="Node status"]');
  await pill.filter({ hasText: 'Online' }).waitFor();
  assert.equal((await pill.textContent()).trim(), `Online · ${direct.block_count.toLocaleString('en-US')} blocks`);
  await context.close();
});
