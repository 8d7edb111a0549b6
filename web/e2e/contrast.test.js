// WCAG 2.1 AA colour contrast over every view, the checklist and the lock screen, in the light and
// the dark theme: axe-core's colour-contrast rule, run on the page as a user sees it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { launchBrowser } from './harness.js';
import { THEMES, tour, tourBackend } from './view_tour.js';

const axe = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let backend, browser;
before(async () => {
  backend = await tourBackend();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

async function contrastFindings(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axe);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: 'rule', values: ['color-contrast'] } });
    return r.violations.flatMap((v) =>
      v.nodes.map((n) => `${n.target.join(' ')}: ${n.any.map((c) => c.message).join('; ')}`),
    );
  });
}

for (const theme of THEMES) {
  test(`every view meets AA contrast in the ${theme} theme`, async () => {
    const found = {};
    let visited = 0;
    await tour(browser, backend, theme, async (page, label) => {
      visited++;
      const nodes = await contrastFindings(page);
      if (nodes.length > 0) found[label] = nodes;
    });
    assert.equal(visited, 13, 'twelve views and the lock screen');
    assert.deepEqual(found, {});
  });
}
