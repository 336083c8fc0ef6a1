'use strict';
// Every value that reaches the page from a command, local storage or the
// registry must be shown as text and never become markup.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('../lib/browser');
const { boot, healthyResponses } = require('../lib/harness');

const H = (tag) => `<img src="x" data-pwn="${tag}" onerror="window.__pwned=(window.__pwned||[]).concat('${tag}')"><b class="pwn">${tag}</b><script>window.__pwned=['script-${tag}']</script>`;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const registry = {
  schemaVersion: 1,
  integrations: [{ id: H('id'), name: H('name'), category: 'kelvra', direction: H('direction'), transport: H('transport'), status: H('status'), costPolicy: H('cost') }],
};

const hostileOnline = () =>
  healthyResponses({
    foundation_status: { result: { version: H('version') } },
    core_status: {
      result: {
        pid: H('pid'),
        protocolVersion: H('protocol'),
        recoveryCount: H('recovery'),
        recommendedActiveProfile: H('profile'),
        decisionReason: H('reason'),
        hardware: { cpuBrand: H('cpu'), logicalCores: H('cores'), totalMemoryMiB: H('total'), availableMemoryMiB: H('avail') },
        resources: { coreWorkingSetMiB: H('ws'), managedBytes: 5, memoryPressure: H('pressure'), diskState: H('disk') },
        config: { preferredProfile: H('pref'), autoBoost: true, managedDiskCapGiB: H('cap') },
      },
    },
    local_model_status: { result: { runtime: H('runtime'), endpoint: H('endpoint'), models: [{ name: H('model1') }, { name: H('model2') }] } },
    local_model_chat: { result: { model: H('chatmodel'), content: H('reply') } },
    local_model_pull: { result: { model: H('pulled') } },
    ai_readiness: { result: { coreReady: true, publicBridgeReady: false, publicationGrantState: H('grant'), mcpEndpoint: H('mcp'), pluginVersion: H('plugin') } },
    cloud_link_status: { result: { configured: true, fresh: true, heartbeatAgeMs: 10, repository: H('repo') } },
    owner_activate_grant: { error: H('granterror') },
  });

async function assertNoMarkup(p, label) {
  const found = await p.page.evaluate(() => ({
    imgs: document.querySelectorAll('img[data-pwn]').length,
    bolds: document.querySelectorAll('b.pwn').length,
    scripts: document.scripts.length,
    pwned: window.__pwned || null,
  }));
  assert.deepEqual(found, { imgs: 0, bolds: 0, scripts: 1, pwned: null }, label);
}

const bodyText = (p) => p.page.evaluate(() => document.body.textContent + [...document.querySelectorAll('option')].map((o) => o.textContent).join('|'));

describe('hostile values stay text', () => {
  it('in the Core panel, models, chat, readiness, Cloud-Link, registry and stored history', async () => {
    const storage = { 'kelvra-ai-x.chat.history.v1': JSON.stringify([{ role: 'user', content: H('stored') }, { role: 'assistant', content: H('storedreply') }]) };
    const p = await boot(browser.context, { responses: hostileOnline(), storage, overrides: { '/integration-registry.json': { body: JSON.stringify(registry) } } });
    try {
      await p.endSplash();
      await p.page.fill('#prompt', H('typed'));
      await p.page.press('#prompt', 'Enter');
      await p.settle();
      await p.page.click('.nav-item[data-view="models"]');
      await p.page.click('#installRecommendedModel');
      await p.settle();
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.click('#publicationGrantButton');
      await p.settle();
      await assertNoMarkup(p, 'online values');
      // the failed activation's text stays until the next action; the readiness
      // refresh after that shows the grant's state
      assert.equal(await p.text('publicBridgeStatus'), `Attivazione non completata: ${H('granterror')}`);
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.clock.runFor(10000);
      await p.settle();

      const text = await bodyText(p);
      for (const tag of ['cpu', 'reason', 'pressure', 'disk', 'protocol', 'ws', 'avail', 'total', 'recovery', 'profile', 'cap', 'model1', 'model2', 'endpoint', 'reply', 'stored', 'storedreply', 'typed', 'mcp', 'repo', 'name', 'status', 'cost', 'transport', 'pulled']) {
        assert.ok(text.includes(H(tag)), `${tag} is shown literally`);
      }
      assert.ok(text.includes(`${H('direction').replaceAll('-', ' ')} · ${H('transport')}`), 'direction is shown literally, dashes as blanks');
      assert.ok(text.includes(`Grant ${H('grant').toUpperCase()} · conferma proprietario richiesta`), 'grant state is shown literally, upper-cased');
      // and a second failure again, with its readiness refresh held
      await p.set('ai_readiness', { hold: true });
      await p.page.click('#publicationGrantButton');
      await p.settle();
      assert.equal(await p.text('publicBridgeStatus'), `Attivazione non completata: ${H('granterror')}`);

      // failures that carry hostile text
      await p.set('core_status', { error: H('coreerror') });
      await p.set('cloud_link_status', { error: H('clouderror') });
      await p.set('local_model_status', { error: H('modelerror') });
      await p.set('local_model_chat', { error: H('chaterror') });
      await p.set('local_model_pull', { error: H('pullerror') });
      await p.set('core_shutdown', { error: H('stoperror') });
      await p.page.clock.runFor(5000);
      await p.settle();
      await p.page.click('#refreshDiagnostics');
      await p.settle();
      await p.page.click('.nav-item[data-view="models"]');
      await p.page.click('#installRecommendedModel');
      await p.settle();
      await p.page.click('.nav-item[data-view="chat"]');
      await p.page.fill('#prompt', 'x');
      await p.page.press('#prompt', 'Enter');
      await p.settle();
      await assertNoMarkup(p, 'failure texts');
      const after = await bodyText(p);
      for (const tag of ['coreerror', 'clouderror', 'modelerror', 'chaterror', 'pullerror']) {
        assert.ok(after.includes(H(tag)), `${tag} is shown literally`);
      }
      assert.deepEqual(await p.csp(), []);
      assert.deepEqual(p.pageErrors, []);
    } finally {
      await p.close();
    }
  });

  it('a model select built from hostile names holds plain options only', async () => {
    const p = await boot(browser.context, { responses: hostileOnline() });
    try {
      const options = await p.page.$$eval('#modelSelect option', (os) => os.map((o) => [o.value, o.text, o.children.length]));
      assert.deepEqual(options, [
        [H('model1'), H('model1'), 0],
        [H('model2'), H('model2'), 0],
      ]);
    } finally {
      await p.close();
    }
  });
});
