/// <reference types="vitest/config" />
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig, type Plugin } from 'vite';

// The program embeds exactly four files: the page, its icon, one stylesheet and one script.
// Any other output (a split chunk, an inlined or preloaded script, a stray asset) fails the build.
const ASSET = /^assets\/index-[A-Za-z0-9_-]{8}\.(js|css)$/;

function listFiles(dir: string, root = dir): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? listFiles(join(dir, entry.name), root) : [relative(root, join(dir, entry.name))],
  );
}

export function checkPageOutput(dir: string): string[] {
  const problems: string[] = [];
  const files = listFiles(dir).sort();
  const scripts = files.filter((f) => ASSET.test(f) && f.endsWith('.js'));
  const styles = files.filter((f) => ASSET.test(f) && f.endsWith('.css'));
  const others = files.filter((f) => f !== 'index.html' && f !== 'favicon.svg' && !ASSET.test(f));
  if (!files.includes('index.html')) problems.push('no index.html');
  if (!files.includes('favicon.svg')) problems.push('no favicon.svg');
  if (scripts.length !== 1) problems.push(`${scripts.length} scripts instead of one`);
  if (styles.length !== 1) problems.push(`${styles.length} stylesheets instead of one`);
  for (const f of others) problems.push(`unexpected file ${f}`);
  if (files.includes('index.html') && scripts.length === 1 && styles.length === 1) {
    const html = readFileSync(join(dir, 'index.html'), 'utf8');
    const tags = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    if (tags.length !== 1 || !tags[0].includes(`src="/${scripts[0]}"`) || !/type="module"/.test(tags[0]))
      problems.push('the page must load its one script as a module from its file, nothing inline');
    if (!html.includes(`href="/${styles[0]}"`)) problems.push('the page does not link its stylesheet');
    if (/modulepreload|<style\b/.test(html)) problems.push('the page preloads or inlines');
  }
  return problems;
}

function exactPageOutput(): Plugin {
  let outDir = 'dist';
  return {
    name: 'vumo-exact-page-output',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      const problems = checkPageOutput(outDir);
      if (problems.length > 0) throw new Error(`the page build is not the four embedded files: ${problems.join('; ')}`);
    },
  };
}

const chromium = { browser: 'chromium' as const, launch: { executablePath: '/usr/bin/chromium' } };

// Browser tests reach a real backend through the test server (tests/support/with-backend.js),
// which stands in for the backend's own page: its token and its origin (the backend refuses the
// test server's).
const backend = process.env.VUMO_TEST_BACKEND;
const toBackend = backend
  ? { target: backend, changeOrigin: true, headers: { 'X-Vumo-Token': process.env.VUMO_TEST_TOKEN ?? '', origin: backend } }
  : undefined;
const node = process.env.VUMO_TEST_NODE;
const backendProxy = toBackend
  ? { '/ipc': toBackend, '/events': toBackend, '/__vumo/': toBackend, ...(node ? { '/__fake': { target: node, changeOrigin: true } } : {}) }
  : undefined;

export default defineConfig({
  plugins: [svelte(), exactPageOutput()],
  // Development builds of the program load the page from here instead of the embedded files.
  server: { host: '127.0.0.1', port: 1420, strictPort: true, proxy: backendProxy },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['tests/**/*.test.ts'],
          exclude: ['tests/**/*.browser.test.ts', 'tests/**/*.headless.test.ts', 'tests/**/*.de.test.ts'],
          environment: 'node',
        },
      },
      // The same formatting under a German locale (the test script starts it under de_DE).
      { extends: true, test: { name: 'unit-de', include: ['tests/**/*.de.test.ts'], environment: 'node' } },
      // Against a real vumo-headless and bitnames-fake (ctest gives their paths).
      { extends: true, test: { name: 'headless', include: ['tests/**/*.headless.test.ts'], environment: 'node' } },
      {
        extends: true,
        test: {
          name: 'browser',
          include: ['tests/**/*.browser.test.ts'],
          exclude: ['tests/**/*.own.browser.test.ts'],
          browser: { enabled: true, provider: 'playwright', headless: true, screenshotFailures: false, instances: [chromium] },
        },
      },
      // Files that reset, script or count the fake node's calls: each runs with a backend of its own.
      {
        extends: true,
        test: {
          name: 'browser-own',
          include: ['tests/**/*.own.browser.test.ts'],
          browser: { enabled: true, provider: 'playwright', headless: true, screenshotFailures: false, instances: [chromium] },
        },
      },
    ],
  },
});
