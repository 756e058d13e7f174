// Sessions: every stored session, searched, sorted and paged by the
// server (GET /api/v1/sessions with q, sort, offset and limit), so ten
// thousand sessions cost one page of rows. The search, sort and page are
// part of the address. Follows the live stream.

import { getJson } from './api.js';
import { badge, card, el, link, show, table } from './dom.js';
import { arr, cut, formatCost, formatDuration, formatTime, formatTokens, localeNum, num, obj, text } from './format.js';
import { coalesce, subscribe } from './live.js';
import { go, hashFor, replace } from './router.js';

export const PAGE_ROWS = 50;

/** Columns: label, sort key (null: not sortable), cell class. */
const COLUMNS = /** @type {[string, string | null, string | null][]} */ ([
  ['ID', 'id', null], ['Task', 'task', null], ['Project', 'project', null], ['Model', 'model', null],
  ['Start', 'start', null], ['Duration', 'duration', 'num'], ['Status', 'status', null], ['Calls', 'calls', 'num'],
  ['Tokens', 'tokens', 'num'], ['Cost', 'cost', 'num'], ['Findings', 'findings', 'num'], ['Health', 'health', 'num'],
  ['', null, null],
]);

/** @param {string} path Last part of a path ("/home/dev/project" -> "project"). */
function baseName(path) {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

/** @param {Record<string, any>} s */
function healthCell(s) {
  const hs = s.health_score && typeof s.health_score === 'object' ? s.health_score : null;
  if (!hs) return el('span', { class: 'secondary' }, '-');
  const o = num(hs.overall);
  return el('span', { class: o > 0.8 ? 'green' : o > 0.5 ? 'yellow' : 'red' }, String(Math.round(o * 100)));
}

/** @param {Record<string, any>} s */
function row(s) {
  const id = text(s.id);
  const project = text(s.project);
  return el('tr', { 'data-session': id },
    el('td', { class: 'mono', title: id }, cut(id, 12)),
    el('td', { title: text(s.task) }, cut(s.task, 30)),
    el('td', { title: project }, project ? cut(baseName(project), 20) : '-'),
    el('td', null, s.model ? cut(s.model, 15) : '?'),
    el('td', { title: text(s.created_at) }, formatTime(s.created_at)),
    el('td', { class: 'num' }, formatDuration(s.duration_secs)),
    el('td', null, badge(s.status)),
    el('td', { class: 'num' }, localeNum(s.tool_calls)),
    el('td', { class: 'num' }, formatTokens(s.total_tokens)),
    el('td', { class: 'num' }, formatCost(s.cost_usd)),
    el('td', { class: 'num' + (num(s.findings) > 0 ? ' yellow' : '') }, localeNum(s.findings)),
    el('td', { class: 'num' }, healthCell(s)),
    el('td', null, link('Analysis', hashFor('session', { id }), 'Analysis of session ' + id)));
}

/** @param {import('./router.js').PageContext} ctx */
export async function renderSessions(ctx) {
  const p = ctx.route.params;
  const state = {
    q: p.get('q') || '',
    sort: p.get('sort') || '-start',
    page: Math.max(1, Math.trunc(Number(p.get('page'))) || 1),
  };
  const address = () => hashFor('sessions', {
    params: { q: state.q, sort: state.sort === '-start' ? '' : state.sort, page: state.page > 1 ? state.page : '' },
  });

  const search = el('input', {
    type: 'search', id: 'session-search', value: state.q, placeholder: 'Search task, id or project',
    'aria-label': 'Search sessions by task, id or project',
  });
  const pager = el('div', { class: 'flex-row pager' });
  const holder = el('div', { id: 'sessions-table' }, el('p', { role: 'status' }, 'Loading...'));
  const summary = el('p', { class: 'caption', role: 'status', 'aria-live': 'polite' }, '');
  show(card('Sessions', null,
    el('div', { class: 'flex-row spread mb' }, search, summary),
    holder, pager));

  const read = async () => {
    const query = new URLSearchParams({
      sort: state.sort, offset: String((state.page - 1) * PAGE_ROWS), limit: String(PAGE_ROWS),
    });
    if (state.q) query.set('q', state.q);
    const answer = obj(await getJson('/api/v1/sessions?' + query.toString()));
    if (!ctx.current()) return;
    draw(arr(answer.sessions).map(obj), num(answer.total));
  };

  /** @param {Record<string, any>[]} sessions @param {number} total */
  const draw = (sessions, total) => {
    const key = state.sort.replace(/^[-+]/, '');
    const descending = state.sort.startsWith('-');
    const headCells = COLUMNS.map(([label, sortKey, cls]) => {
      if (!sortKey) return el('th', { scope: 'col', class: cls }, label);
      const active = sortKey === key;
      const next = active && !descending ? '-' + sortKey : sortKey;
      return el('th', {
        scope: 'col', class: cls, 'aria-sort': active ? (descending ? 'descending' : 'ascending') : null,
      }, el('button', {
        type: 'button', class: 'sort', 'data-sort': sortKey,
        'aria-label': 'Sort by ' + label + (active && !descending ? ', descending' : ''),
        onclick: () => go(hashFor('sessions', { params: { q: state.q, sort: next } })),
      }, label + (active ? (descending ? ' ▼' : ' ▲') : '')));
    });
    const empty = state.q ? 'No session matches "' + state.q + '"' :
      'No sessions yet — sessions appear automatically when you use Claude Code or other agents';
    holder.replaceChildren(table(COLUMNS.map((c) => /** @type {[string, string | null]} */ ([c[0], c[2]])),
      sessions.map(row), empty, headCells));
    const first = total === 0 ? 0 : (state.page - 1) * PAGE_ROWS + 1;
    const last = Math.min(total, state.page * PAGE_ROWS);
    summary.textContent = total === 0 ? '' : first.toLocaleString() + '–' + last.toLocaleString() + ' of ' +
      total.toLocaleString() + ' sessions';
    const pages = Math.max(1, Math.ceil(total / PAGE_ROWS));
    const toPage = (/** @type {number} */ n) => () => go(hashFor('sessions', {
      params: { q: state.q, sort: state.sort === '-start' ? '' : state.sort, page: n > 1 ? n : '' },
    }));
    pager.replaceChildren(
      el('button', { type: 'button', class: 'small secondary-btn', disabled: state.page <= 1, onclick: toPage(state.page - 1) },
        '← Newer'),
      el('span', { class: 'muted' }, 'Page ' + state.page + ' of ' + pages),
      el('button', { type: 'button', class: 'small secondary-btn', disabled: state.page >= pages, onclick: toPage(state.page + 1) },
        'Older →'));
  };

  /** @type {number | null} */
  let typing = null;
  search.addEventListener('input', () => {
    if (typing !== null) clearTimeout(typing);
    typing = window.setTimeout(() => {
      state.q = search.value.trim();
      state.page = 1;
      replace(address());
      read().catch((e) => console.warn('sessions: ' + String(e)));
    }, 200);
  });

  ctx.onLeave(subscribe(coalesce(read, 100)));
  await read();
}
