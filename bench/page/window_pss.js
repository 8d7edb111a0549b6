// The desktop window's memory when idle (not a test): vumo on a virtual display with its page
// loaded, then the proportional set size of vumo and every process it started (WebKit's web and
// network processes), summed from /proc/<pid>/smaps_rollup. Run through platform/shell/xvfb/run.sh
// with VUMO_BIN set; `cmake --build build --target bench_page` does.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const vumo = process.env.VUMO_BIN;
if (!vumo) throw new Error('VUMO_BIN is not set');
const settleMs = 8_000;

const parentOf = (pid) => {
  try {
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
};
const tree = (root) => {
  const all = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number);
  const found = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const pid of all) if (!found.has(pid) && found.has(parentOf(pid))) found.add(pid), (grew = true);
  }
  return [...found];
};
const pssKiB = (pid) => {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
};
const name = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
};

const dir = mkdtempSync(join(tmpdir(), 'vumo-pss-'));
const child = spawn(vumo, [], { env: { ...process.env, VUMO_DIR: dir, NO_AT_BRIDGE: '1' }, stdio: 'ignore' });
try {
  const end = Date.now() + 60_000;
  while (!tree(child.pid).some((p) => name(p).startsWith('WebKitWebProces'))) {
    if (Date.now() > end || child.exitCode !== null) throw new Error('the window did not load its page');
    await new Promise((done) => setTimeout(done, 250));
  }
  await new Promise((done) => setTimeout(done, settleMs));
  const rows = tree(child.pid).map((pid) => [name(pid), pssKiB(pid)]);
  const total = rows.reduce((sum, [, kib]) => sum + kib, 0);
  console.log(`window PSS, idle, with its WebKit processes: ${(total / 1024).toFixed(1)} MiB`);
  for (const [what, kib] of rows) console.log(`  ${what}: ${(kib / 1024).toFixed(1)} MiB`);
} finally {
  child.kill('SIGTERM');
  await new Promise((done) => (child.exitCode !== null ? done() : child.once('exit', done)));
  rmSync(dir, { recursive: true, force: true });
}
