// The Coins view's history, measured (not a test): the time from the `wallet_overview` reply
// reaching the page to the frame that shows a history of 5,000 entries, over 10 loads, in
// Debian's Chromium against vumo-headless --serve and bitnames-fake. The backend keeps its own
// history short, so the reply's history is replaced by 5,000 entries on its way into the page.
import { launchBrowser, startBackend } from '../../web/e2e/harness.js';

const ENTRIES = Number(process.env.ENTRIES ?? 5_000);
const LIMIT_MS = 200;
const RUNS = Number(process.env.RUNS ?? 10);

const backend = await startBackend();
const browser = await launchBrowser();

function lengthenHistory(count) {
  const kinds = ['deposit', 'withdrawal', 'received', 'sent', 'name'];
  const history = Array.from({ length: count }, (_, i) => ({
    txid: i.toString(16).padStart(64, '0'),
    kind: kinds[i % kinds.length],
    net_sats: (i % 2 === 0 ? 1 : -1) * (1000 + i),
    fee_sats: 1000,
    confirmations: i % 7 === 0 ? null : i % 50,
  }));
  const send = window.fetch.bind(window);
  window.fetch = async (url, init) => {
    const body = init?.body ? JSON.parse(init.body) : null;
    const response = await send(url, init);
    if (String(url) !== '/ipc' || body?.cmd !== 'wallet_overview') return response;
    const envelope = await response.json();
    if (envelope.ok) envelope.ok.history = history;
    // The clock starts once the lengthened reply is made, so only the page's own reading counts.
    const lengthened = new Response(JSON.stringify(envelope), { headers: { 'Content-Type': 'application/json' } });
    window.__replyAt = performance.now();
    return lengthened;
  };
}

const timings = [];
for (let run = 0; run < RUNS; run++) {
  const context = await browser.newContext();
  await context.addInitScript({ content: backend.bridgeScript });
  await context.addInitScript(lengthenHistory, ENTRIES);
  const page = await context.newPage();
  await page.goto(backend.url);
  await page.waitForSelector('#app nav[aria-label="Main"]');
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Coins' }).click();
  const ms = await page.evaluate(
    (count) =>
      new Promise((done) => {
        const look = () => {
          if (window.__replyAt !== undefined && document.querySelectorAll('.coins .history li').length === count) {
            // The frame with the rows is drawn once the next task after its animation frame runs.
            requestAnimationFrame(() => setTimeout(() => done(performance.now() - window.__replyAt), 0));
          } else {
            requestAnimationFrame(look);
          }
        };
        look();
      }),
    ENTRIES,
  );
  timings.push(ms);
  await context.close();
}
await browser.close();
await backend.stop();

timings.sort((a, b) => a - b);
const median = (timings[RUNS / 2 - 1] + timings[RUNS / 2]) / 2;
const worst = timings[RUNS - 1];
const ok = median <= LIMIT_MS;
console.log(
  `${ok ? 'within' : 'OVER  '}  ${ENTRIES} history entries painted after the wallet_overview reply: median ${median.toFixed(0)} ms, ` +
    `worst ${worst.toFixed(0)} ms over ${RUNS} loads (limit ${LIMIT_MS} ms)`,
);
process.exitCode = ok ? 0 : 1;
