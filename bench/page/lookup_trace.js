// The Lookup view with 5,000 registered names, measured in Debian's Chromium against
// vumo-headless --serve and bitnames-fake (not a test): the first render after the directory
// reply arrives, and each search keystroke: the page's own work for it (its input handling, then the
// frame that draws the result) and, for reference, the time from its input event to the drawn frame,
// which also holds the wait for the display's next frame (up to 16.7 ms at 60 Hz) that no page work
// can shorten.
// Run with `cmake --build build --target bench_page_lookup`.
import { launchBrowser, startBackend } from '../../web/e2e/harness.js';
import { fakeNode } from '../../web/e2e/shell_helpers.js';

const NAMES = 5_000;
const LOADS = 5;
const KEYS = 'bulk12';

// In the page before its scripts: from each directory reply to the frame that draws its rows, and
// from each search input to the frame drawn after it.
function probe() {
  window.__marks = { replies: [], renders: [], keys: [], work: [] };
  const send = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const body = String(url) === '/ipc' && init?.body ? JSON.parse(init.body) : null;
    const answer = send(url, init);
    if (body?.cmd !== 'directory') return answer;
    // The whole body read first marks when the reply arrived; the page is handed the same bytes
    // before the clock starts, so only the page's own reading and parsing is counted.
    return answer.then(async (response) => {
      const bytes = await response.arrayBuffer();
      const handed = new Response(bytes, { status: response.status, headers: response.headers });
      const at = performance.now();
      window.__marks.replies.push(at);
      // The frame with the rows is drawn once the next task after its animation frame runs.
      const drawn = (then) => requestAnimationFrame(() => setTimeout(then, 0));
      const shown = () => {
        if (document.querySelectorAll('[data-testid="directory-rows"] button.row').length === 0) return requestAnimationFrame(shown);
        drawn(() => window.__marks.renders.push(performance.now() - at));
      };
      setTimeout(shown, 0);
      return handed;
    });
  };
  document.addEventListener(
    'input',
    (e) => {
      if (e.target?.type !== 'search') return;
      const start = performance.now();
      // The input's handling ends in a microtask queued by the last listener, the window's, after
      // whatever the page's own listeners queued; the frame's work ends when the task after its
      // animation frame callbacks runs. The wait between the two is the display's, not the page's.
      let handled = null;
      window.addEventListener('input', () => queueMicrotask(() => (handled = performance.now())), { once: true });
      requestAnimationFrame(() => {
        const frame = performance.now();
        handled ??= frame;
        setTimeout(() => {
          const drawn = performance.now();
          window.__marks.keys.push(drawn - start);
          window.__marks.work.push(handled - start + (drawn - frame));
        }, 0);
      });
    },
    true,
  );
}

const backend = await startBackend();
await fakeNode(backend, 'fake_set_block_count', [100]);
await fakeNode(backend, 'fake_names', { count: NAMES, prefix: 'bulk' });
const browser = await launchBrowser();
const firstRenders = [];
const keystrokes = [];
const keystrokeWork = [];
for (let i = 0; i < LOADS; i++) {
  const context = await browser.newContext({ locale: 'en-US' });
  await context.addInitScript({ content: backend.bridgeScript });
  await context.addInitScript(probe);
  const page = await context.newPage();
  await page.goto(backend.url);
  await page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Lookup' }).click();
  await page.waitForFunction(() => window.__marks.renders.length > 0);
  firstRenders.push(await page.evaluate(() => window.__marks.renders[0]));
  const search = page.getByRole('searchbox', { name: 'Search the directory' });
  await search.focus();
  for (const key of KEYS) {
    await page.keyboard.type(key);
    await page.waitForTimeout(40);
  }
  await page.waitForTimeout(100);
  keystrokes.push(...(await page.evaluate(() => window.__marks.keys)));
  keystrokeWork.push(...(await page.evaluate(() => window.__marks.work)));
  await context.close();
}
await browser.close();
await backend.stop();

const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const worst = (xs) => Math.max(...xs);
const rows = [
  ['first render after the directory reply (median of 5)', median(firstRenders), 100],
  ['first render after the directory reply (worst)', worst(firstRenders), 100],
  [`search keystroke, the page's work to its drawn frame (median of ${keystrokeWork.length})`, median(keystrokeWork), 16],
  ["search keystroke, the page's work to its drawn frame (worst)", worst(keystrokeWork), 16],
  [`search keystroke, input event to drawn frame (median of ${keystrokes.length})`, median(keystrokes), null],
  ['search keystroke, input event to drawn frame (worst)', worst(keystrokes), null],
];
for (const [what, ms, limit] of rows) {
  const verdict = limit === null ? '      ' : ms <= limit ? 'within' : 'OVER  ';
  console.log(`${verdict}  ${what}: ${ms.toFixed(1)} ms${limit === null ? '' : ` (limit ${limit} ms)`}`);
}
process.exitCode = rows.every(([, ms, limit]) => limit === null || ms <= limit) ? 0 : 1;
