'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../../app.js');

const turns = (n, offset = 0) =>
  Array.from({ length: n }, (_, i) => ({ role: i % 2 === 0 ? 'user' : 'assistant', content: `t${i + offset}` }));

test('parseChatHistory', async (t) => {
  const cases = [
    { name: 'missing value', raw: null, expect: [] },
    { name: 'empty array', raw: '[]', expect: [] },
    { name: 'not JSON', raw: '{oops', expect: [] },
    { name: 'object, not array', raw: '{"role":"user","content":"x"}', expect: [] },
    { name: 'string JSON', raw: '"hello"', expect: [] },
    { name: 'JSON null', raw: 'null', expect: [] },
    {
      name: 'drops other roles and non-text content',
      raw: JSON.stringify([
        { role: 'user', content: 'a' },
        { role: 'system', content: 'b' },
        { role: 'assistant', content: 7 },
        { role: 'assistant', content: '' },
        null,
        'text',
        { role: 'assistant' },
        { role: 'USER', content: 'c' },
        { role: 'assistant', content: 'd', extra: true },
      ]),
      expect: [
        { role: 'user', content: 'a' },
        { role: 'assistant', content: '' },
        { role: 'assistant', content: 'd' },
      ],
    },
    { name: '45 valid turns keep the last 40', raw: JSON.stringify(turns(45)), expect: turns(45).slice(5) },
    { name: 'exactly 40', raw: JSON.stringify(turns(40)), expect: turns(40) },
    {
      name: 'cap counts only valid turns',
      raw: JSON.stringify([...Array(10).fill({ role: 'tool', content: 'x' }), ...turns(40)]),
      expect: turns(40),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => assert.deepEqual(L.parseChatHistory(c.raw), c.expect));
  }
});

test('appendTurn caps at 40 and keeps order', async (t) => {
  const cases = [
    { name: 'below cap', start: turns(3), expectLength: 4, expectFirst: 't0' },
    { name: 'at cap drops the oldest', start: turns(40), expectLength: 40, expectFirst: 't1' },
    { name: 'empty', start: [], expectLength: 1, expectFirst: 'new' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const next = L.appendTurn(c.start, 'user', 'new');
      assert.equal(next.length, c.expectLength);
      assert.equal(next[0].content, c.expectFirst);
      assert.deepEqual(next.at(-1), { role: 'user', content: 'new' });
      assert.notEqual(next, c.start, 'a new list, the old one untouched');
    });
  }
  await t.test('content is stored as text', () => {
    assert.deepEqual(L.appendTurn([], 'assistant', 5), [{ role: 'assistant', content: '5' }]);
  });
});

test('historyWindow sends at most the last 20', async (t) => {
  const cases = [
    [0, 0, null],
    [5, 5, 't0'],
    [20, 20, 't0'],
    [21, 20, 't1'],
    [40, 20, 't20'],
  ];
  for (const [held, sent, first] of cases) {
    await t.test(`${held} held`, () => {
      const window = L.historyWindow(turns(held));
      assert.equal(window.length, sent);
      if (first !== null) assert.equal(window[0].content, first);
    });
  }
});

test('chatFailureText', async (t) => {
  const hint =
    'Non trovo ancora un modello locale pronto. Kelvra AI X e il Core restano operativi; apri “Modelli e Turbo” per verificare Ollama e i modelli installati.';
  const cases = [
    ['no local model is installed', hint],
    ['local model runtime unavailable: connection refused', hint],
    ['Core is unavailable: x', hint],
    ['something unavailable somewhere', hint],
    ['Unavailable', 'Richiesta non completata: Unavailable'],
    ['No local model', 'Richiesta non completata: No local model'],
    ['requested local model is not installed: foo', 'Richiesta non completata: requested local model is not installed: foo'],
    ['local model chat returned HTTP 500', 'Richiesta non completata: local model chat returned HTTP 500'],
    [L.BROWSER_MODE_NOTICE, `Richiesta non completata: ${L.BROWSER_MODE_NOTICE}`],
  ];
  for (const [error, expected] of cases) {
    await t.test(error, () => assert.equal(L.chatFailureText(error), expected));
  }
});

test('chatReplyText', async (t) => {
  const cases = [
    [{ content: 'ciao' }, 'ciao'],
    [{ content: '' }, 'Il modello locale non ha restituito testo.'],
    [{}, 'Il modello locale non ha restituito testo.'],
    [null, 'Il modello locale non ha restituito testo.'],
    [{ content: '<b>x</b>' }, '<b>x</b>'],
  ];
  for (const [answer, expected] of cases) {
    await t.test(JSON.stringify(answer), () => assert.equal(L.chatReplyText(answer), expected));
  }
});

test('localModelView', async (t) => {
  const two = { runtime: 'ollama', endpoint: 'http://127.0.0.1:11434', models: [{ name: 'a:1' }, { name: 'b:2' }] };
  const cases = [
    {
      name: 'first model becomes active',
      snapshot: two,
      active: null,
      expect: { activeModel: 'a:1', modelLine: 'Modello: a:1 · Ollama locale', selectDisabled: false, selectedValue: 'a:1', detail: '2 modello/i disponibili su http://127.0.0.1:11434' },
    },
    {
      name: 'active model kept and selected',
      snapshot: two,
      active: 'b:2',
      expect: { activeModel: 'b:2', modelLine: 'Modello: b:2 · Ollama locale', selectedValue: 'b:2' },
    },
    {
      name: 'active model no longer listed stays active, nothing selected',
      snapshot: two,
      active: 'gone:1',
      expect: { activeModel: 'gone:1', modelLine: 'Modello: gone:1 · Ollama locale', selectedValue: null },
    },
    {
      name: 'no models',
      snapshot: { runtime: 'ollama', models: [] },
      active: null,
      expect: { activeModel: null, modelLine: 'Ollama pronto · nessun modello installato', selectDisabled: true, detail: 'Runtime ollama raggiungibile, ma senza modelli installati.' },
    },
    {
      name: 'models not an array, runtime missing',
      snapshot: { models: 'x' },
      active: null,
      expect: { modelLine: 'Ollama pronto · nessun modello installato', detail: 'Runtime Ollama raggiungibile, ma senza modelli installati.' },
    },
    {
      name: 'first model without a name',
      snapshot: { endpoint: 'e', models: [{}] },
      active: null,
      expect: { activeModel: null, detail: '1 modello/i disponibili su e' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const view = L.localModelView(c.snapshot, c.active);
      for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(view[key], value, key);
    });
  }
  await t.test('options follow the runtime order', () => {
    assert.deepEqual(L.localModelView(two, null).options, [
      { value: 'a:1', text: 'a:1' },
      { value: 'b:2', text: 'b:2' },
    ]);
    assert.deepEqual(L.localModelView({ models: [] }, null).options, [{ value: '', text: 'Nessun modello rilevato' }]);
  });
});

test('localModelOfflineView', async (t) => {
  const cases = [
    ['local model runtime unavailable: refused', 'local model runtime unavailable: refused'],
    ['', 'Ollama non raggiungibile su 127.0.0.1:11434.'],
  ];
  for (const [error, detail] of cases) {
    await t.test(error || '(empty)', () => {
      const view = L.localModelOfflineView(error);
      assert.equal(view.detail, detail);
      assert.equal(view.modelLine, 'Modello locale: runtime offline');
      assert.deepEqual(view.options, [{ value: '', text: 'Runtime non disponibile' }]);
      assert.equal(view.selectDisabled, true);
    });
  }
});
