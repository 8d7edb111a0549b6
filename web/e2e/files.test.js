// The Files view in Chromium with real files in a temporary folder, against two vumo-headless
// processes on one bitnames-fake: A holds alice, B holds bob.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startBackend } from './harness.js';
import { command, fakeNode, focusRing, giveName, openShell, screenshot, setTheme } from './shell_helpers.js';

let a, b, browser, pageA, pageB, callsA, callsB, dir;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vumo-files-'));
  a = await startBackend();
  b = await startBackend({ shareNode: a, walletPath: '/b' });
  browser = await launchBrowser();
  await fakeNode(a, 'fake_set_block_count', [100]);
  await giveName(a, '/', 'alice');
  await giveName(a, '/b', 'bob');
  ({ page: pageA, calls: callsA } = await openShell(browser, a));
  ({ page: pageB, calls: callsB } = await openShell(browser, b));
  assert.ok('ok' in (await command(pageA, 'label_identity', { name: 'alice' })));
  assert.ok('ok' in (await command(pageB, 'label_identity', { name: 'bob' })));
});
after(async () => {
  await browser?.close();
  await b?.stop();
  await a?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const file = (name, text) => {
  const path = join(dir, name);
  writeFileSync(path, text);
  return path;
};
const results = (page) => page.getByTestId('file-results').locator('.result');
const titles = async (page) => (await results(page).locator('.title').allTextContents()).map((t) => t.trim());
const action = (page, name) => page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name, exact: true });

async function freshView(page, { signer } = {}) {
  await page.reload();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Files' }).click();
  await page.locator('button[title="Node status"]', { hasText: 'Online' }).waitFor();
  if (signer) await page.waitForFunction((s) => document.getElementById('file-signer')?.value === s, signer);
}

async function choose(backend, page, paths) {
  await backend.harness({ dialog: paths });
  const button = page.getByRole('button', { name: /^(Choose files…|Add more)$/ });
  await button.click();
  await page.locator('.file-row').nth(paths.length - 1).waitFor();
}

async function runAction(page, name, count = 1) {
  await action(page, name).click();
  await results(page).nth(count - 1).waitFor({ timeout: 15_000 });
  await page.waitForFunction(() => !document.querySelector('.toolbar .spinner'));
  return titles(page);
}

test('Sign, then Verify; after a change the file no longer matches', async () => {
  const report = file('report.txt', 'quarterly numbers\n');
  await freshView(pageA, { signer: 'alice' });
  await choose(a, pageA, [report]);
  assert.equal(await action(pageA, 'Sign').evaluate((el) => el.classList.contains('primary')), true);
  assert.deepEqual(await runAction(pageA, 'Sign'), ['report.txt signed as alice']);
  assert.equal(
    await results(pageA).locator('.detail').textContent(),
    'Send report.txt.bnsig along with the file; anyone can then check it came from you.',
  );
  assert.ok(existsSync(`${report}.bnsig`));
  assert.deepEqual(await runAction(pageA, 'Verify'), ['report.txt: Good signature from alice']);
  assert.equal(await results(pageA).getByRole('button', { name: "alice's card" }).count(), 1);
  writeFileSync(report, 'quarterly numbers, improved\n');
  assert.deepEqual(await runAction(pageA, 'Verify'), ["report.txt doesn't match its signature"]);
  assert.equal(await results(pageA).first().getAttribute('class').then((c) => c.includes('bad')), true);
  // Chosen with its signature file: Verify runs once for each.
  await choose(a, pageA, [report, `${report}.bnsig`]);
  assert.deepEqual(await runAction(pageA, 'Verify', 2), ["report.txt doesn't match its signature", "report.txt doesn't match its signature"]);
  const verifies = (await callsA('file_verify')).slice(-2).map((c) => c.args);
  assert.deepEqual(verifies, [{ path: report, signaturePath: null }, { path: report, signaturePath: `${report}.bnsig` }]);
});

test('Sign & Encrypt to bob in A; Decrypt in B beside a same-named file gives a "(2)" name that Show reveals', async () => {
  const plan = file('plan.txt', 'the plan, in full\n');
  await freshView(pageA, { signer: 'alice' });
  await choose(a, pageA, [plan]);
  await pageA.locator('#file-recipient').fill('bob');
  await pageA.locator('#file-recipient').press('Enter');
  await pageA.locator('#file-recipient-status').filter({ hasText: 'Can receive encrypted files' }).waitFor();
  assert.deepEqual(await runAction(pageA, 'Sign & Encrypt'), ['plan.txt encrypted for bob and signed as alice']);
  assert.equal(await results(pageA).locator('.detail').textContent(), 'Only bob can open plan.txt.bnenc.');

  await freshView(pageB, { signer: 'bob' });
  await choose(b, pageB, [`${plan}.bnenc`]);
  assert.equal(await action(pageB, 'Decrypt').isEnabled(), true);
  assert.deepEqual(await runAction(pageB, 'Decrypt'), ['plan (2).txt: Good signature from alice']);
  const out = join(dir, 'plan (2).txt');
  assert.equal(readFileSync(out, 'utf8'), 'the plan, in full\n');
  assert.equal(readFileSync(plan, 'utf8'), 'the plan, in full\n');
  await results(pageB).getByRole('button', { name: 'Show' }).click();
  await pageB.waitForTimeout(200);
  assert.deepEqual((await b.harness()).revealed.slice(-1), [out]);
  // One more file that is not a container blocks Decrypt.
  await choose(b, pageB, [`${plan}.bnenc`, plan]);
  assert.equal(await action(pageB, 'Decrypt').getAttribute('title'), 'Choose .bnenc files');
  assert.equal(await action(pageB, 'Decrypt').isDisabled(), true);
});

test('"Checksums…" over three files passes b3sum --check; a changed and a removed file are reported', async () => {
  const paths = ['one.txt', 'two.txt', 'three.txt'].map((n, i) => file(n, `file number ${i}\n`));
  const list = join(dir, 'checksums.b3sums');
  await freshView(pageA);
  await choose(a, pageA, paths);
  // A cancelled save dialog: no command and no result.
  await a.harness({ dialog: null });
  await action(pageA, 'Checksums…').click();
  await pageA.waitForTimeout(300);
  assert.equal(await results(pageA).count(), 0);
  assert.equal((await callsA('checksums_create')).length, 0);

  await a.harness({ dialog: list });
  assert.deepEqual(await runAction(pageA, 'Checksums…'), ['Checksums for 3 files']);
  assert.equal(await results(pageA).locator('.detail').textContent(), 'Saved to checksums.b3sums. Send it along so others can check nothing changed.');
  execFileSync('b3sum', ['--check', 'checksums.b3sums'], { cwd: dir });

  writeFileSync(paths[1], 'tampered\n');
  unlinkSync(paths[2]);
  await pageA.getByRole('button', { name: 'Clear', exact: true }).click();
  await choose(a, pageA, [list]);
  assert.deepEqual(await runAction(pageA, 'Check sums'), ["2 of 3 files don't match checksums.b3sums"]);
  const entries = await results(pageA).locator('.report li').allTextContents();
  assert.deepEqual(entries.map((t) => t.trim().replace(/\s+/g, ' ')), ['one.txt', 'two.txt changed', 'three.txt not found']);

  // A save path that cannot be written: one bad result named by the file, with the message.
  await pageA.getByRole('button', { name: 'Clear', exact: true }).click();
  await choose(a, pageA, [paths[0]]);
  await a.harness({ dialog: join(dir, 'no-such-folder', 'sums.b3sums') });
  const [failure] = await runAction(pageA, 'Checksums…');
  assert.match(failure, /^sums\.b3sums: \S/);
});

test('dropped files are added once; a drag over the window marks the card', async () => {
  const x = file('dropped-x.txt', 'x');
  const y = file('dropped-y.txt', 'y');
  await freshView(pageB);
  await b.harness({ drag: { type: 'over', paths: [] } });
  await pageB.locator('[data-testid="drop-card"].dragging').waitFor();
  await b.harness({ drag: { type: 'drop', paths: [x, y] } });
  await pageB.locator('.file-row').nth(1).waitFor();
  assert.equal(await pageB.locator('[data-testid="drop-card"].dragging').count(), 0);
  await b.harness({ drag: { type: 'drop', paths: [y, x] } });
  await pageB.waitForTimeout(300);
  assert.deepEqual(await pageB.locator('.file-row .file-name').allTextContents(), ['dropped-x.txt', 'dropped-y.txt']);
  await pageB.getByRole('button', { name: 'Remove dropped-x.txt' }).click();
  assert.deepEqual(await pageB.locator('.file-row .file-name').allTextContents(), ['dropped-y.txt']);
});

test('keyboard only: choose, sign and reach the result by Tab and Enter, with a focus ring', async () => {
  const memo = file('memo.txt', 'by keys alone\n');
  await freshView(pageA, { signer: 'alice' });
  const tabTo = async (locator) => {
    for (let i = 0; i < 60; i++) {
      await pageA.keyboard.press('Tab');
      if (await locator.evaluate((el) => el === document.activeElement)) return;
    }
    assert.fail('never reached by Tab');
  };
  await a.harness({ dialog: [memo] });
  await tabTo(pageA.getByRole('button', { name: 'Choose files…' }));
  assert.equal((await focusRing(pageA)).outline, 'solid');
  await pageA.keyboard.press('Enter');
  await pageA.locator('.file-row').waitFor();
  await tabTo(action(pageA, 'Sign'));
  assert.equal((await focusRing(pageA)).outline, 'solid');
  await pageA.keyboard.press('Enter');
  await results(pageA).first().waitFor();
  assert.deepEqual(await titles(pageA), ['memo.txt signed as alice']);
  await tabTo(results(pageA).getByRole('button', { name: 'Show' }));
  await pageA.keyboard.press('Enter');
  await pageA.waitForTimeout(200);
  assert.deepEqual((await a.harness()).revealed.slice(-1), [`${memo}.bnsig`]);
  for (const theme of ['light', 'dark']) {
    await setTheme(pageA, theme);
    await screenshot(pageA, `files-${theme}`);
  }
  await setTheme(pageA, 'light');
});

test('offline only the checksum actions run', async () => {
  const kept = file('kept.txt', 'kept\n');
  await freshView(pageB);
  await fakeNode(a, 'fake_script', { method: '*', path: '/b', close: true });
  await pageB.getByText("Vumo can't reach your BitNames node. Checksums still work; signing and encryption need it.").waitFor({ timeout: 12_000 });
  await choose(b, pageB, [kept]);
  for (const name of ['Sign', 'Encrypt', 'Sign & Encrypt', 'Verify', 'Decrypt']) {
    assert.equal(await action(pageB, name).isDisabled(), true, name);
    assert.equal(await action(pageB, name).getAttribute('title'), 'Your BitNames node is not reachable', name);
  }
  await b.harness({ dialog: join(dir, 'offline.b3sums') });
  assert.deepEqual(await runAction(pageB, 'Checksums…'), ['Checksums for 1 file']);
  await pageB.getByRole('button', { name: 'Clear', exact: true }).click();
  await choose(b, pageB, [join(dir, 'offline.b3sums')]);
  assert.deepEqual(await runAction(pageB, 'Check sums'), ['All 1 file match offline.b3sums']);
  const sent = (await callsB()).map((c) => c.cmd);
  for (const c of ['file_sign', 'file_encrypt', 'file_verify', 'file_decrypt']) assert.ok(!sent.includes(c), c);
});
