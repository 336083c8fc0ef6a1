'use strict';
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

async function ready(options = {}) {
  const p = await boot(browser.context, { responses: healthyResponses(), ...options });
  await p.endSplash();
  return p;
}

const activeState = (p) =>
  p.page.evaluate(() => ({
    panels: [...document.querySelectorAll('[data-view-panel].active')].map((e) => e.id),
    nav: [...document.querySelectorAll('.active[data-view]')].map((e) => e.dataset.view + (e.classList.contains('nav-item') ? '' : ':other')),
    eyebrow: document.getElementById('viewEyebrow').textContent,
    title: document.getElementById('viewTitle').textContent,
  }));

describe('views', () => {
  const views = [
    ['chat', 'Kelvra AI X · AUTONOMA E LOCALE', 'Chat operativa'],
    ['projects', 'PROJECT CAPSULES', 'Progetti Kelvra'],
    ['tasks', 'CLOSED LOOP', 'Task e verifiche'],
    ['integrations', 'KELVRA FABRIC', 'Plugin e integrazioni'],
    ['models', 'MODEL MANAGER', 'Modelli e Turbo'],
    ['memory', 'COMPACT KNOWLEDGE', 'Memoria e capsule'],
    ['evolution', 'CHAMPION / CHALLENGER', 'Kelvra Evolution'],
    ['settings', 'CONTROLLO UMANO', 'Impostazioni'],
  ];

  it('switches among the eight views from the navigation', async () => {
    const p = await ready();
    try {
      assert.deepEqual(await activeState(p), { panels: ['view-chat'], nav: ['chat'], eyebrow: views[0][1], title: views[0][2] });
      for (const [key, eyebrow, title] of views) {
        await p.page.click(`.nav-item[data-view="${key}"]`);
        assert.deepEqual(await activeState(p), { panels: [`view-${key}`], nav: [key], eyebrow, title });
      }
    } finally {
      await p.close();
    }
  });

  it('brand row, new-work button, command button and quick card mark the navigation item, never themselves', async () => {
    const p = await ready();
    try {
      await p.page.click('.nav-item[data-view="memory"]');
      await p.page.click('.brand');
      assert.deepEqual((await activeState(p)).nav, ['chat']);
      await p.page.click('#commandPalette');
      assert.deepEqual(await activeState(p), { panels: ['view-integrations'], nav: ['integrations'], eyebrow: 'KELVRA FABRIC', title: 'Plugin e integrazioni' });
      await p.page.click('.brand-name');
      await p.page.click('.quick-card[data-view="integrations"] .quick-title');
      assert.deepEqual((await activeState(p)).nav, ['integrations']);
      await p.page.click('.nav-item.utility');
      assert.deepEqual((await activeState(p)).nav, ['settings'], 'the footer item is marked and the main navigation is not');
    } finally {
      await p.close();
    }
  });

  it('an unknown view key shows the chat view', async () => {
    const p = await ready();
    try {
      await p.page.click('.nav-item[data-view="tasks"]');
      await p.page.evaluate(() => {
        const b = document.createElement('button');
        b.dataset.view = 'nowhere';
        b.id = 'probe';
        b.textContent = 'x';
        document.body.append(b);
      });
      await p.page.click('#probe');
      assert.deepEqual(await activeState(p), { panels: ['view-chat'], nav: ['chat'], eyebrow: views[0][1], title: views[0][2] });
    } finally {
      await p.close();
    }
  });

  it('static controls change nothing but their own look', async () => {
    const p = await ready();
    try {
      const before = await p.names();
      await p.page.click('.nav-item[data-view="projects"]');
      await p.page.click('text=Aggiungi progetto');
      await p.page.click('.recent-item');
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.click('.switch-row:has-text("Solo locale")');
      await p.page.click('.switch-row:has-text("Turbo Zero")');
      assert.equal(await p.page.isDisabled('#cloudModePreview'), true);
      assert.equal(await p.page.isDisabled('.switch-row:has-text("Blocco distruttivo nativo") input'), true);
      assert.deepEqual(await p.names(), before);
    } finally {
      await p.close();
    }
  });

  it('every control can be reached with the keyboard and carries a name', async () => {
    const p = await ready();
    try {
      const unnamed = await p.page.evaluate(() =>
        [...document.querySelectorAll('button, input, select, textarea')]
          .filter((el) => {
            const label = el.getAttribute('aria-label') || (el.labels && [...el.labels].map((l) => l.textContent).join('')) || el.textContent;
            return !label || !label.trim();
          })
          .map((el) => el.outerHTML.slice(0, 80)),
      );
      assert.deepEqual(unnamed, []);
      const notFocusable = await p.page.evaluate(() => [...document.querySelectorAll('[data-view], [data-prompt], [data-filter]')].filter((el) => el.tabIndex < 0).map((el) => el.outerHTML.slice(0, 60)));
      assert.deepEqual(notFocusable, []);
      // keyboard only: focus the settings item and open it with Enter
      await p.page.focus('.nav-item.utility');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.text('viewTitle'), 'Impostazioni');
      await p.page.focus('.nav-item[data-view="models"]');
      await p.page.keyboard.press('Space');
      assert.equal(await p.text('viewTitle'), 'Modelli e Turbo');
    } finally {
      await p.close();
    }
  });
});

describe('integrations', () => {
  const grid = (p) => p.page.$$eval('#integrationGrid .integration-card', (cards) => cards.map((c) => ({
    icon: c.querySelector('.integration-icon').textContent,
    status: c.querySelector('.integration-status').textContent,
    name: c.querySelector('h3').textContent,
    line: c.querySelector('.integration-line').textContent,
    foot: [...c.querySelectorAll('.integration-foot span')].map((s) => s.textContent),
  })));

  it('filters with the five buttons and counts visible / all', async () => {
    const p = await ready();
    try {
      await p.page.click('.nav-item[data-view="integrations"]');
      const cases = [
        ['Ecosistema Kelvra', 'kelvra', '8 / 27'],
        ['Sviluppo', 'developer', '4 / 27'],
        ['Cloud', 'cloud', '5 / 27'],
        ['AI / Turbo', 'ai', '5 / 27'],
        ['Tutte', 'all', '27 / 27'],
      ];
      assert.equal(await p.text('integrationCount'), '27 / 27');
      for (const [label, filter, count] of cases) {
        await p.page.click(`.filter[data-filter="${filter}"]`);
        assert.equal(await p.text('integrationCount'), count, label);
        assert.deepEqual(await p.page.$$eval('.filter.active', (els) => els.map((e) => e.textContent)), [label]);
        const cards = await grid(p);
        if (filter !== 'all') assert.ok(cards.every((c) => c.foot[0] === filter));
        const names = cards.map((c) => c.name);
        assert.equal(names.includes('Expo / EAS'), filter === 'all');
        assert.equal(names.includes('App Store Connect / TestFlight'), filter === 'all');
      }
      const cards = await grid(p);
      assert.deepEqual(cards[0], { icon: 'KW', status: 'declared', name: 'Kelvra WorkSpace', line: 'bidirectional · Kelvra Fabric + MCP', foot: ['kelvra', 'local-zero'] });
      const byName = Object.fromEntries(cards.map((c) => [c.name, c]));
      assert.equal(byName['Hugging Face free inference'].icon, 'HF');
      assert.equal(byName.GitHub.icon, 'G');
      assert.equal(byName['llama.cpp'].icon, 'L');
      assert.equal(byName['Expo / EAS'].icon, 'E/');
      assert.equal(byName['OpenAI API'].line, 'inbound model · Responses API');
      assert.equal(byName['llama.cpp'].line, 'local model · native + local API');
      // the style sheet shows the status pill in capitals
      assert.equal(await p.page.$eval('.integration-status', (e) => getComputedStyle(e).textTransform), 'uppercase');
    } finally {
      await p.close();
    }
  });

  it('a document without an integrations array gives an empty grid and 0 / 0', async () => {
    const p = await ready({ overrides: { '/integration-registry.json': { body: JSON.stringify({ schemaVersion: 1, integrations: 'none' }) } } });
    try {
      assert.equal(await p.text('integrationCount'), '0 / 0');
      assert.equal((await grid(p)).length, 0);
    } finally {
      await p.close();
    }
  });

  it('an unreadable document leaves the badge loading and the start-up going', async () => {
    const p = await ready({ overrides: { '/integration-registry.json': { status: 500, body: '<html>oops', type: 'text/html' } } });
    try {
      assert.equal(await p.text('integrationCount'), 'Caricamento…');
      assert.equal((await grid(p)).length, 0);
      assert.equal(await p.count('core_status'), 1, 'the start-up went on');
    } finally {
      await p.close();
    }
  });
});

describe('public plugin panel', () => {
  it('copies the endpoint and the download link from the publication origin', async () => {
    const p = await ready();
    try {
      await p.page.evaluate(() => {
        window.__copied = [];
        Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: (v) => { window.__copied.push(v); return Promise.resolve(); } } });
      });
      await p.page.click('.nav-item[data-view="integrations"]');
      assert.equal(await p.text('pluginEndpointText'), 'https://publish.kelvra.example/kelvra-ai-x/mcp');
      assert.equal(await p.text('pluginDownloadText'), 'KELVRA-AI-X-Plugin-0.1.2.zip');
      assert.equal(await p.text('publicMcpEndpoint'), 'https://publish.kelvra.example/kelvra-ai-x/mcp');
      await p.page.click('#copyPluginEndpoint');
      await p.settle();
      assert.equal(await p.text('pluginCopyStatus'), 'Endpoint MCP copiato negli appunti.');
      await p.page.click('#copyPluginDownload');
      await p.settle();
      assert.equal(await p.text('pluginCopyStatus'), 'Link download copiato negli appunti.');
      assert.deepEqual(await p.page.evaluate(() => window.__copied), [
        'https://publish.kelvra.example/kelvra-ai-x/mcp',
        'https://publish.kelvra.example/kelvra-ai-x/download/KELVRA-AI-X-Plugin-0.1.2.zip',
      ]);
      await p.page.evaluate(() => {
        Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) } });
      });
      await p.page.click('#copyPluginEndpoint');
      await p.settle();
      assert.equal(await p.text('pluginCopyStatus'), 'Copia non riuscita: Write permission denied.');
    } finally {
      await p.close();
    }
  });

  it('takes the origin from the one meta setting of the page', async () => {
    const fs = require('node:fs');
    const path = require('node:path');
    const html = fs.readFileSync(path.resolve(__dirname, '..', '..', 'index.html'), 'utf8').replace('content="https://publish.kelvra.example"', 'content="https://elsewhere.test"');
    const p = await ready({ overrides: { '/': { body: html, type: 'text/html' } } });
    try {
      assert.equal(await p.text('pluginEndpointText'), 'https://elsewhere.test/kelvra-ai-x/mcp');
      assert.equal(await p.text('publicMcpEndpoint'), 'https://publish.kelvra.example/kelvra-ai-x/mcp', 'then the readiness report names its own endpoint');
    } finally {
      await p.close();
    }
  });
});
