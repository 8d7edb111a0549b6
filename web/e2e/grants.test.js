// The host operations of the page against the stand-ins of vumo-headless: granted ones reach
// them, everything else is refused with one text; commands pass whatever the grants hold.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startBackend } from './harness.js';

let backend, browser, page, context;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  ({ page, context } = await openPage(browser, backend));
});
after(async () => {
  await context?.close();
  await browser?.close();
  await backend?.stop();
});

const operate = (op, args) =>
  page.evaluate(([op, args]) => window.__VUMO_IPC__.operate(op, args).then((ok) => ({ ok }), (reject) => ({ reject })), [op, args]);
const refusal = (op) => ({ reject: `${op} not allowed on window "main"` });

test('web addresses are opened; other schemes and paths are refused', async () => {
  for (const url of ['https://example.org/a?b#c', 'http://127.0.0.1:1/x']) assert.deepEqual(await operate('opener|open_url', { url }), { ok: null });
  for (const url of ['mailto:a@example.org', 'tel:+15550100', 'file:///etc/passwd', 'javascript:alert(1)']) {
    assert.deepEqual(await operate('opener|open_url', { url }), refusal('opener|open_url'), url);
  }
  assert.deepEqual(await operate('opener|open_path', { path: '/etc' }), refusal('opener|open_path'));
  assert.deepEqual(await operate('opener|reveal_item_in_dir', { path: '/tmp/sums.txt' }), { ok: null });
  const record = await backend.harness();
  assert.deepEqual(record.opened, ['https://example.org/a?b#c', 'http://127.0.0.1:1/x']);
  assert.deepEqual(record.revealed, ['/tmp/sums.txt']);
});

test('both file dialogs answer what the user chose, null on cancel', async () => {
  await backend.harness({ dialog: ['/home/u/a.txt', '/home/u/b.txt'] });
  assert.deepEqual(await operate('dialog|open', { multiple: true }), { ok: ['/home/u/a.txt', '/home/u/b.txt'] });
  await backend.harness({ dialog: null });
  assert.deepEqual(await operate('dialog|open', {}), { ok: null });
  await backend.harness({ dialog: '/home/u/sums.txt' });
  assert.deepEqual(await operate('dialog|save', { defaultPath: 'sums.txt' }), { ok: '/home/u/sums.txt' });
  for (const op of ['dialog|message', 'dialog|ask', 'dialog|confirm']) assert.deepEqual(await operate(op, { message: 'x' }), refusal(op));
});

test('clipboard text works and its failure is reported; images are refused', async () => {
  assert.deepEqual(await operate('clipboard|write_text', { text: 'bn-sig <x>' }), { ok: null });
  assert.deepEqual(await operate('clipboard|read_text', {}), { ok: 'bn-sig <x>' });
  assert.equal((await backend.harness()).clipboard, 'bn-sig <x>');
  await backend.harness({ clipboard_fails: true });
  assert.deepEqual(await operate('clipboard|read_text', {}), { reject: 'the clipboard is not available' });
  await backend.harness({ clipboard_fails: false });
  for (const op of ['clipboard|read_image', 'clipboard|write_image', 'clipboard|write_html']) assert.deepEqual(await operate(op, {}), refusal(op));
});

test('window queries answer; changing the window and the unused sets are refused', async () => {
  assert.deepEqual(await operate('window|title', {}), { ok: 'Vumo' });
  assert.deepEqual(await operate('window|inner_size', {}), { ok: { width: 1120, height: 760 } });
  for (const op of ['window|set_title', 'window|set_size', 'window|set_position', 'window|close', 'menu|new', 'tray|new', 'image|new', 'notification|notify']) {
    assert.deepEqual(await operate(op, {}), refusal(op), op);
  }
  // Commands never consult the grants.
  const answered = await page.evaluate(() => window.__VUMO_IPC__.invoke('lock_status', {}).then(() => 'ok', () => 'rejected'));
  assert.equal(answered, 'ok');
});

test('files dragged onto the window reach the page as enter, over, drop and leave', async () => {
  assert.deepEqual((await operate('event|listen', { event: 'drag-drop' })).ok > 0, true);
  await page.evaluate(() => {
    window.__drags = [];
    window.__VUMO_IPC__.listen('drag-drop', (p) => window.__drags.push(p));
  });
  for (const type of ['enter', 'over', 'drop', 'leave']) {
    await backend.harness({ drag: { type, paths: type === 'drop' ? ['/home/u/a.txt'] : [] } });
  }
  await page.waitForFunction(() => window.__drags.length === 4);
  const drags = await page.evaluate(() => window.__drags.map((d) => [d.type, d.paths]));
  assert.deepEqual(drags, [['enter', []], ['over', []], ['drop', ['/home/u/a.txt']], ['leave', []]]);
});
