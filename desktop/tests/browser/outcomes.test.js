'use strict';
// Outcomes the owner must see, at the narrowest window (980 px, where the
// inspector is hidden) and at a full one: a failed Core start, an approval
// whose challenge expired while its dialog was open, and no card figure or
// error that stopped being true.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('../lib/browser');
const { boot, healthyResponses, readinessReport } = require('../lib/harness');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const WIDTHS = [980, 1320];
const EXPIRED = 'APPROVAL_CONFIRM_DENIED: approval challenge expired';

async function openAt(width, responses, view) {
  const p = await boot(browser.context, { responses, viewport: { width, height: 760 } });
  await p.endSplash();
  if (view) await p.page.click(`.nav-item[data-view="${view}"]`);
  return p;
}

// The element's text when it is drawn and at least partly inside the window; null otherwise.
const onScreen = (p, id) =>
  p.page.evaluate((i) => {
    const el = document.getElementById(i);
    if (!el.checkVisibility({ checkVisibilityCSS: true })) return null;
    const box = el.getBoundingClientRect();
    const inside = box.width > 0 && box.height > 0 && box.bottom > 0 && box.right > 0 && box.top < window.innerHeight && box.left < window.innerWidth;
    return inside ? el.textContent : null;
  }, id);

// Runs the page clock for `ms` in steps, so every timer on the way fires and settles.
async function runFor(p, ms, step = 2500) {
  for (let done = 0; done < ms; done += step) {
    await p.page.clock.runFor(Math.min(step, ms - done));
    await p.settle();
  }
}

for (const width of WIDTHS) {
  describe(`at ${width} px`, () => {
    it('shows why a Core start failed beside the Core state, until the next action or a Core that answers', async () => {
      const refused = 'Core is unavailable: refused';
      const failure = 'Core did not become ready within the startup window';
      const p = await openAt(width, healthyResponses({ core_status: { error: refused }, core_start: { error: failure } }), 'settings');
      try {
        assert.equal(await onScreen(p, 'coreStartFailure'), null, 'nothing to say before a start');
        await p.page.click('#coreStartButton');
        await p.settle();
        assert.equal(await onScreen(p, 'coreStatus'), 'Core offline');
        assert.equal(await onScreen(p, 'coreStartFailure'), `Avvio del Core non riuscito: ${failure}`);
        await runFor(p, 5000);
        assert.equal(await onScreen(p, 'coreStartFailure'), `Avvio del Core non riuscito: ${failure}`, 'kept through the failing polls');

        await p.page.click('.nav-item[data-view="chat"]');
        await runFor(p, 2500);
        assert.equal(await onScreen(p, 'coreStartFailure'), null, 'the next action ends it');

        await p.page.click('.nav-item[data-view="settings"]');
        await p.page.click('#coreStartButton');
        await p.settle();
        assert.equal(await onScreen(p, 'coreStartFailure'), `Avvio del Core non riuscito: ${failure}`);
        await p.set('core_status', healthyResponses().core_status);
        await runFor(p, 2500);
        assert.equal(await onScreen(p, 'coreStatus'), 'Core READY · PID 4242');
        assert.equal(await onScreen(p, 'coreStartFailure'), null, 'a Core that answers ends it');
      } finally {
        await p.close();
      }
    });

    for (const from of ['publicationGrantButton', 'firstRunActivateBridge']) {
      it(`shows an approval whose challenge expired in its dialog (asked from #${from})`, async () => {
        const responses = healthyResponses({ owner_activate_grant: { hold: true }, ai_readiness: { result: readinessReport({ publicationGrantState: 'PENDING' }) } });
        const p = await openAt(width, responses, 'settings');
        try {
          const line = from === 'publicationGrantButton' ? 'publicBridgeStatus' : 'firstRunSummary';
          await p.page.click(`#${from}`);
          await p.settle();
          assert.equal(await onScreen(p, line), 'Conferma nel dialogo nativo di Kelvra AI X.');
          // The dialog stays open past the challenge's life while the
          // readiness polls go on; then the owner says Yes.
          await runFor(p, 96000);
          assert.ok((await p.count('ai_readiness')) >= 10);
          const [held] = await p.held('owner_activate_grant');
          await p.release(held.index, { error: EXPIRED });
          await p.settle();
          const shown = `Attivazione non completata: ${EXPIRED}`;
          assert.equal(await onScreen(p, line), shown);
          assert.equal(await p.text('publicBridgeStatus'), shown, 'the bridge panel says it too');
          await runFor(p, 20000);
          assert.equal(await onScreen(p, line), shown, 'kept through the readiness polls');

          await p.page.click('.nav-item[data-view="settings"]');
          await runFor(p, 10000);
          assert.notEqual(await p.text(line), shown, 'the next action ends it');
          assert.equal(await p.text('publicBridgeStatus'), 'Grant PENDING · conferma proprietario richiesta');
        } finally {
          await p.close();
        }
      });
    }

    it('shows no resource figure of a Core that stopped answering, and fresh ones when it answers again', async () => {
      const p = await openAt(width, healthyResponses());
      try {
        const rows = () => p.page.evaluate(() => ['coreRamNow', 'coreRamAvailable', 'coreDiskNow', 'coreRecoveryCount'].map((id) => document.getElementById(id).textContent));
        assert.deepEqual(await rows(), ['37 MiB', '18000 / 24000 MiB', '1.3 MiB / 50 GiB', '2']);
        await p.set('core_status', { error: 'Core is unavailable: refused' });
        await runFor(p, 2500);
        assert.equal(await p.text('coreStatus'), 'Core offline');
        assert.deepEqual(await rows(), ['—', '—', '—', '—']);
        const inspector = await p.page.evaluate(() => getComputedStyle(document.querySelector('.inspector')).display !== 'none');
        assert.equal(inspector, width > 1120, 'the card is in the inspector, shown only in wide windows');

        await p.set('core_status', { result: { ...healthyResponses().core_status.result, recoveryCount: 0, resources: { coreWorkingSetMiB: 12, managedBytes: 0 } } });
        await runFor(p, 2500);
        assert.deepEqual(await rows(), ['12 MiB', '18000 / 24000 MiB', '0 KiB / 50 GiB', '0']);
      } finally {
        await p.close();
      }
    });

    it('drops an install error once the model runtime came up', async () => {
      const down = 'local model runtime unavailable: connection refused';
      const responses = healthyResponses({
        local_model_status: { error: down },
        local_model_pull: { error: `local model install failed: ${down}` },
        ai_readiness: { result: readinessReport({ localRuntimeReady: false, localModelCount: 0, chatReady: false }) },
      });
      const p = await openAt(width, responses, 'models');
      try {
        const hint = await p.text('modelInstallStatus');
        await p.page.click('#installRecommendedModel');
        await p.settle();
        const failed = `Installazione non completata: local model install failed: ${down}`;
        assert.equal(await onScreen(p, 'modelInstallStatus'), failed);
        assert.equal(await onScreen(p, 'modelStatus'), 'Modello locale: runtime offline');
        // Still down: the error stays, through any number of polls.
        await runFor(p, 20000);
        assert.equal(await onScreen(p, 'modelInstallStatus'), failed);

        // The runtime comes up; the readiness poll sees it, and the models
        // card is drawn again without the error.
        await p.set('local_model_status', healthyResponses().local_model_status);
        await p.set('ai_readiness', healthyResponses().ai_readiness);
        await runFor(p, 10000);
        assert.equal(await onScreen(p, 'modelStatus'), 'Modello: qwen2.5-coder:1.5b · Ollama locale');
        assert.equal(await onScreen(p, 'modelInstallStatus'), hint);
      } finally {
        await p.close();
      }
    });

    it('keeps an install error that the runtime gave while it answered', async () => {
      const p = await openAt(width, healthyResponses({ local_model_pull: { error: 'local model install returned HTTP 500' } }), 'models');
      try {
        await p.page.click('#installRecommendedModel');
        await p.settle();
        const failed = 'Installazione non completata: local model install returned HTTP 500';
        assert.equal(await onScreen(p, 'modelInstallStatus'), failed);
        await p.page.click('#refreshModels');
        await runFor(p, 20000);
        assert.equal(await onScreen(p, 'modelInstallStatus'), failed);
      } finally {
        await p.close();
      }
    });
  });
}
