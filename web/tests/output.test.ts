// The check that the build gives exactly the four embedded files.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { checkPageOutput } from '../vite.config';

const html = (script: string, style: string, extra = '') =>
  `<!doctype html><html lang="en"><head><script type="module" crossorigin src="/${script}"></script>` +
  `<link rel="stylesheet" crossorigin href="/${style}">${extra}</head><body><div id="app"></div></body></html>`;

let dir = '';
function build(files: Record<string, string>): string[] {
  dir = mkdtempSync(join(tmpdir(), 'page-'));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  return checkPageOutput(dir);
}
afterEach(() => rmSync(dir, { recursive: true, force: true }));

const js = 'assets/index-Ab12_-Cd.js';
const css = 'assets/index-Zz99xxYY.css';
const good = { 'index.html': html(js, css), 'favicon.svg': '<svg/>', [js]: '1;', [css]: 'a{}' };

describe('the page build', () => {
  it('accepts the four files', () => {
    expect(build(good)).toEqual([]);
  });
  it.each([
    ['a split chunk', { ...good, 'assets/chunk-Ab12_-Cd.js': '' }],
    ['a second stylesheet', { ...good, 'assets/index-Ab12_-Ce.css': '' }],
    ['an extra asset', { ...good, 'assets/logo.png': '' }],
    ['no icon', { 'index.html': good['index.html'], [js]: '1;', [css]: 'a{}' }],
    ['an inline script', { ...good, 'index.html': html(js, css, '<script>alert(1)</script>') }],
    ['a preload', { ...good, 'index.html': html(js, css, `<link rel="modulepreload" href="/${js}">`) }],
    ['an unlinked stylesheet', { ...good, 'index.html': html(js, 'assets/index-00000000.css') }],
  ])('refuses %s', (_what, files) => {
    expect(build(files as Record<string, string>)).not.toEqual([]);
  });
});
