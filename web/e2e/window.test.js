// The real window through WebKitWebDriver: vumo started with --automation on a virtual display
// (platform/shell/xvfb/run.sh), its page from the embedded files over the real bridge.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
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
  // A login keyring of this run's own session bus, unlocked with a throw-away password, so that
  // the vault opens (the desktop would otherwise ask for a keyring password nobody can type).
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { input: 'vumo-test-keyring', stdio: ['pipe', 'ignore', 'inherit'] });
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

// The pixels of a PNG as [r, g, b] triples (8-bit RGB or RGBA, not interlaced: what the driver's
// screenshots are).
function pngPixels(png) {
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.subarray(at + 4, at + 8).toString('latin1');
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, `colour type ${body[9]}`);
      assert.equal(body[12], 0, 'interlace');
    } else if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + x] = (v + predictor) & 0xff;
    }
  }
  const pixels = [];
  for (let i = 0; i < out.length; i += channels) pixels.push([out[i], out[i + 1], out[i + 2]]);
  pixels.width = width;
  return pixels;
}

// The mean relative lightness (0 black, 1 white) of an element as the window draws it: the
// element's box cut out of a picture of the whole window (a picture of the element alone comes
// out black when it sits in a scrolled box of the page).
async function lightnessOf(id, run, css) {
  await run(`document.querySelector(${JSON.stringify(css)}).scrollIntoView({ block: 'center' }); return 1`);
  await new Promise((done) => setTimeout(done, 500));
  const box = JSON.parse(
    await run(`const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect();
      const k = window.devicePixelRatio || 1;
      return JSON.stringify({ x: Math.round(r.left * k), y: Math.round(r.top * k), w: Math.round(r.width * k), h: Math.round(r.height * k) });`),
  );
  const png = Buffer.from(await wd('GET', `/session/${id}/screenshot`), 'base64');
  const pixels = pngPixels(png);
  let sum = 0, n = 0;
  for (let y = box.y; y < box.y + box.h; y++) {
    for (let x = box.x; x < box.x + box.w; x++) {
      const p = pixels[y * pixels.width + x];
      if (!p) continue;
      sum += (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255;
      n++;
    }
  }
  assert.ok(n > 0, `${css} is not in the window's picture (${JSON.stringify(box)})`);
  return sum / n;
}

test('the dark scheme reaches the native controls and GTK, and "Lock after" shows the stored time', async () => {
  const { id, run } = await startSession();
  try {
    await darkSchemeChecks(id, run);
  } finally {
    await quitVumo(id);
  }
});

async function darkSchemeChecks(id, run) {
  const invoke = (cmd, args) => run(`return window.__VUMO_IPC__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).then((v) => JSON.stringify(v))`);
  // The vault opens a moment after the window (the keyring is asked first).
  await until('the vault', () => invoke('lock_set', { passphrase: 'a long enough passphrase' }).then(() => true), 30_000);
  assert.equal(JSON.parse(await invoke('lock_set_idle', { afterMinutes: 30 })).after_minutes, 30);
  const gtkTheme = () => run("return window.__VUMO_IPC__.operate('window|theme', {})");

  for (const theme of ['dark', 'light']) {
    await run(`localStorage.setItem('vumo.theme', '${theme}'); location.reload(); return 1`);
    await until('the shell', () => run("return document.querySelector('#app nav[aria-label=Main]') !== null"));
    await run("[...document.querySelectorAll('nav[aria-label=Main] button.nav-item')].find((b) => b.textContent.trim() === 'Settings').click(); return 1");
    await until('the lock card', () => run("return document.getElementById('lock-idle') !== null"));
    const looks = JSON.parse(
      await run(`const select = document.getElementById('lock-idle');
        const box = document.querySelector('form:has(#resolver-url) input[type=checkbox]');
        return JSON.stringify({ select: getComputedStyle(select).colorScheme, box: getComputedStyle(box).colorScheme,
          value: select.value, shown: select.selectedOptions[0].textContent, ticked: box.checked });`),
    );
    assert.deepEqual(looks, { select: theme, box: theme, value: '30', shown: '30 minutes', ticked: false });
    await until(`GTK's ${theme} preference`, async () => (await gtkTheme()) === theme, 10_000);
    const boxCss = 'form:has(#resolver-url) input[type=checkbox]';
    const select = await lightnessOf(id, run, '#lock-idle');
    const box = await lightnessOf(id, run, boxCss);
    if (theme === 'dark') {
      // Dark, and drawn: a picture that failed is black.
      assert.ok(select < 0.35 && select > 0.02, `the select is drawn light (${select.toFixed(2)})`);
      assert.ok(box < 0.35 && box > 0.02, `the unticked checkbox is drawn light (${box.toFixed(2)})`);
    } else {
      assert.ok(select > 0.65 && box > 0.65, `light controls drawn dark (${select.toFixed(2)}, ${box.toFixed(2)})`);
    }
  }
  await invoke('lock_remove', { passphrase: 'a long enough passphrase' });
}
