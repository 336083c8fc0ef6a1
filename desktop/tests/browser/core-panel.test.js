'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('../lib/browser');
const { boot, healthyResponses, coreSnapshot, readinessReport } = require('../lib/harness');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

async function settingsPage(responses) {
  const p = await boot(browser.context, { responses });
  await p.endSplash();
  await p.page.click('.nav-item[data-view="settings"]');
  return p;
}

const panel = (p) =>
  p.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return {
      coreStatus: t('coreStatus'),
      resourceChip: t('resourceChip'),
      coreLiveStatus: t('coreLiveStatus'),
      liveState: document.getElementById('coreLiveStatus').dataset.state,
      coreLiveSummary: t('coreLiveSummary'),
      profileLabel: t('profileLabel'),
      profile: document.getElementById('profileLabel').dataset.profile,
      coreRamNow: t('coreRamNow'),
      coreRamAvailable: t('coreRamAvailable'),
      coreDiskNow: t('coreDiskNow'),
      coreRecoveryCount: t('coreRecoveryCount'),
      preferredProfile: document.getElementById('preferredProfile').value,
      autoBoost: document.getElementById('autoBoostToggle').checked,
      coreControlMessage: t('coreControlMessage'),
      dot: document.getElementById('coreDot').className,
      startDisabled: document.getElementById('coreStartButton').disabled,
      stopDisabled: document.getElementById('coreStopButton').disabled,
    };
  });

describe('Core panel', () => {
  it('shows an online Core', async () => {
    const p = await settingsPage(healthyResponses());
    try {
      assert.deepEqual(await panel(p), {
        coreStatus: 'Core READY · PID 4242',
        resourceChip: 'Idle 37 MiB · BOOST',
        coreLiveStatus: 'Core locale operativo',
        liveState: 'ready',
        coreLiveSummary: 'Test CPU 9000 · 8 core logici · boost admitted by available memory',
        profileLabel: 'BOOST',
        profile: 'BOOST',
        coreRamNow: '37 MiB',
        coreRamAvailable: '18000 / 24000 MiB',
        coreDiskNow: '1.3 MiB / 50 GiB',
        coreRecoveryCount: '2',
        preferredProfile: 'boost',
        autoBoost: true,
        coreControlMessage: 'NORMAL RAM · OK disco · protocollo 1',
        dot: 'dot online',
        startDisabled: true,
        stopDisabled: false,
      });
    } finally {
      await p.close();
    }
  });

  it('labels a paused profile and fills defaults for a sparse snapshot', async () => {
    const sparse = { pid: 9, protocolVersion: 1, recommendedActiveProfile: 'PAUSED', config: { managedDiskCapGiB: 0, autoBoost: false, preferredProfile: 'base' } };
    const p = await settingsPage(healthyResponses({ core_status: { result: sparse } }));
    try {
      const view = await panel(p);
      assert.equal(view.profileLabel, 'IDLE · IN ATTESA');
      assert.equal(view.profile, 'PAUSED');
      assert.equal(view.resourceChip, 'Idle 0 MiB · IDLE · IN ATTESA');
      assert.equal(view.coreDiskNow, '0 KiB / 50 GiB');
      assert.equal(view.coreLiveSummary, 'CPU · 0 core logici · Governor pronto');
      assert.equal(view.preferredProfile, 'base');
      assert.equal(view.autoBoost, false);
      assert.equal(view.coreRecoveryCount, '0');
    } finally {
      await p.close();
    }
  });

  it('shows an offline Core, and no resource figure of its last run', async () => {
    const p = await settingsPage(healthyResponses());
    try {
      await p.set('core_status', { error: 'Core is unavailable: connection refused' });
      await p.page.clock.runFor(2500);
      await p.settle();
      const view = await panel(p);
      assert.equal(view.coreStatus, 'Core offline');
      assert.equal(view.resourceChip, 'Core da recuperare');
      assert.equal(view.coreLiveStatus, 'Core non raggiungibile');
      assert.equal(view.liveState, 'offline');
      assert.equal(view.coreLiveSummary, 'Core is unavailable: connection refused');
      assert.equal(view.profileLabel, 'OFFLINE');
      assert.equal(view.profile, 'PAUSED');
      assert.equal(view.coreControlMessage, 'Configurazione conservata. Avvio manuale disponibile.');
      assert.equal(view.dot, 'dot offline');
      assert.equal(view.startDisabled, false);
      assert.equal(view.stopDisabled, true);
      assert.deepEqual([view.coreRamNow, view.coreRamAvailable, view.coreDiskNow, view.coreRecoveryCount], ['—', '—', '—', '—']);
      assert.equal(view.preferredProfile, 'boost', 'the settings keep their values');

      await p.set('core_status', { error: '' });
      await p.page.clock.runFor(2500);
      await p.settle();
      assert.equal((await panel(p)).coreLiveSummary, 'Il watchdog tenterà il recupero locale.');
    } finally {
      await p.close();
    }
  });

  it('stops cleanly: waits 220 ms, then shows the manual stop until a refresh fails', async () => {
    const p = await settingsPage(healthyResponses());
    try {
      await p.set('core_status', { error: 'Core is unavailable: connection refused' });
      await p.page.click('#coreStopButton');
      await p.settle();
      assert.equal(await p.text('coreControlMessage'), 'Arresto pulito richiesto…');
      assert.equal(await p.count('core_shutdown'), 1);
      assert.equal((await panel(p)).coreStatus, 'Core READY · PID 4242', 'still online during the 220 ms');
      await p.page.clock.runFor(219);
      await p.settle();
      assert.equal((await panel(p)).coreStatus, 'Core READY · PID 4242');
      const readinessBefore = await p.count('ai_readiness');
      await p.page.clock.runFor(1);
      await p.settle();
      assert.equal(await p.count('ai_readiness'), readinessBefore + 1, 'the readiness panels follow the stop');
      const view = await panel(p);
      assert.equal(view.coreStatus, 'Core offline');
      assert.equal(view.coreLiveSummary, 'Core arrestato manualmente. Le impostazioni restano salvate.');
      assert.equal(view.stopDisabled, true);
      assert.equal(view.startDisabled, false);
      // the splash (420) + 220 put the next Core tick at 2500: the failure then replaces the text
      await p.page.clock.runFor(2500);
      await p.settle();
      assert.equal((await panel(p)).coreLiveSummary, 'Core is unavailable: connection refused');
    } finally {
      await p.close();
    }
  });

  it('shows a failed stop in the control message and changes nothing else', async () => {
    const p = await settingsPage(healthyResponses({ core_shutdown: { error: 'Core is unavailable: reset by peer' } }));
    try {
      await p.page.click('#coreStopButton');
      await p.settle();
      // successful polls leave the failure on screen until the next action
      await p.page.clock.runFor(5000);
      await p.settle();
      const view = await panel(p);
      assert.equal(view.coreControlMessage, 'Core is unavailable: reset by peer');
      assert.equal(view.coreStatus, 'Core READY · PID 4242');
      assert.equal(view.dot, 'dot online');
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.clock.runFor(2500);
      await p.settle();
      assert.equal((await panel(p)).coreControlMessage, 'NORMAL RAM · OK disco · protocollo 1');
    } finally {
      await p.close();
    }
  });

  it('starts the Core from offline, and shows a failed start in the live summary', async () => {
    const p = await settingsPage(healthyResponses({ core_status: { error: 'Core is unavailable: refused' } }));
    try {
      assert.equal((await panel(p)).coreStatus, 'Core offline');
      await p.set('core_start', { hold: true });
      await p.page.click('#coreStartButton');
      await p.settle();
      assert.equal(await p.text('coreControlMessage'), 'Avvio e verifica del Core locale…');
      const readinessBefore = await p.count('ai_readiness');
      const [held] = await p.held('core_start');
      await p.release(held.index, { result: coreSnapshot({ pid: 5151 }) });
      await p.settle();
      assert.equal(await p.count('ai_readiness'), readinessBefore + 1, 'the readiness panels follow the start');
      const view = await panel(p);
      assert.equal(view.coreStatus, 'Core READY · PID 5151');
      assert.equal(view.dot, 'dot online');
      assert.equal(view.startDisabled, true);

      await p.set('core_status', { error: 'Core is unavailable: refused' });
      await p.page.clock.runFor(2500);
      await p.settle();
      await p.set('core_start', { error: 'Core did not become ready within the startup window' });
      await p.page.click('#coreStartButton');
      await p.settle();
      assert.equal((await panel(p)).coreLiveSummary, 'Core did not become ready within the startup window');
      assert.equal((await panel(p)).coreStatus, 'Core offline');

      // the failed start stays on screen through the failing polls, until the next action
      await p.page.clock.runFor(5000);
      await p.settle();
      assert.equal(await p.count('core_status') >= 3, true);
      assert.equal((await panel(p)).coreLiveSummary, 'Core did not become ready within the startup window');
      await p.page.click('.nav-item[data-view="chat"]');
      await p.page.clock.runFor(2500);
      await p.settle();
      assert.equal((await panel(p)).coreLiveSummary, 'Core is unavailable: refused');
    } finally {
      await p.close();
    }
  });

  it('keeps both start buttons disabled while a start runs, whatever the polls find meanwhile', async () => {
    const p = await settingsPage(
      healthyResponses({
        core_status: { error: 'Core is unavailable: refused' },
        ai_readiness: { result: readinessReport({ coreReady: false, chatReady: false }) },
      }),
    );
    const buttons = () =>
      p.page.evaluate(() => ['coreStartButton', 'firstRunRecoverCore'].map((id) => document.getElementById(id).disabled));
    try {
      assert.deepEqual(await buttons(), [false, false]);
      await p.set('core_start', { hold: true });
      await p.page.click('#coreStartButton');
      await p.settle();
      assert.deepEqual(await buttons(), [true, true]);
      // A failing status poll and a readiness refresh answer while the start runs.
      await p.page.clock.runFor(10000);
      await p.settle();
      assert.equal(await p.count('core_status') >= 3, true);
      assert.deepEqual(await buttons(), [true, true]);
      await p.page.evaluate(() => document.getElementById('firstRunRecoverCore').click());
      await p.settle();
      assert.equal(await p.count('core_start'), 1, 'no second start while one runs');

      const [held] = await p.held('core_start');
      await p.release(held.index, { error: 'no owner-scoped loopback port is available for Kelvra AI Core' });
      await p.settle();
      assert.deepEqual(await buttons(), [false, false]);
      assert.equal(await p.text('coreStartFailure'), 'Avvio del Core non riuscito: no owner-scoped loopback port is available for Kelvra AI Core');
    } finally {
      await p.close();
    }
  });

  it('sends settings with their exact arguments and refreshes after', async () => {
    const p = await settingsPage(healthyResponses());
    try {
      const before = await p.count('core_status');
      await p.page.selectOption('#preferredProfile', 'base');
      await p.settle();
      await p.page.click('#autoBoostToggle');
      await p.settle();
      const calls = await p.calls('core_update_config');
      assert.deepEqual(
        calls.map((c) => c.args),
        [
          { preferredProfile: 'base', autoBoost: null, safetyReserveMib: null, managedDiskCapGib: null },
          { preferredProfile: null, autoBoost: false, safetyReserveMib: null, managedDiskCapGib: null },
        ],
      );
      assert.equal(await p.count('core_status'), before + 2, 'each successful change refreshes the Core');
      // the refresh puts the stored preference back on screen
      assert.equal((await panel(p)).preferredProfile, 'boost');
      assert.equal((await panel(p)).autoBoost, true);
    } finally {
      await p.close();
    }
  });

  it('shows a refused setting and sends nothing while the Core is offline', async () => {
    const p = await settingsPage(healthyResponses({ core_update_config: { error: 'INVALID_PROFILE: preferredProfile must be auto, base or boost' } }));
    try {
      await p.page.selectOption('#preferredProfile', 'auto');
      await p.settle();
      assert.equal(await p.text('coreControlMessage'), 'INVALID_PROFILE: preferredProfile must be auto, base or boost');

      await p.set('core_status', { error: 'Core is unavailable: refused' });
      await p.page.clock.runFor(2500);
      await p.settle();
      assert.equal(await p.text('coreControlMessage'), 'INVALID_PROFILE: preferredProfile must be auto, base or boost', 'the refusal stays until the next action');
      await p.page.selectOption('#preferredProfile', 'base');
      await p.page.click('#autoBoostToggle');
      await p.settle();
      assert.equal(await p.count('core_update_config'), 1, 'nothing sent while offline');
      await p.page.clock.runFor(2500);
      await p.settle();
      assert.equal(await p.text('coreControlMessage'), 'Configurazione conservata. Avvio manuale disponibile.');
    } finally {
      await p.close();
    }
  });

  it('lets a start overlap a polling refresh; the last answer decides', async () => {
    const p = await settingsPage(healthyResponses({ core_status: { error: 'Core is unavailable: refused' } }));
    try {
      await p.set('core_status', { hold: true });
      await p.page.clock.runFor(2500);
      await p.page.click('#coreStartButton');
      await p.settle();
      assert.equal((await panel(p)).coreStatus, 'Core READY · PID 5151');
      const [held] = await p.held('core_status');
      await p.release(held.index, { error: 'Core is unavailable: late answer' });
      await p.settle();
      assert.equal((await panel(p)).coreLiveSummary, 'Core is unavailable: late answer');
    } finally {
      await p.close();
    }
  });
});
