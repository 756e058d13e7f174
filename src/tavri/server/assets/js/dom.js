// Building the page's elements. Text that comes from agents (tasks,
// prompts, tool output, descriptions) only ever becomes a text node, never
// markup, so nothing an agent writes can run in the page: el() has no way
// to set innerHTML.

import { text } from './format.js';

/** @typedef {Node | string | number | null | undefined | false | any[]} Child a node, a text, nothing, or a list of them */
/** @typedef {Record<string, string | number | boolean | null | undefined | ((e: any) => void)>} Attrs */

/**
 * el('div', {class: 'card'}, 'text', child, [more children]) builds an
 * element; strings become text nodes, null and false are skipped.
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag @param {Attrs | null} [attrs] @param {...Child} children
 * @returns {HTMLElementTagNameMap[K]}
 */
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  setAttrs(node, attrs);
  append(node, children);
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

/**
 * The same for SVG elements.
 * @param {string} tag @param {Attrs | null} [attrs] @param {...Child} children
 * @returns {SVGElement}
 */
export function svg(tag, attrs, ...children) {
  const node = /** @type {SVGElement} */ (document.createElementNS(SVG_NS, tag));
  setAttrs(node, attrs);
  append(node, children);
  return node;
}

/** @param {Element} node @param {Attrs | null | undefined} attrs */
function setAttrs(node, attrs) {
  if (!attrs) return;
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'checked' && node instanceof HTMLInputElement) node.checked = !!value;
    else if (key === 'style' && (node instanceof HTMLElement || node instanceof SVGElement)) node.style.cssText = String(value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
}

/** @param {Node} node @param {Child[]} children */
export function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

/** @param {string | null} title @param {Attrs | null} attrs @param {...Child} children */
export function card(title, attrs, ...children) {
  const a = Object.assign({ class: 'card' }, attrs || {});
  return el('section', a, title ? el('h2', null, title) : null, ...children);
}

/** @param {Child} value @param {string} label @param {string | null} [colour] */
export function statCard(value, label, colour) {
  return el('div', { class: 'stat-card' },
    el('div', { class: 'stat-value' + (colour ? ' ' + colour : '') }, value),
    el('div', { class: 'stat-label' }, label));
}

/** @param {string} message */
export function empty(message) {
  return el('p', { class: 'empty' }, message);
}

/** @param {unknown} status */
export function badge(status) {
  const s = text(status) || 'unknown';
  return el('span', { class: 'badge badge-' + s.replace(/[^a-z_-]/gi, '') }, s);
}

/** @typedef {string | [string, string | null]} Header */

/**
 * A table whose rows stack as labelled blocks on narrow screens.
 * @param {Header[]} headers @param {HTMLTableRowElement[]} rows @param {string} emptyMessage
 * @param {(HTMLTableCellElement | null)[]} [headCells] ready-made header cells (sortable columns)
 */
export function table(headers, rows, emptyMessage, headCells) {
  const head = el('tr', null, headers.map((h, i) => {
    if (headCells && headCells[i]) return headCells[i];
    const [label, cls] = Array.isArray(h) ? h : [h, null];
    return el('th', { scope: 'col', class: cls }, label);
  }));
  let body;
  if (rows.length === 0) {
    body = [el('tr', null, el('td', { colspan: headers.length, class: 'empty' }, emptyMessage))];
  } else {
    body = rows;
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

/**
 * A link to a place in the page (a hash route), so it can be opened in a
 * new tab, bookmarked and shared.
 * @param {string} label @param {string} href @param {string} [title]
 */
export function link(label, href, title) {
  return el('a', { href, title }, label);
}

/** @returns {HTMLElement} */
export function content() {
  return /** @type {HTMLElement} */ (document.getElementById('content'));
}

/** @param {...(Node | null | false | undefined)} nodes */
export function show(...nodes) {
  content().replaceChildren(.../** @type {Node[]} */ (nodes.filter(Boolean)));
}

export function loadingCard() {
  return card(null, null, el('p', { role: 'status' }, 'Loading...'));
}

/** @param {string} message */
export function errorCard(message) {
  return card('Error', null, el('p', { class: 'red' }, message));
}
