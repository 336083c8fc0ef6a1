'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('../lib/browser');
const { openPage, boot, healthyResponses, until, FIRST_FRAMES_MS } = require('../lib/harness');

const tally = (names) => names.reduce((acc, n) => ({ ...acc, [n]: (acc[n] || 0) + 1 }), {});

describe('start-up and polling', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser.close();
  });

  it('asks the Core first, with the six first loads beside it, then runs the four timers at their rates', async () => {
    const p = await boot(browser.context, { responses: healthyResponses() });
    try {
      await until(p.page, () => window.__fakeHost.calls.length === 6);
      await p.settle();
      const first = await p.names();
      assert.equal(first[0], 'core_status', 'the page asks the Core as soon as it has loaded');
      assert.deepEqual(first.slice(1).sort(), ['ai_readiness', 'background_runtime_status', 'cloud_link_status', 'foundation_status', 'local_model_status']);
      assert.equal(first.length, 6);
      await until(p.page, () => document.getElementById('integrationCount').textContent === '27 / 27');

      await p.page.clock.runFor(2499);
      assert.equal(await p.count('core_status'), 1, 'no tick before 2500 ms');
      await p.page.clock.runFor(1);
      assert.equal(await p.count('core_status'), 2);

      await p.page.clock.runFor(30000 - 2500);
      const counts = tally(await p.names());
      assert.deepEqual(counts, {
        foundation_status: 1,
        local_model_status: 1,
        ai_readiness: 1 + 3,
        cloud_link_status: 1 + 6,
        background_runtime_status: 1 + 3,
        core_status: 1 + 12,
      });
      assert.deepEqual(await p.csp(), []);
      assert.deepEqual(p.pageErrors, []);
    } finally {
      await p.close();
    }
  });

  it('shows and polls the Core while a slow model runtime holds the first loads', async () => {
    const responses = healthyResponses({ local_model_status: { hold: true } });
    const p = await openPage(browser.context, { responses });
    try {
      await until(p.page, () => document.getElementById('coreStatus').textContent === 'Core READY · PID 4242');
      assert.equal(await p.text('coreLiveStatus'), 'Core locale operativo');
      await p.settle();
      await p.page.clock.runFor(20000);
      assert.equal(await p.count('core_status'), 1 + 8, 'the Core is polled while the model status is pending');
      assert.equal(await p.count('ai_readiness'), 1, 'the other timers wait for the first loads');
      const [held] = await p.held('local_model_status');
      await p.release(held.index, { error: 'local model runtime unavailable: timed out' });
      await p.settle();
      await p.page.clock.runFor(10000);
      assert.equal(await p.count('ai_readiness'), 2);
      assert.equal(await p.count('core_status'), 1 + 12);
    } finally {
      await p.close();
    }
  });

  for (const outcome of [{ name: 'answers', response: healthyResponses().core_status }, { name: 'fails', response: { error: 'Core non raggiungibile' } }]) {
    it(`starts no timer while the first Core refresh hangs, and each one once after it ${outcome.name}`, async () => {
      const p = await openPage(browser.context, { responses: healthyResponses({ core_status: { hold: true } }) });
      try {
        await until(p.page, () => document.getElementById('integrationCount').textContent === '27 / 27');
        await until(p.page, () => window.__fakeHost.calls.length === 6);
        await p.settle();
        await p.page.clock.runFor(31000);
        const waiting = tally(await p.names());
        assert.deepEqual(waiting, {
          core_status: 1,
          foundation_status: 1,
          local_model_status: 1,
          ai_readiness: 1,
          cloud_link_status: 1,
          background_runtime_status: 1,
        });

        const [held] = await p.held('core_status');
        await p.set('core_status', healthyResponses().core_status);
        await p.release(held.index, outcome.response);
        await p.settle();
        await p.page.clock.runFor(10000);
        const counts = tally(await p.names());
        assert.deepEqual(counts, {
          core_status: 1 + 4,
          foundation_status: 1,
          local_model_status: 1,
          ai_readiness: 1 + 1,
          cloud_link_status: 1 + 2,
          background_runtime_status: 1 + 1,
        });
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }

  it('ends the splash 420 ms after the page has drawn its first frame, also when every command fails', async () => {
    const failing = Object.fromEntries(Object.keys(healthyResponses()).map((name) => [name, { error: `${name} failed` }]));
    const p = await boot(browser.context, { responses: failing });
    const splashDone = () => p.page.evaluate(() => document.getElementById('splash').classList.contains('done'));
    try {
      // The 420 ms count from the second frame callback, which follows the
      // first frame, so 420 ms after the loaded event the splash is still there.
      await p.page.clock.runFor(420);
      assert.equal(await splashDone(), false);
      await p.page.clock.runFor(FIRST_FRAMES_MS);
      assert.equal(await splashDone(), true);
      assert.equal(await p.text('coreStatus'), 'Core offline');
      assert.equal(await p.text('coreLiveSummary'), 'core_status failed');
      assert.equal(await p.text('cloudLinkState'), 'Errore: cloud_link_status failed');
      assert.equal(await p.text('diagBackgroundRuntime'), 'NON DISPONIBILE');
      assert.equal(await p.text('localModelDetail'), 'local_model_status failed');
      assert.equal(await p.text('modelStatus'), 'Modello locale: runtime offline');
      assert.equal(await p.text('diagnosticOverall'), 'Verifica prodotto…', 'a failed readiness changes nothing');
    } finally {
      await p.close();
    }
  });

  it('drops Core ticks that arrive while a refresh runs, and resumes after it', async () => {
    const p = await boot(browser.context, { responses: healthyResponses() });
    try {
      await p.set('core_status', { hold: true });
      await p.page.clock.runFor(2500);
      assert.equal(await p.count('core_status'), 2);
      await p.page.clock.runFor(10000);
      assert.equal(await p.count('core_status'), 2, 'four ticks during the refresh were dropped');
      const [held] = await p.held('core_status');
      await p.set('core_status', healthyResponses().core_status);
      await p.release(held.index, healthyResponses().core_status);
      await p.settle();
      await p.page.clock.runFor(2500);
      assert.equal(await p.count('core_status'), 3, 'the next tick after the refresh runs');
    } finally {
      await p.close();
    }
  });

  it('lets readiness refreshes overlap', async () => {
    const p = await boot(browser.context, { responses: healthyResponses() });
    try {
      await p.set('ai_readiness', { hold: true });
      await p.page.clock.runFor(30000);
      assert.equal(await p.count('ai_readiness'), 4, 'each 10 s tick invokes again although the previous one is pending');
      assert.equal((await p.held('ai_readiness')).length, 3);
    } finally {
      await p.close();
    }
  });

  it('shows the foundation version on the model line until the model refresh writes it', async () => {
    const responses = healthyResponses({ local_model_status: { hold: true } });
    const p = await openPage(browser.context, { responses });
    try {
      await until(p.page, () => window.__fakeHost.count('background_runtime_status') === 1);
      await p.settle();
      assert.equal(await p.text('modelStatus'), 'Kelvra AI X 0.2.22 · verifica modello locale…');
      const [held] = await p.held('local_model_status');
      await p.release(held.index, healthyResponses().local_model_status);
      await p.settle();
      assert.equal(await p.text('modelStatus'), 'Modello: qwen2.5-coder:1.5b · Ollama locale');
    } finally {
      await p.close();
    }
  });
});

describe('browser mode', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser.close();
  });

  it('runs without the bridge with offline panels and the Italian notice', async () => {
    const p = await boot(browser.context, { host: false });
    try {
      const notice = await p.page.evaluate(() => document.getElementById('coreLiveSummary').textContent);
      assert.match(notice, /^Modalità browser: il bridge desktop di Kelvra AI X non è disponibile/);
      assert.equal(await p.text('coreStatus'), 'Core offline');
      assert.equal(await p.text('coreLiveStatus'), 'Core non raggiungibile');
      assert.equal(await p.attr('coreLiveStatus', 'data-state'), 'offline');
      assert.equal(await p.text('profileLabel'), 'OFFLINE');
      assert.equal(await p.text('localModelDetail'), notice);
      assert.equal(await p.page.evaluate(() => document.getElementById('modelSelect').disabled), true);
      assert.equal(await p.text('integrationCount'), '27 / 27');
      assert.equal(await p.attr('coreDot', 'class'), 'dot offline');
      // readiness, Cloud-Link and background keep the markup's texts
      assert.equal(await p.text('diagnosticOverall'), 'Verifica prodotto…');
      assert.equal(await p.text('cloudLinkBadge'), 'VERIFICA…');
      assert.equal(await p.text('diagBackgroundRuntime'), '—');

      await p.page.clock.runFor(30000);
      assert.equal(await p.text('coreStatus'), 'Core offline');

      // a chat fails at once with the notice, and is kept like any answer
      await p.page.fill('#prompt', 'ciao');
      await p.page.press('#prompt', 'Enter');
      await p.settle();
      const bubbles = await p.page.$$eval('.chat-bubble', (els) => els.map((e) => e.textContent));
      assert.deepEqual(bubbles, ['ciao', `Richiesta non completata: ${notice}`]);

      // start fails like a failed command
      await p.endSplash();
      await p.page.click('[data-view="settings"].nav-item');
      await p.page.click('#coreStartButton');
      await p.settle();
      assert.equal(await p.text('coreLiveSummary'), notice);

      // stop fails like a failed command and shows the notice where a stop shows failures
      await p.page.evaluate(() => {
        document.getElementById('coreStopButton').disabled = false;
      });
      await p.page.click('#coreStopButton');
      await p.settle();
      assert.equal(await p.text('coreControlMessage'), notice);

      // settings send nothing: the Core is never shown online
      await p.page.selectOption('#preferredProfile', 'boost');
      await p.settle();
      assert.equal(await p.text('coreControlMessage'), notice);

      // the grant activation fails with the notice
      await p.page.click('#publicationGrantButton');
      await p.settle();
      assert.equal(await p.text('publicBridgeStatus'), `Attivazione non completata: ${notice}`);

      // install does nothing
      await p.page.click('[data-view="models"].nav-item');
      await p.page.click('#installRecommendedModel');
      await p.settle();
      assert.equal(await p.text('modelInstallStatus'), 'Download solo su richiesta esplicita. Modello consigliato: qwen2.5-coder:1.5b.');
      assert.deepEqual(await p.csp(), []);
      assert.deepEqual(p.pageErrors, []);
    } finally {
      await p.close();
    }
  });
});

describe('content security policy', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser.close();
  });

  it('is enforced: the page runs without a violation while an injected inline script is refused', async () => {
    const p = await boot(browser.context, { responses: healthyResponses() });
    try {
      const response = await p.page.request.get(p.server.url);
      const policy = response.headers()['content-security-policy'];
      assert.match(policy, /^default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; connect-src 'self' http:\/\/127\.0\.0\.1:\* ws:\/\/127\.0\.0\.1:\*$/);
      // exercise every view and a chat before looking for violations
      await p.endSplash();
      for (const view of ['projects', 'tasks', 'integrations', 'models', 'memory', 'evolution', 'settings', 'chat']) {
        await p.page.click(`.nav-item[data-view="${view}"]`);
      }
      await p.page.fill('#prompt', 'ciao');
      await p.page.click('#send');
      await p.settle();
      assert.deepEqual(await p.csp(), []);

      const ran = await p.page.evaluate(() => {
        window.__inlineRan = false;
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true;';
        document.body.append(script);
        return window.__inlineRan;
      });
      assert.equal(ran, false);
      await until(p.page, () => window.__cspViolations.length > 0);
      const violations = await p.csp();
      assert.equal(violations[0].directive, 'script-src-elem');
    } finally {
      await p.close();
    }
  });

  it('uses no inline script, inline handler or markup insertion in the page', () => {
    const fs = require('node:fs');
    const path = require('node:path');
    const desktop = path.resolve(__dirname, '..', '..');
    const html = fs.readFileSync(path.join(desktop, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.equal(scripts[0][1].trim(), '');
    assert.match(scripts[0][0], /<script type="module" src="\.\/app\.js"><\/script>/);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'no inline event handler attribute');
    const js = fs.readFileSync(path.join(desktop, 'app.js'), 'utf8');
    for (const banned of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'new Function', 'createContextualFragment', 'DOMParser']) {
      assert.ok(!js.includes(banned), `app.js must not use ${banned}`);
    }
  });
});
