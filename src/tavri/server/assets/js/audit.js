// Audit: the newest sessions, and each one's audit trail (#/audit/<id>).

import { errorText, getJson } from './api.js';
import { badge, card, el, errorCard, link, show, table } from './dom.js';
import { arr, cut, fixed, formatDuration, localeNum, num, obj, text } from './format.js';
import { go, hashFor } from './router.js';
import { fetchAnalysis } from './session.js';

const AUDIT_ROWS = 200;

/** @param {import('./router.js').PageContext} ctx */
export async function renderAudit(ctx) {
  const answer = obj(await getJson('/api/v1/sessions?sort=-start&limit=' + AUDIT_ROWS));
  if (!ctx.current()) return;
  const sessions = arr(answer.sessions).map(obj);
  const total = num(answer.total);
  const rows = sessions.map((s) => {
    const id = text(s.id);
    return el('tr', null,
      el('td', { class: 'mono', title: id }, cut(id, 12)),
      el('td', { title: text(s.task) }, cut(s.task, 40)),
      el('td', null, text(s.agent_type)),
      el('td', null, badge(s.status)),
      el('td', null, link('View Trail', hashFor('trail', { id }), 'Audit trail of session ' + id)));
  });
  show(card('Audit Trail', null,
    el('p', { class: 'caption' },
      'Complete event-by-event audit for every session. All events, detections, and interventions are recorded.'),
    table(['ID', 'Task', 'Agent', 'Status', ''], rows, 'No sessions'),
    total > sessions.length ? el('p', { class: 'muted' }, 'The newest ' + sessions.length + ' of ' + total.toLocaleString() +
      ' sessions; ', link('search them all on the Sessions page', hashFor('sessions')), '.') : null));
}

/** @param {import('./router.js').PageContext} ctx */
export async function renderTrail(ctx) {
  const id = text(ctx.route.id);
  let r;
  try {
    r = await fetchAnalysis(id);
  } catch (e) {
    if (ctx.current()) show(errorCard(errorText(e)));
    return;
  }
  if (!ctx.current()) return;
  if ('error' in r) {
    show(errorCard(text(r.error)));
    return;
  }
  const ts = obj(r.tool_summary);
  const ss = obj(r.session_summary);
  const ta = obj(r.token_analysis);
  const row = (/** @type {string} */ a, /** @type {string} */ av, /** @type {string} */ b, /** @type {string} */ bv) => el('tr', null, el('td', null, a), el('td', null, av), el('td', null, b), el('td', null, bv));
  show(card('Audit: ' + cut(id, 12), null,
    el('p', { class: 'muted' }, [text(r.task) || 'Untitled', text(r.status), formatDuration(r.duration_secs)].join(' · ')),
    el('h3', null, 'Event Summary'),
    el('div', { class: 'table-wrap mb' }, el('table', { class: 'summary-table' }, el('tbody', null,
      row('Total Events', localeNum(ss.total_events), 'User Prompts', localeNum(ss.user_prompts)),
      row('Tool Calls', localeNum(ts.total_calls), 'Tool Errors', localeNum(ts.total_errors)),
      row('Subagents', localeNum(ss.subagents_spawned), 'Interventions', localeNum(ss.total_interventions)),
      row('Detections', localeNum(ss.total_detections), 'Observations', localeNum(ss.total_observations)),
      row('Tokens', localeNum(ta.total_tokens), 'Est. Cost', '$' + fixed(ta.effective_cost_usd, 5))))),
    el('p', null, el('strong', null, 'Stop Reason: '), text(r.stop_analysis) || 'N/A'),
    el('p', { class: 'muted' },
      'Audit trail captures every event with full traceability — all data is stored in-memory per session.'),
    el('div', { class: 'flex-row' },
      el('button', { type: 'button', onclick: () => go(hashFor('session', { id })) }, 'Full Analysis'),
      el('button', { type: 'button', class: 'secondary-btn', onclick: () => go(hashFor('sessions')) }, '← Sessions'))));
}

