'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../../app.js');

test('formatBytes', async (t) => {
  const cases = [
    [0, '0 KiB'],
    [undefined, '0 KiB'],
    [null, '0 KiB'],
    [511, '0 KiB'],
    [512, '1 KiB'],
    [1023, '1 KiB'],
    [1536, '2 KiB'],
    [1048575, '1024 KiB'],
    [1048576, '1.0 MiB'],
    [1310720, '1.3 MiB'], // exactly 1.25 MiB: a tie takes the larger neighbour
    [1205862, '1.1 MiB'], // 1.14999... MiB
    [1073741823, '1024.0 MiB'],
    [1073741824, '1.00 GiB'],
    [1073741824 * 1.125, '1.13 GiB'], // exact tie at two decimals
    [1073741824 * 50, '50.00 GiB'],
    [1099511627776, '1024.00 GiB'],
  ];
  for (const [input, expected] of cases) {
    await t.test(`${input} -> ${expected}`, () => assert.equal(L.formatBytes(input), expected));
  }
});

test('displayProfileLabel', async (t) => {
  const cases = [
    ['PAUSED', 'IDLE · IN ATTESA'],
    ['paused', 'IDLE · IN ATTESA'],
    ['Paused', 'IDLE · IN ATTESA'],
    ['BOOST', 'BOOST'],
    ['BASE', 'BASE'],
    ['base', 'base'],
  ];
  for (const [input, expected] of cases) {
    await t.test(input, () => assert.equal(L.displayProfileLabel(input), expected));
  }
});

test('coreView fills defaults for missing, zero and empty values', async (t) => {
  const full = {
    pid: 77,
    protocolVersion: 1,
    recoveryCount: 3,
    recommendedActiveProfile: 'PAUSED',
    decisionReason: 'memory pressure is high',
    hardware: { cpuBrand: 'Ryzen', logicalCores: 16, totalMemoryMiB: 32000, availableMemoryMiB: 1000 },
    resources: { coreWorkingSetMiB: 12, managedBytes: 1073741824, memoryPressure: 'HIGH', diskState: 'LOW_FREE_SPACE' },
    config: { preferredProfile: 'base', autoBoost: false, managedDiskCapGiB: 20 },
  };
  const cases = [
    {
      name: 'full snapshot',
      snapshot: full,
      expect: {
        coreStatus: 'Core READY · PID 77',
        resourceChip: 'Idle 12 MiB · IDLE · IN ATTESA',
        coreLiveStatus: 'Core locale operativo',
        coreLiveSummary: 'Ryzen · 16 core logici · memory pressure is high',
        profileLabel: 'IDLE · IN ATTESA',
        profile: 'PAUSED',
        coreRamNow: '12 MiB',
        coreRamAvailable: '1000 / 32000 MiB',
        coreDiskNow: '1.00 GiB / 20 GiB',
        coreRecoveryCount: '3',
        preferredProfile: 'base',
        autoBoost: false,
        coreControlMessage: 'HIGH RAM · LOW_FREE_SPACE disco · protocollo 1',
      },
    },
    {
      name: 'empty snapshot',
      snapshot: {},
      expect: {
        coreStatus: 'Core READY · PID ',
        resourceChip: 'Idle 0 MiB · BASE',
        coreLiveSummary: 'CPU · 0 core logici · Governor pronto',
        profileLabel: 'BASE',
        profile: 'BASE',
        coreRamNow: '0 MiB',
        coreRamAvailable: '0 / 0 MiB',
        coreDiskNow: '0 KiB / 50 GiB',
        coreRecoveryCount: '0',
        preferredProfile: 'auto',
        autoBoost: true,
        coreControlMessage: 'NORMAL RAM · OK disco · protocollo ',
      },
    },
    {
      name: 'zero cap and empty texts fall back',
      snapshot: { pid: 1, config: { managedDiskCapGiB: 0, preferredProfile: '' }, hardware: { cpuBrand: '' }, decisionReason: '' },
      expect: { coreDiskNow: '0 KiB / 50 GiB', preferredProfile: 'auto', coreLiveSummary: 'CPU · 0 core logici · Governor pronto' },
    },
    {
      name: 'autoBoost only off when exactly false',
      snapshot: { config: { autoBoost: null } },
      expect: { autoBoost: true },
    },
    {
      name: 'not an object',
      snapshot: null,
      expect: { coreStatus: 'Core READY · PID ', profileLabel: 'BASE' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const view = L.coreView(c.snapshot);
      for (const [key, value] of Object.entries(c.expect)) assert.equal(view[key], value, key);
    });
  }
});

test('coreOfflineView', async (t) => {
  const cases = [
    ['Core is unavailable: connection refused', 'Core is unavailable: connection refused'],
    ['', 'Il watchdog tenterà il recupero locale.'],
    [null, 'Il watchdog tenterà il recupero locale.'],
  ];
  for (const [error, summary] of cases) {
    await t.test(String(error), () => {
      const view = L.coreOfflineView(error);
      assert.equal(view.coreLiveSummary, summary);
      assert.equal(view.coreStatus, 'Core offline');
      assert.equal(view.resourceChip, 'Core da recuperare');
      assert.equal(view.profileLabel, 'OFFLINE');
      assert.equal(view.profile, 'PAUSED');
      assert.equal(view.coreControlMessage, 'Configurazione conservata. Avvio manuale disponibile.');
    });
  }
});

test('configUpdateArgs sends null for what the change lacks', async (t) => {
  const cases = [
    [{ preferredProfile: 'boost' }, { preferredProfile: 'boost', autoBoost: null, safetyReserveMib: null, managedDiskCapGib: null }],
    [{ autoBoost: false }, { preferredProfile: null, autoBoost: false, safetyReserveMib: null, managedDiskCapGib: null }],
    [{}, { preferredProfile: null, autoBoost: null, safetyReserveMib: null, managedDiskCapGib: null }],
  ];
  for (const [patch, expected] of cases) {
    await t.test(JSON.stringify(patch), () => assert.deepEqual(L.configUpdateArgs(patch), expected));
  }
});

test('errorText keeps plain strings and reads messages', async (t) => {
  const cases = [
    ['Core is unavailable: refused', 'Core is unavailable: refused'],
    [new Error('boom'), 'boom'],
    [{ message: 'from object' }, 'from object'],
    [42, '42'],
    [undefined, ''],
  ];
  for (const [input, expected] of cases) {
    await t.test(String(expected), () => assert.equal(L.errorText(input), expected));
  }
});

test('resolveView falls back to chat', async (t) => {
  const cases = [
    ['settings', 'settings'],
    ['models', 'models'],
    ['nowhere', 'chat'],
    [undefined, 'chat'],
    ['toString', 'chat'],
    ['__proto__', 'chat'],
  ];
  for (const [input, expected] of cases) {
    await t.test(String(input), () => assert.equal(L.resolveView(input), expected));
  }
});

test('publicationLinks come from one origin', async (t) => {
  const cases = [
    ['https://publish.kelvra.example', 'https://publish.kelvra.example/kelvra-ai-x/mcp', 'https://publish.kelvra.example/kelvra-ai-x/download/KELVRA-AI-X-Plugin-0.1.2.zip'],
    ['https://example.test/', 'https://example.test/kelvra-ai-x/mcp', 'https://example.test/kelvra-ai-x/download/KELVRA-AI-X-Plugin-0.1.2.zip'],
    [null, 'https://publish.kelvra.example/kelvra-ai-x/mcp', 'https://publish.kelvra.example/kelvra-ai-x/download/KELVRA-AI-X-Plugin-0.1.2.zip'],
    ['  ', 'https://publish.kelvra.example/kelvra-ai-x/mcp', 'https://publish.kelvra.example/kelvra-ai-x/download/KELVRA-AI-X-Plugin-0.1.2.zip'],
  ];
  for (const [origin, mcp, download] of cases) {
    await t.test(String(origin), () => assert.deepEqual(L.publicationLinks(origin), { mcpEndpoint: mcp, downloadUrl: download }));
  }
});
