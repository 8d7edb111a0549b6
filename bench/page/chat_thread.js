// The Chat view's budget with a long conversation, measured (not a test): 10,000 messages brought
// in by vault_import of a backup from bench_chat_backup_writer; the newest 50 bubbles must be
// painted within 100 ms of the chat_open reply, and scrolling up to the first message must give
// no long task over 50 ms. Debian's Chromium against vumo-headless --serve and bitnames-fake.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, startBackend } from '../../web/e2e/harness.js';

const MESSAGES = 10_000;
const PAINT_BUDGET_MS = 100;
const LONG_TASK_BUDGET_MS = 50;
const writer = process.env.CHAT_BACKUP_WRITER;
if (!writer) throw new Error('CHAT_BACKUP_WRITER is not set: run this through the bench_page_chat target');

const dir = mkdtempSync(join(tmpdir(), 'vumo-chat-bench-'));
const backup = join(dir, 'long.vumo');
execFileSync(writer, [backup, 'a long enough passphrase', 'bob', String(MESSAGES)]);

const backend = await startBackend();
const call = async (cmd, args) => {
  const response = await fetch(`${backend.origin}/ipc`, {
    method: 'POST',
    headers: { 'X-Vumo-Token': backend.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = await response.json();
  if ('reject' in reply) throw new Error(`${cmd}: ${JSON.stringify(reply.reject)}`);
  return reply.ok;
};
const imported = await call('vault_import', { path: backup, passphrase: 'a long enough passphrase' });

const browser = await launchBrowser();
// The moment the chat_open reply was parsed on the page, and every long task.
const before = () => {
  window.__longTasks = [];
  new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
  const send = window.fetch.bind(window);
  window.fetch = async (url, init) => {
    const response = await send(url, init);
    if (String(url) === '/ipc' && init?.body && JSON.parse(init.body).cmd === 'chat_open') {
      // The reply counts as arrived once the page has it parsed.
      const json = response.json.bind(response);
      response.json = async () => {
        const value = await json();
        window.__openReplyAt = performance.now();
        window.__openReplyBytes = Number(response.headers.get('content-length'));
        return value;
      };
    }
    return response;
  };
};
const { page } = await openPage(browser, backend, { before });
await page.locator('nav button.nav-item', { hasText: 'Chat' }).click();
await page.locator('.conversations button', { hasText: 'bob' }).waitFor();

// Painted: 50 bubbles in the document and two animation frames after them.
const paintedAfterReply = await page.evaluate(
  () =>
    new Promise((resolve) => {
      const check = () => {
        if (window.__openReplyAt !== undefined && document.querySelectorAll('[data-testid="bubble"]').length >= 50) {
          window.__domAt = performance.now() - window.__openReplyAt;
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - window.__openReplyAt)));
          return;
        }
        requestAnimationFrame(check);
      };
      document.querySelector('.conversations button').click();
      requestAnimationFrame(check);
    }),
);

const inDocument = await page.evaluate(() => window.__domAt);
const replyBytes = await page.evaluate(() => window.__openReplyBytes);
await page.evaluate(() => (window.__longTasks = []));
const scroll = await page.evaluate(
  () =>
    new Promise((resolve) => {
      const thread = document.querySelector('[data-testid="thread"]');
      const started = performance.now();
      const step = () => {
        const first = [...thread.querySelectorAll('[data-testid="bubble"]')].some((b) => b.textContent.includes('Message 1 of'));
        if (first && thread.scrollTop === 0) return resolve({ ms: performance.now() - started, bubbles: thread.querySelectorAll('[data-testid="bubble"]').length });
        thread.scrollTop = 0;
        thread.dispatchEvent(new Event('scroll'));
        requestAnimationFrame(() => requestAnimationFrame(step));
      };
      step();
    }),
);
await new Promise((r) => setTimeout(r, 200));
const longTasks = await page.evaluate(() => window.__longTasks);

await browser.close();
await backend.stop();
rmSync(dir, { recursive: true, force: true });

const longest = longTasks.length ? Math.max(...longTasks) : 0;
const report = {
  imported,
  reply_bytes: replyBytes,
  newest_50_in_document_ms_after_reply: Math.round(inDocument * 10) / 10,
  newest_50_painted_ms_after_reply: Math.round(paintedAfterReply * 10) / 10,
  paint_budget_ms: PAINT_BUDGET_MS,
  scrolled_to_first_ms: Math.round(scroll.ms),
  bubbles_drawn_at_top: scroll.bubbles,
  long_tasks_while_scrolling: longTasks.length,
  longest_task_ms: Math.round(longest),
  long_task_budget_ms: LONG_TASK_BUDGET_MS,
};
console.log(JSON.stringify(report, null, 2));
const ok = paintedAfterReply <= PAINT_BUDGET_MS && longest <= LONG_TASK_BUDGET_MS;
console.log(ok ? 'within budget' : 'OVER BUDGET');
process.exitCode = ok ? 0 : 1;
