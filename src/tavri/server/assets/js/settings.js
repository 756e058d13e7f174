// Settings: the harness configuration, with the plug-in catalogue, the
// modes and the version read from the server (GET /api/v1/catalogue), and
// the OpenTelemetry export (GET/PUT /api/v1/export/configs/opentelemetry,
// POST /api/v1/export/test/opentelemetry).

import { errorText, getCatalogue, getJson, sendJson } from './api.js';
import { card, el, show } from './dom.js';
import { arr, obj, text } from './format.js';

/** @param {string} type @param {string} id @param {boolean} enabled */
function updateHarness(type, id, enabled) {
  return sendJson('PUT', '/api/v1/harness', { type, id, enabled }).catch((e) => {
    console.warn('harness update: ' + errorText(e));
  });
}

/**
 * @param {string} title @param {string} icon @param {string} type
 * @param {import('./api.js').CatalogueEntry[]} catalogue @param {unknown} enabledList
 */
function pluginCard(title, icon, type, catalogue, enabledList) {
  const isOn = (/** @type {string} */ id) => !Array.isArray(enabledList) || enabledList.includes(id);
  /** @type {[string, HTMLInputElement][]} */
  const boxes = [];
  const items = catalogue.map(({ id, title: name, description }) => {
    const box = el('input', {
      type: 'checkbox',
      id: 'cfg-' + type + '-' + id,
      'data-kind': type,
      'data-id': id,
      checked: isOn(id),
      onchange: (/** @type {Event} */ e) => updateHarness(type, id, /** @type {HTMLInputElement} */ (e.target).checked),
    });
    boxes.push([id, box]);
    return el('label', { class: 'toggle', for: 'cfg-' + type + '-' + id },
      box,
      el('span', null, el('strong', null, name), el('span', { class: 'desc' }, description)));
  });
  const setAll = (/** @type {boolean} */ on) => async () => {
    for (const [, box] of boxes) box.checked = on;
    for (const [id] of boxes) await updateHarness(type, id, on);
  };
  return card(null, null,
    el('div', { class: 'flex-row spread mb' },
      el('h2', null, icon + ' ' + title + ' (' + catalogue.length + ')'),
      el('div', { class: 'flex-row' },
        el('button', { type: 'button', class: 'small', onclick: setAll(true),
          'aria-label': 'Select all ' + title.toLowerCase() }, 'Select All'),
        el('button', { type: 'button', class: 'small secondary-btn', onclick: setAll(false),
          'aria-label': 'Deselect all ' + title.toLowerCase() }, 'Deselect All'))),
    el('div', { class: 'toggle-list' }, items));
}


/** @param {Record<string, any>} cfg */
function remediationNote(cfg) {
  return cfg.dry_run === true && text(cfg.remediation) !== 'observe' ?
    'Dry run is on: the server only observes until Auto-Intervention is switched back on.' :
    'Only Claude Code\'s http hooks (tavri serve --hooks http) receive answers.';
}

/** @param {Record<string, any>} cfg @param {import('./api.js').CatalogueEntry[]} modes */
function remediationSelector(cfg, modes) {
  const note = el('span', { class: 'desc', id: 'remediation-note' }, remediationNote(cfg));
  const select = el('select', { id: 'cfg-remediation' },
    modes.map((m) => el('option', { value: m.id }, m.title + ' — ' + m.description)));
  select.value = text(cfg.remediation) || 'observe';
  select.addEventListener('change', async () => {
    try {
      const answer = obj(await sendJson('PUT', '/api/v1/harness',
        { type: 'remediation', id: select.value, enabled: true }));
      note.textContent = remediationNote(Object.assign({}, cfg, answer));
    } catch (e) {
      console.warn('remediation mode: ' + errorText(e));
    }
  });
  return el('label', { class: 'toggle', for: 'cfg-remediation' },
    el('span', null, el('strong', null, 'Live Remediation'), note), select);
}

const OTEL = '/api/v1/export/configs/opentelemetry';

/** Header lines "Name=value" (values the server masks stay masked). @param {unknown} headers */
function headerLines(headers) {
  return Object.entries(obj(headers)).map(([k, v]) => k + '=' + (v === null ? '' : text(v))).join('\n');
}

/** @param {string} lines @returns {Record<string, string>} */
function parseHeaderLines(lines) {
  /** @type {Record<string, string>} */
  const out = {};
  for (const line of lines.split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) out[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return out;
}

/** @param {Record<string, any>} status */
function exportStatusText(status) {
  if (status.enabled !== true) return 'Export is off.';
  const parts = [text(status.state), 'queued ' + text(status.queued), 'sent ' + text(status.sent),
    'dropped ' + text(status.dropped)];
  return parts.join(' · ') + (status.last_error ? ' · last error: ' + text(status.last_error) : '');
}

/**
 * The OpenTelemetry export settings: a form over the server's record, a
 * connection test of what the form holds, and the delivery status.
 * @param {Record<string, any>} cfg
 */
function exportCard(cfg) {
  const field = (/** @type {string} */ id, /** @type {string} */ label, /** @type {HTMLElement} */ input,
    /** @type {string} */ hint) =>
    el('label', { class: 'toggle', for: id }, el('span', null, el('strong', null, label),
      el('span', { class: 'desc' }, hint)), input);
  const enabled = el('input', { type: 'checkbox', id: 'otel-enabled', checked: cfg.enabled === true });
  const endpoint = el('input', { type: 'text', id: 'otel-endpoint', value: text(cfg.endpoint),
    placeholder: 'OTLP/HTTP address, port 4318', spellcheck: 'false', size: 32 });
  const batch = el('input', { type: 'number', id: 'otel-batch', min: 1, max: 10000, value: text(cfg.batch_size) });
  const flush = el('input', { type: 'number', id: 'otel-flush', min: 1, max: 3600,
    value: text(cfg.flush_interval_secs) });
  const protocol = el('select', { id: 'otel-protocol' },
    el('option', { value: 'http/protobuf' }, 'http/protobuf'), el('option', { value: 'http/json' }, 'http/json'));
  protocol.value = text(cfg.protocol) || 'http/protobuf';
  const includeUser = el('input', { type: 'checkbox', id: 'otel-user', checked: cfg.include_user === true });
  const headers = el('textarea', { id: 'otel-headers', rows: 3, cols: 40, spellcheck: 'false',
    placeholder: 'Authorization=Bearer …' });
  headers.value = headerLines(cfg.headers);
  const message = el('p', { class: 'muted', id: 'otel-message', role: 'status' }, exportStatusText(obj(cfg.status)));
  const form = () => ({
    enabled: enabled.checked,
    endpoint: endpoint.value.trim(),
    batch_size: Number(batch.value),
    flush_interval_secs: Number(flush.value),
    protocol: protocol.value,
    include_user: includeUser.checked,
    headers: parseHeaderLines(headers.value),
  });
  const save = async () => {
    try {
      const answer = obj(await sendJson('PUT', OTEL, form()));
      if (answer.error) { message.textContent = 'Not saved: ' + text(answer.error); return; }
      headers.value = headerLines(obj(answer.config).headers);
      const current = obj(await getJson(OTEL));
      message.textContent = 'Saved. ' + exportStatusText(obj(current.status));
    } catch (e) {
      message.textContent = 'Not saved: ' + errorText(e);
    }
  };
  const test = async () => {
    message.textContent = 'Trying ' + endpoint.value.trim() + ' …';
    try {
      const answer = obj(await sendJson('POST', '/api/v1/export/test/opentelemetry', form()));
      message.textContent = (answer.connected === true ? 'Connected: ' : 'Not connected: ') + text(answer.message);
    } catch (e) {
      message.textContent = 'Not connected: ' + errorText(e);
    }
  };
  return card('📡 OpenTelemetry Export', { id: 'otel-export' },
    el('p', { class: 'muted' }, 'Sends sessions (traces), findings and interventions (logs) and their totals ' +
      '(metrics) over OTLP/HTTP to an OpenTelemetry Collector. Prompts, tool input and output are never sent; ' +
      'header values are never shown or written to disk.'),
    field('otel-enabled', 'Export', enabled, 'On at once; kept across restarts.'),
    field('otel-endpoint', 'Endpoint', endpoint,
      'The collector\'s base address, plain http (/v1/traces, /v1/logs and /v1/metrics are added).'),
    field('otel-batch', 'Batch size', batch, 'Records per request.'),
    field('otel-flush', 'Flush interval (s)', flush, 'Longest wait before records are sent.'),
    field('otel-protocol', 'Protocol', protocol, 'Protobuf, or JSON.'),
    field('otel-user', 'Include user name', includeUser, 'Adds user.name to every request.'),
    field('otel-headers', 'Headers', headers, 'One Name=value per line; ******** keeps a saved value.'),
    el('div', { class: 'flex-row' },
      el('button', { type: 'button', id: 'otel-save', onclick: save }, 'Save'),
      el('button', { type: 'button', id: 'otel-test', class: 'secondary-btn', onclick: test }, 'Test connection')),
    message);
}

/** @param {import('./router.js').PageContext} ctx */
export async function renderSettings(ctx) {
  const [cfg, cat, otel] = await Promise.all([getJson('/api/v1/harness').then(obj), getCatalogue(),
    getJson(OTEL).then(obj).catch(() => ({}))]);
  if (!ctx.current()) return;
  const endpoint = location.origin + '/api/v1/ingest/event';
  show(
    card('⚙ Harness Settings', null,
      el('label', { class: 'toggle', for: 'cfg-intervention' },
        el('input', {
          type: 'checkbox',
          id: 'cfg-intervention',
          checked: cfg.dry_run !== true,
          onchange: (e) => updateHarness('intervention', 'enabled', e.target.checked),
        }),
        el('span', null, el('strong', null, 'Auto-Intervention'),
          el('span', { class: 'desc' }, 'When off, interventions are only simulated (dry run).'))),
      remediationSelector(cfg, arr(cat.remediation_modes)),
      el('p', { class: 'muted' }, 'Preset: ' + (text(cfg.preset) || 'claude-code') + ' · Version ' + text(cat.version))),
    pluginCard('Observers', '🔍', 'observer', arr(cat.observers), cfg.observers),
    pluginCard('Detectors', '⚠', 'detector', arr(cat.detectors), cfg.detectors),
    pluginCard('Strategies', '🔧', 'strategy', arr(cat.strategies), cfg.strategies),
    exportCard(otel),
    card('Server Info', null,
      el('p', null, 'Ingest endpoint: ', el('code', { class: 'mono' }, endpoint)),
      el('p', null, 'Health: ', el('a', { href: '/api/v1/health' }, '/api/v1/health'))));
}

