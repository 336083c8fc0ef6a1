'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('../lib/browser');
const { boot, healthyResponses } = require('../lib/harness');

const KEY = 'kelvra-ai-x.chat.history.v1';
const HINT =
  'Non trovo ancora un modello locale pronto. Kelvra AI X e il Core restano operativi; apri “Modelli e Turbo” per verificare Ollama e i modelli installati.';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const turns = (n) => Array.from({ length: n }, (_, i) => ({ role: i % 2 === 0 ? 'user' : 'assistant', content: `turn ${i}` }));

async function chatPage(responses, storage) {
  const p = await boot(browser.context, { responses, storage });
  await p.endSplash();
  return p;
}

const bubbles = (p) => p.page.$$eval('#messages .chat-message', (els) => els.map((e) => [e.classList.contains('user') ? 'user' : 'assistant', e.querySelector('.chat-avatar').textContent, e.querySelector('.chat-bubble').textContent]));
const stored = (p) => p.page.evaluate((k) => localStorage.getItem(k), KEY);

describe('chat', () => {
  it('sends with Enter, shows the answer and keeps both turns', async () => {
    const p = await chatPage(healthyResponses());
    try {
      assert.equal(await p.page.locator('.kelvra-empty').count(), 1);
      await p.page.fill('#prompt', '  Ciao Kelvra  ');
      await p.page.press('#prompt', 'Enter');
      await p.settle();
      const [call] = await p.calls('local_model_chat');
      assert.deepEqual(call.args, { prompt: 'Ciao Kelvra', model: 'qwen2.5-coder:1.5b', persona: 'standalone', history: [] });
      assert.deepEqual(await bubbles(p), [
        ['user', 'OP', 'Ciao Kelvra'],
        ['assistant', 'Kelvra', 'Ciao dal modello.'],
      ]);
      assert.equal(await p.page.locator('.kelvra-empty').count(), 0);
      assert.equal(await p.page.inputValue('#prompt'), '');
      assert.equal(await p.text('modelStatus'), 'Modello: qwen2.5-coder:1.5b · locale');
      assert.deepEqual(JSON.parse(await stored(p)), [
        { role: 'user', content: 'Ciao Kelvra' },
        { role: 'assistant', content: 'Ciao dal modello.' },
      ]);
    } finally {
      await p.close();
    }
  });

  it('sends nothing for blanks, and Shift+Enter makes a new line', async () => {
    const p = await chatPage(healthyResponses());
    try {
      await p.page.fill('#prompt', '   ');
      await p.page.press('#prompt', 'Enter');
      await p.page.click('#send');
      await p.settle();
      assert.equal(await p.count('local_model_chat'), 0);
      assert.equal(await p.page.inputValue('#prompt'), '   ');
      await p.page.fill('#prompt', 'riga uno');
      await p.page.press('#prompt', 'Shift+Enter');
      await p.page.keyboard.type('riga due');
      assert.equal(await p.page.inputValue('#prompt'), 'riga uno\nriga due');
      assert.equal(await p.count('local_model_chat'), 0);
    } finally {
      await p.close();
    }
  });

  it('sends the 20 turns held before the message and keeps at most 40', async () => {
    const p = await chatPage(healthyResponses(), { [KEY]: JSON.stringify(turns(40)) });
    try {
      assert.equal((await bubbles(p)).length, 40);
      await p.page.fill('#prompt', 'nuovo');
      await p.page.click('#send');
      await p.settle();
      const [call] = await p.calls('local_model_chat');
      assert.equal(call.args.history.length, 20);
      assert.deepEqual(call.args.history, turns(40).slice(20));
      const kept = JSON.parse(await stored(p));
      assert.equal(kept.length, 40);
      assert.deepEqual(kept.slice(-2), [
        { role: 'user', content: 'nuovo' },
        { role: 'assistant', content: 'Ciao dal modello.' },
      ]);
      assert.deepEqual(kept[0], turns(40)[2]);
    } finally {
      await p.close();
    }
  });

  it('keeps a failed turn in the history and sends it with the next one', async () => {
    const p = await chatPage(healthyResponses({
      local_model_chat: [{ error: 'requested local model is not installed: qwen2.5-coder:1.5b' }, { error: 'no local model is installed' }, { error: 'local model runtime unavailable: refused' }, healthyResponses().local_model_chat],
    }));
    try {
      for (const text of ['uno', 'due', 'tre', 'quattro']) {
        await p.page.fill('#prompt', text);
        await p.page.press('#prompt', 'Enter');
        await p.settle();
      }
      const shown = (await bubbles(p)).filter(([role]) => role === 'assistant').map(([, , text]) => text);
      assert.deepEqual(shown, [
        'Richiesta non completata: requested local model is not installed: qwen2.5-coder:1.5b',
        HINT,
        HINT,
        'Ciao dal modello.',
      ]);
      const calls = await p.calls('local_model_chat');
      assert.deepEqual(calls[3].args.history.map((t) => t.content), [
        'uno',
        'Richiesta non completata: requested local model is not installed: qwen2.5-coder:1.5b',
        'due',
        HINT,
        'tre',
        HINT,
      ]);
      assert.equal(JSON.parse(await stored(p)).length, 8);
    } finally {
      await p.close();
    }
  });

  it('runs one chat at a time and restores the send button', async () => {
    const p = await chatPage(healthyResponses({ local_model_chat: { hold: true } }));
    try {
      await p.page.fill('#prompt', 'lento');
      await p.page.press('#prompt', 'Enter');
      await p.settle();
      assert.equal(await p.text('send'), '…');
      assert.equal(await p.page.isDisabled('#send'), true);
      await p.page.fill('#prompt', 'secondo');
      await p.page.press('#prompt', 'Enter');
      await p.settle();
      assert.equal(await p.count('local_model_chat'), 1, 'Enter does nothing while sending');
      assert.equal(await p.page.inputValue('#prompt'), 'secondo');
      const [held] = await p.held('local_model_chat');
      await p.release(held.index, { result: { content: '', model: '' } });
      await p.settle();
      assert.equal(await p.text('send'), '↑');
      assert.equal(await p.page.isDisabled('#send'), false);
      const last = (await bubbles(p)).at(-1);
      assert.deepEqual(last, ['assistant', 'Kelvra', 'Il modello locale non ha restituito testo.']);
      assert.equal(await p.text('modelStatus'), 'Modello: qwen2.5-coder:1.5b · Ollama locale', 'an answer without a model leaves the line');
    } finally {
      await p.close();
    }
  });

  it('loads a corrupt or odd stored history as empty or filtered, without rewriting it', async () => {
    const cases = [
      ['{not json', 0],
      ['{"role":"user","content":"x"}', 0],
      ['[]', 0],
      [JSON.stringify([{ role: 'user', content: 'ok' }, { role: 'system', content: 'no' }, { role: 'assistant', content: 5 }, { role: 'assistant', content: 'si' }]), 2],
      [JSON.stringify(turns(45)), 40],
    ];
    for (const [raw, shown] of cases) {
      const p = await chatPage(healthyResponses(), { [KEY]: raw });
      try {
        assert.equal((await bubbles(p)).length, shown, raw.slice(0, 30));
        assert.equal(await p.page.locator('.kelvra-empty').count(), shown === 0 ? 1 : 0);
        assert.equal(await stored(p), raw, 'unchanged until the next change');
        if (shown === 40) assert.equal((await bubbles(p))[0][2], 'turn 5');
      } finally {
        await p.close();
      }
    }
  });

  it('starts a new conversation: empty stored array, greeting not stored, box focused', async () => {
    const p = await chatPage(healthyResponses(), { [KEY]: JSON.stringify(turns(4)) });
    try {
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.click('#newConversation');
      await p.settle();
      assert.deepEqual(await bubbles(p), [['assistant', 'Kelvra', 'Nuova conversazione. Come posso aiutarti?']]);
      assert.equal(await stored(p), '[]');
      assert.equal(await p.page.locator('.kelvra-empty').count(), 0);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'prompt');
      assert.equal(await p.page.evaluate(() => document.getElementById('view-chat').classList.contains('active')), true);
      assert.equal(await p.page.evaluate(() => document.getElementById('newConversation').classList.contains('active')), false);
      await p.page.fill('#prompt', 'dopo');
      await p.page.click('#send');
      await p.settle();
      const [call] = await p.calls('local_model_chat');
      assert.deepEqual(call.args.history, []);
    } finally {
      await p.close();
    }
  });

  it('puts a quick card prompt into the box unsent', async () => {
    const p = await chatPage(healthyResponses());
    try {
      await p.page.click('.quick-card:has-text("Riprendi un progetto")');
      assert.equal(await p.page.inputValue('#prompt'), 'Apri un progetto Kelvra e ricostruisci lo stato reale.');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'prompt');
      assert.equal(await p.count('local_model_chat'), 0);
      await p.page.click('.quick-card .quick-detail:has-text("Kelvra, GitHub, cloud o MCP esterno.")');
      assert.equal(await p.text('viewTitle'), 'Plugin e integrazioni');
      assert.equal(await p.page.evaluate(() => document.querySelector('.nav-item.active').dataset.view), 'integrations');
    } finally {
      await p.close();
    }
  });

  it('grows the message box up to 160 px', async () => {
    const p = await chatPage(healthyResponses());
    try {
      await p.page.click('#prompt');
      await p.page.keyboard.type('a');
      const small = await p.page.evaluate(() => document.getElementById('prompt').getBoundingClientRect().height);
      for (let i = 0; i < 20; i += 1) await p.page.keyboard.press('Shift+Enter');
      await p.page.keyboard.type('b');
      const big = await p.page.evaluate(() => document.getElementById('prompt').getBoundingClientRect().height);
      assert.ok(small < 60, `one line is small (${small})`);
      assert.equal(big, 160);
    } finally {
      await p.close();
    }
  });
});

describe('models', () => {
  const selectState = (p) =>
    p.page.evaluate(() => {
      const s = document.getElementById('modelSelect');
      return { disabled: s.disabled, index: s.selectedIndex, options: [...s.options].map((o) => [o.value, o.text]) };
    });

  it('lists the runtime models and picks the first', async () => {
    const p = await chatPage(healthyResponses());
    try {
      assert.deepEqual(await selectState(p), {
        disabled: false,
        index: 0,
        options: [
          ['qwen2.5-coder:1.5b', 'qwen2.5-coder:1.5b'],
          ['llama3.2:3b', 'llama3.2:3b'],
        ],
      });
      assert.equal(await p.text('localModelDetail'), '2 modello/i disponibili su http://127.0.0.1:11434');
      await p.page.click('.nav-item[data-view="models"]');
      await p.page.selectOption('#modelSelect', 'llama3.2:3b');
      assert.equal(await p.text('modelStatus'), 'Modello: llama3.2:3b · Ollama locale');
      await p.page.click('.nav-item[data-view="chat"]');
      await p.page.fill('#prompt', 'x');
      await p.page.click('#send');
      await p.settle();
      assert.equal((await p.calls('local_model_chat'))[0].args.model, 'llama3.2:3b');
    } finally {
      await p.close();
    }
  });

  it('shows no models, and an offline runtime', async () => {
    const p = await chatPage(healthyResponses({ local_model_status: { result: { status: 'READY', runtime: 'ollama', endpoint: 'http://127.0.0.1:11434', modelCount: 0, models: [] } } }));
    try {
      assert.deepEqual(await selectState(p), { disabled: true, index: 0, options: [['', 'Nessun modello rilevato']] });
      assert.equal(await p.text('modelStatus'), 'Ollama pronto · nessun modello installato');
      assert.equal(await p.text('localModelDetail'), 'Runtime ollama raggiungibile, ma senza modelli installati.');
      await p.page.fill('#prompt', 'x');
      await p.page.click('#send');
      await p.settle();
      assert.equal((await p.calls('local_model_chat'))[0].args.model, null, 'no active model lets the shell choose');

      await p.set('local_model_status', { error: 'local model runtime unavailable: connection refused' });
      await p.page.click('.nav-item[data-view="models"]');
      await p.page.click('#refreshModels');
      await p.settle();
      assert.deepEqual(await selectState(p), { disabled: true, index: 0, options: [['', 'Runtime non disponibile']] });
      assert.equal(await p.text('modelStatus'), 'Modello locale: runtime offline');
      assert.equal(await p.text('localModelDetail'), 'local model runtime unavailable: connection refused');
      assert.equal(await p.count('ai_readiness'), 2, 'the refresh button also refreshes readiness');
    } finally {
      await p.close();
    }
  });

  it('keeps an active model the runtime no longer lists, with no option chosen', async () => {
    const p = await chatPage(healthyResponses());
    try {
      await p.page.click('.nav-item[data-view="models"]');
      await p.page.selectOption('#modelSelect', 'llama3.2:3b');
      await p.set('local_model_status', { result: { endpoint: 'http://127.0.0.1:11434', models: [{ name: 'qwen2.5-coder:1.5b' }] } });
      await p.page.click('#refreshModels');
      await p.settle();
      assert.equal((await selectState(p)).index, -1);
      assert.equal(await p.text('modelStatus'), 'Modello: llama3.2:3b · Ollama locale');
    } finally {
      await p.close();
    }
  });

  it('installs the recommended model and refreshes models and readiness', async () => {
    const p = await chatPage(healthyResponses({ local_model_pull: { hold: true } }));
    try {
      await p.page.click('.nav-item[data-view="models"]');
      await p.page.click('#installRecommendedModel');
      await p.settle();
      assert.equal(await p.text('installRecommendedModel'), 'Installazione in corso…');
      assert.equal(await p.page.isDisabled('#installRecommendedModel'), true);
      assert.equal(await p.text('modelInstallStatus'), 'Ollama sta scaricando il modello consigliato. Può richiedere alcuni minuti.');
      assert.deepEqual((await p.calls('local_model_pull'))[0].args, { model: 'qwen2.5-coder:1.5b' });
      const [held] = await p.held('local_model_pull');
      await p.release(held.index, { result: { status: 'success' } });
      await p.settle();
      assert.equal(await p.text('modelInstallStatus'), 'Modello pronto: qwen2.5-coder:1.5b');
      assert.equal(await p.count('local_model_status'), 2);
      assert.equal(await p.count('ai_readiness'), 2);
      assert.equal(await p.text('installRecommendedModel'), 'Installa modello consigliato');
      assert.equal(await p.page.isDisabled('#installRecommendedModel'), false);

      await p.set('local_model_pull', { error: 'local model install returned HTTP 500' });
      await p.page.click('#installRecommendedModel');
      await p.settle();
      assert.equal(await p.text('modelInstallStatus'), 'Installazione non completata: local model install returned HTTP 500');
      assert.equal(await p.page.isDisabled('#installRecommendedModel'), false);
    } finally {
      await p.close();
    }
  });
});
