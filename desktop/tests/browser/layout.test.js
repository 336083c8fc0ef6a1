'use strict';
// Screenshots of every view at full size and at the narrow layouts (saved under
// artifacts/ for a person to look at), and the layout rules they rely on.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, artifactPath } = require('../lib/browser');
const { boot, healthyResponses } = require('../lib/harness');

const VIEWS = ['chat', 'projects', 'tasks', 'integrations', 'models', 'memory', 'evolution', 'settings'];
const KEY = 'kelvra-ai-x.chat.history.v1';
const conversation = JSON.stringify([
  { role: 'user', content: 'Ricostruisci lo stato del progetto Kelvra WorkSpace.' },
  { role: 'assistant', content: 'Ho letto branch, test e ultimo checkpoint.\nProssima azione: eseguire la suite e confrontare il report.' },
]);

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const geometry = (p) =>
  p.page.evaluate(() => {
    const box = (sel) => {
      const el = document.querySelector(sel);
      const style = getComputedStyle(el);
      return style.display === 'none' ? null : Math.round(el.getBoundingClientRect().width);
    };
    return { sidebar: box('.sidebar'), inspector: box('.inspector'), topbar: Math.round(document.querySelector('.topbar').getBoundingClientRect().height) };
  });

describe('layout and screenshots', () => {
  const sizes = [
    { name: 'full', viewport: { width: 1320, height: 860 }, expect: { sidebar: 264, inspector: 294, topbar: 76 } },
    { name: 'narrow', viewport: { width: 1000, height: 700 }, expect: { sidebar: 244, inspector: null, topbar: 76 } },
    { name: 'rail', viewport: { width: 800, height: 700 }, expect: { sidebar: 78, inspector: null, topbar: 76 } },
    { name: 'phone', viewport: { width: 600, height: 800 }, expect: { sidebar: null, inspector: null, topbar: 68 } },
  ];
  for (const size of sizes) {
    it(`${size.name} ${size.viewport.width}x${size.viewport.height}`, async () => {
      const p = await boot(browser.context, { responses: healthyResponses(), viewport: size.viewport, storage: { [KEY]: conversation } });
      try {
        await p.endSplash();
        assert.deepEqual(await geometry(p), size.expect);
        const views = size.name === 'full' || size.name === 'narrow' ? VIEWS : ['chat', 'settings'];
        for (const view of views) {
          await p.page.evaluate((v) => {
            const item = document.querySelector(`.nav-item[data-view="${v}"]`);
            item.click();
          }, view);
          await p.page.screenshot({ path: artifactPath(`${size.name}-${view}.png`) });
        }
        // nothing overflows the window sideways
        const overflow = await p.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `no horizontal overflow (${overflow})`);
      } finally {
        await p.close();
      }
    });
  }

  it('colours state texts from data-state over any other rule', async () => {
    const p = await boot(browser.context, { responses: healthyResponses() });
    try {
      const colours = await p.page.evaluate(() => {
        const c = (id) => getComputedStyle(document.getElementById(id)).color;
        return {
          ready: c('diagnosticOverall'),
          pending: c('publicBridgeStatus'),
          boost: c('profileLabel'),
          dot: getComputedStyle(document.getElementById('coreDot')).backgroundColor,
          firmato: getComputedStyle(document.querySelector('dd[data-state="ready"]')).color,
        };
      });
      assert.deepEqual(colours, {
        ready: 'rgb(159, 200, 169)',
        pending: 'rgb(213, 173, 114)',
        boost: 'rgb(227, 200, 120)',
        dot: 'rgb(114, 184, 136)',
        firmato: 'rgb(159, 200, 169)',
      });
      await p.set('core_status', { error: 'Core is unavailable: refused' });
      await p.page.clock.runFor(2500);
      await p.settle();
      const offline = await p.page.evaluate(() => ({
        live: getComputedStyle(document.getElementById('coreLiveStatus')).color,
        profile: getComputedStyle(document.getElementById('profileLabel')).color,
        dot: getComputedStyle(document.getElementById('coreDot')).backgroundColor,
        stopOpacity: getComputedStyle(document.getElementById('coreStopButton')).opacity,
      }));
      assert.deepEqual(offline, { live: 'rgb(217, 165, 165)', profile: 'rgb(217, 165, 165)', dot: 'rgb(201, 133, 133)', stopOpacity: '0.45' });
    } finally {
      await p.close();
    }
  });
});
