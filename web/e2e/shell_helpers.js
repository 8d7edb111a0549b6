// The page in a fresh context with its calls recorded, and orders for bitnames-fake.
export async function fakeNode(backend, method, params = []) {
  const response = await fetch(`http://127.0.0.1:${backend.nodePort}/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const reply = await response.json();
  if (reply.error) throw new Error(`${method}: ${JSON.stringify(reply.error)}`);
  return reply.result;
}

// Every command the page sends, in order, with the page clock's time; visibility under the test's
// control when asked.
function recorder() {
  window.__calls = [];
  const send = window.fetch.bind(window);
  window.fetch = (url, init) => {
    if (String(url) === '/ipc' && init?.body) {
      const body = JSON.parse(init.body);
      if (body.cmd) window.__calls.push({ cmd: body.cmd, args: body.args, at: Date.now() });
    }
    return send(url, init);
  };
  window.__visible = true;
  Object.defineProperty(document, 'visibilityState', { get: () => (window.__visible ? 'visible' : 'hidden') });
}

export async function openShell(browser, backend, { clock = false, storage = {} } = {}) {
  const context = await browser.newContext({ locale: 'en-US' });
  await context.addInitScript({ content: backend.bridgeScript });
  await context.addInitScript(recorder);
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  const page = await context.newPage();
  // The page's clock stands still but for what the test lets run.
  if (clock) {
    await page.clock.install({ time: new Date('2026-03-10T14:00:00Z') });
    await page.clock.pauseAt(new Date('2026-03-10T14:00:01Z'));
  }
  await page.goto(backend.url);
  await page.waitForSelector('#app nav[aria-label="Main"], #app .lock-screen');
  const calls = (cmd) => page.evaluate((cmd) => window.__calls.filter((c) => !cmd || c.cmd === cmd), cmd);
  return { context, page, calls };
}


// axe-core's serious and critical findings on the page as it is now.
export async function seriousViolations(page) {
  const { createRequire } = await import('node:module');
  const { readFileSync } = await import('node:fs');
  const require = createRequire(import.meta.url);
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8'));
  return page.evaluate(async () => {
    const r = await window.axe.run(document);
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

// A command sent through the page's own bridge, as a view would send it.
export function invoke(page, cmd, args = {}) {
  return page.evaluate(([cmd, args]) => window.__VUMO_IPC__.invoke(cmd, args), [cmd, args]);
}

// The view of that sidebar label, shown and headed.
export async function showView(page, label) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label, exact: true }).click();
  await page.locator('main h1', { hasText: label }).waitFor();
}

// A screenshot of the whole page among the test run's artifacts, in the light and the dark theme.
export async function screenshot(page, name) {
  const dir = process.env.VUMO_PAGE_ARTIFACTS;
  if (!dir) return;
  const { mkdirSync } = await import('node:fs');
  mkdirSync(dir, { recursive: true });
  const before = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  const size = page.viewportSize();
  // Tall enough that the view's own scroller holds all of it.
  const height = await page.evaluate(() => { const main = document.querySelector('main'); return main ? main.getBoundingClientRect().top + main.scrollHeight : 0; });
  await page.setViewportSize({ width: size?.width ?? 1280, height: Math.ceil(Math.max(size?.height ?? 720, height + 40)) });
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: `${dir}/${name}-${theme}.png` });
  }
  if (size) await page.setViewportSize(size);
  await page.evaluate((t) => (t === null ? document.documentElement.removeAttribute('data-theme') : document.documentElement.setAttribute('data-theme', t)), before);
}

// The host operations the page asks for, beside the commands the recorder above keeps.
export function recordOperations() {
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

// The shell on Settings, once the node form holds the stored settings.
export async function openSettings(browser, backend, options = {}) {
  const shell = await openShell(browser, backend, options);
  await showView(shell.page, 'Settings');
  await shell.page.waitForFunction(() => document.querySelector('#node-url')?.value !== '');
  return shell;
}

// The contacts open a moment after the page does.
export async function eventually(action, tries = 50) {
  for (let i = 1; ; i++) {
    try {
      return await action();
    } catch (e) {
      if (i >= tries || !/still waiting/.test(e?.message ?? '')) throw e;
      await new Promise((done) => setTimeout(done, 100));
    }
  }
}

// A loopback port nobody listens on at the moment.
export async function freePort() {
  const { createServer } = await import('node:net');
  const server = createServer();
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}
