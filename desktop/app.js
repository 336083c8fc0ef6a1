'use strict';
// Kelvra AI X page script. The first half is pure logic without any DOM access,
// so the same file also loads under Node (module.exports) for the unit tests;
// the page half only runs where a document exists.
//
// Every value that comes from a command, a stored value or the registry reaches
// the document as text (textContent, new Option, createElement): nothing here
// parses data as markup.

const KelvraLogic = (() => {
  const CHAT_HISTORY_KEY = 'kelvra-ai-x.chat.history.v1';
  const ONBOARDING_KEY = 'kelvra-ai-x.onboarding.v1';
  const HISTORY_CAP = 40;
  const HISTORY_WINDOW = 20;
  const PERSONA = 'standalone';
  const RECOMMENDED_MODEL = 'qwen2.5-coder:1.5b';
  const PUBLICATION_GRANT_ID = 'kelvra-ai-x-publication-readonly';
  const DEFAULT_PUBLICATION_ORIGIN = 'https://publish.kelvra.example';
  const PLUGIN_PACKAGE = 'KELVRA-AI-X-Plugin-0.1.2.zip';
  const NO_FIGURE = '—';
  const BROWSER_MODE_NOTICE =
    'Modalità browser: il bridge desktop di Kelvra AI X non è disponibile, quindi Core e modelli locali restano offline.';

  const VIEW_META = Object.freeze({
    chat: { eyebrow: 'Kelvra AI X · AUTONOMA E LOCALE', title: 'Chat operativa' },
    projects: { eyebrow: 'PROJECT CAPSULES', title: 'Progetti Kelvra' },
    tasks: { eyebrow: 'CLOSED LOOP', title: 'Task e verifiche' },
    integrations: { eyebrow: 'KELVRA FABRIC', title: 'Plugin e integrazioni' },
    models: { eyebrow: 'MODEL MANAGER', title: 'Modelli e Turbo' },
    memory: { eyebrow: 'COMPACT KNOWLEDGE', title: 'Memoria e capsule' },
    evolution: { eyebrow: 'CHAMPION / CHALLENGER', title: 'Kelvra Evolution' },
    settings: { eyebrow: 'CONTROLLO UMANO', title: 'Impostazioni' },
  });

  const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  // A value shown on the page: null and undefined read as empty, anything else as its text form.
  function asText(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  // Command failures arrive as plain strings; anything else is turned into its readable text.
  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return asText(error);
  }

  function resolveView(name) {
    return typeof name === 'string' && own(VIEW_META, name) ? name : 'chat';
  }

  function publicationLinks(origin) {
    let base = typeof origin === 'string' && origin.trim() !== '' ? origin.trim() : DEFAULT_PUBLICATION_ORIGIN;
    while (base.endsWith('/')) base = base.slice(0, -1);
    return {
      mcpEndpoint: `${base}/kelvra-ai-x/mcp`,
      downloadUrl: `${base}/kelvra-ai-x/download/${PLUGIN_PACKAGE}`,
    };
  }

  function formatBytes(bytes) {
    const value = Number(bytes) || 0;
    if (value < 1024 * 1024) return `${Math.round(value / 1024)} KiB`;
    // Division by a power of two is exact, so toFixed sees the true value and
    // breaks an exact tie towards the larger neighbour.
    if (value < 1024 * 1024 * 1024) return `${(value / (1024 * 1024)).toFixed(1)} MiB`;
    return `${(value / (1024 * 1024 * 1024)).toFixed(2)} GiB`;
  }

  function displayProfileLabel(profile) {
    return asText(profile).toUpperCase() === 'PAUSED' ? 'IDLE · IN ATTESA' : asText(profile);
  }

  const objectOr = (value) => (value && typeof value === 'object' ? value : {});

  // The texts of the Core panel for one status snapshot; missing, zero or empty
  // values fall back to their defaults.
  function coreView(snapshot) {
    const s = objectOr(snapshot);
    const hardware = objectOr(s.hardware);
    const resources = objectOr(s.resources);
    const config = objectOr(s.config);
    const profile = s.recommendedActiveProfile || 'BASE';
    const label = displayProfileLabel(profile);
    return {
      coreStatus: `Core READY · PID ${asText(s.pid)}`,
      resourceChip: `Idle ${asText(resources.coreWorkingSetMiB || 0)} MiB · ${label}`,
      coreLiveStatus: 'Core locale operativo',
      coreLiveSummary: `${asText(hardware.cpuBrand || 'CPU')} · ${asText(hardware.logicalCores || 0)} core logici · ${asText(s.decisionReason || 'Governor pronto')}`,
      profileLabel: label,
      profile: asText(profile),
      coreRamNow: `${asText(resources.coreWorkingSetMiB || 0)} MiB`,
      coreRamAvailable: `${asText(hardware.availableMemoryMiB || 0)} / ${asText(hardware.totalMemoryMiB || 0)} MiB`,
      coreDiskNow: `${formatBytes(resources.managedBytes)} / ${asText(config.managedDiskCapGiB || 50)} GiB`,
      coreRecoveryCount: asText(s.recoveryCount || 0),
      preferredProfile: asText(config.preferredProfile || 'auto'),
      autoBoost: config.autoBoost !== false,
      coreControlMessage: `${asText(resources.memoryPressure || 'NORMAL')} RAM · ${asText(resources.diskState || 'OK')} disco · protocollo ${asText(s.protocolVersion)}`,
    };
  }

  // The figures of a Core that no longer answers describe a run that is over:
  // the resource rows go back to their empty mark.
  function coreOfflineView(error) {
    const text = asText(error);
    return {
      coreStatus: 'Core offline',
      resourceChip: 'Core da recuperare',
      coreLiveStatus: 'Core non raggiungibile',
      coreLiveSummary: text !== '' ? text : 'Il watchdog tenterà il recupero locale.',
      profileLabel: 'OFFLINE',
      profile: 'PAUSED',
      coreRamNow: NO_FIGURE,
      coreRamAvailable: NO_FIGURE,
      coreDiskNow: NO_FIGURE,
      coreRecoveryCount: NO_FIGURE,
      coreControlMessage: 'Configurazione conservata. Avvio manuale disponibile.',
    };
  }

  function coreStartFailureText(error) {
    return `Avvio del Core non riuscito: ${errorText(error)}`;
  }

  // The arguments of core_update_config for one change of a settings control.
  function configUpdateArgs(patch) {
    const p = objectOr(patch);
    return {
      preferredProfile: own(p, 'preferredProfile') ? p.preferredProfile : null,
      autoBoost: own(p, 'autoBoost') ? p.autoBoost : null,
      safetyReserveMib: null,
      managedDiskCapGib: null,
    };
  }

  function isTurn(item) {
    return (
      item !== null &&
      typeof item === 'object' &&
      (item.role === 'user' || item.role === 'assistant') &&
      typeof item.content === 'string'
    );
  }

  // The stored history text as held turns: only well-formed turns, the newest 40.
  // Anything unreadable gives an empty history.
  function parseChatHistory(raw) {
    if (raw === null || raw === undefined) return [];
    let parsed;
    try {
      parsed = JSON.parse(raw);
    } catch {
      return [];
    }
    if (!Array.isArray(parsed)) return [];
    return parsed
      .filter(isTurn)
      .map((turn) => ({ role: turn.role, content: turn.content }))
      .slice(-HISTORY_CAP);
  }

  function capHistory(turns) {
    return turns.slice(-HISTORY_CAP);
  }

  function appendTurn(turns, role, content) {
    return capHistory(turns.concat([{ role, content: asText(content) }]));
  }

  function historyWindow(turns) {
    return turns.slice(-HISTORY_WINDOW).map((turn) => ({ role: turn.role, content: turn.content }));
  }

  function chatReplyText(answer) {
    const content = answer && typeof answer === 'object' ? asText(answer.content) : '';
    return content !== '' ? content : 'Il modello locale non ha restituito testo.';
  }

  function chatFailureText(error) {
    const text = errorText(error);
    if (text.includes('no local model') || text.includes('unavailable')) {
      return 'Non trovo ancora un modello locale pronto. Kelvra AI X e il Core restano operativi; apri “Modelli e Turbo” per verificare Ollama e i modelli installati.';
    }
    return `Richiesta non completata: ${text}`;
  }

  // What the models panel shows for one LocalModelStatus, given the active model.
  function localModelView(snapshot, activeModel) {
    const s = objectOr(snapshot);
    const models = Array.isArray(s.models) ? s.models : [];
    const nameOf = (model) => (model && typeof model === 'object' && model.name !== undefined && model.name !== null ? asText(model.name) : null);
    let active = activeModel === undefined ? null : activeModel;
    if (active === null && models.length > 0) active = nameOf(models[0]);
    if (models.length === 0) {
      return {
        activeModel: active,
        modelLine: 'Ollama pronto · nessun modello installato',
        options: [{ value: '', text: 'Nessun modello rilevato' }],
        selectDisabled: true,
        selectedValue: '',
        detail: `Runtime ${asText(s.runtime || 'Ollama')} raggiungibile, ma senza modelli installati.`,
      };
    }
    const names = models.map((model) => asText(nameOf(model)));
    return {
      activeModel: active,
      modelLine: `Modello: ${asText(active !== null ? active : names[0])} · Ollama locale`,
      options: names.map((name) => ({ value: name, text: name })),
      selectDisabled: false,
      selectedValue: active !== null && names.includes(active) ? active : null,
      detail: `${models.length} modello/i disponibili su ${asText(s.endpoint)}`,
    };
  }

  function localModelOfflineView(error) {
    const text = asText(error);
    return {
      modelLine: 'Modello locale: runtime offline',
      detail: text !== '' ? text : 'Ollama non raggiungibile su 127.0.0.1:11434.',
      options: [{ value: '', text: 'Runtime non disponibile' }],
      selectDisabled: true,
    };
  }

  function readinessFlags(report) {
    const r = objectOr(report);
    const count = Number(r.localModelCount);
    return {
      core: r.coreReady === true,
      runtime: r.localRuntimeReady === true,
      model: Number.isFinite(count) && count > 0,
      plugin: r.pluginPublicReady === true,
      bridge: r.publicBridgeReady === true,
      chat: r.chatReady === true,
    };
  }

  function readinessMark(ready, optional = false) {
    if (ready) return { text: 'PRONTO', state: 'ready' };
    return { text: optional ? 'OPZIONALE / DA CONFIGURARE' : 'AZIONE RICHIESTA', state: 'pending' };
  }

  function firstRunSummary(flags) {
    if (!flags.core) return 'Avvia il Core per completare il setup minimo.';
    if (!flags.runtime) return 'Setup minimo completato. Puoi usare Core/plugin e collegare Ollama quando vuoi.';
    if (!flags.model) return 'Ollama è pronto. Installa un modello per usare la chat locale.';
    return 'Kelvra AI X locale è pronta. Il bridge pubblico resta opzionale.';
  }

  function diagnosticsOverall(flags) {
    const required = flags.core && flags.plugin;
    const local = flags.core && flags.runtime && flags.model;
    if (required && local) return { text: 'Kelvra AI X locale operativa', state: 'ready' };
    if (required) return { text: 'Prodotto operativo · setup opzionale incompleto', state: 'ready' };
    return { text: 'Intervento richiesto', state: 'pending' };
  }

  function diagnosticAction(flags) {
    if (!flags.core) return 'Azione: avvia o recupera il Core.';
    if (!flags.runtime) return 'Azione opzionale: collega Ollama per la chat locale.';
    if (!flags.model) return 'Azione opzionale: installa un modello locale.';
    if (!flags.bridge) return 'Azione opzionale: conferma il grant proprietario per il bridge pubblico.';
    return 'Nessuna azione richiesta.';
  }

  function aiReadinessHeading(flags) {
    if (flags.chat) return { text: 'AI locale pronta · Core + modello', state: 'ready' };
    if (flags.runtime) return { text: 'Core/runtime rilevati · modello da verificare', state: 'pending' };
    return { text: 'Core disponibile · runtime modello da collegare', state: 'pending' };
  }

  function bridgeView(report) {
    const r = objectOr(report);
    const flags = readinessFlags(r);
    const grantState = r.publicationGrantState;
    const stateText = grantState === null || grantState === undefined || grantState === '' ? 'UNAVAILABLE' : asText(grantState).toUpperCase();
    return {
      status: flags.bridge
        ? `Bridge pubblico attivo · plugin ${asText(r.pluginVersion || '0.1.2')}`
        : `Grant ${stateText} · conferma proprietario richiesta`,
      state: flags.bridge ? 'ready' : 'pending',
      endpoint: typeof r.mcpEndpoint === 'string' && r.mcpEndpoint !== '' ? r.mcpEndpoint : null,
      buttonDisabled: flags.bridge || !flags.core,
      buttonText: flags.bridge ? 'Bridge pubblico attivo' : 'Attiva bridge pubblico',
    };
  }

  function cloudLinkLabel(snapshot) {
    const s = objectOr(snapshot);
    if (s.configured !== true) return 'NON CONFIGURATO';
    return s.fresh === true ? 'COLLEGATO' : 'STALE';
  }

  function heartbeatText(ms) {
    if (typeof ms !== 'number' || !Number.isFinite(ms)) return '—';
    return `${Math.max(0, Math.round(ms / 1000))} s`;
  }

  function cloudLinkView(snapshot) {
    const s = objectOr(snapshot);
    const repository = asText(s.repository);
    return {
      label: cloudLinkLabel(s),
      state: s.fresh === true ? 'ready' : 'pending',
      heartbeat: heartbeatText(s.heartbeatAgeMs),
      repository: repository !== '' ? repository : '—',
    };
  }

  function backgroundRuntimeView(status) {
    const s = objectOr(status);
    return {
      text: s.autostartEnabled === true ? 'ATTIVO · autostart' : 'ATTIVO · autostart da verificare',
      state: s.running === true ? 'ready' : 'pending',
    };
  }

  function initials(name) {
    const firsts = asText(name)
      .split(/\s+/u)
      .filter((part) => part !== '')
      .map((part) => Array.from(part)[0]);
    return firsts.slice(0, 2).join('').toUpperCase();
  }

  function directionText(direction) {
    return asText(direction).replaceAll('-', ' ');
  }

  function registryEntries(document) {
    return document && typeof document === 'object' && Array.isArray(document.integrations) ? document.integrations : [];
  }

  function visibleIntegrations(entries, filter) {
    return filter === 'all' ? entries.slice() : entries.filter((entry) => entry && entry.category === filter);
  }

  function integrationCard(entry) {
    const e = objectOr(entry);
    return {
      initials: initials(e.name),
      status: asText(e.status),
      name: asText(e.name),
      line: `${directionText(e.direction)} · ${asText(e.transport)}`,
      category: asText(e.category),
      costPolicy: asText(e.costPolicy),
    };
  }

  return Object.freeze({
    CHAT_HISTORY_KEY,
    ONBOARDING_KEY,
    HISTORY_CAP,
    HISTORY_WINDOW,
    PERSONA,
    RECOMMENDED_MODEL,
    PUBLICATION_GRANT_ID,
    DEFAULT_PUBLICATION_ORIGIN,
    PLUGIN_PACKAGE,
    BROWSER_MODE_NOTICE,
    VIEW_META,
    asText,
    errorText,
    resolveView,
    publicationLinks,
    formatBytes,
    displayProfileLabel,
    coreView,
    coreOfflineView,
    coreStartFailureText,
    configUpdateArgs,
    parseChatHistory,
    capHistory,
    appendTurn,
    historyWindow,
    chatReplyText,
    chatFailureText,
    localModelView,
    localModelOfflineView,
    readinessFlags,
    readinessMark,
    firstRunSummary,
    diagnosticsOverall,
    diagnosticAction,
    aiReadinessHeading,
    bridgeView,
    cloudLinkLabel,
    heartbeatText,
    cloudLinkView,
    backgroundRuntimeView,
    initials,
    directionText,
    registryEntries,
    visibleIntegrations,
    integrationCard,
  });
})();

if (typeof module === 'object' && module && module.exports) {
  module.exports = KelvraLogic;
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  (() => {
    const L = KelvraLogic;

    // The desktop bridge: present only when the host placed its script object before this script.
    const host = window.kelvraHost;
    const hostInvoke = host && host.core && typeof host.core.invoke === 'function' ? host.core.invoke.bind(host.core) : null;
    const invoke = hostInvoke
      ? (name, args) => Promise.resolve().then(() => hostInvoke(name, args || {}))
      : null;
    const browserMode = invoke === null;

    // Every call goes through here so browser mode fails like a failed command.
    function callCommand(name, args) {
      if (browserMode) return Promise.reject(L.BROWSER_MODE_NOTICE);
      return invoke(name, args);
    }

    const state = {
      integrations: [],
      filter: 'all',
      core: null,
      refreshingCore: false,
      startingCore: false,
      localModel: null,
      runtimeReachable: null,
      installHint: null,
      installFailed: false,
      activeModel: null,
      sending: false,
      chatHistory: [],
      readiness: null,
    };

    const byId = (id) => document.getElementById(id);

    // An unchanged text is not written again, so a live region announces
    // changes only, not every poll.
    function setText(id, text) {
      const element = byId(id);
      const value = L.asText(text);
      if (element && element.textContent !== value) element.textContent = value;
    }

    // Outcomes the owner must read (a declined or failed approval, a failed
    // Core start, stop or settings change) stay on screen until the owner's
    // next action; the polling refreshes leave those lines alone meanwhile.
    const heldOutcomes = new Set();

    function holdOutcome(id, text) {
      setText(id, text);
      heldOutcomes.add(id);
    }

    function releaseOutcome(id) {
      heldOutcomes.delete(id);
    }

    // A refresh's text for a line that may hold an outcome.
    function setLiveText(id, text) {
      if (!heldOutcomes.has(id)) setText(id, text);
    }

    function setState(id, value) {
      const element = byId(id);
      if (element) element.dataset.state = value;
    }

    function storageRead(key) {
      try {
        return window.localStorage.getItem(key);
      } catch {
        return null;
      }
    }

    function storageWrite(key, value) {
      try {
        window.localStorage.setItem(key, value);
      } catch {
        // Storage may be full or refused; the page goes on with what it holds in memory.
      }
    }

    const publicationOrigin = (() => {
      const meta = document.querySelector('meta[name="kelvra-publication-origin"]');
      return meta ? meta.getAttribute('content') : null;
    })();
    const links = L.publicationLinks(publicationOrigin);

    // ---- views -------------------------------------------------------------

    function switchView(name) {
      const target = L.resolveView(name);
      document.querySelectorAll('[data-view-panel]').forEach((panel) => {
        panel.classList.toggle('active', panel.dataset.viewPanel === target);
      });
      document.querySelectorAll('.nav-item[data-view]').forEach((item) => {
        const current = item.dataset.view === target;
        item.classList.toggle('active', current);
        if (current) item.setAttribute('aria-current', 'page');
        else item.removeAttribute('aria-current');
      });
      setText('viewEyebrow', L.VIEW_META[target].eyebrow);
      setText('viewTitle', L.VIEW_META[target].title);
    }

    async function copyPublicPluginValue(value, label) {
      try {
        if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
          throw new Error('appunti non disponibili');
        }
        await navigator.clipboard.writeText(value);
        setText('pluginCopyStatus', `${label} copiato negli appunti.`);
      } catch (error) {
        setText('pluginCopyStatus', `Copia non riuscita: ${L.errorText(error)}`);
      }
    }

    // ---- Core panel --------------------------------------------------------

    function setCoreOnline(online) {
      const dot = byId('coreDot');
      if (dot) dot.className = online ? 'dot online' : 'dot offline';
      // A start under way keeps its buttons disabled whatever a poll finds.
      byId('coreStartButton').disabled = online || state.startingCore;
      byId('coreStopButton').disabled = !online;
    }

    function renderCore(snapshot) {
      state.core = snapshot;
      setCoreOnline(true);
      const view = L.coreView(snapshot);
      setText('coreStatus', view.coreStatus);
      setText('resourceChip', view.resourceChip);
      setText('coreLiveStatus', view.coreLiveStatus);
      setState('coreLiveStatus', 'ready');
      // A Core that answers makes a failed start's text obsolete.
      releaseOutcome('coreLiveSummary');
      setText('coreLiveSummary', view.coreLiveSummary);
      releaseOutcome('coreStartFailure');
      setText('coreStartFailure', '');
      setText('profileLabel', view.profileLabel);
      byId('profileLabel').dataset.profile = view.profile;
      setText('coreRamNow', view.coreRamNow);
      setText('coreRamAvailable', view.coreRamAvailable);
      setText('coreDiskNow', view.coreDiskNow);
      setText('coreRecoveryCount', view.coreRecoveryCount);
      byId('preferredProfile').value = view.preferredProfile;
      byId('autoBoostToggle').checked = view.autoBoost;
      setLiveText('coreControlMessage', view.coreControlMessage);
    }

    function renderCoreOffline(error) {
      state.core = null;
      setCoreOnline(false);
      const view = L.coreOfflineView(error);
      setText('coreStatus', view.coreStatus);
      setText('resourceChip', view.resourceChip);
      setText('coreLiveStatus', view.coreLiveStatus);
      setState('coreLiveStatus', 'offline');
      setLiveText('coreLiveSummary', view.coreLiveSummary);
      setLiveText('coreStartFailure', '');
      setText('profileLabel', view.profileLabel);
      byId('profileLabel').dataset.profile = view.profile;
      setText('coreRamNow', view.coreRamNow);
      setText('coreRamAvailable', view.coreRamAvailable);
      setText('coreDiskNow', view.coreDiskNow);
      setText('coreRecoveryCount', view.coreRecoveryCount);
      setLiveText('coreControlMessage', view.coreControlMessage);
    }

    async function loadNativeStatus() {
      if (browserMode) {
        renderCoreOffline(L.BROWSER_MODE_NOTICE);
        return;
      }
      try {
        const status = await callCommand('foundation_status', {});
        setText('modelStatus', `Kelvra AI X ${L.asText(status && status.version)} · verifica modello locale…`);
      } catch (error) {
        console.warn('foundation status unavailable', L.errorText(error));
      }
    }

    async function refreshCoreStatus() {
      if (state.refreshingCore || browserMode) return;
      state.refreshingCore = true;
      try {
        const snapshot = await callCommand('core_status', {});
        renderCore(snapshot);
      } catch (error) {
        renderCoreOffline(L.errorText(error));
      } finally {
        state.refreshingCore = false;
      }
    }

    function setStartingCore(starting) {
      state.startingCore = starting;
      byId('coreStartButton').disabled = starting || state.core !== null;
      byId('firstRunRecoverCore').disabled = starting || (state.readiness !== null && L.readinessFlags(state.readiness).core);
    }

    async function startCore() {
      if (state.startingCore) return;
      setStartingCore(true);
      setText('coreControlMessage', 'Avvio e verifica del Core locale…');
      let outcome;
      try {
        outcome = { ok: true, snapshot: await callCommand('core_start', {}) };
      } catch (error) {
        outcome = { ok: false, error };
      }
      setStartingCore(false);
      if (outcome.ok) {
        renderCore(outcome.snapshot);
      } else {
        renderCoreOffline(L.errorText(outcome.error));
        holdOutcome('coreLiveSummary', L.errorText(outcome.error));
        // The inspector is hidden in narrow windows; the Core's line in the
        // sidebar is shown at every width.
        holdOutcome('coreStartFailure', L.coreStartFailureText(outcome.error));
      }
      // The readiness panels follow the Core's new state at once.
      await refreshAiReadiness();
    }

    const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

    async function stopCore() {
      setText('coreControlMessage', 'Arresto pulito richiesto…');
      try {
        await callCommand('core_shutdown', {});
      } catch (error) {
        holdOutcome('coreControlMessage', L.errorText(error));
        await refreshAiReadiness();
        return;
      }
      await delay(220);
      renderCoreOffline('Core arrestato manualmente. Le impostazioni restano salvate.');
      await refreshAiReadiness();
    }

    async function updateCoreConfig(patch) {
      if (!state.core) return;
      setText('coreControlMessage', 'Salvataggio configurazione locale…');
      try {
        await callCommand('core_update_config', L.configUpdateArgs(patch));
      } catch (error) {
        holdOutcome('coreControlMessage', L.errorText(error));
        return;
      }
      await refreshCoreStatus();
    }

    // ---- chat --------------------------------------------------------------

    function persistChatHistory() {
      storageWrite(L.CHAT_HISTORY_KEY, JSON.stringify(L.capHistory(state.chatHistory)));
    }

    function rememberChat(role, content) {
      state.chatHistory = L.appendTurn(state.chatHistory, role, content);
      persistChatHistory();
    }

    function addMessage(role, text) {
      const list = byId('messages');
      const empty = list.querySelector('.kelvra-empty');
      if (empty) empty.remove();
      const message = document.createElement('div');
      message.className = `chat-message ${role === 'user' ? 'user' : 'assistant'}`;
      const avatar = document.createElement('div');
      avatar.className = 'chat-avatar';
      avatar.textContent = role === 'user' ? 'OP' : 'Kelvra';
      const bubble = document.createElement('div');
      bubble.className = 'chat-bubble';
      bubble.textContent = L.asText(text);
      message.append(avatar, bubble);
      list.append(message);
      list.scrollTop = list.scrollHeight;
    }

    function loadChatHistory() {
      state.chatHistory = L.parseChatHistory(storageRead(L.CHAT_HISTORY_KEY));
      state.chatHistory.forEach((turn) => addMessage(turn.role, turn.content));
    }

    function setSending(sending) {
      state.sending = sending;
      const button = byId('send');
      button.disabled = sending;
      button.textContent = sending ? '…' : '↑';
    }

    async function sendPrompt() {
      const box = byId('prompt');
      const text = box.value.trim();
      if (text === '' || state.sending) return;
      addMessage('user', text);
      const history = L.historyWindow(state.chatHistory);
      rememberChat('user', text);
      box.value = '';
      box.style.height = 'auto';
      setSending(true);
      try {
        const answer = await callCommand('local_model_chat', {
          prompt: text,
          model: state.activeModel,
          persona: L.PERSONA,
          history,
        });
        const model = answer && typeof answer === 'object' ? answer.model : undefined;
        const named = model !== undefined && model !== null && model !== '';
        if (named) state.activeModel = L.asText(model);
        const reply = L.chatReplyText(answer);
        addMessage('assistant', reply);
        rememberChat('assistant', reply);
        if (named) setText('modelStatus', `Modello: ${L.asText(model)} · locale`);
      } catch (error) {
        const reply = L.chatFailureText(error);
        addMessage('assistant', reply);
        rememberChat('assistant', reply);
      } finally {
        setSending(false);
      }
    }

    function resizePrompt() {
      const box = byId('prompt');
      box.style.height = 'auto';
      box.style.height = `${Math.min(box.scrollHeight, 160)}px`;
    }

    function newConversation() {
      state.chatHistory = [];
      persistChatHistory();
      byId('messages').replaceChildren();
      addMessage('assistant', 'Nuova conversazione. Come posso aiutarti?');
      // The button's own data-view switch runs later, at the document listener;
      // a hidden message box cannot take the focus, so show the chat first.
      switchView('chat');
      byId('prompt').focus();
    }

    // ---- models ------------------------------------------------------------

    function fillSelect(select, options) {
      select.replaceChildren(...options.map((option) => new Option(option.text, option.value)));
    }

    function renderLocalModelStatus(snapshot) {
      // An install that failed while the runtime was unreachable says
      // something no longer true once it answers.
      if (state.installFailed && state.runtimeReachable === false) {
        state.installFailed = false;
        setText('modelInstallStatus', state.installHint);
      }
      state.runtimeReachable = true;
      state.localModel = snapshot;
      const view = L.localModelView(snapshot, state.activeModel);
      state.activeModel = view.activeModel;
      setText('modelStatus', view.modelLine);
      const select = byId('modelSelect');
      fillSelect(select, view.options);
      select.disabled = view.selectDisabled;
      if (view.selectedValue === null) {
        select.selectedIndex = -1;
      } else {
        select.value = view.selectedValue;
      }
      setText('localModelDetail', view.detail);
    }

    function renderLocalModelOffline(error) {
      state.runtimeReachable = false;
      state.localModel = null;
      const view = L.localModelOfflineView(error);
      setText('modelStatus', view.modelLine);
      setText('localModelDetail', view.detail);
      const select = byId('modelSelect');
      fillSelect(select, view.options);
      select.disabled = view.selectDisabled;
    }

    async function refreshLocalModelStatus() {
      if (browserMode) {
        renderLocalModelOffline(L.BROWSER_MODE_NOTICE);
        return;
      }
      try {
        renderLocalModelStatus(await callCommand('local_model_status', {}));
      } catch (error) {
        renderLocalModelOffline(L.errorText(error));
      }
    }

    async function installRecommendedModel() {
      if (browserMode) return;
      const button = byId('installRecommendedModel');
      button.disabled = true;
      button.textContent = 'Installazione in corso…';
      if (state.installHint === null) state.installHint = byId('modelInstallStatus').textContent;
      state.installFailed = false;
      setText('modelInstallStatus', 'Ollama sta scaricando il modello consigliato. Può richiedere alcuni minuti.');
      try {
        const answer = await callCommand('local_model_pull', { model: L.RECOMMENDED_MODEL });
        const model = answer && typeof answer === 'object' && answer.model ? L.asText(answer.model) : L.RECOMMENDED_MODEL;
        state.activeModel = model;
        setText('modelInstallStatus', `Modello pronto: ${model}`);
        await refreshLocalModelStatus();
        await refreshAiReadiness();
      } catch (error) {
        setText('modelInstallStatus', `Installazione non completata: ${L.errorText(error)}`);
        // The models card then shows whether the runtime answers now; the
        // error stays until a later drawing finds it answering again.
        await refreshLocalModelStatus();
        state.installFailed = true;
      } finally {
        button.disabled = false;
        button.textContent = 'Installa modello consigliato';
      }
    }

    // ---- readiness, bridge, Cloud-Link, background -------------------------

    function setReadinessText(id, ready, optional = false) {
      const element = byId(id);
      if (!element) return;
      const mark = L.readinessMark(ready, optional);
      element.textContent = mark.text;
      element.dataset.state = mark.state;
    }

    function onboardingDismissed() {
      return storageRead(L.ONBOARDING_KEY) === 'dismissed';
    }

    function renderFirstRun(readiness) {
      const flags = L.readinessFlags(readiness);
      byId('firstRunPanel').hidden = onboardingDismissed() && flags.core;
      setReadinessText('firstRunCore', flags.core);
      setReadinessText('firstRunRuntime', flags.runtime, true);
      setReadinessText('firstRunModel', flags.model, true);
      setReadinessText('firstRunBridge', flags.bridge, true);
      setLiveText('firstRunSummary', L.firstRunSummary(flags));
      byId('firstRunRecoverCore').disabled = flags.core || state.startingCore;
      byId('firstRunActivateBridge').disabled = flags.bridge || !flags.core;
    }

    function renderDiagnostics(readiness) {
      const flags = L.readinessFlags(readiness);
      setReadinessText('diagCore', flags.core);
      setReadinessText('diagPlugin', flags.plugin);
      setReadinessText('diagRuntime', flags.runtime, true);
      setReadinessText('diagModel', flags.model, true);
      setReadinessText('diagBridge', flags.bridge, true);
      const overall = L.diagnosticsOverall(flags);
      setText('diagnosticOverall', overall.text);
      setState('diagnosticOverall', overall.state);
      setText('diagnosticAction', L.diagnosticAction(flags));
    }

    async function refreshAiReadiness() {
      if (browserMode) return;
      let report;
      try {
        report = await callCommand('ai_readiness', {});
      } catch (error) {
        console.warn('AI readiness unavailable', L.errorText(error));
        return;
      }
      const previous = state.readiness;
      state.readiness = report;
      const flags = L.readinessFlags(report);
      // An active bridge makes a declined or failed activation's text obsolete.
      if (flags.bridge) {
        releaseOutcome('publicBridgeStatus');
        releaseOutcome('firstRunSummary');
      }
      renderFirstRun(report);
      renderDiagnostics(report);
      const heading = L.aiReadinessHeading(flags);
      setText('aiReadiness', heading.text);
      setState('aiReadiness', heading.state);
      const bridge = L.bridgeView(report);
      setLiveText('publicBridgeStatus', bridge.status);
      setState('publicBridgeStatus', bridge.state);
      if (bridge.endpoint !== null) setText('publicMcpEndpoint', bridge.endpoint);
      const button = byId('publicationGrantButton');
      button.disabled = bridge.buttonDisabled;
      button.textContent = bridge.buttonText;
      // The model runtime came up or went away: the models card is drawn
      // again rather than left describing the runtime as it was.
      if (previous !== null && L.readinessFlags(previous).runtime !== flags.runtime) await refreshLocalModelStatus();
    }

    // The outcome shows on the bridge panel's line and, when the owner asked
    // from the first-run panel at the top of the view, there too: the bridge
    // panel is then out of sight.
    async function activatePublicationGrant(fromFirstRun = false) {
      const lines = fromFirstRun ? ['publicBridgeStatus', 'firstRunSummary'] : ['publicBridgeStatus'];
      const button = byId('publicationGrantButton');
      button.disabled = true;
      button.textContent = 'Attendo conferma…';
      lines.forEach((id) => setText(id, 'Conferma nel dialogo nativo di Kelvra AI X.'));
      const hold = (text) => lines.forEach((id) => holdOutcome(id, text));
      try {
        const outcome = await callCommand('owner_activate_grant', { grantId: L.PUBLICATION_GRANT_ID });
        if (outcome && typeof outcome === 'object' && outcome.approved === false) {
          hold('Attivazione annullata dal proprietario.');
        }
      } catch (error) {
        hold(`Attivazione non completata: ${L.errorText(error)}`);
      }
      await refreshAiReadiness();
    }

    function renderCloudLinkStatus(snapshot) {
      const view = L.cloudLinkView(snapshot);
      setText('cloudLinkBadge', view.label);
      setState('cloudLinkBadge', view.state);
      setText('cloudLinkState', view.label);
      setState('cloudLinkState', view.state);
      setText('cloudHeartbeatAge', view.heartbeat);
      setText('cloudLinkRepository', view.repository);
    }

    async function refreshCloudLinkStatus() {
      if (browserMode) return;
      try {
        renderCloudLinkStatus(await callCommand('cloud_link_status', {}));
      } catch (error) {
        renderCloudLinkStatus({ configured: false, fresh: false });
        setText('cloudLinkState', `Errore: ${L.errorText(error)}`);
      }
    }

    async function refreshBackgroundRuntimeStatus() {
      if (browserMode) return;
      try {
        const view = L.backgroundRuntimeView(await callCommand('background_runtime_status', {}));
        setText('diagBackgroundRuntime', view.text);
        setState('diagBackgroundRuntime', view.state);
      } catch {
        setText('diagBackgroundRuntime', 'NON DISPONIBILE');
        setState('diagBackgroundRuntime', 'pending');
      }
    }

    async function refreshDiagnostics() {
      await refreshCoreStatus();
      await refreshLocalModelStatus();
      await refreshAiReadiness();
      await refreshCloudLinkStatus();
    }

    // ---- integrations ------------------------------------------------------

    function element(tag, className, text) {
      const node = document.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = L.asText(text);
      return node;
    }

    function renderIntegrations() {
      const visible = L.visibleIntegrations(state.integrations, state.filter);
      const grid = byId('integrationGrid');
      grid.replaceChildren(
        ...visible.map((entry) => {
          const view = L.integrationCard(entry);
          const card = element('article', 'integration-card');
          const head = element('div', 'integration-head');
          head.append(element('span', 'integration-icon', view.initials), element('span', 'integration-status', view.status));
          const foot = element('div', 'integration-foot');
          foot.append(element('span', 'integration-category', view.category), element('span', 'integration-cost', view.costPolicy));
          card.append(head, element('h3', 'integration-name', view.name), element('p', 'integration-line', view.line), foot);
          return card;
        }),
      );
      setText('integrationCount', `${visible.length} / ${state.integrations.length}`);
    }

    async function loadIntegrations() {
      try {
        const response = await fetch('./integration-registry.json');
        const registry = await response.json();
        state.integrations = L.registryEntries(registry);
      } catch (error) {
        console.warn('integration registry unavailable', L.errorText(error));
        return;
      }
      renderIntegrations();
    }

    // ---- wiring and start-up -----------------------------------------------

    function bindHandlers() {
      // The owner's next action ends every held outcome; listening in the
      // capture phase lets the action's own handler write after that.
      const endHeldOutcomes = (event) => {
        if (event.target instanceof Element && event.target.closest('button, select, input, textarea, [data-view]')) {
          heldOutcomes.clear();
        }
      };
      document.addEventListener('click', endHeldOutcomes, true);
      document.addEventListener('change', endHeldOutcomes, true);
      document.addEventListener('click', (event) => {
        const target = event.target instanceof Element ? event.target.closest('[data-view]') : null;
        if (target) switchView(target.dataset.view);
      });
      byId('commandPalette').addEventListener('click', () => switchView('integrations'));
      byId('firstRunOpenModels').addEventListener('click', () => switchView('models'));

      setText('pluginEndpointText', links.mcpEndpoint);
      setText('publicMcpEndpoint', links.mcpEndpoint);
      byId('copyPluginEndpoint').addEventListener('click', () => copyPublicPluginValue(links.mcpEndpoint, 'Endpoint MCP'));
      byId('copyPluginDownload').addEventListener('click', () => copyPublicPluginValue(links.downloadUrl, 'Link download'));

      byId('coreStartButton').addEventListener('click', () => startCore());
      byId('coreStopButton').addEventListener('click', () => stopCore());
      byId('preferredProfile').addEventListener('change', (event) => updateCoreConfig({ preferredProfile: event.target.value }));
      byId('autoBoostToggle').addEventListener('change', (event) => updateCoreConfig({ autoBoost: event.target.checked }));

      const box = byId('prompt');
      box.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
          event.preventDefault();
          sendPrompt();
        }
      });
      box.addEventListener('input', resizePrompt);
      byId('send').addEventListener('click', () => sendPrompt());
      document.querySelectorAll('[data-prompt]').forEach((card) => {
        card.addEventListener('click', () => {
          box.value = card.dataset.prompt;
          box.focus();
        });
      });
      byId('newConversation').addEventListener('click', () => newConversation());

      byId('modelSelect').addEventListener('change', (event) => {
        state.activeModel = event.target.value !== '' ? event.target.value : null;
        if (state.activeModel !== null) setText('modelStatus', `Modello: ${state.activeModel} · Ollama locale`);
      });
      byId('refreshModels').addEventListener('click', async () => {
        await refreshLocalModelStatus();
        await refreshAiReadiness();
      });
      byId('installRecommendedModel').addEventListener('click', () => installRecommendedModel());

      byId('dismissFirstRun').addEventListener('click', () => {
        storageWrite(L.ONBOARDING_KEY, 'dismissed');
        if (state.readiness) renderFirstRun(state.readiness);
      });
      byId('firstRunRecoverCore').addEventListener('click', () => startCore());
      byId('firstRunActivateBridge').addEventListener('click', () => {
        if (!byId('publicationGrantButton').disabled) activatePublicationGrant(true);
      });
      byId('refreshDiagnostics').addEventListener('click', () => refreshDiagnostics());
      byId('publicationGrantButton').addEventListener('click', () => activatePublicationGrant());

      document.querySelectorAll('.filter[data-filter]').forEach((button) => {
        button.addEventListener('click', () => {
          state.filter = button.dataset.filter;
          document.querySelectorAll('.filter[data-filter]').forEach((other) => {
            other.classList.toggle('active', other === button);
            other.setAttribute('aria-pressed', String(other === button));
          });
          renderIntegrations();
        });
      });
    }

    async function start() {
      bindHandlers();
      // The splash stays until the page has drawn its first frame (a frame
      // callback runs before a frame, so the second one follows the first
      // frame), then fades 420 ms later.
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => byId('splash').classList.add('done'), 420)));
      setCoreOnline(false);
      loadChatHistory();
      // The Core is asked first and polled on its own: the model runtime may
      // take its whole request time to answer the first loads, and the Core
      // panel must not say "in avvio" meanwhile.
      const firstCoreRefresh = refreshCoreStatus();
      const corePolling = firstCoreRefresh.then(() => setInterval(refreshCoreStatus, 2500));
      await Promise.allSettled([
        loadIntegrations(),
        loadNativeStatus(),
        refreshLocalModelStatus(),
        refreshAiReadiness(),
        refreshCloudLinkStatus(),
        refreshBackgroundRuntimeStatus(),
      ]);
      // The other timers also wait for the first Core refresh, whatever its
      // outcome: until it has settled the page has not finished starting,
      // and a Core that hangs must not leave the page polling meanwhile.
      await firstCoreRefresh;
      setInterval(refreshAiReadiness, 10000);
      setInterval(refreshBackgroundRuntimeStatus, 10000);
      setInterval(refreshCloudLinkStatus, 5000);
      await corePolling;
    }

    document.addEventListener('DOMContentLoaded', () => {
      start().catch((error) => console.error('start-up failed', L.errorText(error)));
    });
  })();
}
