// A bitnames-fake and a `vumo-headless --serve 0` in a folder of their own, for tests that run in
// Node, and a bridge to them that records every call the page makes.
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

function need(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through ctest`);
  return value;
}

function firstLine(child: ChildProcess, what: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing in 30 s`)), 30_000);
    child.once('exit', (code) => reject(new Error(`${what} ended with ${code}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
  });
}

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Backend {
  dir: string;
  origin: string;
  nodeUrl: string;
  calls: RecordedCall[];
  ipc: {
    invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
    operate(op: string, args?: Record<string, unknown>): Promise<unknown>;
    listen(event: string, callback: (payload: unknown) => void): () => void;
  };
  node(method: string, params: unknown): Promise<unknown>;
  stop(): Promise<void>;
}

export async function startBackend(): Promise<Backend> {
  const dir = mkdtempSync(join(tmpdir(), 'vumo-page-'));
  const fake = spawn(need('BITNAMES_FAKE_BIN'), ['--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const nodePort = Number(await firstLine(fake, 'bitnames-fake'));
  const nodeUrl = `http://127.0.0.1:${nodePort}`;
  mkdirSync(join(dir, 'config'), { recursive: true });
  writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify({ node: { url: nodeUrl } }));
  const env = { PATH: process.env.PATH, HOME: dir, VUMO_DIR: dir, NO_COLOR: '1', VUMO_HEADLESS_KEYCHAIN: `file:${join(dir, 'keychain.json')}` };
  const headless = spawn(need('VUMO_HEADLESS_BIN'), ['--serve', '0'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const served = new URL(JSON.parse(await firstLine(headless, 'vumo-headless')).serve);
  const token = served.searchParams.get('token') ?? '';
  const origin = served.origin;
  const calls: RecordedCall[] = [];

  async function post(body: unknown): Promise<unknown> {
    const response = await fetch(`${origin}/ipc`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Vumo-Token': token },
      body: JSON.stringify(body),
    });
    const envelope = (await response.json()) as { ok?: unknown; reject?: unknown };
    if (Object.hasOwn(envelope, 'ok')) return envelope.ok;
    throw envelope.reject;
  }

  return {
    dir,
    origin,
    nodeUrl,
    calls,
    ipc: {
      invoke(cmd, args = {}) {
        calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        return post({ cmd, args });
      },
      operate: (op, args = {}) => post({ op, args }),
      listen: () => () => {},
    },
    async node(method, params) {
      const response = await fetch(nodeUrl, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
      });
      return ((await response.json()) as { result?: unknown }).result;
    },
    async stop() {
      headless.stdin!.end();
      await new Promise<void>((done) => {
        const timer = setTimeout(() => (headless.kill('SIGKILL'), done()), 10_000);
        headless.once('exit', () => (clearTimeout(timer), done()));
        if (headless.exitCode !== null) done();
      });
      fake.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
