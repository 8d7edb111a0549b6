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

// The bridge script as a context's init script: it runs in every page of the context, so only the
// backend's own page may get the bridge (and with it the token).
async function bridgeFor(origin, token) {
  const script = await (await fetch(`${origin}/__vumo/ipc.js`, { headers: { 'X-Vumo-Token': token } })).text();
  return `if (location.origin === ${JSON.stringify(origin)}) {\n${script}\n}`;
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

// With `shareNode` (another backend) the new one talks to that backend's bitnames-fake instead of
// a fake of its own, through the wallet at `walletPath`; `data` holds files to lay down in its
// data folder before it starts ({"names.json": {...}}); `settings(nodePort)` gives sections to add
// to its settings file; `env` adds variables to the backend's environment (a function gets the
// fake's port); `keychain: false` leaves the backend without a credential store it can reach.
export async function startBackend({ shareNode, walletPath = '', data = {}, settings = () => ({}), env: extraEnv = {}, keychain = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vumo-e2e-'));
  const fake = shareNode
    ? null
    : spawn(need('BITNAMES_FAKE_BIN'), ['--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  // Whatever becomes of the test, the processes end with it.
  process.once('exit', () => {
    fake?.kill('SIGKILL');
    headless?.kill('SIGKILL');
  });
  let headless;
  const nodePort = shareNode ? shareNode.nodePort : Number(await firstLine(fake, 'bitnames-fake'));
  mkdirSync(join(dir, 'config'), { recursive: true });
  writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify({ node: { url: `http://127.0.0.1:${nodePort}${walletPath}` }, ...settings(nodePort) }));
  if (Object.keys(data).length > 0) mkdirSync(join(dir, 'data'), { recursive: true });
  for (const [file, content] of Object.entries(data)) writeFileSync(join(dir, 'data', file), JSON.stringify(content));
  const env = { PATH: process.env.PATH, HOME: dir, VUMO_DIR: dir, NO_COLOR: '1' };
  if (keychain) env.VUMO_HEADLESS_KEYCHAIN = `file:${join(dir, 'keychain.json')}`;
  Object.assign(env, typeof extraEnv === 'function' ? extraEnv(nodePort) : extraEnv);
  headless = spawn(need('VUMO_HEADLESS_BIN'), ['--serve', '0'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const served = JSON.parse(await firstLine(headless, 'vumo-headless')).serve;
  const url = new URL(served);
  const token = url.searchParams.get('token');
  const origin = url.origin;
  const headers = { 'X-Vumo-Token': token };
  const bridgeScript = await bridgeFor(origin, token);
  return {
    dir,
    // The bitnames-fake goes away, as a node that stopped does (only the backend that owns it).
    stopNode() {
      fake?.kill('SIGTERM');
    },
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
      fake?.kill('SIGTERM');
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

// --- Several instances over one chain ---
// A bitnames-fake of its own, and vumo-headless instances each on a wallet path of it, with
// peer-to-peer chat on loopback. An instance's folder outlives its process, so that it can be
// stopped and started again with its keys and conversations.

export async function startFake() {
  const fake = spawn(need('BITNAMES_FAKE_BIN'), ['--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  process.once('exit', () => fake.kill('SIGKILL'));
  const nodePort = Number(await firstLine(fake, 'bitnames-fake'));
  return {
    nodePort,
    stop: () => fake.kill('SIGTERM'),
  };
}

// The line of the child's output that `match` accepts, within `ms`.
function lineWhere(child, match, what, ms = 30_000) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => (lines.close(), reject(new Error(`${what}: no such line in ${ms} ms`))), ms);
    const ended = (code) => (clearTimeout(timer), reject(new Error(`${what} ended with ${code}`)));
    child.once('exit', ended);
    lines.on('line', (line) => {
      if (!match(line)) return;
      clearTimeout(timer);
      child.off('exit', ended);
      resolve(line);
    });
  });
}

export async function startInstance(fake, { wallet, settings = {} }) {
  const dir = mkdtempSync(join(tmpdir(), 'vumo-e2e-'));
  mkdirSync(join(dir, 'config'), { recursive: true });
  const node = { url: `http://127.0.0.1:${fake.nodePort}${wallet}`, timeout_secs: 10 };
  writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify({ node, ...settings }));
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    VUMO_DIR: dir,
    NO_COLOR: '1',
    VUMO_HEADLESS_KEYCHAIN: `file:${join(dir, 'keychain.json')}`,
    VUMO_HEADLESS_P2P_BIND: '127.0.0.1:0',
  };
  let headless = null;
  const instance = {
    dir,
    wallet,
    nodePort: fake.nodePort,
    url: '',
    origin: '',
    token: '',
    bridgeScript: '',
    async start() {
      headless = spawn(need('VUMO_HEADLESS_BIN'), ['--serve', '0'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
      const child = headless;
      process.once('exit', () => child.kill('SIGKILL'));
      const ready = lineWhere(child, (l) => l.startsWith('{"event":"chat-ready"'), 'vumo-headless chat');
      ready.catch(() => {});
      const served = JSON.parse(await lineWhere(child, (l) => l.includes('"serve"'), 'vumo-headless')).serve;
      await ready;
      // The rest of its output is not read; it must not fill the pipe.
      child.stdout.resume();
      const url = new URL(served);
      instance.url = served;
      instance.origin = url.origin;
      instance.token = url.searchParams.get('token');
      instance.bridgeScript = await bridgeFor(url.origin, instance.token);
    },
    // One command through the same bridge the page uses; rejects with the error object.
    async call(cmd, args = {}) {
      const response = await fetch(`${instance.origin}/ipc`, {
        method: 'POST',
        headers: { 'X-Vumo-Token': instance.token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args }),
      });
      const reply = await response.json();
      if ('reject' in reply) throw Object.assign(new Error(`${cmd}: ${JSON.stringify(reply.reject)}`), { reject: reply.reject });
      return reply.ok;
    },
    async harness(order) {
      const response = await fetch(`${instance.origin}/__vumo/harness`, {
        method: order === undefined ? 'GET' : 'POST',
        headers: { 'X-Vumo-Token': instance.token, 'Content-Type': 'application/json' },
        body: order === undefined ? undefined : JSON.stringify(order),
      });
      return response.json();
    },
    async stop() {
      const child = headless;
      headless = null;
      if (!child || child.exitCode !== null) return;
      child.stdin.end();
      await new Promise((done) => {
        const timer = setTimeout(() => (child.kill('SIGKILL'), done()), 10_000);
        child.once('exit', () => (clearTimeout(timer), done()));
      });
    },
    async remove() {
      await instance.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  await instance.start();
  return instance;
}
