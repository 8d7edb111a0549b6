// One backend per test file: a bitnames-fake and a `vumo-headless --serve 0` in a folder of their
// own, and headless Chromium (Debian's) with the bridge script injected before the page.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest`);
  return value;
}

function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing in 30 s`)), 30_000);
    child.once('exit', (code) => reject(new Error(`${what} ended with ${code}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
  });
}

// A bitnames-fake of its own, for a test that needs a second node; it ends with the test.
export async function startFake() {
  const child = spawn(need('BITNAMES_FAKE_BIN'), ['--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  process.once('exit', () => child.kill('SIGKILL'));
  const port = Number(await firstLine(child, 'bitnames-fake'));
  return { port, stop: () => child.kill('SIGTERM') };
}

// `env` adds variables to the backend's environment (a function gets the fake's port);
// `keychain: false` leaves the backend without a credential store it can reach.
export async function startBackend({ env: extraEnv = {}, keychain = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vumo-e2e-'));
  const fake = spawn(need('BITNAMES_FAKE_BIN'), ['--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  // Whatever becomes of the test, the processes end with it.
  process.once('exit', () => {
    fake.kill('SIGKILL');
    headless?.kill('SIGKILL');
  });
  let headless;
  const nodePort = Number(await firstLine(fake, 'bitnames-fake'));
  mkdirSync(join(dir, 'config'), { recursive: true });
  writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify({ node: { url: `http://127.0.0.1:${nodePort}` } }));
  const env = { PATH: process.env.PATH, HOME: dir, VUMO_DIR: dir, NO_COLOR: '1' };
  if (keychain) env.VUMO_HEADLESS_KEYCHAIN = `file:${join(dir, 'keychain.json')}`;
  Object.assign(env, typeof extraEnv === 'function' ? extraEnv(nodePort) : extraEnv);
  headless = spawn(need('VUMO_HEADLESS_BIN'), ['--serve', '0'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const served = JSON.parse(await firstLine(headless, 'vumo-headless')).serve;
  const url = new URL(served);
  const token = url.searchParams.get('token');
  const origin = url.origin;
  const headers = { 'X-Vumo-Token': token };
  const bridgeScript = await (await fetch(`${origin}/__vumo/ipc.js`, { headers })).text();
  return {
    url: served,
    dir,
    origin,
    token,
    nodePort,
    bridgeScript,
    async get(path) {
      const response = await fetch(origin + path, { headers });
      return { status: response.status, headers: response.headers, bytes: Buffer.from(await response.arrayBuffer()) };
    },
    async harness(order) {
      const response = await fetch(`${origin}/__vumo/harness`, {
        method: order === undefined ? 'GET' : 'POST',
        headers: { ...headers, 'Content-Type': 'application/json' },
        body: order === undefined ? undefined : JSON.stringify(order),
      });
      return response.json();
    },
    async stop() {
      headless.stdin.end();
      await new Promise((done) => {
        const timer = setTimeout(() => (headless.kill('SIGKILL'), done()), 10_000);
        headless.once('exit', () => (clearTimeout(timer), done()));
        if (headless.exitCode !== null) done();
      });
      fake.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
}

// A page of the backend in a fresh context; `before` runs in the page before any of its scripts.
export async function openPage(browser, backend, { colorScheme = 'light', before, storedTheme } = {}) {
  const context = await browser.newContext({ colorScheme });
  await context.addInitScript({ content: backend.bridgeScript });
  if (storedTheme !== undefined) {
    await context.addInitScript((value) => localStorage.setItem('vumo.theme', value), storedTheme);
  }
  if (before) await context.addInitScript(before);
  const page = await context.newPage();
  const requests = [];
  // Requests that got an answer; one the policy stops never does.
  page.on('requestfinished', (r) => requests.push(r.url()));
  const violations = [];
  await page.exposeFunction('__violation', (v) => violations.push(v));
  await context.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violation({ directive: e.effectiveDirective, blocked: e.blockedURI }),
    ),
  );
  await page.goto(backend.url);
  await page.waitForSelector('#app nav[aria-label="Main"]');
  return { context, page, requests, violations };
}
