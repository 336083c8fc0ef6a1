'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../../app.js');

const report = (extra = {}) => ({
  coreReady: true,
  localRuntimeReady: true,
  localModelCount: 1,
  chatReady: true,
  pluginPublicReady: true,
  publicBridgeReady: true,
  pluginVersion: '0.1.2',
  publicationGrantState: 'ACTIVE',
  mcpEndpoint: 'https://publish.kelvra.example/kelvra-ai-x/mcp',
  ...extra,
});

test('readinessMark', async (t) => {
  const cases = [
    [true, false, 'PRONTO', 'ready'],
    [true, true, 'PRONTO', 'ready'],
    [false, false, 'AZIONE RICHIESTA', 'pending'],
    [false, true, 'OPZIONALE / DA CONFIGURARE', 'pending'],
  ];
  for (const [ready, optional, text, state] of cases) {
    await t.test(`${ready}/${optional}`, () => assert.deepEqual(L.readinessMark(ready, optional), { text, state }));
  }
  await t.test('optional defaults to required', () => assert.equal(L.readinessMark(false).text, 'AZIONE RICHIESTA'));
});

test('readiness wording across the matrix', async (t) => {
  const cases = [
    {
      name: 'everything ready',
      report: report(),
      summary: 'Kelvra AI X locale è pronta. Il bridge pubblico resta opzionale.',
      overall: ['Kelvra AI X locale operativa', 'ready'],
      action: 'Nessuna azione richiesta.',
      heading: ['AI locale pronta · Core + modello', 'ready'],
    },
    {
      name: 'all but the bridge',
      report: report({ publicBridgeReady: false }),
      summary: 'Kelvra AI X locale è pronta. Il bridge pubblico resta opzionale.',
      overall: ['Kelvra AI X locale operativa', 'ready'],
      action: 'Azione opzionale: conferma il grant proprietario per il bridge pubblico.',
      heading: ['AI locale pronta · Core + modello', 'ready'],
    },
    {
      name: 'no model',
      report: report({ localModelCount: 0, chatReady: false, publicBridgeReady: false }),
      summary: 'Ollama è pronto. Installa un modello per usare la chat locale.',
      overall: ['Prodotto operativo · setup opzionale incompleto', 'ready'],
      action: 'Azione opzionale: installa un modello locale.',
      heading: ['Core/runtime rilevati · modello da verificare', 'pending'],
    },
    {
      name: 'missing model count counts as none',
      report: report({ localModelCount: undefined, chatReady: false }),
      summary: 'Ollama è pronto. Installa un modello per usare la chat locale.',
      overall: ['Prodotto operativo · setup opzionale incompleto', 'ready'],
      action: 'Azione opzionale: installa un modello locale.',
      heading: ['Core/runtime rilevati · modello da verificare', 'pending'],
    },
    {
      name: 'no runtime',
      report: report({ localRuntimeReady: false, localModelCount: 0, chatReady: false }),
      summary: 'Setup minimo completato. Puoi usare Core/plugin e collegare Ollama quando vuoi.',
      overall: ['Prodotto operativo · setup opzionale incompleto', 'ready'],
      action: 'Azione opzionale: collega Ollama per la chat locale.',
      heading: ['Core disponibile · runtime modello da collegare', 'pending'],
    },
    {
      name: 'Core not ready',
      report: report({ coreReady: false, chatReady: false, publicBridgeReady: false }),
      summary: 'Avvia il Core per completare il setup minimo.',
      overall: ['Intervento richiesto', 'pending'],
      action: 'Azione: avvia o recupera il Core.',
      heading: ['Core/runtime rilevati · modello da verificare', 'pending'],
    },
    {
      name: 'plugin not ready',
      report: report({ pluginPublicReady: false }),
      summary: 'Kelvra AI X locale è pronta. Il bridge pubblico resta opzionale.',
      overall: ['Intervento richiesto', 'pending'],
      action: 'Nessuna azione richiesta.',
      heading: ['AI locale pronta · Core + modello', 'ready'],
    },
    {
      name: 'empty report',
      report: {},
      summary: 'Avvia il Core per completare il setup minimo.',
      overall: ['Intervento richiesto', 'pending'],
      action: 'Azione: avvia o recupera il Core.',
      heading: ['Core disponibile · runtime modello da collegare', 'pending'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const flags = L.readinessFlags(c.report);
      assert.equal(L.firstRunSummary(flags), c.summary);
      assert.deepEqual(L.diagnosticsOverall(flags), { text: c.overall[0], state: c.overall[1] });
      assert.equal(L.diagnosticAction(flags), c.action);
      assert.deepEqual(L.aiReadinessHeading(flags), { text: c.heading[0], state: c.heading[1] });
    });
  }
});

test('readinessFlags only count true as ready', async (t) => {
  const cases = [
    [{ coreReady: 'true' }, 'core', false],
    [{ coreReady: 1 }, 'core', false],
    [{ localModelCount: '3' }, 'model', true],
    [{ localModelCount: -1 }, 'model', false],
    [{ localModelCount: null }, 'model', false],
    [{ publicBridgeReady: true }, 'bridge', true],
  ];
  for (const [input, flag, expected] of cases) {
    await t.test(`${JSON.stringify(input)} ${flag}`, () => assert.equal(L.readinessFlags(input)[flag], expected));
  }
});

test('bridgeView', async (t) => {
  const cases = [
    {
      name: 'bridge ready',
      report: report(),
      expect: { status: 'Bridge pubblico attivo · plugin 0.1.2', state: 'ready', buttonDisabled: true, buttonText: 'Bridge pubblico attivo' },
    },
    {
      name: 'bridge ready, version missing',
      report: report({ pluginVersion: '' }),
      expect: { status: 'Bridge pubblico attivo · plugin 0.1.2' },
    },
    {
      name: 'pending grant is shown in upper case',
      report: report({ publicBridgeReady: false, publicationGrantState: 'pending' }),
      expect: { status: 'Grant PENDING · conferma proprietario richiesta', state: 'pending', buttonDisabled: false, buttonText: 'Attiva bridge pubblico' },
    },
    {
      name: 'grant state missing',
      report: report({ publicBridgeReady: false, publicationGrantState: undefined }),
      expect: { status: 'Grant UNAVAILABLE · conferma proprietario richiesta' },
    },
    {
      name: 'Core not ready disables the button',
      report: report({ publicBridgeReady: false, coreReady: false, publicationGrantState: 'UNAVAILABLE' }),
      expect: { buttonDisabled: true, buttonText: 'Attiva bridge pubblico' },
    },
    {
      name: 'empty endpoint keeps the current text',
      report: report({ mcpEndpoint: '' }),
      expect: { endpoint: null },
    },
    {
      name: 'endpoint from the report',
      report: report({ mcpEndpoint: 'https://other.test/kelvra-ai-x/mcp' }),
      expect: { endpoint: 'https://other.test/kelvra-ai-x/mcp' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const view = L.bridgeView(c.report);
      for (const [key, value] of Object.entries(c.expect)) assert.equal(view[key], value, key);
    });
  }
});

test('Cloud-Link wording', async (t) => {
  const cases = [
    [{ configured: false, fresh: false, heartbeatAgeMs: null, repository: null }, { label: 'NON CONFIGURATO', state: 'pending', heartbeat: '—', repository: '—' }],
    [{ configured: true, fresh: true, heartbeatAgeMs: 1499, repository: 'me/node' }, { label: 'COLLEGATO', state: 'ready', heartbeat: '1 s', repository: 'me/node' }],
    [{ configured: true, fresh: false, heartbeatAgeMs: 1500, repository: '' }, { label: 'STALE', state: 'pending', heartbeat: '2 s', repository: '—' }],
    [{ configured: true, fresh: false, heartbeatAgeMs: -4000 }, { label: 'STALE', state: 'pending', heartbeat: '0 s', repository: '—' }],
    [{ configured: 'yes', fresh: true, heartbeatAgeMs: 0 }, { label: 'NON CONFIGURATO', state: 'ready', heartbeat: '0 s', repository: '—' }],
    [{ configured: true, fresh: true, heartbeatAgeMs: '1500' }, { label: 'COLLEGATO', state: 'ready', heartbeat: '—', repository: '—' }],
    [{ configured: true, fresh: true, heartbeatAgeMs: Infinity }, { label: 'COLLEGATO', state: 'ready', heartbeat: '—', repository: '—' }],
    [null, { label: 'NON CONFIGURATO', state: 'pending', heartbeat: '—', repository: '—' }],
  ];
  for (const [snapshot, expected] of cases) {
    await t.test(JSON.stringify(snapshot), () => assert.deepEqual(L.cloudLinkView(snapshot), expected));
  }
});

test('backgroundRuntimeView', async (t) => {
  const cases = [
    [{ running: true, autostartEnabled: true }, { text: 'ATTIVO · autostart', state: 'ready' }],
    [{ running: true, autostartEnabled: false }, { text: 'ATTIVO · autostart da verificare', state: 'ready' }],
    [{ running: false }, { text: 'ATTIVO · autostart da verificare', state: 'pending' }],
  ];
  for (const [status, expected] of cases) {
    await t.test(JSON.stringify(status), () => assert.deepEqual(L.backgroundRuntimeView(status), expected));
  }
});
