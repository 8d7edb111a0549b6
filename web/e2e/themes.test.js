// The stored theme against the system's preference, in Chromium, as the page starts.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startBackend } from './harness.js';

let backend, browser;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

const tokens = () => {
  const style = getComputedStyle(document.documentElement);
  const read = (name) => style.getPropertyValue(name).trim();
  return {
    theme: document.documentElement.getAttribute('data-theme'),
    bg: read('--bg'), text: read('--text'), accent: read('--accent'), radius: read('--radius'),
    shadow: read('--shadow'), scheme: style.colorScheme,
  };
};

const cases = [
  // stored, system, data-theme, --bg, --accent, --radius, color-scheme
  [undefined, 'light', null, '#f6f4ef', '#93590e', '10px', 'light dark'],
  [undefined, 'dark', null, '#0f1117', '#e8a33d', '10px', 'light dark'],
  ['', 'dark', null, '#0f1117', '#e8a33d', '10px', 'light dark'],
  ['solarized', 'light', null, '#f6f4ef', '#93590e', '10px', 'light dark'],
  ['system', 'dark', null, '#0f1117', '#e8a33d', '10px', 'light dark'],
  // A chosen light or dark is the native controls' scheme too, whatever the system prefers.
  ['light', 'dark', 'light', '#f6f4ef', '#93590e', '10px', 'light'],
  ['dark', 'light', 'dark', '#0f1117', '#e8a33d', '10px', 'dark'],
  ['breeze', 'light', 'breeze', '#eff0f1', '#3daee9', '3px', 'light'],
  ['breeze', 'dark', 'breeze', '#31363b', '#3daee9', '3px', 'dark'],
  ['adwaita', 'light', 'adwaita', '#fafafa', '#3584e4', '12px', 'light'],
  ['adwaita', 'dark', 'adwaita', '#242424', '#78aeed', '12px', 'dark'],
];

for (const [stored, system, theme, bg, accent, radius, scheme] of cases) {
  test(`stored ${JSON.stringify(stored)} on a ${system} system`, async () => {
    const { page, context } = await openPage(browser, backend, { colorScheme: system, storedTheme: stored });
    const t = await page.evaluate(tokens);
    assert.deepEqual({ theme: t.theme, bg: t.bg, accent: t.accent, radius: t.radius, scheme: t.scheme },
      { theme, bg, accent, radius, scheme });
    if (stored === 'breeze') assert.equal(t.shadow, 'none');
    await context.close();
  });
}

test('the theme is on the root before the shell mounts', async () => {
  const { page, context } = await openPage(browser, backend, {
    storedTheme: 'adwaita',
    before: () => {
      window.__themeAtMount = 'never mounted';
      new MutationObserver((_, observer) => {
        const app = document.getElementById('app');
        if (app && app.firstElementChild) {
          window.__themeAtMount = document.documentElement.getAttribute('data-theme');
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    },
  });
  assert.equal(await page.evaluate(() => window.__themeAtMount), 'adwaita');
  await context.close();
});

test('buttons: disabled at 0.55 without a hover change, the focus ring on Tab', async () => {
  const { page, context } = await openPage(browser, backend);
  await page.evaluate(() => {
    for (const disabled of [false, true]) {
      const b = document.createElement('button');
      b.className = 'btn';
      b.disabled = disabled;
      b.textContent = disabled ? 'Off' : 'On';
      document.body.prepend(b);
    }
  });
  const off = page.locator('button.btn:disabled', { hasText: 'Off' });
  const look = (el) => ({ opacity: getComputedStyle(el).opacity, bg: getComputedStyle(el).backgroundColor });
  const before = await off.evaluate(look);
  assert.equal(before.opacity, '0.55');
  await off.hover({ force: true });
  assert.deepEqual(await off.evaluate(look), before);

  await page.keyboard.press('Tab');
  const ring = await page.evaluate(() => {
    const el = document.activeElement;
    const s = getComputedStyle(el);
    const probe = document.createElement('i');
    probe.style.color = 'var(--focus)';
    document.body.append(probe);
    const focus = getComputedStyle(probe).color;
    probe.remove();
    return { text: el.textContent, width: s.outlineWidth, style: s.outlineStyle, color: s.outlineColor, offset: s.outlineOffset, focus };
  });
  assert.deepEqual(ring, { text: 'On', width: '2px', style: 'solid', color: ring.focus, offset: '2px', focus: 'rgb(47, 111, 219)' });
  await context.close();
});

test('axe-core finds no serious violation', async () => {
  const require = createRequire(import.meta.url);
  const axe = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  for (const colorScheme of ['light', 'dark']) {
    const { page, context } = await openPage(browser, backend, { colorScheme });
    await page.evaluate(axe);
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document);
      return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id);
    });
    assert.deepEqual(found, [], colorScheme);
    await context.close();
  }
});
