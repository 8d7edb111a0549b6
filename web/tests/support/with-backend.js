// Runs a command (the browser tests) with a bitnames-fake and a vumo-headless behind it: the test
// server passes /ipc, /events and /__vumo/ on to the backend (see vite.config.ts).
import { spawn } from 'node:child_process';
import { startBackend } from '../../e2e/harness.js';

const backend = await startBackend();
const [command, ...args] = process.argv.slice(2);
const child = spawn(command, args, {
  stdio: 'inherit',
  env: {
    ...process.env,
    VUMO_TEST_BACKEND: backend.origin,
    VUMO_TEST_TOKEN: backend.token,
    VUMO_TEST_NODE: `http://127.0.0.1:${backend.nodePort}`,
  },
});
const code = await new Promise((done) => child.once('exit', (c, signal) => done(c ?? (signal ? 1 : 0))));
await backend.stop();
process.exit(code);
