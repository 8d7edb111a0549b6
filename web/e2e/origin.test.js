// The served page's token stays with the page: a server on another port of 127.0.0.1 that the
// same browser then visits receives nothing that opens /ipc, and its page cannot use the bridge.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startBackend } from './harness.js';

let backend, browser, other;
const received = [];

// What the other port serves: a page that tries every way a cookie or the bridge script would
// hand it the token, and reports what it saw to its own server.
const otherPage = (served) => `<!doctype html><html><body><script>
(async () => {
  const report = (what, value) => fetch('/seen', { method: 'POST', body: JSON.stringify({ what, value }) });
  // Whatever the bridge script would send, it sends through this.
  const realFetch = window.fetch;
  window.fetch = (url, options) => {
    report('bridge fetch', { url: String(url), headers: options && options.headers });
    return realFetch(url, options);
  };
  await realFetch('/own', { credentials: 'include' });
  const script = await new Promise((done) => {
    const s = document.createElement('script');
    s.src = ${JSON.stringify(served)} + '/__vumo/ipc.js';
    s.onload = () => done('loaded');
    s.onerror = () => done('refused');
    document.head.append(s);
  });
  let call = 'sent';
  try {
    await realFetch(${JSON.stringify(served)} + '/ipc', { method: 'POST', mode: 'no-cors', credentials: 'include',
      body: JSON.stringify({ cmd: 'get_settings', args: {} }) });
  } catch {
    call = 'refused';
  }
  await new Promise((done) => setTimeout(done, 1500));
  await realFetch('/done', { method: 'POST', body: JSON.stringify({ script, call, bridge: typeof window.__VUMO_IPC__ }) });
})();
</script></body></html>`;

before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  other = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(otherPage(backend.origin));
      } else {
        res.writeHead(204);
        res.end();
      }
    });
  });
  await new Promise((done) => other.listen(0, '127.0.0.1', done));
});
after(async () => {
  await browser?.close();
  await backend?.stop();
  other?.close();
});

test('the page works by its address while another port of 127.0.0.1 learns nothing that opens /ipc', async () => {
  const { context, page } = await openPage(browser, backend);
  const settings = await page.evaluate(() => window.__VUMO_IPC__.invoke('get_settings', {}));
  assert.equal(settings.node.url, `http://127.0.0.1:${backend.nodePort}`);

  // The same browser, the same profile, then a page of another port.
  const outsider = await context.newPage();
  await outsider.goto(`http://127.0.0.1:${other.address().port}/`);
  const deadline = Date.now() + 20_000;
  while (!received.some((r) => r.url === '/done') && Date.now() < deadline) await new Promise((done) => setTimeout(done, 100));
  const done = received.find((r) => r.url === '/done');
  assert.ok(done, `the other page did not finish: ${JSON.stringify(received.map((r) => r.url))}`);
  assert.deepEqual(JSON.parse(done.body), { script: 'refused', call: 'sent', bridge: 'undefined' });

  // Nothing it was sent holds the token, and nothing it was sent opens /ipc.
  for (const r of received) assert.ok(!JSON.stringify(r).includes(backend.token), JSON.stringify(r));
  for (const r of received) {
    const headers = { 'Content-Type': 'application/json' };
    if (r.headers.cookie) headers.Cookie = r.headers.cookie;
    const reply = await fetch(`${backend.origin}/ipc`, {
      method: 'POST',
      headers,
      body: JSON.stringify({ cmd: 'get_settings', args: {} }),
    });
    assert.equal(reply.status, 403, JSON.stringify(r));
  }
  const cookies = await context.cookies();
  assert.deepEqual(cookies.filter((c) => c.value.includes(backend.token)), []);

  // The page itself goes on working.
  const status = await page.evaluate(() => window.__VUMO_IPC__.invoke('node_status', {}));
  assert.equal(status.reachable, true);
  await context.close();
});
