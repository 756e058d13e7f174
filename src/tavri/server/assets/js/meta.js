// Meta: weakness patterns mined across sessions and the proposed rule
// changes, accepted or rejected here.

import { errorText, getJson, sendJson } from './api.js';
import { card, el, empty, show, table } from './dom.js';
import { arr, cut, obj, text } from './format.js';
import { go, hashFor } from './router.js';

// The weaknesses listing has one entry per session and pattern; the page
// shows one card per pattern with how many entries carry it.
/** @param {Record<string, any>[]} list */
function groupWeaknesses(list) {
  /** @type {Map<string, {pattern: string, count: number, agents: Set<string>, lines: [string, string][]}>} */
  const groups = new Map();
  for (const w of list) {
    const pattern = text(w.pattern) || 'unknown';
    if (!groups.has(pattern)) groups.set(pattern, { pattern, count: 0, agents: new Set(), lines: [] });
    const g = /** @type {{pattern: string, count: number, agents: Set<string>, lines: [string, string][]}} */ (groups.get(pattern));
    g.count += typeof w.count === 'number' ? w.count : 1;
    if (text(w.agent_type)) g.agents.add(text(w.agent_type));
    const description = text(w.description) || text(w.detail);
    if (description) g.lines.push([text(w.session_id), description]);
  }
  return Array.from(groups.values());
}

/** @param {import('./router.js').PageContext} ctx */
export async function renderMeta(ctx) {
  const current = ctx.current;
  const weaknesses = arr(obj(await getJson('/api/v1/meta/weaknesses')).weaknesses).map(obj);
  const edits = arr(obj(await getJson('/api/v1/meta/edits')).edits).map(obj);
  if (!current()) return;
  const rerender = () => {
    if (current()) go(hashFor('meta'));
  };
  const intro = card('🧠 META — Self-Improving Harness', { class: 'card card-purple' },
    el('p', null, 'Mines weakness patterns across ALL sessions and proposes harness rule improvements. ' +
      'No minimum session limit — runs with whatever data is available.'),
    el('div', { class: 'flex-row' },
      el('button', {
        type: 'button',
        onclick: async () => {
          try {
            const res = obj(await sendJson('POST', '/api/v1/meta/improve', {}));
            alert('Improvement cycle started: ' + text(res.message));
          } catch (e) {
            alert('Improvement cycle failed: ' + errorText(e));
          }
          rerender();
        },
      }, 'Run Improvement Cycle'),
      el('button', { type: 'button', class: 'secondary-btn', onclick: rerender }, '🔄 Refresh')));

  const groups = groupWeaknesses(weaknesses);
  const weakCard = card('Weakness Patterns', null, groups.length === 0 ?
    empty('No patterns mined yet. Run an improvement cycle to analyze sessions.') :
    el('div', { class: 'grid-2' }, groups.map((g) => el('div', { class: 'card' },
      el('h3', null, g.pattern),
      el('p', { class: 'muted' }, 'Frequency: ' + g.count + ' · Agent: ' +
        (g.agents.size ? Array.from(g.agents).join(', ') : 'all')),
      el('ul', { class: 'plain' }, g.lines.map(([sid, d]) => el('li', null,
        sid ? el('span', { class: 'mono muted' }, cut(sid, 8) + ' ') : null, d)))))));

  const act = (/** @type {string} */ verb, /** @type {string} */ id) => async () => {
    try {
      await sendJson('POST', '/api/v1/meta/edits/' + encodeURIComponent(id) + '/' + verb, {});
    } catch (e) {
      console.warn(verb + ': ' + errorText(e));
    }
    rerender();
  };
  const editCard = card('Proposed Rule Changes', null, table(['ID', 'Rule', 'Change', ''], edits.map((e) => {
    const id = text(e.id);
    return el('tr', null,
      el('td', { class: 'mono', title: id }, cut(id, 8)),
      el('td', null, text(e.rule)),
      el('td', null, text(e.change)),
      el('td', null, el('div', { class: 'flex-row' },
        el('button', { type: 'button', class: 'success small', onclick: act('accept', id),
          'aria-label': 'Accept ' + text(e.rule) + ' ' + cut(id, 8) }, 'Accept'),
        el('button', { type: 'button', class: 'danger small', onclick: act('reject', id),
          'aria-label': 'Reject ' + text(e.rule) + ' ' + cut(id, 8) }, 'Reject'))));
  }), 'No pending proposals — run improvement cycle'));
  show(intro, weakCard, editCard);
}

