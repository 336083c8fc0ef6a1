'use strict';
// Opens the page in Chromium against the local server, optionally with a
// scripted desktop bridge placed before the page's own script, the way the
// desktop program injects its script object.
const { startServer } = require('./server');

// Runs inside the page before app.js. `config.responses` maps a command name to
// one response or a list of responses (the last one repeats). A response is
// { result }, { error } or { hold: true } (answered later from the test).
function fakeHostScript(config) {
  const csp = [];
  window.__cspViolations = csp;
  document.addEventListener('securitypolicyviolation', (event) => {
    csp.push({ directive: event.violatedDirective, blocked: event.blockedURI, sample: event.sample });
  });
  if (!config.host) return;
  const responses = config.responses || {};
  const used = {};
  const fake = {
    calls: [],
    held: [],
    set(name, response) {
      responses[name] = response;
      used[name] = 0;
    },
    release(index, response) {
      const entry = fake.held[index];
      if (!entry || entry.done) throw new Error(`no held call ${index}`);
      entry.done = true;
      if (Object.prototype.hasOwnProperty.call(response, 'error')) entry.reject(response.error);
      else entry.resolve(response.result);
    },
    heldOpen(name) {
      return fake.held.map((entry, index) => ({ index, name: entry.name, done: entry.done })).filter((e) => !e.done && (!name || e.name === name));
    },
    count(name) {
      return fake.calls.filter((call) => call.name === name).length;
    },
  };
  function next(name) {
    const spec = responses[name];
    if (Array.isArray(spec)) {
      const i = Math.min(used[name] || 0, spec.length - 1);
      used[name] = (used[name] || 0) + 1;
      return spec[i];
    }
    return spec;
  }
  window.__fakeHost = fake;
  window.kelvraHost = {
    core: {
      invoke(name, args) {
        fake.calls.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? null : args)), at: Date.now() });
        const response = next(name);
        if (!response) return Promise.reject(`Command ${name} not found`);
        if (response.hold) {
          return new Promise((resolve, reject) => fake.held.push({ name, resolve, reject, done: false }));
        }
        if (Object.prototype.hasOwnProperty.call(response, 'error')) return Promise.reject(response.error);
        return Promise.resolve(JSON.parse(JSON.stringify(response.result)));
      },
    },
  };
}

const START_TIME = new Date('2026-12-16T12:00:00Z');
// The page clock runs frame callbacks every 16 ms; two have run within this time.
const FIRST_FRAMES_MS = 32;

// options: { host: bool, responses, overrides (server), viewport, clock: bool, storage: {key: value} }
async function openPage(context, options = {}) {
  const server = await startServer(options.overrides || {});
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  // Transitions finish at once, so a faded splash stops taking clicks without real waiting.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  if (options.viewport) await page.setViewportSize(options.viewport);
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  if (options.clock !== false) {
    await page.clock.install({ time: new Date(START_TIME.getTime() - 1000) });
    await page.clock.pauseAt(START_TIME);
  }
  await page.addInitScript(fakeHostScript, { host: options.host !== false, responses: options.responses || {} });
  if (options.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  await page.goto(server.url, { waitUntil: 'domcontentloaded' });
  return {
    page,
    server,
    consoleErrors,
    pageErrors,
    async close() {
      await page.close().catch(() => {});
      await server.close();
    },
    calls: (name) => page.evaluate((n) => window.__fakeHost.calls.filter((c) => !n || c.name === n), name || null),
    names: () => page.evaluate(() => window.__fakeHost.calls.map((c) => c.name)),
    count: (name) => page.evaluate((n) => window.__fakeHost.count(n), name),
    set: (name, response) => page.evaluate(([n, r]) => window.__fakeHost.set(n, r), [name, response]),
    held: (name) => page.evaluate((n) => window.__fakeHost.heldOpen(n), name || null),
    release: (index, response) => page.evaluate(([i, r]) => window.__fakeHost.release(i, r), [index, response]),
    text: (id) => page.evaluate((i) => document.getElementById(i).textContent, id),
    attr: (id, name) => page.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]),
    csp: () => page.evaluate(() => window.__cspViolations),
    // Advances the page clock past the first frames and the splash timer, and
    // waits until the splash is gone.
    endSplash: async () => {
      await page.clock.runFor(FIRST_FRAMES_MS + 420);
      await until(page, () => getComputedStyle(document.getElementById('splash')).visibility === 'hidden');
    },
    // Lets every promise chain that is already resolvable settle.
    settle: async () => {
      for (let i = 0; i < 5; i += 1) await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    },
  };
}

// A healthy desktop: Core online, runtime with two models, readiness all but the bridge.
function healthyResponses(overrides = {}) {
  return {
    foundation_status: { result: { product: 'Kelvra AI X', version: '0.2.22', phase: 'UNIFIED_LOCAL_AI_RUNTIME', localFirst: true, baseRamGib: 6, boostRamGib: 10, diskCapGib: 50 } },
    core_status: { result: coreSnapshot() },
    core_start: { result: coreSnapshot({ pid: 5151 }) },
    core_shutdown: { result: { stopping: true } },
    core_update_config: { result: { ok: true } },
    local_model_status: {
      result: {
        status: 'READY',
        runtime: 'ollama',
        endpoint: 'http://127.0.0.1:11434',
        modelCount: 2,
        models: [{ name: 'qwen2.5-coder:1.5b' }, { name: 'llama3.2:3b' }],
      },
    },
    local_model_chat: { result: { status: 'COMPLETED', runtime: 'ollama', model: 'qwen2.5-coder:1.5b', persona: 'standalone', content: 'Ciao dal modello.' } },
    local_model_pull: { result: { model: 'qwen2.5-coder:1.5b', status: 'success' } },
    ai_readiness: { result: readinessReport() },
    cloud_link_status: { result: { configured: true, fresh: true, heartbeatAgeMs: 2400, repository: 'owner/cloud-node', supervisorPid: 10, agentPid: 11, tunnelPid: 12 } },
    background_runtime_status: { result: { running: true, backgroundLaunch: false, autostartEnabled: true, uiRequiredForCapabilities: false, closeBehavior: 'HIDE_TO_BACKGROUND' } },
    owner_activate_grant: { result: { approved: true } },
    ...overrides,
  };
}

function coreSnapshot(extra = {}) {
  return {
    pid: 4242,
    protocolVersion: 1,
    recoveryCount: 2,
    recommendedActiveProfile: 'BOOST',
    decisionReason: 'boost admitted by available memory',
    hardware: { cpuBrand: 'Test CPU 9000', logicalCores: 8, totalMemoryMiB: 24000, availableMemoryMiB: 18000 },
    resources: { coreWorkingSetMiB: 37, managedBytes: 1310720, memoryPressure: 'NORMAL', diskState: 'OK' },
    config: { preferredProfile: 'boost', autoBoost: true, managedDiskCapGiB: 50 },
    ...extra,
  };
}

function readinessReport(extra = {}) {
  return {
    product: 'Kelvra AI X',
    coreReady: true,
    localRuntimeReady: true,
    localModelCount: 2,
    chatReady: true,
    pluginPublicReady: true,
    pluginVersion: '0.1.2',
    mcpPublicReady: true,
    mcpEndpoint: 'https://publish.kelvra.example/kelvra-ai-x/mcp',
    publicationGrantId: 'kelvra-ai-x-publication-readonly',
    publicationGrantState: 'PENDING',
    publicationGrantRevision: 1,
    publicBridgeReady: false,
    installerBuildPending: true,
    ...extra,
  };
}

// Waits (in real time, with the page clock paused) until a condition in the page holds.
async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 20000, polling: 20 });
}

module.exports = { openPage, healthyResponses, coreSnapshot, readinessReport, until, START_TIME, FIRST_FRAMES_MS };

// Opens the page and waits until its start-up has run through the first Core
// refresh (with a bridge) or through the offline panels (browser mode).
async function boot(context, options = {}) {
  const p = await openPage(context, options);
  if (options.host === false) {
    await until(p.page, () => document.getElementById('modelStatus').textContent === 'Modello locale: runtime offline');
  } else {
    await until(p.page, () => window.__fakeHost.count('core_status') >= 1);
  }
  await p.settle();
  return p;
}

module.exports.boot = boot;
