'use strict';
// Renders desktop/assets/kelvra-ai-icon.svg into the 1024 x 1024 RGBA PNG beside it.
// Run by hand after changing the mark: node tools/render-icon.js
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('../lib/browser');

(async () => {
  const assets = path.resolve(__dirname, '..', '..', 'assets');
  const svg = fs.readFileSync(path.join(assets, 'kelvra-ai-icon.svg'), 'utf8');
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1024, height: 1024 });
    await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">${svg}</body></html>`);
    const mark = page.locator('svg');
    await mark.screenshot({ path: path.join(assets, 'kelvra-ai-icon.png'), omitBackground: true });
  } finally {
    await browser.close();
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
