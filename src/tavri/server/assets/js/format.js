// Turning the server's values into the texts the pages show. Pure
// functions: no DOM, no state.

/** @param {unknown} v @returns {number} A finite number, else 0. */
export function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

/** @param {unknown} v @param {number} digits */
export function fixed(v, digits) {
  return num(v).toFixed(digits);
}

/** @param {unknown} v Thousands separators of the browser's locale. */
export function localeNum(v) {
  return num(v).toLocaleString();
}

/** @param {unknown} v @returns {string} */
export function text(v) {
  return v === undefined || v === null ? '' : String(v);
}

/**
 * First n characters, counted in code points so no character is split.
 * @param {unknown} v @param {number} n
 */
export function cut(v, n) {
  const chars = Array.from(text(v));
  return chars.length > n ? chars.slice(0, n).join('') : chars.join('');
}

/** @param {unknown} v @returns {any[]} */
export function arr(v) {
  return Array.isArray(v) ? v : [];
}

/** @param {unknown} v @returns {Record<string, any>} */
export function obj(v) {
  return v && typeof v === 'object' && !Array.isArray(v) ? /** @type {Record<string, any>} */ (v) : {};
}

/** @param {unknown} text @returns {string} */
export function escapeHtml(text) {
  if (text === undefined || text === null || text === '') return '';
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

/** @param {unknown} s Seconds as "42s", "1m 1s" or "1h 2m". */
export function formatDuration(s) {
  const n = Math.trunc(Number(s) || 0);
  if (n < 60) return n + 's';
  if (n < 3600) return Math.floor(n / 60) + 'm ' + (n % 60) + 's';
  return Math.floor(n / 3600) + 'h ' + Math.floor((n % 3600) / 60) + 'm';
}

/** @param {unknown} n "-" for none, the number below 1000, else thousands with one decimal. */
export function formatTokens(n) {
  const v = Number(n) || 0;
  if (v === 0) return '-';
  if (v < 1000) return String(v);
  return (v / 1000).toFixed(1) + 'k';
}

/** @param {unknown} v Dollars with 4 decimals below 1, else 2. */
export function formatCost(v) {
  const n = num(v);
  return '$' + n.toFixed(n !== 0 && Math.abs(n) < 1 ? 4 : 2);
}

/** @param {number} pct Colour of a 0..100 score: green above 80, yellow above 50, else red. */
export function scoreColour(pct) {
  if (pct > 80) return 'green';
  if (pct > 50) return 'yellow';
  return 'red';
}

/** @param {unknown} iso Local date and time of an RFC 3339 text ("" when unreadable). */
export function formatTime(iso) {
  const t = Date.parse(text(iso));
  if (!Number.isFinite(t)) return '';
  return new Date(t).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** @param {unknown} iso @returns {number} Milliseconds since the epoch, or NaN. */
export function timeOf(iso) {
  return Date.parse(text(iso));
}
