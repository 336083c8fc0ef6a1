'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('../lib/browser');
const { boot, healthyResponses, readinessReport } = require('../lib/harness');

const ONBOARDING = 'kelvra-ai-x.onboarding.v1';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

async function settingsPage(responses, storage) {
  const p = await boot(browser.context, { responses, storage });
  await p.endSplash();
  await p.page.click('.nav-item[data-view="settings"]');
  return p;
}

const panels = (p) =>
  p.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const mark = (id) => [el(id).textContent, el(id).dataset.state || null];
    return {
      firstRunHidden: el('firstRunPanel').hidden,
      firstRun: ['firstRunCore', 'firstRunRuntime', 'firstRunModel', 'firstRunBridge'].map(mark),
      summary: el('firstRunSummary').textContent,
      recoverDisabled: el('firstRunRecoverCore').disabled,
      activateDisabled: el('firstRunActivateBridge').disabled,
      diag: ['diagCore', 'diagPlugin', 'diagRuntime', 'diagModel', 'diagBridge'].map(mark),
      overall: mark('diagnosticOverall'),
      action: el('diagnosticAction').textContent,
      heading: mark('aiReadiness'),
      bridge: mark('publicBridgeStatus'),
      endpoint: el('publicMcpEndpoint').textContent,
      grantButton: [el('publicationGrantButton').textContent, el('publicationGrantButton').disabled],
    };
  });

const R = ['PRONTO', 'ready'];
const OPT = ['OPZIONALE / DA CONFIGURARE', 'pending'];
const REQ = ['AZIONE RICHIESTA', 'pending'];

describe('readiness matrix', () => {
  const cases = [
    {
      name: 'all ready but the bridge',
      report: readinessReport(),
      expect: {
        firstRun: [R, R, R, OPT],
        summary: 'Kelvra AI X locale è pronta. Il bridge pubblico resta opzionale.',
        recoverDisabled: true,
        activateDisabled: false,
        diag: [R, R, R, R, OPT],
        overall: ['Kelvra AI X locale operativa', 'ready'],
        action: 'Azione opzionale: conferma il grant proprietario per il bridge pubblico.',
        heading: ['AI locale pronta · Core + modello', 'ready'],
        bridge: ['Grant PENDING · conferma proprietario richiesta', 'pending'],
        grantButton: ['Attiva bridge pubblico', false],
      },
    },
    {
      name: 'bridge active',
      report: readinessReport({ publicBridgeReady: true, publicationGrantState: 'ACTIVE', pluginVersion: '0.1.2' }),
      expect: {
        firstRun: [R, R, R, R],
        activateDisabled: true,
        overall: ['Kelvra AI X locale operativa', 'ready'],
        action: 'Nessuna azione richiesta.',
        bridge: ['Bridge pubblico attivo · plugin 0.1.2', 'ready'],
        grantButton: ['Bridge pubblico attivo', true],
      },
    },
    {
      name: 'Core not ready',
      report: readinessReport({ coreReady: false, chatReady: false, publicationGrantState: 'UNAVAILABLE', publicationGrantRevision: null }),
      expect: {
        firstRun: [REQ, R, R, OPT],
        summary: 'Avvia il Core per completare il setup minimo.',
        recoverDisabled: false,
        activateDisabled: true,
        diag: [REQ, R, R, R, OPT],
        overall: ['Intervento richiesto', 'pending'],
        action: 'Azione: avvia o recupera il Core.',
        heading: ['Core/runtime rilevati · modello da verificare', 'pending'],
        bridge: ['Grant UNAVAILABLE · conferma proprietario richiesta', 'pending'],
        grantButton: ['Attiva bridge pubblico', true],
      },
    },
    {
      name: 'no runtime',
      report: readinessReport({ localRuntimeReady: false, localModelCount: 0, chatReady: false, publicationGrantState: 'pending' }),
      expect: {
        firstRun: [R, OPT, OPT, OPT],
        summary: 'Setup minimo completato. Puoi usare Core/plugin e collegare Ollama quando vuoi.',
        overall: ['Prodotto operativo · setup opzionale incompleto', 'ready'],
        action: 'Azione opzionale: collega Ollama per la chat locale.',
        heading: ['Core disponibile · runtime modello da collegare', 'pending'],
        bridge: ['Grant PENDING · conferma proprietario richiesta', 'pending'],
      },
    },
    {
      name: 'report without a model count',
      report: (() => {
        const r = readinessReport({ chatReady: false });
        delete r.localModelCount;
        return r;
      })(),
      expect: {
        firstRun: [R, R, OPT, OPT],
        summary: 'Ollama è pronto. Installa un modello per usare la chat locale.',
        action: 'Azione opzionale: installa un modello locale.',
        heading: ['Core/runtime rilevati · modello da verificare', 'pending'],
      },
    },
    {
      name: 'plugin not ready, endpoint from the report',
      report: readinessReport({ pluginPublicReady: false, mcpEndpoint: 'https://other.test/kelvra-ai-x/mcp' }),
      expect: {
        diag: [R, REQ, R, R, OPT],
        overall: ['Intervento richiesto', 'pending'],
        endpoint: 'https://other.test/kelvra-ai-x/mcp',
      },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const p = await settingsPage(healthyResponses({ ai_readiness: { result: c.report } }));
      try {
        const view = await panels(p);
        for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(view[key], value, key);
      } finally {
        await p.close();
      }
    });
  }

  it('keeps every readiness text when a refresh fails', async () => {
    const p = await settingsPage(healthyResponses());
    try {
      const before = await panels(p);
      await p.set('ai_readiness', { error: 'Core is unavailable: refused' });
      await p.page.clock.runFor(10000);
      await p.settle();
      assert.equal(await p.count('ai_readiness'), 2);
      assert.deepEqual(await panels(p), before);
    } finally {
      await p.close();
    }
  });
});

describe('first-run panel', () => {
  it('hides once dismissed while the Core is ready, and comes back when it is not', async () => {
    const p = await settingsPage(healthyResponses());
    try {
      assert.equal((await panels(p)).firstRunHidden, false);
      await p.page.click('#dismissFirstRun');
      assert.equal((await panels(p)).firstRunHidden, true);
      assert.equal(await p.page.evaluate((k) => localStorage.getItem(k), ONBOARDING), 'dismissed');
      await p.set('ai_readiness', { result: readinessReport({ coreReady: false }) });
      await p.page.clock.runFor(10000);
      await p.settle();
      assert.equal((await panels(p)).firstRunHidden, false);
      await p.set('ai_readiness', { result: readinessReport() });
      await p.page.clock.runFor(10000);
      await p.settle();
      assert.equal((await panels(p)).firstRunHidden, true);
    } finally {
      await p.close();
    }
  });

  it('stays shown when dismissed before any report, until a report finds the Core ready', async () => {
    const p = await boot(browser.context, { responses: healthyResponses({ ai_readiness: { error: 'not yet' } }) });
    try {
      await p.endSplash();
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.click('#dismissFirstRun');
      assert.equal((await panels(p)).firstRunHidden, false);
      assert.equal(await p.page.evaluate((k) => localStorage.getItem(k), ONBOARDING), 'dismissed');
      await p.set('ai_readiness', { result: readinessReport() });
      await p.page.clock.runFor(10000);
      await p.settle();
      assert.equal((await panels(p)).firstRunHidden, true);
    } finally {
      await p.close();
    }
  });

  it('reads a stored dismissal at start, and ignores other values', async () => {
    for (const [value, hidden] of [['dismissed', true], ['yes', false], ['"dismissed"', false]]) {
      const p = await settingsPage(healthyResponses(), { [ONBOARDING]: value });
      try {
        assert.equal((await panels(p)).firstRunHidden, hidden, value);
      } finally {
        await p.close();
      }
    }
  });

  it('opens the models view and recovers the Core from its buttons', async () => {
    const p = await settingsPage(healthyResponses({ ai_readiness: { result: readinessReport({ coreReady: false }) }, core_status: { error: 'Core is unavailable: refused' } }));
    try {
      await p.page.click('#firstRunRecoverCore');
      await p.settle();
      assert.equal(await p.count('core_start'), 1);
      assert.equal(await p.text('coreStatus'), 'Core READY · PID 5151');
      await p.page.click('#firstRunOpenModels');
      assert.equal(await p.text('viewTitle'), 'Modelli e Turbo');
      assert.equal(await p.page.evaluate(() => document.querySelector('.nav-item.active').dataset.view), 'models');
    } finally {
      await p.close();
    }
  });
});

describe('publication grant activation', () => {
  const outcomes = [
    { name: 'owner says No', response: { result: { approved: false, cancelled: true } }, status: 'Attivazione annullata dal proprietario.' },
    { name: 'owner says Yes', response: { result: { approved: true, grant: { state: 'ACTIVE' } } }, status: 'Conferma nel dialogo nativo di Kelvra AI X.' },
    { name: 'answer without approved', response: { result: {} }, status: 'Conferma nel dialogo nativo di Kelvra AI X.' },
    { name: 'failure', response: { error: 'GRANT_NOT_FOUND: workspace grant was not found' }, status: 'Attivazione non completata: GRANT_NOT_FOUND: workspace grant was not found' },
  ];
  for (const outcome of outcomes) {
    it(outcome.name, async () => {
      const p = await settingsPage(healthyResponses({ owner_activate_grant: { hold: true }, ai_readiness: { result: readinessReport({ publicationGrantState: 'pending' }) } }));
      try {
        await p.page.click('#publicationGrantButton');
        await p.settle();
        assert.deepEqual((await panels(p)).grantButton, ['Attendo conferma…', true]);
        assert.equal(await p.text('publicBridgeStatus'), 'Conferma nel dialogo nativo di Kelvra AI X.');
        assert.deepEqual((await p.calls('owner_activate_grant'))[0].args, { grantId: 'kelvra-ai-x-publication-readonly' });

        // hold the follow-up readiness so the outcome text can be seen
        await p.set('ai_readiness', { hold: true });
        const [held] = await p.held('owner_activate_grant');
        await p.release(held.index, outcome.response);
        await p.settle();
        assert.equal(await p.text('publicBridgeStatus'), outcome.status);
        assert.equal(await p.count('ai_readiness'), 2, 'the readiness refresh follows every outcome');

        const [readiness] = await p.held('ai_readiness');
        const after = outcome.name === 'owner says Yes' ? readinessReport({ publicBridgeReady: true, publicationGrantState: 'ACTIVE' }) : readinessReport({ publicationGrantState: 'pending' });
        await p.release(readiness.index, { result: after });
        await p.set('ai_readiness', { result: after });
        await p.settle();
        const view = await panels(p);
        if (outcome.name === 'owner says Yes') {
          assert.deepEqual(view.bridge, ['Bridge pubblico attivo · plugin 0.1.2', 'ready']);
          assert.deepEqual(view.grantButton, ['Bridge pubblico attivo', true]);
        } else if (outcome.name === 'answer without approved') {
          assert.deepEqual(view.bridge, ['Grant PENDING · conferma proprietario richiesta', 'pending']);
          assert.deepEqual(view.grantButton, ['Attiva bridge pubblico', false]);
        } else {
          // an outcome the owner must read outlasts the readiness answers
          // (5 s of them) until the owner's next action
          assert.deepEqual(view.grantButton, ['Attiva bridge pubblico', false]);
          await p.page.clock.runFor(5000);
          await p.settle();
          assert.equal(await p.text('publicBridgeStatus'), outcome.status);
          await p.page.clock.runFor(10000);
          await p.settle();
          assert.equal(await p.count('ai_readiness') >= 3, true);
          assert.equal(await p.text('publicBridgeStatus'), outcome.status);
          await p.page.click('.nav-item[data-view="settings"]');
          await p.page.clock.runFor(10000);
          await p.settle();
          assert.deepEqual((await panels(p)).bridge, ['Grant PENDING · conferma proprietario richiesta', 'pending']);
        }
      } finally {
        await p.close();
      }
    });
  }

  it('first-run "Attiva bridge" acts as the grant button, and does nothing while it is disabled', async () => {
    const p = await settingsPage(healthyResponses());
    try {
      await p.page.click('#firstRunActivateBridge');
      await p.settle();
      assert.equal(await p.count('owner_activate_grant'), 1);
      await p.page.evaluate(() => {
        document.getElementById('publicationGrantButton').disabled = true;
      });
      await p.page.click('#firstRunActivateBridge');
      await p.settle();
      assert.equal(await p.count('owner_activate_grant'), 1);
    } finally {
      await p.close();
    }
  });
});

describe('Cloud-Link and background runtime', () => {
  const cloud = (p) =>
    p.page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      return {
        badge: [el('cloudLinkBadge').textContent, el('cloudLinkBadge').dataset.state],
        state: [el('cloudLinkState').textContent, el('cloudLinkState').dataset.state],
        age: el('cloudHeartbeatAge').textContent,
        repo: el('cloudLinkRepository').textContent,
        mode: el('cloudRuntimeMode').textContent,
        sync: el('cloudMemorySync').textContent,
      };
    });
  const cases = [
    [{ result: { configured: true, fresh: true, heartbeatAgeMs: 1499, repository: 'owner/node' } }, { badge: ['COLLEGATO', 'ready'], state: ['COLLEGATO', 'ready'], age: '1 s', repo: 'owner/node' }],
    [{ result: { configured: true, fresh: false, heartbeatAgeMs: 1500, repository: null } }, { badge: ['STALE', 'pending'], state: ['STALE', 'pending'], age: '2 s', repo: '—' }],
    [{ result: { configured: true, fresh: false, heartbeatAgeMs: -20, repository: '' } }, { age: '0 s', repo: '—' }],
    [{ result: { configured: false, fresh: false, heartbeatAgeMs: null, repository: null } }, { badge: ['NON CONFIGURATO', 'pending'], state: ['NON CONFIGURATO', 'pending'], age: '—' }],
    [{ error: 'Cloud-Link status file invalid: bad json' }, { badge: ['NON CONFIGURATO', 'pending'], state: ['Errore: Cloud-Link status file invalid: bad json', 'pending'], age: '—', repo: '—' }],
  ];
  for (const [response, expected] of cases) {
    it(JSON.stringify(response).slice(0, 70), async () => {
      const p = await settingsPage(healthyResponses());
      try {
        await p.set('cloud_link_status', response);
        await p.page.clock.runFor(5000);
        await p.settle();
        const view = await cloud(p);
        for (const [key, value] of Object.entries(expected)) assert.deepEqual(view[key], value, key);
        assert.equal(view.mode, 'LOCAL_ONLY');
        assert.equal(view.sync, 'OFF · opt-in');
      } finally {
        await p.close();
      }
    });
  }

  it('recovers from a failed Cloud-Link refresh on the next success', async () => {
    const p = await settingsPage(healthyResponses({ cloud_link_status: [{ error: 'Cloud-Link status file unavailable: EACCES' }, healthyResponses().cloud_link_status] }));
    try {
      assert.equal((await cloud(p)).state[0], 'Errore: Cloud-Link status file unavailable: EACCES');
      await p.page.clock.runFor(5000);
      await p.settle();
      assert.deepEqual((await cloud(p)).state, ['COLLEGATO', 'ready']);
    } finally {
      await p.close();
    }
  });

  it('shows the background runtime row', async () => {
    const cases = [
      [{ result: { running: true, autostartEnabled: true } }, ['ATTIVO · autostart', 'ready']],
      [{ result: { running: true, autostartEnabled: false } }, ['ATTIVO · autostart da verificare', 'ready']],
      [{ result: { running: false, autostartEnabled: false } }, ['ATTIVO · autostart da verificare', 'pending']],
      [{ error: 'Command background_runtime_status not found' }, ['NON DISPONIBILE', 'pending']],
    ];
    const p = await settingsPage(healthyResponses());
    try {
      for (const [response, expected] of cases) {
        await p.set('background_runtime_status', response);
        await p.page.clock.runFor(10000);
        await p.settle();
        assert.deepEqual(await p.page.evaluate(() => [document.getElementById('diagBackgroundRuntime').textContent, document.getElementById('diagBackgroundRuntime').dataset.state]), expected);
      }
    } finally {
      await p.close();
    }
  });

  it('diagnostics refresh runs Core, models, readiness and Cloud-Link one after the other', async () => {
    const p = await settingsPage(healthyResponses({ local_model_status: [healthyResponses().local_model_status, { hold: true }] }));
    try {
      const start = (await p.names()).length;
      await p.page.click('#refreshDiagnostics');
      await p.settle();
      assert.deepEqual((await p.names()).slice(start), ['core_status', 'local_model_status'], 'readiness waits for the model refresh');
      const [held] = await p.held('local_model_status');
      await p.release(held.index, healthyResponses().local_model_status);
      await p.settle();
      assert.deepEqual((await p.names()).slice(start), ['core_status', 'local_model_status', 'ai_readiness', 'cloud_link_status']);
    } finally {
      await p.close();
    }
  });
});
