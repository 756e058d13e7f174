// Settings: the harness configuration, with the plug-in catalogue, the
// modes and the version read from the server (GET /api/v1/catalogue).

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

/** @param {import('./router.js').PageContext} ctx */
export async function renderSettings(ctx) {
  const [cfg, cat] = await Promise.all([getJson('/api/v1/harness').then(obj), getCatalogue()]);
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
    card('Server Info', null,
      el('p', null, 'Ingest endpoint: ', el('code', { class: 'mono' }, endpoint)),
      el('p', null, 'Health: ', el('a', { href: '/api/v1/health' }, '/api/v1/health'))));
}

