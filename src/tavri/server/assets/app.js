// Tavri dashboard: a single-page application in plain DOM scripting.
//
// Every page fetches JSON from the server's REST API (same origin) and
// builds its elements with the el() helper below. Text that comes from
// agents (tasks, prompts, tool output, descriptions) only ever becomes a
// text node, never markup, so nothing an agent writes can run in the page.
'use strict';

(function () {
  const VERSION = '0.3.0';
  const POLL_MS = 5000;

  const OBSERVERS = [
    ['token', 'Token Watcher', 'Token efficiency, cache hit rate, waste detection'],
    ['latency', 'Latency Watcher', 'Response time, p50/p95, slow tool detection'],
    ['cost', 'Cost Watcher', 'Per-turn cost tracking, budget monitoring'],
    ['accuracy', 'Accuracy Watcher', 'Output quality, lint errors, test pass rate'],
    ['security', 'Security Watcher', 'Secret leaks, prompt injection, unsafe patterns'],
    ['reliability', 'Reliability Watcher', 'Error rates, success ratios, retry patterns'],
    ['context_quality', 'Context Quality', 'Context pressure, redundancy, compaction need'],
    ['orch', 'Orchestration Watcher', 'Multi-agent coordination, fork/join health'],
    ['comm', 'Communication Watcher', 'Agent-to-agent message efficiency'],
    ['compliance', 'Compliance Watcher', 'Rules alignment, policy violations'],
    ['memory', 'Memory Watcher', 'Memory usage, retention, context window pressure'],
    ['diversity', 'Diversity Watcher', 'Output variety, mode collapse detection'],
  ];
  const DETECTORS = [
    ['loop', 'Loop Detector', 'Repeated tool calls with no progress'],
    ['stale_context', 'Stale Context', 'Re-reading same files, context bloat'],
    ['cost_anomaly', 'Cost Anomaly', 'Unexpected cost spikes vs baseline'],
    ['deadlock', 'Deadlock', 'Agents waiting on each other indefinitely'],
    ['hallucination', 'Hallucination', 'Referencing non-existent symbols/files'],
    ['prompt_injection', 'Prompt Injection', 'Injection patterns in user input'],
    ['secret_leak', 'Secret Leak', 'API keys, tokens, passwords in output'],
    ['variety_collapse', 'Variety Collapse', 'Output becoming too similar'],
    ['conversation_stall', 'Conversation Stall', 'Agent stops making progress'],
    ['goal_drift', 'Goal Drift', 'Task divergence from original intent'],
    ['model_mismatch', 'Model Mismatch', 'Task too complex for current model'],
    ['accuracy_risk', 'Accuracy Risk', 'Generated code without tests'],
    ['runaway_cost', 'Runaway Cost', 'Cost accelerating beyond threshold'],
    ['resource_exhaustion', 'Resource Exhaustion', 'CPU, memory, disk limits'],
    ['output_degradation', 'Output Degradation', 'Quality declining over time'],
    ['compliance_gap', 'Compliance Gap', 'Missing required compliance steps'],
  ];
  const STRATEGIES = [
    ['nudge', 'Nudge', 'Inject hint into agent context'],
    ['compact', 'Compact', 'Trigger context compaction'],
    ['pause', 'Pause', 'Pause agent, wait for human review'],
    ['escalate', 'Escalate', 'Upgrade model or expand budget'],
    ['fork', 'Fork', 'Split into parallel sub-agents'],
    ['reroute', 'Reroute', 'Redirect to different tool/path'],
    ['rollback', 'Rollback', 'Restore from last checkpoint'],
    ['diversify', 'Diversify', 'Increase output variety'],
    ['isolate', 'Isolate', 'Quarantine suspicious agent'],
    ['circuit_break', 'Circuit Break', 'Stop all operations immediately'],
    ['replace', 'Replace', 'Swap model or tool mid-session'],
    ['interject', 'Interject', 'Insert message as user'],
    ['degrade', 'Degrade', 'Gracefully reduce capability'],
    ['quarantine', 'Quarantine', 'Isolate and audit agent output'],
  ];

  const HEALTH_DIMENSIONS = [
    'token_efficiency', 'latency', 'cost', 'accuracy', 'orchestration',
    'security', 'reliability', 'context_quality', 'compliance',
  ];

  const TABS = [
    ['overview', '📊', 'Overview'],
    ['timeline', '📋', 'Timeline'],
    ['tools', '🛠', 'Tools & Prompts'],
    ['detections', '⚠', 'Detections'],
    ['hooks', '🔗', 'Hooks & Context'],
  ];

  const state = {
    page: 'run',
    report: null,       // the last analysis report, reused while its tabs are used
    reportId: null,
    tab: 'overview',
    renderSeq: 0,       // bumped on every page change; stale renders are dropped
    monitorTimer: null,
  };

  // ---------------------------------------------------------------- helpers

  function escapeHtml(text) {
    if (text === undefined || text === null || text === '') return '';
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function formatDuration(s) {
    const n = Math.trunc(Number(s) || 0);
    if (n < 60) return n + 's';
    if (n < 3600) return Math.floor(n / 60) + 'm ' + (n % 60) + 's';
    return Math.floor(n / 3600) + 'h ' + Math.floor((n % 3600) / 60) + 'm';
  }

  // "-" for none, the number below 1000, else thousands with one decimal.
  function formatTokens(n) {
    const v = Number(n) || 0;
    if (v === 0) return '-';
    if (v < 1000) return String(v);
    return (v / 1000).toFixed(1) + 'k';
  }

  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  function fixed(v, digits) {
    return num(v).toFixed(digits);
  }

  function localeNum(v) {
    return num(v).toLocaleString();
  }

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  // First n characters, counted in code points so no character is split.
  function cut(v, n) {
    const chars = Array.from(text(v));
    return chars.length > n ? chars.slice(0, n).join('') : chars.join('');
  }

  function arr(v) {
    return Array.isArray(v) ? v : [];
  }

  function obj(v) {
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  }

  // Colour of a 0..100 score: green above 80, yellow above 50, else red.
  function scoreColour(pct) {
    if (pct > 80) return 'green';
    if (pct > 50) return 'yellow';
    return 'red';
  }

  // el('div', {class: 'card'}, 'text', child, [more children]) builds an
  // element; strings become text nodes, null and false are skipped.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [key, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'class') node.className = value;
        else if (key === 'style') node.style.cssText = value;
        else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
        else if (key === 'checked') node.checked = !!value;
        else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    for (const child of children) {
      if (child === undefined || child === null || child === false) continue;
      if (Array.isArray(child)) append(node, child);
      else if (child instanceof Node) node.appendChild(child);
      else node.appendChild(document.createTextNode(String(child)));
    }
  }

  function card(title, attrs, ...children) {
    const a = Object.assign({ class: 'card' }, attrs || {});
    return el('section', a, title ? el('h2', null, title) : null, ...children);
  }

  function statCard(value, label, colour) {
    return el('div', { class: 'stat-card' },
      el('div', { class: 'stat-value' + (colour ? ' ' + colour : '') }, value),
      el('div', { class: 'stat-label' }, label));
  }

  function empty(message) {
    return el('p', { class: 'empty' }, message);
  }

  function badge(status) {
    const s = text(status) || 'unknown';
    return el('span', { class: 'badge badge-' + s.replace(/[^a-z_-]/gi, '') }, s);
  }

  function table(headers, rows, emptyMessage) {
    const head = el('tr', null, headers.map((h) => {
      const [label, cls] = Array.isArray(h) ? h : [h, null];
      return el('th', { scope: 'col', class: cls }, label);
    }));
    let body;
    if (rows.length === 0) {
      body = [el('tr', null, el('td', { colspan: headers.length, class: 'empty' }, emptyMessage))];
    } else {
      body = rows;
      // Narrow screens show each row as a block of labelled cells.
      for (const row of rows) {
        Array.from(row.children).forEach((cell, i) => {
          const h = headers[i];
          const label = Array.isArray(h) ? h[0] : h;
          if (label) cell.setAttribute('data-label', label);
        });
      }
    }
    return el('div', { class: 'table-wrap' },
      el('table', { class: 'stack' }, el('thead', null, head), el('tbody', null, body)));
  }

  // A link-looking control that acts inside the page.
  function actionLink(label, onClick, title) {
    return el('a', {
      href: '#',
      title,
      onclick: (e) => {
        e.preventDefault();
        onClick();
      },
    }, label);
  }

  const content = () => document.getElementById('content');

  function show(...nodes) {
    const c = content();
    c.replaceChildren(...nodes.filter(Boolean));
  }

  function loadingCard() {
    return card(null, null, el('p', { role: 'status' }, 'Loading...'));
  }

  // A request that failed or whose answer is not JSON.
  class FetchError extends Error {}

  async function readJson(url, init) {
    try {
      const res = await fetch(url, init);
      return await res.json();
    } catch (e) {
      throw new FetchError(url + ': ' + errorText(e));
    }
  }

  function getJson(url) {
    return readJson(url, { headers: { Accept: 'application/json' } });
  }

  function sendJson(method, url, body) {
    return readJson(url, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  }

  function errorText(e) {
    return e && e.message ? e.message : String(e);
  }

  // ------------------------------------------------------------- navigation

  function stopMonitor() {
    if (state.monitorTimer !== null) {
      clearTimeout(state.monitorTimer);
      state.monitorTimer = null;
    }
  }

  const RENDERERS = {
    run: renderMonitor,
    sessions: renderSessions,
    audit: renderAudit,
    analytics: renderAnalytics,
    meta: renderMeta,
    settings: renderSettings,
  };

  // Starts a new render: later results of older renders are dropped, and
  // the Monitor poll stops as soon as another page is current.
  function beginRender() {
    stopMonitor();
    state.renderSeq += 1;
    const seq = state.renderSeq;
    return () => seq === state.renderSeq;
  }

  function showError(e) {
    show(card(null, null, el('p', { class: 'red' }, 'Error: ' + errorText(e))));
  }

  function navigate(page) {
    if (!RENDERERS[page]) page = 'run';
    state.page = page;
    for (const a of document.querySelectorAll('#nav-tabs a[data-page]')) {
      const active = a.getAttribute('data-page') === page;
      a.classList.toggle('active', active);
      if (active) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    const current = beginRender();
    show(loadingCard());
    try {
      const started = RENDERERS[page](current);
      if (started && typeof started.catch === 'function') {
        started.catch((e) => {
          // Pages keep their "Loading..." card when their data cannot be
          // read; anything else that goes wrong is shown.
          if (e instanceof FetchError) console.warn('page ' + page + ': ' + errorText(e));
          else if (current()) showError(e);
        });
      }
    } catch (e) {
      showError(e);
    }
  }

  // ----------------------------------------------------------------- Monitor

  const AGENT_TILES = [
    ['claude-code', 'Claude Code', 'green', 'red'],
    ['cursor', 'Cursor', 'purple', 'secondary'],
    ['antigravity', 'Antigravity', 'green', 'secondary'],
  ];

  function renderMonitor(current) {
    const live = card('Live Monitoring', { class: 'card card-green', 'aria-live': 'polite' },
      el('p', { role: 'status' }, 'Loading...'));
    const quick = card('Quick Stats', null, el('p', { role: 'status' }, 'Loading...'));
    show(live, cloudSetupCard(), quick);

    const check = async () => {
      let sessions = null;
      try {
        sessions = arr(obj(await getJson('/api/v1/sessions')).sessions);
      } catch (e) {
        sessions = null;
      }
      if (!current()) return;
      fillLive(live, sessions);
      state.monitorTimer = setTimeout(() => {
        state.monitorTimer = null;
        if (current() && state.page === 'run') check();
      }, POLL_MS);
    };
    check();

    getJson('/api/v1/ingest/status').then((s) => {
      if (!current()) return;
      const st = obj(s);
      quick.replaceChildren(el('h2', null, 'Quick Stats'), el('div', { class: 'stats-grid' },
        statCard(localeNum(st.totalSessions), 'Sessions'),
        statCard(localeNum(st.activeSessions), 'Active', 'green'),
        statCard(localeNum(st.totalObservations), 'Observations', 'yellow'),
        statCard(localeNum(st.totalDetections), 'Detections', 'red'),
        statCard(localeNum(st.totalInterventions), 'Interventions', 'blue'),
        statCard(localeNum(st.totalEventsInRing), 'Events')));
    }).catch((e) => console.warn('ingest status: ' + errorText(e)));
  }

  function fillLive(live, sessions) {
    const title = el('h2', null, 'Live Monitoring');
    if (sessions === null) {
      live.replaceChildren(title, el('p', { role: 'status', class: 'muted' }, 'Connecting...'));
      return;
    }
    const tiles = AGENT_TILES.map(([type, label, onColour, offColour]) => {
      const count = sessions.filter((s) => obj(s).agent_type === type).length;
      if (count > 0) {
        return el('div', { class: 'agent-tile' },
          el('span', { class: 'dot ' + onColour, 'aria-hidden': 'true' }, '●'),
          label + ' (' + count + ')');
      }
      return el('div', { class: 'agent-tile' },
        el('span', { class: 'dot ' + offColour, 'aria-hidden': 'true' }, '○'),
        label + ' (not detected)');
    });
    const active = sessions.filter((s) => obj(s).status === 'running').length;
    live.replaceChildren(
      title,
      el('div', { class: 'live-layout' }, tiles),
      el('p', null,
        el('strong', null, String(sessions.length)), ' sessions · ',
        el('strong', null, String(active)), ' active'),
      el('p', { class: 'muted' },
        'Events auto-detected from Claude Code hooks. Cursor/Antigravity: POST to ingest endpoint to connect.'),
      active > 0 ? el('p', null, actionLink('View all sessions →', () => navigate('sessions'))) : null);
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

  // ---------------------------------------------------------------- Sessions

  async function fetchSessions() {
    return arr(obj(await getJson('/api/v1/sessions')).sessions).map(obj);
  }

  async function renderSessions(current) {
    const sessions = await fetchSessions();
    if (!current()) return;
    const rows = sessions.map((s) => {
      const hs = s.health_score && typeof s.health_score === 'object' ? s.health_score : null;
      let health = el('span', { class: 'secondary' }, '-');
      if (hs) {
        const o = num(hs.overall);
        health = el('span', { class: o > 0.8 ? 'green' : o > 0.5 ? 'yellow' : 'red' }, String(Math.round(o * 100)));
      }
      const p = obj(s.pipeline);
      const id = text(s.id);
      return el('tr', null,
        el('td', { class: 'mono', title: id }, cut(id, 12)),
        el('td', { title: text(s.task) }, cut(s.task, 30)),
        el('td', null, text(s.agent_type)),
        el('td', null, badge(s.status)),
        el('td', null, health),
        el('td', null, formatTokens(s.total_tokens)),
        el('td', null, s.model ? cut(s.model, 15) : '?'),
        el('td', { class: 'mono' },
          [num(p.observation_count), num(p.detection_count), num(p.intervention_count)].join('/')),
        el('td', null, actionLink('Analysis', () => openAnalysis(id), 'Analysis of session ' + id)));
    });
    show(card('Sessions', null,
      el('p', { class: 'caption' }, 'O/D/I = Observations / Detections / Interventions'),
      table(['ID', 'Task', 'Agent', 'Status', 'Health', 'Tokens', 'Model', 'O/D/I', ''], rows,
        'No sessions yet — sessions appear automatically when you use Claude Code or other agents')));
  }

  // ---------------------------------------------------------- Analysis view

  async function fetchAnalysis(id) {
    return obj(await getJson('/api/v1/sessions/' + encodeURIComponent(id) + '/analysis'));
  }

  function errorCard(message) {
    return card('Error', null, el('p', { class: 'red' }, message));
  }

  async function openAnalysis(id) {
    const current = beginRender();
    show(loadingCard());
    let report;
    try {
      report = await fetchAnalysis(id);
    } catch (e) {
      if (current()) show(errorCard(errorText(e)));
      return;
    }
    if (!current()) return;
    if ('error' in report) {
      show(errorCard(text(report.error)));
      return;
    }
    state.report = report;
    state.reportId = id;
    state.tab = 'overview';
    renderAnalysis();
  }

  function renderAnalysis() {
    const report = state.report;
    const tabButtons = TABS.map(([key, icon, label]) => el('button', {
      type: 'button',
      class: 'tab',
      role: 'tab',
      'aria-selected': state.tab === key ? 'true' : 'false',
      'data-tab': key,
      onclick: () => {
        state.tab = key;
        renderAnalysis();
        const again = document.querySelector('.tab-bar [data-tab="' + key + '"]');
        if (again) again.focus();
      },
    }, icon + ' ' + label));
    const bar = el('div', { class: 'tab-bar', role: 'tablist', 'aria-label': 'Analysis' },
      tabButtons,
      el('span', { class: 'spacer' }),
      el('button', { type: 'button', class: 'success', onclick: () => downloadReport(state.reportId) },
        '📥 Download Report'),
      el('button', { type: 'button', class: 'secondary-btn', onclick: () => navigate('sessions') }, '← Back'));
    const body = {
      overview: tabOverview,
      timeline: tabTimeline,
      tools: tabTools,
      detections: tabDetections,
      hooks: tabHooks,
    }[state.tab](report);
    const which = el('p', { class: 'muted session-line' },
      'Session ', el('span', { class: 'mono' }, cut(state.reportId, 12)), ' · ',
      text(report.task) ? cut(report.task, 60) : 'Untitled');
    show(which, bar, el('div', { role: 'tabpanel' }, body));
  }

  function healthPct(hs) {
    return hs ? Math.round(num(hs.overall) * 100) : 100;
  }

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

    const stats1 = el('div', { class: 'stats-grid' },
      statCard('$' + fixed(ta.effective_cost_usd, 4), 'Cost' + (ta.is_estimated ? ' (est.)' : '')),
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

    return [header, stats1, pricing, stats2, toolTable, el('div', { class: 'grid-2' }, healthCard, context), recCard];
  }

  const TYPE_COLOURS = {
    session_start: 'green', session_end: 'green', token_usage: 'green',
    session_failed: 'red',
    tool_start: 'blue', tool_end: 'blue',
    user_prompt: 'purple',
    context_pressure: 'yellow', subagent_fork: 'yellow',
  };

  function resultBox(content) {
    return el('pre', { class: 'result-box', tabindex: '0' }, text(content));
  }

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

  function tabTimeline(r) {
    const log = arr(r.event_log).map(obj);
    const count = r.event_count !== undefined ? num(r.event_count) : log.length;
    return card('📋 Event Timeline', null,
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
        })));
  }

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

  function severityColour(sev) {
    if (sev === 'Critical' || sev === 'Error') return 'red';
    if (sev === 'Warning') return 'yellow';
    return 'blue';
  }

  function tabDetections(r) {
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
    return [header, remediationCard(r), detCard, intCard, stratCard];
  }

  // What the hook answers told the agent (advise / enforce modes), and the
  // block that denies its tool calls, with the control that lifts it.
  function remediationCard(r) {
    const rem = obj(r.remediation);
    const delivered = arr(rem.delivered).map(obj);
    const block = rem.blocked ? obj(rem.blocked) : null;
    let blockBox = null;
    if (block) {
      const resume = el('button', { type: 'button', class: 'small', id: 'resume-session' }, '▶ Resume');
      resume.addEventListener('click', async () => {
        resume.disabled = true;
        try {
          await sendJson('POST', '/api/v1/sessions/' + encodeURIComponent(state.reportId) + '/resume', {});
        } catch (e) {
          console.warn('resume: ' + errorText(e));
        }
        openAnalysis(state.reportId);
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

  function hookEventText(e) {
    for (const key of ['tool', 'detail', 'text', 'task']) {
      if (key in e && e[key] !== undefined && e[key] !== null) {
        const v = e[key];
        return cut(typeof v === 'object' ? JSON.stringify(v) : String(v), 120);
      }
    }
    return '';
  }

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

  // ---------------------------------------------------------- report file

  function buildReport(r) {
    const ta = obj(r.token_analysis);
    const lines = [];
    lines.push('# Tavri Harness Report', '');
    lines.push('**Session:** ' + (text(r.task) || 'Untitled'));
    lines.push('**Agent:** ' + text(r.agent_type) + ' | **Status:** ' + text(r.status) +
      ' | **Duration:** ' + formatDuration(r.duration_secs));
    lines.push('**Model:** ' + (text(r.model) || text(r.model_family) || '?') +
      (ta.is_estimated ? ' (auto-detected)' : ''), '');
    lines.push('## Token Analysis');
    lines.push('- Total: ' + num(ta.total_tokens) + ' (input: ' + num(ta.input_tokens) +
      ', output: ' + num(ta.output_tokens) + ')');
    lines.push('- Est. Cost: $' + fixed(ta.effective_cost_usd, 5));
    if (typeof ta.cli_cost_usd === 'number') lines.push("- Claude Code's own cost: $" + fixed(ta.cli_cost_usd, 5));
    lines.push('- Data Source: ' + (text(ta.data_source) || 'unknown'));
    lines.push('- Cache: ' + fixed(ta.cache_hit_pct, 0) + '% hit rate', '');
    lines.push('## Prompt History');
    const prompts = arr(r.prompt_history).map(obj);
    if (prompts.length === 0) {
      lines.push('No prompts captured', '');
    } else {
      for (const p of prompts) {
        lines.push('### Prompt #' + num(p.index) + ' (~' + num(p.estimated_tokens) + ' tokens)', text(p.text), '');
      }
    }
    lines.push('## Detections');
    const detections = arr(r.detection_details).map(obj);
    if (detections.length === 0) {
      lines.push('No issues detected');
    } else {
      for (const d of detections) {
        lines.push('- **' + text(d.category) + '** [' + text(d.severity) + '] ' +
          fixed(num(d.confidence) * 100, 0) + '%: ' + text(d.description));
      }
    }
    lines.push('', '## Interventions');
    const interventions = arr(r.intervention_details).map(obj);
    if (interventions.length === 0) {
      lines.push('No interventions');
    } else {
      for (const i of interventions) lines.push('- ' + (text(i.strategy) || 'intervention') + ': ' + text(i.action));
    }
    lines.push('', '## Delivered to the Agent');
    const rem = obj(r.remediation);
    if (rem.blocked) lines.push('**Tool calls blocked:** ' + text(obj(rem.blocked).reason), '');
    const delivered = arr(rem.delivered).map(obj);
    if (delivered.length === 0) {
      lines.push('Nothing delivered');
    } else {
      for (const d of delivered) {
        lines.push('- ' + text(d.at) + ' ' + text(d.hook) + (d.tool ? ':' + text(d.tool) : '') + ' [' +
          text(d.kind) + '] ' + text(d.strategy) + ': ' + text(d.text));
      }
    }
    lines.push('', '## Recommendations');
    for (const t of arr(r.recommendations)) lines.push('- ' + text(t));
    lines.push('', '---', '*Generated by Tavri v' + VERSION + '*');
    return lines.join('\n') + '\n';
  }

  async function downloadReport(id) {
    let report;
    try {
      report = await fetchAnalysis(id);
    } catch (e) {
      alert('Report failed: ' + errorText(e));
      return;
    }
    if ('error' in report) {
      alert('Report failed: ' + text(report.error));
      return;
    }
    const blob = new Blob([buildReport(report)], { type: 'text/markdown' });
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: 'tavri-report-' + cut(id, 8) + '.md', style: 'display:none' });
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  // ------------------------------------------------------------------- Audit

  async function renderAudit(current) {
    const sessions = await fetchSessions();
    if (!current()) return;
    const rows = sessions.map((s) => {
      const id = text(s.id);
      return el('tr', null,
        el('td', { class: 'mono', title: id }, cut(id, 12)),
        el('td', { title: text(s.task) }, cut(s.task, 40)),
        el('td', null, text(s.agent_type)),
        el('td', null, badge(s.status)),
        el('td', null, actionLink('View Trail', () => openTrail(id), 'Audit trail of session ' + id)));
    });
    show(card('Audit Trail', null,
      el('p', { class: 'caption' },
        'Complete event-by-event audit for every session. All events, detections, and interventions are recorded.'),
      table(['ID', 'Task', 'Agent', 'Status', ''], rows, 'No sessions')));
  }

  async function openTrail(id) {
    const current = beginRender();
    show(loadingCard());
    let r;
    try {
      r = await fetchAnalysis(id);
    } catch (e) {
      if (current()) show(errorCard(errorText(e)));
      return;
    }
    if (!current()) return;
    if ('error' in r) {
      show(errorCard(text(r.error)));
      return;
    }
    const ts = obj(r.tool_summary);
    const ss = obj(r.session_summary);
    const ta = obj(r.token_analysis);
    const row = (a, av, b, bv) => el('tr', null, el('td', null, a), el('td', null, av), el('td', null, b), el('td', null, bv));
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
        el('button', { type: 'button', onclick: () => openAnalysis(id) }, 'Full Analysis'),
        el('button', { type: 'button', class: 'secondary-btn', onclick: () => navigate('sessions') }, '← Sessions'))));
  }

  // --------------------------------------------------------------- Analytics

  async function renderAnalytics(current) {
    const s = obj(await getJson('/api/v1/ingest/status'));
    if (!current()) return;
    show(card('Analytics', null,
      el('div', { class: 'stats-grid' },
        statCard(localeNum(s.totalSessions), 'Total Sessions'),
        statCard(localeNum(s.activeSessions), 'Active', 'green'),
        statCard(localeNum(s.totalObservations), 'Observations', 'yellow'),
        statCard(localeNum(s.totalDetections), 'Detections', 'red'),
        statCard(localeNum(s.totalInterventions), 'Interventions', 'blue'),
        statCard(localeNum(s.totalEventsInRing), 'Events Ingested')),
      el('p', null, text(s.message)),
      el('p', { class: 'muted' }, '12 observers · 16 detectors · 14 strategies running on every event')));
  }

  // -------------------------------------------------------------------- Meta

  // The weaknesses listing has one entry per session and pattern; the page
  // shows one card per pattern with how many entries carry it.
  function groupWeaknesses(list) {
    const groups = new Map();
    for (const w of list) {
      const pattern = text(w.pattern) || 'unknown';
      if (!groups.has(pattern)) groups.set(pattern, { pattern, count: 0, agents: new Set(), lines: [] });
      const g = groups.get(pattern);
      g.count += typeof w.count === 'number' ? w.count : 1;
      if (text(w.agent_type)) g.agents.add(text(w.agent_type));
      const description = text(w.description) || text(w.detail);
      if (description) g.lines.push([text(w.session_id), description]);
    }
    return Array.from(groups.values());
  }

  async function renderMeta(current) {
    const weaknesses = arr(obj(await getJson('/api/v1/meta/weaknesses')).weaknesses).map(obj);
    const edits = arr(obj(await getJson('/api/v1/meta/edits')).edits).map(obj);
    if (!current()) return;
    const rerender = () => {
      if (state.page === 'meta' && current()) navigate('meta');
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

    const act = (verb, id) => async () => {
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

  // ---------------------------------------------------------------- Settings

  function updateHarness(type, id, enabled) {
    return sendJson('PUT', '/api/v1/harness', { type, id, enabled }).catch((e) => {
      console.warn('harness update: ' + errorText(e));
    });
  }

  function pluginCard(title, icon, type, catalogue, enabledList) {
    const isOn = (id) => !Array.isArray(enabledList) || enabledList.includes(id);
    const boxes = [];
    const items = catalogue.map(([id, name, description]) => {
      const box = el('input', {
        type: 'checkbox',
        id: 'cfg-' + type + '-' + id,
        'data-kind': type,
        'data-id': id,
        checked: isOn(id),
        onchange: (e) => updateHarness(type, id, e.target.checked),
      });
      boxes.push([id, box]);
      return el('label', { class: 'toggle', for: 'cfg-' + type + '-' + id },
        box,
        el('span', null, el('strong', null, name), el('span', { class: 'desc' }, description)));
    });
    const setAll = (on) => async () => {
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

  const REMEDIATION_MODES = [
    ['observe', 'Observe — nothing goes back to the agent'],
    ['advise', 'Advise — interventions reach the agent as hook context'],
    ['enforce', 'Enforce — advise, and blocking interventions deny tool calls'],
  ];

  function remediationNote(cfg) {
    return cfg.dry_run === true && text(cfg.remediation) !== 'observe' ?
      'Dry run is on: the server only observes until Auto-Intervention is switched back on.' :
      'Only Claude Code\'s http hooks (tavri serve --hooks http) receive answers.';
  }

  function remediationSelector(cfg) {
    const note = el('span', { class: 'desc', id: 'remediation-note' }, remediationNote(cfg));
    const select = el('select', { id: 'cfg-remediation' },
      REMEDIATION_MODES.map(([mode, label]) => el('option', { value: mode }, label)));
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

  async function renderSettings(current) {
    const cfg = obj(await getJson('/api/v1/harness'));
    if (!current()) return;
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
        remediationSelector(cfg),
        el('p', { class: 'muted' }, 'Preset: ' + (text(cfg.preset) || 'claude-code') + ' · Version ' + VERSION)),
      pluginCard('Observers', '🔍', 'observer', OBSERVERS, cfg.observers),
      pluginCard('Detectors', '⚠', 'detector', DETECTORS, cfg.detectors),
      pluginCard('Strategies', '🔧', 'strategy', STRATEGIES, cfg.strategies),
      card('Server Info', null,
        el('p', null, 'Ingest endpoint: ', el('code', { class: 'mono' }, endpoint)),
        el('p', null, 'Health: ', el('a', { href: '/api/v1/health' }, '/api/v1/health'))));
  }

  // -------------------------------------------------------------------- start

  function start() {
    const nav = document.getElementById('nav-tabs');
    if (nav) {
      nav.addEventListener('click', (e) => {
        const link = e.target.closest('a[data-page]');
        if (!link) return;
        e.preventDefault();
        navigate(link.getAttribute('data-page'));
      });
    }
    navigate('run');
  }

  // For the page's own tests and for poking around in the console.
  window.tavri = { escapeHtml, formatDuration, formatTokens, buildReport, state };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
