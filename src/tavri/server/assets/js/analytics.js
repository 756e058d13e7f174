// Analytics: the ingest totals, the cross-session aggregates, and cost per
// day and per project as charts.

import { getCatalogue, getJson } from './api.js';
import { card, el, show, statCard } from './dom.js';
import { arr, formatCost, localeNum, num, obj, text } from './format.js';
import { barList, columnChart } from './charts.js';
import { coalesce, subscribe } from './live.js';

/** @param {string} path */
function baseName(path) {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

/** @param {import('./router.js').PageContext} ctx */
export async function renderAnalytics(ctx) {
  const draw = async () => {
    const [status, overview, split, cat] = await Promise.all([
      getJson('/api/v1/ingest/status').then(obj),
      getJson('/api/v1/analytics/overview').then(obj),
      getJson('/api/v1/analytics/projects').then(obj),
      getCatalogue(),
    ]);
    if (!ctx.current()) return;
    const days = arr(split.days).map(obj);
    const projects = arr(split.projects).map(obj);
    show(
      card('Analytics', null,
        el('div', { class: 'stats-grid' },
          statCard(localeNum(status.totalSessions), 'Total Sessions'),
          statCard(localeNum(status.activeSessions), 'Active', 'green'),
          statCard(localeNum(status.totalObservations), 'Observations', 'yellow'),
          statCard(localeNum(status.totalDetections), 'Detections', 'red'),
          statCard(localeNum(status.totalInterventions), 'Interventions', 'blue'),
          statCard(localeNum(status.totalEventsInRing), 'Events Ingested')),
        el('p', null, text(status.message)),
        el('p', { class: 'muted' }, arr(cat.observers).length + ' observers · ' + arr(cat.detectors).length +
          ' detectors · ' + arr(cat.strategies).length + ' strategies running on every event')),
      card('Totals', null, el('div', { class: 'stats-grid' },
        statCard(localeNum(overview.total_tokens), 'Tokens'),
        statCard(formatCost(overview.total_cost), 'Cost (price table)', 'green'),
        statCard(Math.round(num(overview.avg_health) * 100) + '', 'Average Health'),
        statCard(localeNum(overview.interventions_total), 'Interventions', 'blue'))),
      card('Cost', null, el('div', { class: 'grid-2 charts' },
        columnChart({
          title: 'Cost per day (USD)', colour: 'green', format: (v) => formatCost(v),
          items: days.map((d) => ({ label: text(d.day), value: num(d.cost_usd) })),
        }),
        barList({
          title: 'Cost per project', colour: 'blue', format: (v) => formatCost(v),
          items: projects.slice(0, 12).map((p) => ({
            label: text(p.project) ? baseName(text(p.project)) : '(no project)', value: num(p.cost_usd),
            note: localeNum(p.sessions) + ' sessions · ' + localeNum(p.tool_calls) + ' calls',
          })),
        }))));
  };
  ctx.onLeave(subscribe(coalesce(draw, 1000)));
  await draw();
}
