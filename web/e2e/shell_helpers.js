// The page in a fresh context with its calls recorded, and orders for bitnames-fake.

// One JSON-RPC call of the fake at `path` (a wallet's own methods, or the control ones at "/").
export async function rpcAt(nodePort, path, method, params = []) {
  const response = await fetch(`http://127.0.0.1:${nodePort}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const reply = await response.json();
  if (reply.error) throw new Error(`${method}: ${JSON.stringify(reply.error)}`);
  return reply.result;
}

// `path` picks the fake's wallet the call is made of.
export function fakeNode(backend, method, params = [], path = '/') {
  return rpcAt(backend.nodePort, path, method, params);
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

// axe's serious findings but colour contrast, which the theme palette decides for every view alike.
export async function structuralViolations(page) {
  return (await seriousViolations(page)).filter((v) => !v.startsWith('color-contrast:'));
}

// A call of the fake's wallet at `path` (its own methods, not the control ones).
export function walletCall(backend, path, method, params = []) {
  return rpcAt(backend.nodePort, path, method, params);
}

// A name registered at once, held by the wallet at `path` and publishing keys of that wallet.
export async function giveName(backend, path, name, extra = {}) {
  const signing_pubkey = await walletCall(backend, path, 'get_new_verifying_key');
  const encryption_pubkey = await walletCall(backend, path, 'get_new_encryption_key');
  return fakeNode(backend, 'fake_name', { name, path, record: { signing_pubkey, encryption_pubkey, ...(extra.record ?? {}) }, ...extra.options });
}

// A command of the backend behind the page, as the page would send it.
export function command(page, cmd, args = {}) {
  return page.evaluate(
    ([cmd, args]) => window.__VUMO_IPC__.invoke(cmd, args).then((ok) => ({ ok }), (reject) => ({ reject })),
    [cmd, args],
  );
}

// The node methods the fake answered since `from` (an index into its log).
export async function nodeMethods(backend, from = 0) {
  const log = await fakeNode(backend, 'fake_requests');
  return log.slice(from).map((r) => r.method);
}

// The outline a focused element draws: the visible focus ring.
export function focusRing(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const style = getComputedStyle(el);
    const own = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
    const within = el.closest('label') ? getComputedStyle(el.closest('label')).outlineStyle !== 'none' : false;
    return own || within ? { tag: el.tagName, outline: style.outlineStyle } : { tag: el.tagName, outline: 'none' };
  });
}

// A picture of the page among the test run's artifacts (a folder under the build tree).
export async function screenshot(page, name) {
  const dir = process.env.VUMO_ARTIFACTS;
  if (!dir) return null;
  const { mkdirSync } = await import('node:fs');
  const { join } = await import('node:path');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

// The page's theme switched the way the stored preference does it, before a reload.
export async function setTheme(page, theme) {
  await page.evaluate((t) => {
    localStorage.setItem('vumo.theme', t);
    document.documentElement.dataset.theme = t;
  }, theme);
}

// A command run through the page's own bridge, as a view would send it.
export function invokeIn(page, cmd, args = {}) {
  return page.evaluate(([cmd, args]) => window.__VUMO_IPC__.invoke(cmd, args), [cmd, args]);
}

export async function mine(backend, blocks = 1) {
  await fakeNode(backend, 'fake_mine', { blocks });
}

// The view of that sidebar label, shown and headed.
export async function showView(page, label) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label, exact: true }).click();
  await page.locator('main h1', { hasText: label }).waitFor();
}

// Tab (or Shift+Tab) until the focus is on the element, which must then show a focus ring.
export async function tabTo(page, locator, { back = false, most = 60 } = {}) {
  const target = await locator.elementHandle();
  for (let i = 0; i < most; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (await target.evaluate((el) => el === document.activeElement)) {
      const ring = await target.evaluate((el) => {
        const s = getComputedStyle(el);
        return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
      });
      if (ring.style === 'none' || !(ring.width > 0)) throw new Error(`no focus ring on ${await locator.textContent()}`);
      return;
    }
  }
  throw new Error(`Tab never reached ${await locator.evaluate((el) => `${el.tagName} ${el.textContent.trim().slice(0, 60)}`)}`);
}

// The page as it is now in the light and the dark scheme, into the folder the test run keeps.
export async function screenshots(page, name) {
  const dir = process.env.VUMO_ARTIFACTS;
  if (!dir) return;
  const { mkdirSync } = await import('node:fs');
  const { join } = await import('node:path');
  mkdirSync(dir, { recursive: true });
  // The view scrolls inside the shell: the window grows to show all of it.
  const size = page.viewportSize();
  const height = await page.evaluate(() => document.querySelector('main')?.scrollHeight ?? 0);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, Math.min(height, 4000)) });
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({ path: join(dir, `${name}-${colorScheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(size);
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

// A locator's text as one line, runs of white space made one blank.
export const flatText = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();

// A card of the page: a region by its accessible name.
export const regionNamed = (page, name, exact = false) => page.getByRole('region', { name, exact });
