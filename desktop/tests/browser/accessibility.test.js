'use strict';
// What assistive technology learns from the page: the current view, the
// pressed filter, the status lines an action changes, and names said once.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('../lib/browser');
const { boot, healthyResponses } = require('../lib/harness');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

async function ready(responses = healthyResponses()) {
  const p = await boot(browser.context, { responses });
  await p.endSplash();
  return p;
}

describe('accessibility', () => {
  it('marks exactly the active view as current, whichever way it was opened', async () => {
    const p = await ready();
    const current = () => p.page.$$eval('[aria-current]', (els) => els.map((e) => [e.dataset.view, e.getAttribute('aria-current')]));
    try {
      assert.deepEqual(await current(), [['chat', 'page']]);
      await p.page.click('.nav-item[data-view="models"]');
      assert.deepEqual(await current(), [['models', 'page']]);
      await p.page.click('#commandPalette');
      assert.deepEqual(await current(), [['integrations', 'page']]);
      await p.page.click('.nav-item.utility');
      assert.deepEqual(await current(), [['settings', 'page']]);
      await p.page.click('.brand');
      assert.deepEqual(await current(), [['chat', 'page']], 'the brand row opens the chat but is never current itself');
    } finally {
      await p.close();
    }
  });

  it('tells which filter is pressed', async () => {
    const p = await ready();
    const pressed = () => p.page.$$eval('.filter[data-filter]', (els) => els.map((e) => [e.dataset.filter, e.getAttribute('aria-pressed')]));
    try {
      await p.page.click('.nav-item[data-view="integrations"]');
      assert.deepEqual(await pressed(), [['all', 'true'], ['kelvra', 'false'], ['developer', 'false'], ['cloud', 'false'], ['ai', 'false']]);
      await p.page.click('.filter[data-filter="cloud"]');
      assert.deepEqual(await pressed(), [['all', 'false'], ['kelvra', 'false'], ['developer', 'false'], ['cloud', 'true'], ['ai', 'false']]);
    } finally {
      await p.close();
    }
  });

  it('announces the status lines that change after an action, politely', async () => {
    const p = await ready();
    try {
      const live = await p.page.evaluate(() =>
        Object.fromEntries(
          ['pluginCopyStatus', 'modelInstallStatus', 'coreControlMessage', 'publicBridgeStatus', 'coreLiveSummary', 'messages'].map((id) => {
            const el = document.getElementById(id);
            return [id, el.getAttribute('aria-live') || (el.getAttribute('role') === 'status' ? 'polite' : null)];
          }),
        ),
      );
      assert.deepEqual(live, {
        pluginCopyStatus: 'polite',
        modelInstallStatus: 'polite',
        coreControlMessage: 'polite',
        publicBridgeStatus: 'polite',
        coreLiveSummary: 'polite',
        messages: 'polite',
      });
      // A poll that finds nothing new leaves the live region untouched, so
      // nothing is announced again.
      await p.page.evaluate(() => {
        window.__mutations = 0;
        new MutationObserver((records) => {
          window.__mutations += records.length;
        }).observe(document.getElementById('coreControlMessage'), { childList: true, characterData: true, subtree: true });
      });
      await p.page.clock.runFor(2500 * 4);
      await p.settle();
      assert.equal(await p.count('core_status') >= 5, true);
      assert.equal(await p.page.evaluate(() => window.__mutations), 0);
    } finally {
      await p.close();
    }
  });

  it('says the product name once where the mark stands beside it', async () => {
    const p = await ready();
    try {
      assert.deepEqual(await p.page.$$eval('img', (imgs) => imgs.map((img) => img.getAttribute('alt'))), ['', '', '']);
      assert.equal(await p.page.getByRole('button', { name: 'Kelvra AI X LOCAL INTELLIGENCE FABRIC', exact: true }).count(), 1);
      assert.equal(await p.page.getByRole('img').count(), 0, 'the marks are decoration');
    } finally {
      await p.close();
    }
  });
});
