'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const L = require('../../app.js');

const registryText = fs.readFileSync(path.resolve(__dirname, '..', '..', 'integration-registry.json'), 'utf8');
const registry = JSON.parse(registryText);

test('initials', async (t) => {
  const cases = [
    ['Kelvra WorkSpace', 'KW'],
    ['Hugging Face free inference', 'HF'],
    ['GitHub', 'G'],
    ['llama.cpp', 'L'],
    ['Expo / EAS', 'E/'],
    ['App Store Connect / TestFlight', 'AS'],
    ['  spaced   out  ', 'SO'],
    ['', ''],
    [undefined, ''],
    ['éclair über', 'ÉÜ'],
    ['😀 smile', '😀S'],
  ];
  for (const [name, expected] of cases) {
    await t.test(String(name), () => assert.equal(L.initials(name), expected));
  }
});

test('directionText replaces every dash', async (t) => {
  const cases = [
    ['inbound-model', 'inbound model'],
    ['local-model', 'local model'],
    ['bidirectional', 'bidirectional'],
    ['a-b-c', 'a b c'],
  ];
  for (const [input, expected] of cases) {
    await t.test(input, () => assert.equal(L.directionText(input), expected));
  }
});

test('the shipped registry', async (t) => {
  await t.test('keys in declared order, CRLF line ends, two-space indentation', () => {
    assert.deepEqual(Object.keys(registry), ['schemaVersion', 'generatedAt', 'policy', 'integrations']);
    assert.equal(registry.schemaVersion, 1);
    assert.equal(registry.generatedAt, '2026-09-27');
    assert.ok(!/[^\r]\n/.test(registryText), 'every line ends with CRLF');
    assert.ok(registryText.startsWith('{\r\n  "schemaVersion": 1,'));
    for (const entry of registry.integrations) {
      assert.deepEqual(Object.keys(entry), ['id', 'name', 'category', 'direction', 'transport', 'status', 'costPolicy']);
    }
    const ids = registry.integrations.map((e) => e.id);
    assert.equal(new Set(ids).size, ids.length, 'ids are unique');
  });
  const counts = [
    ['all', 27],
    ['kelvra', 8],
    ['developer', 4],
    ['cloud', 5],
    ['ai', 5],
    ['distribution', 2],
    ['runtime', 2],
    ['protocol', 1],
  ];
  for (const [filter, expected] of counts) {
    await t.test(`filter ${filter} shows ${expected}`, () => {
      assert.equal(L.visibleIntegrations(L.registryEntries(registry), filter).length, expected);
    });
  }
  await t.test('status counts', () => {
    const by = {};
    for (const e of registry.integrations) by[e.status] = (by[e.status] || 0) + 1;
    assert.equal(by['adapter-planned'], 11);
    assert.equal(by.declared, 5);
    assert.equal(by['dynamic-admission'], 3);
    assert.equal(Object.keys(by).length, 3 + 8);
  });
});

test('registryEntries and integrationCard', async (t) => {
  const cases = [
    [{ integrations: 'nope' }, 0],
    [null, 0],
    [[], 0],
    [{ integrations: [{ name: 'x' }] }, 1],
  ];
  for (const [doc, expected] of cases) {
    await t.test(JSON.stringify(doc), () => assert.equal(L.registryEntries(doc).length, expected));
  }
  await t.test('card texts', () => {
    assert.deepEqual(L.integrationCard(registry.integrations[21]), {
      initials: 'OA',
      status: 'disabled-by-default',
      name: 'OpenAI API',
      line: 'inbound model · Responses API',
      category: 'ai',
      costPolicy: 'blocked-unless-explicit-zero',
    });
  });
});
