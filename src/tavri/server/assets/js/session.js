// The analysis view of one session (#/session/<id>/<tab>): five tabs
// rendered from one analysis answer, with the session's history drawn as
// charts and its tool calls as a timeline. While it is open it follows the
// live stream: when the session changes, the analysis is read again and the
// open tab redrawn.

import { errorText, getJson, sendJson, sessionPath } from './api.js';
import { card, el, empty, errorCard, loadingCard, show, statCard, table } from './dom.js';
import { arr, cut, fixed, formatDuration, localeNum, num, obj, scoreColour, text, timeOf } from './format.js';
import { lineChart, timelineChart } from './charts.js';
import { coalesce, subscribe } from './live.js';
import { go, hashFor } from './router.js';
import { downloadReport } from './report.js';

export const TABS = [
  ['overview', '📊', 'Overview'],
  ['timeline', '📋', 'Timeline'],
  ['tools', '🛠', 'Tools & Prompts'],
  ['detections', '⚠', 'Detections'],
  ['hooks', '🔗', 'Hooks & Context'],
];

const HEALTH_DIMENSIONS = [
  'token_efficiency', 'latency', 'cost', 'accuracy', 'orchestration',
  'security', 'reliability', 'context_quality', 'compliance',
];

/** @type {{id: string, report: Record<string, any>} | null} the answer last shown */
let last = null;

/** @param {string} id @returns {Promise<Record<string, any>>} */
export async function fetchAnalysis(id) {
  return obj(await getJson(sessionPath(id) + '/analysis'));
}

/** @param {import('./router.js').PageContext} ctx */
export async function renderSession(ctx) {
  const id = /** @type {string} */ (ctx.route.id);
  const tab = TABS.some(([key]) => key === ctx.route.tab) ? /** @type {string} */ (ctx.route.tab) : 'overview';
  /** @type {Record<string, any>} */
  let report;
  // Moving between the tabs of one session draws from the answer already read.
  if (last && last.id === id && ctx.previous && ctx.previous.page === 'session' && ctx.previous.id === id) {
    report = last.report;
  } else {
    try {
      report = await fetchAnalysis(id);
    } catch (e) {
      if (ctx.current()) show(errorCard(errorText(e)));
      return;
    }
  }
  if (!ctx.current()) return;
  last = { id, report };
  if ('error' in report) {
    show(errorCard(text(report.error)));
    return;
  }
  const reload = async () => {
    const again = await fetchAnalysis(id);
    if (!ctx.current() || 'error' in again) return;
    report = again;
    last = { id, report };
    draw(true);
  };
  /** @param {boolean} keepFocus */
  const draw = (keepFocus) => {
    const focused = keepFocus && document.activeElement && document.activeElement.id;
    show(...analysisView(report, id, tab, () => { reload().catch(() => {}); }));
    if (focused) {
      const again = document.getElementById(focused);
      if (again) again.focus();
    }
  };
  draw(false);
  const refresh = coalesce(reload, 150);
  ctx.onLeave(subscribe((m) => {
    if (m.type !== 'sessions' || arr(m.sessions).some((s) => obj(s).id === id)) refresh();
  }));
}

/**
 * @param {Record<string, any>} report @param {string} id @param {string} tab @param {() => void} reload
 * @returns {Node[]}
 */
function analysisView(report, id, tab, reload) {
  const tabLinks = TABS.map(([key, icon, label]) => el('a', {
    class: 'tab',
    role: 'tab',
    id: 'tab-' + key,
    href: hashFor('session', { id, tab: key }),
    'aria-selected': tab === key ? 'true' : 'false',
    'data-tab': key,
  }, icon + ' ' + label));
  const bar = el('div', { class: 'tab-bar' },
    el('div', { class: 'tab-list', role: 'tablist', 'aria-label': 'Analysis' }, tabLinks),
    el('span', { class: 'spacer' }),
    el('button', { type: 'button', class: 'success', id: 'download-report', onclick: () => downloadReport(id) },
      '📥 Download Report'),
    el('button', { type: 'button', class: 'secondary-btn', onclick: () => go(hashFor('sessions')) }, '← Back'));
  /** @type {Record<string, () => import('./dom.js').Child>} */
  const bodies = {
    overview: () => tabOverview(report),
    timeline: () => tabTimeline(report),
    tools: () => tabTools(report),
    detections: () => tabDetections(report, id, reload),
    hooks: () => tabHooks(report),
  };
  const which = el('p', { class: 'muted session-line' },
    'Session ', el('span', { class: 'mono' }, cut(id, 12)), ' · ',
    text(report.task) ? cut(report.task, 60) : 'Untitled',
    text(report.project) ? ' · ' + text(report.project) : '');
  return [which, bar, el('div', { role: 'tabpanel', 'aria-labelledby': 'tab-' + tab }, bodies[tab]())];
}

/**
 * Cumulative tokens and cost, context pressure with the compactions marked,
 * and health, over the session's time.
 * @param {Record<string, any>} r
 */
function historyCharts(r) {
  const series = obj(r.series);
  /** @type {Record<string, any>[]} */
  const samples = arr(series.samples).map(obj).map((s) => Object.assign({}, s, { t: timeOf(s.at) }));
  const compactions = arr(series.compactions).map((c) => ({ t: timeOf(c), label: 'Context compaction', kind: 'compaction' }));
  const findings = arr(series.findings).map(obj).map((f) => ({
    t: timeOf(f.at), kind: 'finding',
    label: num(f.count) + ' finding(s)' + (arr(f.items).length ? ': ' + arr(f.items).map((i) => text(obj(i).category)).join(', ') : ''),
  }));
  const pct = (/** @type {number} */ v) => Math.round(v) + '%';
  return card('📈 Over Time', null, el('div', { class: 'grid-2 charts' },
    lineChart({
      title: 'Tokens (cumulative)', colour: 'blue', format: (v) => Math.round(v).toLocaleString(),
      points: samples.map((s) => ({ t: s.t, v: num(s.tokens) })),
    }),
    lineChart({
      title: 'Cost (cumulative, USD)', colour: 'green', format: (v) => '$' + v.toFixed(v < 1 ? 4 : 2),
      points: samples.map((s) => ({ t: s.t, v: num(s.cost_usd) })),
    }),
    lineChart({
      title: 'Context pressure', colour: 'yellow', format: pct, yMax: 100, markers: compactions,
      markerName: 'compactions', emptyText: 'No context pressure readings yet',
      points: samples.map((s) => ({ t: s.t, v: s.context_pct === null || s.context_pct === undefined ? null : num(s.context_pct) })),
    }),
    lineChart({
      title: 'Health', colour: 'purple', format: pct, yMax: 100, markers: findings, markerName: 'findings',
      emptyText: 'No health score yet',
      points: samples.map((s) => ({ t: s.t, v: s.health === null || s.health === undefined ? null : num(s.health) * 100 })),
    })));
}

/**
 * A lane per agent (tool calls carry agent_id, null for the main agent),
 * each call a bar from its start to its end, findings and advice delivered
 * to the agent as markers.
 * @param {Record<string, any>} r
 */
function agentTimeline(r) {
  /** @type {Map<string, import('./charts.js').Span[]>} */
  const lanes = new Map();
  /** @type {Map<string, string>} */
  const types = new Map(arr(r.subagents).map(obj).map((a) => [text(a.agent_id), text(a.agent_type)]));
  for (const c of arr(r.tool_instances).map(obj)) {
    const end = timeOf(c.time);
    if (!Number.isFinite(end)) continue;
    const sub = text(c.agent_id);
    const agent = sub === '' ? 'main agent' : 'subagent ' + (types.get(sub) ? types.get(sub) + ' ' : '') + cut(sub, 8);
    const ms = num(c.duration_ms);
    const failed = c.is_error === true;
    if (!lanes.has(agent)) lanes.set(agent, []);
    /** @type {import('./charts.js').Span[]} */ (lanes.get(agent)).push({
      start: end - ms, end, failed,
      label: text(c.tool) + (failed ? ' FAILED' : ' ok') + ' · ' + ms + ' ms · #' + num(c.seq) +
        (text(c.args_display) ? ' · ' + cut(c.args_display, 80) : ''),
    });
  }
  const names = Array.from(lanes.keys()).sort((a, b) => (a === 'main agent' ? -1 : b === 'main agent' ? 1 : a.localeCompare(b)));
  /** @type {import('./charts.js').Marker[]} */
  const markers = [];
  for (const f of arr(obj(r.series).findings).map(obj)) {
    const items = arr(f.items).map(obj);
    markers.push({
      t: timeOf(f.at), kind: 'finding',
      label: 'Finding: ' + (items.length ? items.map((i) => text(i.category) + ' (' + text(i.severity) + ') ' + cut(i.description, 80)).join('; ') :
        num(f.count) + ' new'),
    });
  }
  for (const d of arr(obj(r.remediation).delivered).map(obj)) {
    markers.push({ t: timeOf(d.at), kind: 'advice', label: 'Delivered to the agent: ' + text(d.strategy) + ' · ' + cut(d.text, 100) });
  }
  return card(null, null, timelineChart({
    title: '⏱ Agent Timeline',
    lanes: names.map((name) => ({ name, spans: /** @type {import('./charts.js').Span[]} */ (lanes.get(name)) })),
    markers: markers.filter((m) => Number.isFinite(m.t)),
  }));
}

/** @param {Record<string, any> | null} hs */
function healthPct(hs) {
  return hs ? Math.round(num(hs.overall) * 100) : 100;
}

/** @param {Record<string, any>} r */
function tabOverview(r) {
  const ta = obj(r.token_analysis);
  const ts = obj(r.tool_summary);
  const ss = obj(r.session_summary);
  const ca = obj(r.context_analysis);
  const hs = r.health_score && typeof r.health_score === 'object' ? r.health_score : null;
  const pct = healthPct(hs);
  const task = text(r.task) ? cut(r.task, 80) : 'Untitled';

  const header = card(null, null, el('div', { class: 'flex-row spread' },
    el('div', { class: 'grow' },
      el('h2', null, task),
      el('p', { class: 'muted' },
        [text(r.agent_type), text(r.status), text(r.duration_display) || formatDuration(r.duration_secs),
          cut(r.session_id, 12)].join(' · ')),
      el('p', null, text(r.stop_analysis))),
    el('div', null,
      el('div', { class: 'health-big ' + scoreColour(pct) }, String(pct)),
      el('div', { class: 'health-label' }, 'Health Score'))));

  const tel = r.telemetry && typeof r.telemetry === 'object' ? r.telemetry : null;
  const stats1 = el('div', { class: 'stats-grid' },
    tel ? statCard('$' + fixed(tel.cost_usd, 4), 'Cost (Claude Code telemetry)') :
      // The session's cost by its best source, as the lists and the chart
      // show it: the CLI's own account, else the price table.
      statCard('$' + fixed(ta.cost_usd, 4),
        ta.cost_source === 'transcript' ? 'Cost (Claude Code)' : 'Cost' + (ta.is_estimated ? ' (est.)' : '')),
    statCard(localeNum(ta.total_tokens),
      'Tokens (in: ' + localeNum(ta.input_tokens) + ' / out: ' + localeNum(ta.output_tokens) + ')'),
    statCard(text(r.model_family) || text(r.model) || '?', 'Model · ' + (text(r.model) || '?'), 'stat-text'),
    statCard(fixed(ta.cache_hit_pct, 0) + '%', 'Cache Hit · ' + text(ta.data_source)));

  const pricing = el('div', { class: 'pricing-strip' },
    el('span', null, '📊 Pricing: $' + fixed(ta.input_price_per_1m, 2) + ' / $' +
      fixed(ta.output_price_per_1m, 2) + ' per 1M (in / out)'),
    el('span', null, '📐 Tokens/event: ' + fixed(ta.tokens_per_event, 0)),
    el('span', null, '📤 Output:Input ' + fixed(ta.output_to_input_ratio, 2)),
    el('span', null, '💰 Gross $' + fixed(ta.gross_cost_usd, 4) + ' · Saved $' + fixed(ta.cache_savings_usd, 4)));
  // Claude Code's own running cost, read from its transcript, beside the price-table figures.
  if (typeof ta.cli_cost_usd === 'number')
    pricing.appendChild(el('span', null, '🧾 Claude Code cost $' + fixed(ta.cli_cost_usd, 4)));

  const stats2 = el('div', { class: 'stats-grid' },
    statCard(localeNum(ss.total_events), 'Total Events'),
    statCard(localeNum(ss.user_prompts), 'User Prompts', 'green'),
    statCard(localeNum(ts.total_calls) + ' (' + localeNum(ts.total_errors) + ')', 'Tool Calls (errors)'),
    statCard(localeNum(ss.subagents_spawned), 'Subagents'));

  const byTool = arr(ts.by_tool).map(obj).slice()
    .sort((a, b) => num(b.calls) - num(a.calls) || text(a.tool).localeCompare(text(b.tool)));
  const toolTable = card('🛠 Tool Usage', null, byTool.length === 0 ? empty('No tools used') :
    table(['Tool', ['Calls', 'num'], ['Errors', 'num'], ['Error Rate %', 'num'], ['% of Total', 'num']],
      byTool.map((t) => el('tr', null,
        el('td', null, text(t.tool)),
        el('td', { class: 'num' }, localeNum(t.calls)),
        el('td', { class: 'num' + (num(t.errors) > 0 ? ' red' : '') }, localeNum(t.errors)),
        el('td', { class: 'num' }, fixed(t.error_rate_pct, 0) + '%'),
        el('td', { class: 'num' }, fixed(t.pct_of_total, 0) + '%'))), 'No tools used'));

  let healthBody;
  if (!hs) {
    healthBody = [el('p', null, text(r.health_verdict)), empty('No health data')];
  } else {
    const dims = obj(hs.dimensions);
    healthBody = [
      el('p', null, text(r.health_verdict)),
      el('div', { class: 'grid-3' }, HEALTH_DIMENSIONS.map((d) => {
        const v = typeof dims[d] === 'number' ? dims[d] : 1.0;
        const p = Math.round(v * 100);
        return el('div', { class: 'dim' },
          el('span', { class: 'dim-name' }, d.replace(/_/g, ' ')),
          el('span', { class: 'dim-value ' + scoreColour(p) }, String(p)));
      })),
    ];
  }
  const healthCard = card('❤ Health Dimensions', null, healthBody);

  const history = arr(ca.pressure_history);
  const peak = num(ca.max_pressure_pct);
  const context = card('📐 Context Pressure', null,
    el('p', null,
      'Readings: ', el('strong', null, localeNum(ca.pressure_readings)),
      ' · Average: ', el('strong', null, fixed(ca.avg_pressure_pct, 0) + '%'),
      ' · Peak: ', el('strong', { class: peak > 85 ? 'red' : 'yellow' }, fixed(peak, 0) + '%'),
      ' · Status: ', el('strong', null, text(ca.status) || 'healthy')),
    history.length ? el('p', { class: 'mono' }, '[' + history.map((h) => num(h) + '%').join(', ') + ']') : null);

  const recs = arr(r.recommendations);
  const recCard = card('🧠 Recommendations', { class: 'card card-purple' },
    recs.length === 0 ? empty('No recommendations') :
      el('ul', { class: 'plain' }, recs.map((t) => el('li', null, '💡 ' + text(t)))));

  return [header, stats1, pricing, stats2, historyCharts(r), apiRequestsCard(r), subagentsCard(r), toolTable,
    el('div', { class: 'grid-2' }, healthCard, context), recCard];
}

/**
 * The model requests the agent's own telemetry reported (none without it).
 * @param {Record<string, any>} r
 */
function apiRequestsCard(r) {
  const tel = r.telemetry && typeof r.telemetry === 'object' ? r.telemetry : null;
  const requests = arr(r.api_requests).map(obj);
  if (!tel && requests.length === 0) return null;
  const ms = (/** @type {unknown} */ v) => (typeof v === 'number' ? localeNum(v) + ' ms' : '—');
  const summary = tel ? el('p', { class: 'muted' },
    localeNum(tel.api_requests) + ' request(s), ' + localeNum(tel.api_errors) + ' error(s) · $' + fixed(tel.cost_usd, 4) +
    ' · median ' + ms(tel.duration_ms_p50) + ', first token ' + ms(tel.ttft_ms_p50)) : null;
  const rows = requests.map((q) => {
    const err = q.error && typeof q.error === 'object' ? obj(q.error) : null;
    return el('tr', null,
      el('td', null, text(q.time).replace('T', ' ').replace(/\.\d+/, '').replace('Z', '')),
      el('td', null, text(q.model) || '?'),
      el('td', { class: 'num' }, localeNum(q.input_tokens)),
      el('td', { class: 'num' }, localeNum(q.output_tokens)),
      el('td', { class: 'num' }, localeNum(q.cache_read_tokens)),
      el('td', { class: 'num' }, '$' + fixed(q.cost_usd, 4)),
      el('td', { class: 'num' }, ms(q.duration_ms)),
      el('td', { class: err ? 'red' : 'green' }, err ? 'error ' + text(err.status_code) + ' ' + cut(err.message, 60) : 'ok'));
  });
  return card('📡 Model Requests (Claude Code telemetry)', null, summary,
    table(['Time', 'Model', ['In', 'num'], ['Out', 'num'], ['Cache read', 'num'], ['Cost', 'num'], ['Duration', 'num'], 'Result'],
      rows, 'No requests reported'));
}

/**
 * Subagents the session started, with their own calls, tokens and cost.
 * @param {Record<string, any>} r
 */
function subagentsCard(r) {
  const subs = arr(r.subagents).map(obj);
  if (subs.length === 0) return null;
  return card('🤖 Subagents', null, table(
    ['Agent', 'Type', ['Tool calls', 'num'], ['In', 'num'], ['Out', 'num'], ['Cost', 'num']],
    subs.map((a) => el('tr', null,
      el('td', { class: 'mono' }, cut(a.agent_id, 12)),
      el('td', null, text(a.agent_type) || '?'),
      el('td', { class: 'num' }, localeNum(a.tool_calls)),
      el('td', { class: 'num' }, localeNum(a.input_tokens)),
      el('td', { class: 'num' }, localeNum(a.output_tokens)),
      el('td', { class: 'num' }, '$' + fixed(a.cost_usd, 4)))), 'No subagents'));
}

/** @type {Record<string, string>} */
const TYPE_COLOURS = {
  session_start: 'green', session_end: 'green', token_usage: 'green',
  session_failed: 'red',
  tool_start: 'blue', tool_end: 'blue',
  user_prompt: 'purple',
  context_pressure: 'yellow', subagent_fork: 'yellow',
};

/** @param {unknown} content */
function resultBox(content) {
  return el('pre', { class: 'result-box', tabindex: '0' }, text(content));
}

/** @param {Record<string, any>} e @returns {import('./dom.js').Child} */
function eventDetail(e) {
  switch (e.type) {
    case 'tool_end': {
      const failed = e.is_error === true || e.status === 'FAILED';
      return [
        el('strong', null, text(e.tool)), ' ',
        el('span', { class: failed ? 'red' : 'green' }, failed ? 'FAILED' : 'ok'),
        ' · ' + num(e.duration_ms) + 'ms',
        num(e.token_count) > 0 ? ' · ' + localeNum(e.token_count) + ' tokens' : null,
        text(e.result) !== '' ? resultBox(e.result) : null,
      ];
    }
    case 'user_prompt':
      return [el('div', null, text(e.text)),
        el('div', { class: 'muted' }, num(e.text_len) + ' chars · ~' + num(e.estimated_tokens) + ' tokens')];
    case 'tool_start':
      return [el('strong', null, text(e.tool)), ' ', text(e.args_display)];
    case 'session_start':
      return 'Task: ' + text(e.task);
    case 'session_end':
      return text(e.summary);
    case 'session_failed':
      return el('span', { class: 'red' }, text(e.error));
    case 'context_pressure':
      return num(e.pressure_pct) + '% · trend ' + fixed(e.trend, 2);
    case 'token_usage':
      return 'in ' + localeNum(e.input_tokens) + ' · out ' + localeNum(e.output_tokens) +
        ' · cache read ' + localeNum(e.cache_read) + ' · ' + text(e.model);
    case 'subagent_fork':
      return [el('strong', null, text(e.child)), ' ', text(e.task)];
    case 'output':
      return cut(e.text, 300);
    default:
      return e.raw !== undefined ? el('span', { class: 'mono' }, cut(JSON.stringify(e.raw), 200)) : null;
  }
}

/** @param {Record<string, any>} r */
function tabTimeline(r) {
  const log = arr(r.event_log).map(obj);
  const count = r.event_count !== undefined ? num(r.event_count) : log.length;
  return [agentTimeline(r), card('📋 Event Timeline', null,
    el('p', { class: 'caption' }, count + ' events captured — every agent action in sequence'),
    log.length === 0 ? empty('No events recorded yet') :
      el('div', { class: 'conversation', tabindex: '0', 'aria-label': 'Event timeline' }, log.map((e) => {
        const t = text(e.time);
        const time = t.length >= 19 ? t.substring(11, 19) : '--:--:--';
        const type = text(e.type);
        return el('div', { class: 'event' },
          el('span', { class: 'event-time' }, time),
          el('span', { class: 'event-icon', 'aria-hidden': 'true' }, text(e.icon)),
          el('div', { class: 'event-detail' },
            el('div', { class: 'event-type ' + (TYPE_COLOURS[type] || 'secondary') },
              type.toUpperCase().replace(/_/g, ' ')),
            el('div', null, eventDetail(e))),
          el('span', { class: 'event-seq' }, '#' + num(e.seq)));
      })))];
}

/** @param {Record<string, any>} r */
function tabTools(r) {
  const tools = arr(r.tool_instances).map(obj);
  const prompts = arr(r.prompt_instances).map(obj);
  const header = card(null, null, el('h2', null, tools.length + ' tool calls · ' + prompts.length + ' prompts'));
  const toolCard = card('🛠 Every Tool Call', null, tools.length === 0 ? empty('No tool calls recorded') :
    tools.map((t) => {
      const failed = t.is_error === true;
      return el('div', { class: 'block' + (failed ? ' err' : '') },
        el('div', { class: 'flex-row' },
          el('strong', null, text(t.tool)),
          el('span', { class: failed ? 'red' : 'green' }, failed ? 'FAILED' : 'ok'),
          el('span', { class: 'muted' }, num(t.duration_ms) + 'ms · ' + localeNum(t.token_count) + ' tokens'),
          el('span', { class: 'muted mono' }, '#' + num(t.seq))),
        el('div', null, el('span', { class: 'muted' }, 'Args: '), text(t.args_display)),
        resultBox(t.result));
    }));
  const promptCard = card('💬 Every Prompt', null, prompts.length === 0 ? empty('No prompts captured') :
    prompts.map((p) => {
      const after = arr(p.tools_after).map(obj);
      const latency = p.first_response_latency_ms === null || p.first_response_latency_ms === undefined ?
        '-' : num(p.first_response_latency_ms) + 'ms';
      return el('div', { class: 'block sev-purple' },
        el('div', { class: 'flex-row' },
          el('strong', null, 'Prompt #' + num(p.index)),
          el('span', { class: 'muted' },
            '~' + localeNum(p.estimated_input_tokens) + ' tokens · ' + num(p.following_tool_calls) +
            ' tools after · latency ' + latency)),
        el('div', { class: 'event-detail' }, text(p.text)),
        after.length ? el('div', { class: 'muted' }, 'Following tools: ' + after.map((t) =>
          text(t.tool) + (t.is_error === true ? ' (FAILED)' : '') + ' ' + num(t.duration_ms) + 'ms').join(', ')) :
          null);
    }));
  return [header, toolCard, promptCard];
}

/** @param {string} sev */
function severityColour(sev) {
  if (sev === 'Critical' || sev === 'Error') return 'red';
  if (sev === 'Warning') return 'yellow';
  return 'blue';
}

/** @param {Record<string, any>} r @param {string} sessionId @param {() => void} reload */
function tabDetections(r, sessionId, reload) {
  const dr = obj(r.detector_report);
  const cats = arr(dr.by_category).map(obj).slice().sort((a, b) => num(b.count) - num(a.count) ||
    text(a.category).localeCompare(text(b.category)));
  const interventions = arr(dr.interventions).map(obj);
  const strategies = arr(dr.strategies).map(obj);
  const header = card(null, null, el('h2', null,
    num(dr.total_detections) + ' detections · ' + num(dr.total_interventions) + ' interventions · ' +
    num(dr.total_strategies) + ' strategies'));
  const detCard = card('⚠ Detections by Category', null, cats.length === 0 ?
    el('p', { class: 'green' }, '✅ No issues detected — agent is running clean') :
    cats.map((c) => {
      const colour = severityColour(text(c.severity));
      return el('div', { class: 'block sev-' + colour },
        el('div', { class: 'flex-row' },
          el('strong', null, text(c.category)),
          el('span', { class: colour }, text(c.severity)),
          el('span', { class: 'muted' }, '×' + num(c.count) + ' · avg confidence ' +
            fixed(num(c.avg_confidence) * 100, 0) + '%')),
        el('ul', null, arr(c.instances).map((i) => el('li', null, text(obj(i).description)))));
    }));
  const intCard = card('🔧 Interventions Applied', null, interventions.length === 0 ?
    empty('No interventions needed') :
    el('ul', { class: 'plain' }, interventions.map((i) => el('li', null,
      el('strong', null, text(i.strategy) || 'intervention'), ': ', text(i.action)))));
  const stratCard = strategies.length === 0 ? null : card('📋 Strategy Evaluations', null,
    el('ul', { class: 'plain' }, strategies.map((s) => el('li', null,
      el('strong', null, text(s.strategy)), ' → ', text(s.detection), ': ', text(s.intervention)))));
  return [header, remediationCard(r, sessionId, reload), detCard, intCard, stratCard];
}

// What the hook answers told the agent (advise / enforce modes), and the
// block that denies its tool calls, with the control that lifts it.
/** @param {Record<string, any>} r @param {string} sessionId @param {() => void} reload */
function remediationCard(r, sessionId, reload) {
  const rem = obj(r.remediation);
  const delivered = arr(rem.delivered).map(obj);
  const block = rem.blocked ? obj(rem.blocked) : null;
  let blockBox = null;
  if (block) {
    const resume = el('button', { type: 'button', class: 'small', id: 'resume-session' }, '▶ Resume');
    resume.addEventListener('click', async () => {
      resume.disabled = true;
      try {
        await sendJson('POST', sessionPath(sessionId) + '/resume', {});
      } catch (e) {
        console.warn('resume: ' + errorText(e));
      }
      reload();
    });
    blockBox = el('div', { class: 'block sev-red', id: 'remediation-block' },
      el('div', { class: 'flex-row spread' },
        el('strong', null, '⛔ Tool calls blocked' + (block.tool ? ' (' + text(block.tool) + ' only)' : '')),
        resume),
      el('p', null, text(block.reason)),
      el('p', { class: 'muted' }, 'Since ' + text(block.since) + ' · ' + text(block.strategy)));
  }
  const list = delivered.length === 0 ? empty('Nothing delivered to the agent') :
    el('ul', { class: 'plain', id: 'delivered-list' }, delivered.slice().reverse().map((d) => el('li', null,
      el('strong', null, (d.kind === 'deny' ? '⛔ ' : '💬 ') + text(d.strategy)), ' ',
      el('span', { class: 'muted' }, text(d.hook) + (d.tool ? ':' + text(d.tool) : '') + ' · ' + text(d.at)),
      el('div', null, text(d.text)))));
  return card('📣 Delivered to the Agent (' + num(rem.delivered_count) + ')', null, blockBox, list);
}

/** @param {Record<string, any>} e */
function hookEventText(e) {
  for (const key of ['tool', 'detail', 'text', 'task']) {
    if (key in e && e[key] !== undefined && e[key] !== null) {
      const v = e[key];
      return cut(typeof v === 'object' ? JSON.stringify(v) : String(v), 120);
    }
  }
  return '';
}

/** @param {Record<string, any>} r */
function tabHooks(r) {
  const groups = arr(r.hook_trace).map(obj);
  const ca = obj(r.context_analysis);
  const header = card(null, null, el('h2', null,
    groups.length + ' hook groups · ' + num(ca.pressure_readings) + ' context readings'));
  const hookCard = card('🔗 Hook Events by Type', null, groups.length === 0 ? empty('No hooks traced yet') :
    groups.map((g) => {
      const events = arr(g.events).map(obj);
      const shown = events.slice(0, 10);
      const count = g.count !== undefined ? num(g.count) : events.length;
      return el('div', { class: 'block sev-blue' },
        el('div', { class: 'flex-row' },
          el('strong', null, text(g.hook)),
          el('span', { class: 'muted' }, text(g.description)),
          el('span', { class: 'badge' }, count + (count === 1 ? ' event' : ' events'))),
        el('ul', { class: 'plain mono' }, shown.map((e) => el('li', null, '#' + num(e.seq) + ' ' + hookEventText(e)))),
        events.length > 10 ? el('p', { class: 'muted' }, '... and ' + (events.length - 10) + ' more') : null);
    }));
  const avg = num(ca.avg_pressure_pct);
  const peak = num(ca.max_pressure_pct);
  const status = text(ca.status) || 'healthy';
  const statusColour = status === 'critical' ? 'red' : status === 'warning' ? 'yellow' : 'green';
  const history = arr(ca.pressure_history).map(num);
  const ctxCard = card('📐 Context Pressure Analysis', null,
    el('div', { class: 'stats-grid' },
      statCard(localeNum(ca.pressure_readings), 'Readings'),
      statCard(fixed(avg, 0) + '%', 'Average Pressure', avg > 75 ? 'red' : 'yellow'),
      statCard(fixed(peak, 0) + '%', 'Peak Pressure', peak > 85 ? 'red' : null)),
    el('p', null, 'Status: ', el('strong', { class: statusColour }, status)),
    history.length === 0 ? empty('No context pressure readings yet') :
      el('div', { class: 'chips' }, history.map((h) =>
        el('span', { class: 'chip ' + (h > 85 ? 'red' : h > 60 ? 'yellow' : 'green') }, h + '%'))));
  return [header, hookCard, ctxCard];
}

