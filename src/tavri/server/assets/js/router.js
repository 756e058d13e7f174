// Hash routes: every page, session and tab has its own address, which
// survives a reload, works with Back and Forward and can be shared.
//
//   #/run  #/sessions?q=&sort=&page=  #/audit  #/analytics  #/meta  #/settings
//   #/session/<id>/<tab>   the analysis view of one session (tab optional)
//   #/audit/<id>           the audit trail of one session
//
// The older short forms (#run, #sessions, ...) are read as the same pages.

export const PAGES = ['run', 'sessions', 'audit', 'analytics', 'meta', 'settings'];

/**
 * @typedef {{page: string, id: string | null, tab: string | null, params: URLSearchParams}} Route
 */

/** @param {string} hash @returns {Route} */
export function parseHash(hash) {
  let h = hash.startsWith('#') ? hash.slice(1) : hash;
  if (h.startsWith('/')) h = h.slice(1);
  const q = h.indexOf('?');
  const params = new URLSearchParams(q >= 0 ? h.slice(q + 1) : '');
  const parts = (q >= 0 ? h.slice(0, q) : h).split('/').map((p) => {
    try {
      return decodeURIComponent(p);
    } catch (e) {
      return '';
    }
  });
  const [first, second, third] = parts;
  if (first === 'session' && second) return { page: 'session', id: second, tab: third || null, params };
  if (first === 'audit' && second) return { page: 'trail', id: second, tab: null, params };
  if (PAGES.includes(first)) return { page: first, id: null, tab: null, params };
  return { page: 'run', id: null, tab: null, params };
}

/**
 * @param {string} page @param {{id?: string, tab?: string, params?: Record<string, string | number>}} [parts]
 * @returns {string}
 */
export function hashFor(page, parts = {}) {
  let h = '#/';
  if (page === 'session') h += 'session/' + encodeURIComponent(parts.id || '') + (parts.tab ? '/' + parts.tab : '');
  else if (page === 'trail') h += 'audit/' + encodeURIComponent(parts.id || '');
  else h += page;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(parts.params || {})) if (v !== '' && v !== undefined) params.set(k, String(v));
  const qs = params.toString();
  return qs ? h + '?' + qs : h;
}

/** Opens an address: a new history entry, then the page is rendered. @param {string} hash */
export function go(hash) {
  if (location.hash === hash) window.dispatchEvent(new HashChangeEvent('hashchange'));
  else location.hash = hash;
}

/** Changes the address without a new history entry or a new render. @param {string} hash */
export function replace(hash) {
  if (location.hash !== hash) history.replaceState(null, '', hash);
}

/**
 * What a page's renderer is given: the route it shows, whether it is still
 * the page on screen (a later navigation makes current() false, and late
 * answers are dropped), and where to register what must stop when the page
 * is left (live subscriptions, timers).
 * @typedef {{route: Route, previous: Route | null, current: () => boolean, onLeave: (stop: () => void) => void}} PageContext
 */
