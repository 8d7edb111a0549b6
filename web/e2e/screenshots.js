// Pictures of every view and the lock screen in the light and the dark theme, for a person to look
// at: node e2e/screenshots.js OUT_DIR (VUMO_HEADLESS_BIN and BITNAMES_FAKE_BIN set, as ctest sets
// them). Each view is taken whole: the window grows until nothing of it scrolls.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from './harness.js';
import { THEMES, tour, tourBackend } from './view_tour.js';

const out = process.argv[2];
if (!out) {
  console.error('usage: node e2e/screenshots.js OUT_DIR');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

const backend = await tourBackend();
const browser = await launchBrowser();
const taken = [];
try {
  for (const theme of THEMES) {
    await tour(browser, backend, theme, async (page, label) => {
      // The view scrolls inside the shell: the window grows to show all of it, then returns.
      const size = page.viewportSize();
      const hidden = await page.evaluate(() =>
        Math.max(
          0,
          ...[...document.querySelectorAll('*')]
            .filter((e) => /(auto|scroll)/.test(getComputedStyle(e).overflowY))
            .map((e) => e.scrollHeight - e.clientHeight),
        ),
      );
      if (hidden > 0) {
        await page.setViewportSize({ width: size.width, height: Math.min(size.height + hidden, 6000) });
        await page.waitForTimeout(200);
      }
      const file = join(out, `${label.toLowerCase().replace(/[^a-z0-9]+/g, '-')}-${theme}.png`);
      await page.screenshot({ path: file });
      await page.setViewportSize(size);
      taken.push(file);
    });
  }
} finally {
  await browser.close();
  await backend.stop();
}
console.log(taken.join('\n'));
process.exit(0);
