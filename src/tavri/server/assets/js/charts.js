// Charts drawn as plain SVG in the page's colours (the style sheet colours
// them through classes, so they follow its variables). Each chart is a
// <figure> with a caption, the picture, and its text alternative: a data
// table under a "Data" disclosure, and an accessible name on the picture
// that sums it up. Values only ever become text nodes or numbers.

import { el, svg } from './dom.js';
import { text } from './format.js';

/** @typedef {{t: number, v: number | null}} Point */
/** @typedef {{t: number, label: string, kind?: string}} Marker */

const W = 480;
const H = 150;
const PAD = { left: 44, right: 8, top: 8, bottom: 22 };

/** @param {number} t */
function clock(t) {
  return new Date(t).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

/**
 * A data table for a chart's text alternative.
 * @param {string[]} headers @param {(string | number)[][]} rows
 */
function dataTable(headers, rows) {
  return el('details', { class: 'chart-data' },
    el('summary', null, 'Data'),
    el('div', { class: 'table-wrap' }, el('table', null,
      el('thead', null, el('tr', null, headers.map((h) => el('th', { scope: 'col' }, h)))),
      el('tbody', null, rows.map((r) => el('tr', null, r.map((c) => el('td', null, String(c)))))))));
}

/**
 * @param {{title: string, points: Point[], colour: string, format: (v: number) => string,
 *   yMax?: number, markers?: Marker[], markerName?: string, emptyText?: string}} o
 */
export function lineChart(o) {
  const pts = o.points.filter((p) => Number.isFinite(p.t));
  const values = pts.filter((p) => p.v !== null && Number.isFinite(p.v)).map((p) => /** @type {number} */ (p.v));
  const fig = el('figure', { class: 'chart' }, el('figcaption', null, o.title));
  if (values.length === 0) {
    fig.appendChild(el('p', { class: 'empty' }, o.emptyText || 'No data yet'));
    return fig;
  }
  const t0 = Math.min(...pts.map((p) => p.t));
  const t1 = Math.max(t0 + 1, ...pts.map((p) => p.t));
  const top = o.yMax !== undefined ? o.yMax : Math.max(...values) || 1;
  const x = (/** @type {number} */ t) => PAD.left + ((t - t0) / (t1 - t0)) * (W - PAD.left - PAD.right);
  const y = (/** @type {number} */ v) => H - PAD.bottom - (Math.min(v, top) / top) * (H - PAD.top - PAD.bottom);

  // A line through the known values; a gap where a value is missing.
  /** @type {string[]} */
  const segments = [];
  let current = '';
  for (const p of pts) {
    if (p.v === null || !Number.isFinite(p.v)) {
      if (current) segments.push(current);
      current = '';
      continue;
    }
    current += (current ? ' L' : 'M') + x(p.t).toFixed(1) + ' ' + y(p.v).toFixed(1);
  }
  if (current) segments.push(current);
  const single = values.length === 1 ? pts.find((p) => p.v !== null) : null;

  const markers = (o.markers || []).filter((m) => Number.isFinite(m.t));
  const last = values[values.length - 1];
  const summary = o.title + ': ' + values.length + ' readings from ' + clock(t0) + ' to ' + clock(t1) +
    ', last ' + o.format(last) + ', highest ' + o.format(Math.max(...values)) +
    (markers.length ? ', ' + markers.length + ' ' + (o.markerName || 'markers') : '');
  const picture = svg('svg', { viewBox: `0 0 ${W} ${H}`, class: 'chart-svg', role: 'img', 'aria-label': summary },
    svg('line', { class: 'axis', x1: PAD.left, y1: H - PAD.bottom, x2: W - PAD.right, y2: H - PAD.bottom }),
    svg('line', { class: 'axis', x1: PAD.left, y1: PAD.top, x2: PAD.left, y2: H - PAD.bottom }),
    svg('text', { class: 'tick', x: PAD.left - 4, y: PAD.top + 8, 'text-anchor': 'end' }, o.format(top)),
    svg('text', { class: 'tick', x: PAD.left - 4, y: H - PAD.bottom, 'text-anchor': 'end' }, o.format(0)),
    svg('text', { class: 'tick', x: PAD.left, y: H - 6 }, clock(t0)),
    svg('text', { class: 'tick', x: W - PAD.right, y: H - 6, 'text-anchor': 'end' }, clock(t1)),
    markers.map((m) => svg('line', {
      class: 'marker marker-' + (m.kind || 'event'), x1: x(m.t), x2: x(m.t), y1: PAD.top, y2: H - PAD.bottom,
    }, svg('title', null, m.label))),
    segments.map((d) => svg('path', { class: 'line line-' + o.colour, d })),
    single ? svg('circle', { class: 'dot-' + o.colour, cx: x(single.t), cy: y(/** @type {number} */ (single.v)), r: 3 }) : null);
  fig.appendChild(picture);
  const rows = pts.map((p) => [clock(p.t), p.v === null ? '-' : o.format(p.v)]);
  for (const m of markers) rows.push([clock(m.t), m.label]);
  rows.sort((a, b) => String(a[0]).localeCompare(String(b[0])));
  fig.appendChild(dataTable(['Time', o.title], rows));
  return fig;
}

/**
 * A small line of recent activity (no axes), for lists.
 * @param {number[]} values @param {string} label
 */
export function sparkline(values, label) {
  const w = 120;
  const h = 24;
  const top = Math.max(1, ...values);
  const step = values.length > 1 ? w / (values.length - 1) : w;
  const d = values.map((v, i) => (i ? 'L' : 'M') + (i * step).toFixed(1) + ' ' + (h - 2 - (v / top) * (h - 4)).toFixed(1)).join(' ');
  return svg('svg', { viewBox: `0 0 ${w} ${h}`, class: 'sparkline', role: 'img', 'aria-label': label },
    svg('path', { class: 'line line-green', d: d || 'M0 ' + (h - 2) }));
}

/**
 * Vertical bars, one per item (e.g. cost per day).
 * @param {{title: string, items: {label: string, value: number}[], format: (v: number) => string, colour: string}} o
 */
export function columnChart(o) {
  const fig = el('figure', { class: 'chart' }, el('figcaption', null, o.title));
  if (o.items.length === 0) {
    fig.appendChild(el('p', { class: 'empty' }, 'No data yet'));
    return fig;
  }
  const top = Math.max(...o.items.map((i) => i.value)) || 1;
  const inner = W - PAD.left - PAD.right;
  const slot = inner / o.items.length;
  const bw = Math.max(2, Math.min(40, slot * 0.7));
  const total = o.items.reduce((s, i) => s + i.value, 0);
  const summary = o.title + ': ' + o.items.length + ' bars, total ' + o.format(total) + ', highest ' + o.format(top);
  fig.appendChild(svg('svg', { viewBox: `0 0 ${W} ${H}`, class: 'chart-svg', role: 'img', 'aria-label': summary },
    svg('line', { class: 'axis', x1: PAD.left, y1: H - PAD.bottom, x2: W - PAD.right, y2: H - PAD.bottom }),
    svg('text', { class: 'tick', x: PAD.left - 4, y: PAD.top + 8, 'text-anchor': 'end' }, o.format(top)),
    svg('text', { class: 'tick', x: PAD.left - 4, y: H - PAD.bottom, 'text-anchor': 'end' }, o.format(0)),
    o.items.map((item, i) => {
      const hgt = (item.value / top) * (H - PAD.top - PAD.bottom);
      const cx = PAD.left + slot * i + slot / 2;
      return svg('rect', { class: 'bar bar-' + o.colour, x: cx - bw / 2, y: H - PAD.bottom - hgt, width: bw, height: Math.max(hgt, 0.5) },
        svg('title', null, item.label + ': ' + o.format(item.value)));
    }),
    svg('text', { class: 'tick', x: PAD.left, y: H - 6 }, o.items[0].label),
    o.items.length > 1 ? svg('text', { class: 'tick', x: W - PAD.right, y: H - 6, 'text-anchor': 'end' },
      o.items[o.items.length - 1].label) : null));
  fig.appendChild(dataTable(['', o.title], o.items.map((i) => [i.label, o.format(i.value)])));
  return fig;
}

/**
 * Horizontal bars with their labels and values as text (e.g. cost per
 * project): the text is the alternative.
 * @param {{title: string, items: {label: string, value: number, note?: string}[], format: (v: number) => string, colour: string}} o
 */
export function barList(o) {
  const top = Math.max(0, ...o.items.map((i) => i.value)) || 1;
  return el('figure', { class: 'chart' }, el('figcaption', null, o.title),
    o.items.length === 0 ? el('p', { class: 'empty' }, 'No data yet') :
      el('ul', { class: 'bar-list' }, o.items.map((i) => el('li', null,
        el('span', { class: 'bar-label', title: i.label }, i.label),
        el('span', { class: 'bar-track', 'aria-hidden': 'true' },
          el('span', { class: 'bar-fill bg-' + o.colour, style: 'width:' + ((i.value / top) * 100).toFixed(1) + '%' })),
        el('span', { class: 'bar-value' }, o.format(i.value) + (i.note ? ' · ' + i.note : ''))))));
}

/**
 * @typedef {{start: number, end: number, label: string, failed: boolean}} Span
 * @typedef {{name: string, spans: Span[]}} Lane
 */

/**
 * A timeline: a lane per agent, each tool call a bar as long as it took
 * (failed ones red), findings and delivered advice as markers on a lane of
 * their own. Details show on hover and on keyboard focus; the arrow keys
 * move between bars, Home and End to the first and last.
 * @param {{title: string, lanes: Lane[], markers: Marker[]}} o
 */
export function timelineChart(o) {
  const spans = o.lanes.flatMap((l) => l.spans);
  const fig = el('figure', { class: 'chart timeline-chart' }, el('figcaption', null, o.title));
  if (spans.length === 0 && o.markers.length === 0) {
    fig.appendChild(el('p', { class: 'empty' }, 'No tool calls yet'));
    return fig;
  }
  const times = spans.flatMap((s) => [s.start, s.end]).concat(o.markers.map((m) => m.t)).filter(Number.isFinite);
  const t0 = Math.min(...times);
  const t1 = Math.max(t0 + 1, ...times);
  const width = 900;
  // Room for the longest lane name ("general-purpose a1b2c3d4"), within reason.
  const longest = Math.max('findings · advice'.length, ...o.lanes.map((l) => l.name.length));
  const left = Math.min(280, Math.max(110, 12 + longest * 7));
  const laneH = 26;
  const lanes = o.lanes.length + (o.markers.length ? 1 : 0);
  const height = lanes * laneH + 24;
  const x = (/** @type {number} */ t) => left + ((t - t0) / (t1 - t0)) * (width - left - 10);
  const tip = el('div', { class: 'chart-tip', role: 'tooltip', hidden: true });
  /** @type {SVGElement[]} */
  const focusables = [];

  /** @param {SVGElement} node @param {string} label */
  const detail = (node, label) => {
    node.setAttribute('tabindex', focusables.length === 0 ? '0' : '-1');
    node.setAttribute('role', 'img');
    node.setAttribute('aria-label', label);
    focusables.push(node);
    const showTip = () => {
      tip.textContent = label;
      tip.hidden = false;
      const box = node.getBoundingClientRect();
      const host = fig.getBoundingClientRect();
      tip.style.left = Math.max(0, Math.min(box.left - host.left, host.width - 260)) + 'px';
      tip.style.top = (box.bottom - host.top + 4) + 'px';
    };
    const hideTip = () => { tip.hidden = true; };
    node.addEventListener('mouseenter', showTip);
    node.addEventListener('focus', showTip);
    node.addEventListener('mouseleave', hideTip);
    node.addEventListener('blur', hideTip);
    return node;
  };

  const rows = o.lanes.map((lane, i) => {
    const y = 4 + i * laneH;
    return svg('g', { class: 'lane' },
      svg('text', { class: 'tick lane-name', x: left - 6, y: y + laneH / 2 + 3, 'text-anchor': 'end' }, lane.name),
      svg('line', { class: 'axis faint', x1: left, x2: width - 10, y1: y + laneH - 2, y2: y + laneH - 2 }),
      lane.spans.map((s) => {
        const x0 = x(s.start);
        const w = Math.max(3, x(s.end) - x0);
        return detail(svg('rect', { class: 'span ' + (s.failed ? 'span-failed' : 'span-ok'), x: x0, y: y + 4, width: w, height: laneH - 10, rx: 2 }),
          s.label);
      }));
  });
  const markerY = 4 + o.lanes.length * laneH;
  const markerRow = o.markers.length === 0 ? null : svg('g', { class: 'lane' },
    svg('text', { class: 'tick lane-name', x: left - 6, y: markerY + laneH / 2 + 3, 'text-anchor': 'end' }, 'findings · advice'),
    o.markers.map((m) => {
      const mx = x(m.t);
      const my = markerY + 6;
      const shape = m.kind === 'advice'
        ? svg('circle', { class: 'mark mark-advice', cx: mx, cy: my + 6, r: 5 })
        : svg('path', { class: 'mark mark-finding', d: `M${mx - 6} ${my + 12} L${mx} ${my} L${mx + 6} ${my + 12} Z` });
      return detail(shape, m.label);
    }));

  const picture = svg('svg', {
    viewBox: `0 0 ${width} ${height}`, class: 'chart-svg timeline-svg', role: 'group',
    'aria-label': o.title + ': ' + spans.length + ' tool calls (' + spans.filter((s) => s.failed).length + ' failed) in ' +
      o.lanes.length + ' lane(s), ' + o.markers.length + ' markers, from ' + clock(t0) + ' to ' + clock(t1) +
      '. Use the arrow keys to move between them.',
  },
  rows, markerRow,
  svg('text', { class: 'tick', x: left, y: height - 4 }, clock(t0)),
  svg('text', { class: 'tick', x: width - 10, y: height - 4, 'text-anchor': 'end' }, clock(t1)));

  picture.addEventListener('keydown', (e) => {
    const at = focusables.indexOf(/** @type {SVGElement} */ (document.activeElement));
    if (at < 0) return;
    let to = at;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') to = Math.min(focusables.length - 1, at + 1);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') to = Math.max(0, at - 1);
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = focusables.length - 1;
    else return;
    e.preventDefault();
    focusables[at].setAttribute('tabindex', '-1');
    focusables[to].setAttribute('tabindex', '0');
    /** @type {SVGElement & {focus: () => void}} */ (focusables[to]).focus();
  });
  fig.append(el('div', { class: 'timeline-scroll' }, picture), tip);
  const table = spans.map((s) => [clock(s.start), text(s.label)]).concat(o.markers.map((m) => [clock(m.t), m.label]));
  table.sort((a, b) => a[0].localeCompare(b[0]));
  fig.appendChild(dataTable(['Time', 'What'], table));
  return fig;
}
