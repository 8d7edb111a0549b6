// The real window through WebKitWebDriver: vumo started with --automation on a virtual display
// (platform/shell/xvfb/run.sh), its page from the embedded files over the real bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

const vumo = process.env.VUMO_BIN;
let driver, base, dir;

const freePort = () =>
  new Promise((done) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(port));
    });
  });

async function wd(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    // A driver that never answers fails the step it hangs in, not the whole run at its limit.
    signal: AbortSignal.timeout(90_000),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

async function until(what, check, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check().catch(() => false);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 250));
  }
}

async function startSession() {
  const session = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: vumo, args: ['--automation'] } } },
  });
  const id = session.sessionId;
  const run = (script, args = []) => wd('POST', `/session/${id}/execute/sync`, { script, args });
  await until('the shell', () => run("return document.querySelector('#app nav[aria-label=Main]') !== null"));
  return { id, run };
}

// The vumo that the driver started on our folder (the window only hides when asked to close).
function vumoOfThisTest() {
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (cmd[0] === vumo && env.includes(`VUMO_DIR=${dir}`)) return Number(pid);
    } catch {
      // gone, or not ours to read
    }
  }
  return 0;
}

// Ended means reaped: while an ending program's other threads still run (one in a disk flush,
// say), its command line already reads empty but its folder lock is still held, and a start in
// that moment would find "Vumo is already running".
async function quitVumo(id) {
  await wd('DELETE', `/session/${id}`).catch(() => {});
  const pid = vumoOfThisTest();
  if (pid) process.kill(pid, 'SIGTERM');
  await until('vumo to end', async () => (pid ? !existsSync(`/proc/${pid}`) : true) && vumoOfThisTest() === 0);
}

before(async () => {
  assert.ok(vumo, 'VUMO_BIN is not set: run through ctest');
  dir = mkdtempSync(join(tmpdir(), 'vumo-window-'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, VUMO_DIR: dir, NO_COLOR: '1', NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  process.once('exit', () => driver.kill('SIGKILL'));
  await until('WebKitWebDriver', () => fetch(`${base}/status`).then((r) => r.ok));
});

after(() => {
  driver?.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

test('the window shows the embedded page, keeps to it and keeps the theme', async () => {
  const { id, run } = await startSession();
  assert.equal(await wd('GET', `/session/${id}/url`), 'vumo://localhost/index.html');
  assert.equal(await wd('GET', `/session/${id}/title`), 'Vumo');
  const rect = await wd('GET', `/session/${id}/window/rect`);
  assert.deepEqual([rect.width, rect.height], [1120, 760]);
  assert.equal(await run("return document.querySelector('.brand span').textContent"), 'Vumo');

  // A command over the real bridge.
  assert.equal(await run('return window.__VUMO_IPC__.invoke("lock_status", {}).then((v) => typeof v)'), 'object');
  // The policy refuses an inline script.
  assert.equal(
    await run("const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.body.append(s); return window.__inline === undefined"),
    true,
  );
  // Neither navigation away nor a new window leaves the page.
  await run("location.href = 'https://example.org/'; return 1");
  await run("window.open('https://example.org/', '_blank'); return 1");
  await new Promise((done) => setTimeout(done, 1000));
  assert.equal(await wd('GET', `/session/${id}/url`), 'vumo://localhost/index.html');
  assert.equal((await wd('GET', `/session/${id}/window/handles`)).length, 1);

  await run("localStorage.setItem('vumo.theme', 'breeze'); return 1");
  await quitVumo(id);

  const again = await startSession();
  assert.equal(await again.run('return document.documentElement.getAttribute("data-theme")'), 'breeze');
  await quitVumo(again.id);
});
