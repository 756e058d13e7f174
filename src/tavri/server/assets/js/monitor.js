// Monitor: which agents are connected, the active sessions with their
// recent activity, how to connect more, and the totals. Follows the live
// stream: a changed session is shown as soon as its summary arrives.

import { getJson } from './api.js';
import { card, el, link, show, statCard } from './dom.js';
import { arr, cut, formatDuration, localeNum, num, obj, text } from './format.js';
import { sparkline } from './charts.js';
import { coalesce, subscribe } from './live.js';
import { hashFor } from './router.js';

const AGENT_TILES = [
  ['claude-code', 'Claude Code', 'green', 'red'],
  ['cursor', 'Cursor', 'purple', 'secondary'],
  ['antigravity', 'Antigravity', 'green', 'secondary'],
];
const ACTIVE_ROWS = 8;

/** @param {import('./router.js').PageContext} ctx */
export function renderMonitor(ctx) {
  const live = card('Live Monitoring', { class: 'card card-green', 'aria-live': 'polite' },
    el('p', { role: 'status' }, 'Loading...'));
  const active = card('Active Sessions', { id: 'active-sessions' }, el('p', { role: 'status' }, 'Loading...'));
  const quick = card('Quick Stats', null, el('p', { role: 'status' }, 'Loading...'));
  show(live, active, cloudSetupCard(), quick);

  /** @type {Map<string, Record<string, any>>} running sessions by id */
  let running = new Map();

  const drawActive = () => {
    const rows = Array.from(running.values())
      .sort((a, b) => text(b.last_activity).localeCompare(text(a.last_activity)))
      .slice(0, ACTIVE_ROWS);
    active.replaceChildren(el('h2', null, 'Active Sessions'), rows.length === 0 ?
      el('p', { class: 'muted' }, 'No session is running.') :
      el('ul', { class: 'active-list' }, rows.map((s) => {
        const id = text(s.id);
        const activity = arr(s.activity).map(num);
        const events = activity.reduce((a, b) => a + b, 0);
        return el('li', { 'data-session': id },
          link(cut(s.task, 50) || 'Untitled', hashFor('session', { id }), 'Analysis of session ' + id),
          el('span', { class: 'muted mono' }, cut(id, 12)),
          el('span', { class: 'muted' }, text(s.project) || '-'),
          el('span', { class: 'muted' }, localeNum(s.tool_calls) + ' calls · ' + formatDuration(s.duration_secs)),
          sparkline(activity, events + ' events in the last 30 minutes'));
      })));
  };

  const readActive = async () => {
    const answer = obj(await getJson('/api/v1/sessions?status=running&sort=-activity&limit=' + ACTIVE_ROWS));
    if (!ctx.current()) return;
    running = new Map(arr(answer.sessions).map(obj).map((s) => [text(s.id), s]));
    drawActive();
  };

  const readCounts = async () => {
    let agents = null;
    try {
      agents = arr(obj(await getJson('/api/v1/agents/status')).agents).map(obj);
    } catch (e) {
      agents = null;
    }
    if (!ctx.current()) return;
    fillLive(live, agents);
    getJson('/api/v1/ingest/status').then((s) => {
      if (!ctx.current()) return;
      const st = obj(s);
      quick.replaceChildren(el('h2', null, 'Quick Stats'), el('div', { class: 'stats-grid' },
        statCard(localeNum(st.totalSessions), 'Sessions'),
        statCard(localeNum(st.activeSessions), 'Active', 'green'),
        statCard(localeNum(st.totalObservations), 'Observations', 'yellow'),
        statCard(localeNum(st.totalDetections), 'Detections', 'red'),
        statCard(localeNum(st.totalInterventions), 'Interventions', 'blue'),
        statCard(localeNum(st.totalEventsInRing), 'Events')));
    }).catch(() => {});
  };

  const refreshCounts = coalesce(readCounts, 300);
  const refreshAll = coalesce(() => Promise.all([readActive(), readCounts()]), 100);
  ctx.onLeave(subscribe((m) => {
    if (m.type !== 'sessions') return refreshAll();
    // The summaries carry everything the active list shows: no round trip.
    for (const s of arr(m.sessions).map(obj)) {
      if (s.status === 'running') running.set(text(s.id), s);
      else running.delete(text(s.id));
    }
    for (const id of arr(m.removed)) running.delete(text(id));
    drawActive();
    refreshCounts();
  }));
  readActive().catch(() => {});
  readCounts();
}

/** @param {HTMLElement} live @param {Record<string, any>[] | null} agents */
function fillLive(live, agents) {
  const title = el('h2', null, 'Live Monitoring');
  if (agents === null) {
    live.replaceChildren(title, el('p', { role: 'status', class: 'muted' }, 'Connecting...'));
    return;
  }
  const byType = new Map(agents.map((a) => [text(a.agent_type), a]));
  const tiles = AGENT_TILES.map(([type, label, onColour, offColour]) => {
    const count = num(obj(byType.get(type)).session_count);
    if (count > 0) {
      return el('div', { class: 'agent-tile' },
        el('span', { class: 'dot ' + onColour, 'aria-hidden': 'true' }, '●'),
        label + ' (' + count + ')');
    }
    return el('div', { class: 'agent-tile' },
      el('span', { class: 'dot ' + offColour, 'aria-hidden': 'true' }, '○'),
      label + ' (not detected)');
  });
  const total = agents.reduce((sum, a) => sum + num(a.session_count), 0);
  const running = agents.reduce((sum, a) => sum + num(a.active_sessions), 0);
  live.replaceChildren(
    title,
    el('div', { class: 'live-layout' }, tiles),
    el('p', null,
      el('strong', null, String(total)), ' sessions · ',
      el('strong', null, String(running)), ' active'),
    el('p', { class: 'muted' },
      'Events auto-detected from Claude Code hooks. Cursor/Antigravity: POST to ingest endpoint to connect.'),
    running > 0 ? el('p', null, link('View all sessions →', hashFor('sessions'))) : '');
}

function cloudSetupCard() {
  const endpoint = location.origin + '/api/v1/ingest/event';
  // The whole endpoint: a shortened one would make the copied command fail.
  const curl = 'curl -X POST ' + endpoint + ' \\\n  -H "Content-Type: application/json" \\\n' +
    '  -d \'{"agentClass":"cursor","sessionId":"s1","hookName":"UserPromptSubmit","payload":{"prompt":"hi"}}\'';
  return card('☁️ Cloud Session Setup', null,
    el('p', null, 'Universal ingest endpoint: ', el('code', { class: 'mono' }, endpoint)),
    el('div', { class: 'grid-3 mb' },
      el('div', { class: 'panel' },
        el('h3', null, 'Claude Code'),
        el('p', { class: 'green' }, '✅ Auto-connected'),
        el('p', { class: 'muted' },
          'Hooks are registered in ~/.claude/settings.json. Local sessions appear automatically; ' +
          'on remote machines set TAVRI_SERVER_URL.')),
      el('div', { class: 'panel' },
        el('h3', null, 'Cursor / VS Code'),
        el('p', { class: 'yellow' }, '⚡ Via REST'),
        el('p', { class: 'muted' }, 'Post session events to the ingest endpoint:'),
        el('pre', { class: 'code' }, curl)),
      el('div', { class: 'panel' },
        el('h3', null, 'Any Agent'),
        el('p', { class: 'green' }, '✅ Universal API'),
        el('p', { class: 'muted' },
          'LangGraph, CrewAI, AutoGen and other frameworks post events with an agentClass field. ' +
          'All 31 agent types supported.'))),
    el('p', { class: 'muted' },
      'Remote machine? Tunnel this page\'s port (' + (location.port || '80') + ') and set ' +
      'TAVRI_SERVER_URL on that machine to the tunnel\'s public address.'));
}
