// Tavri dashboard: a single-page application in plain DOM scripting, as
// ES modules served by the server itself (/app.js and /js/*.js). Each page
// lives in its own module; this one routes between them.
//
// Every page fetches JSON from the server's REST API (same origin) and
// follows the server-wide live stream while it is shown. Text that comes
// from agents only ever becomes a text node (js/dom.js).

import { errorText, FetchError } from './js/api.js';
import { card, el, loadingCard, show } from './js/dom.js';
import { escapeHtml, formatDuration, formatTokens } from './js/format.js';
import { listenerCount, liveState, startLive } from './js/live.js';
import { parseHash } from './js/router.js';
import { renderAnalytics } from './js/analytics.js';
import { renderAudit, renderTrail } from './js/audit.js';
import { renderMeta } from './js/meta.js';
import { renderMonitor } from './js/monitor.js';
import { buildReport } from './js/report.js';
import { renderSession } from './js/session.js';
import { renderSessions } from './js/sessions.js';
import { renderSettings } from './js/settings.js';

/** @type {Record<string, (ctx: import('./js/router.js').PageContext) => Promise<void> | void>} */
const RENDERERS = {
  run: renderMonitor,
  sessions: renderSessions,
  audit: renderAudit,
  analytics: renderAnalytics,
  meta: renderMeta,
  settings: renderSettings,
  session: renderSession,
  trail: renderTrail,
};
// The top-bar tab each view belongs to.
/** @type {Record<string, string>} */
const NAV = { session: 'sessions', trail: 'audit' };

const state = {
  page: 'run',
  renderSeq: 0, // bumped on every render; answers of older renders are dropped
  /** @type {(() => void)[]} */
  leaving: [],
  /** @type {import('./js/router.js').Route | null} */
  route: null,
};

function render() {
  const route = parseHash(location.hash);
  const previous = state.route;
  for (const stop of state.leaving.splice(0)) stop();
  state.renderSeq += 1;
  const seq = state.renderSeq;
  state.page = route.page;
  state.route = route;
  const nav = NAV[route.page] || route.page;
  for (const a of document.querySelectorAll('#nav-tabs a[data-page]')) {
    const active = a.getAttribute('data-page') === nav;
    a.classList.toggle('active', active);
    if (active) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  /** @type {import('./js/router.js').PageContext} */
  const ctx = {
    route,
    previous,
    current: () => seq === state.renderSeq,
    onLeave: (stop) => {
      if (seq === state.renderSeq) state.leaving.push(stop);
      else stop();
    },
  };
  // Moving between the tabs of one session keeps the page as it is until the
  // new tab is drawn; everything else shows "Loading..." first.
  if (!(previous && previous.page === 'session' && route.page === 'session' && previous.id === route.id)) show(loadingCard());
  try {
    const started = RENDERERS[route.page](ctx);
    if (started && typeof started.catch === 'function') {
      started.catch((e) => {
        // Pages keep their "Loading..." card when their data cannot be
        // read; anything else that goes wrong is shown.
        if (e instanceof FetchError) console.warn('page ' + route.page + ': ' + errorText(e));
        else if (ctx.current()) showError(e);
      });
    }
  } catch (e) {
    showError(e);
  }
}

/** @param {unknown} e */
function showError(e) {
  show(card(null, null, el('p', { class: 'red' }, 'Error: ' + errorText(e))));
}

function start() {
  // The skip link moves the focus; it is not a route.
  const skip = document.querySelector('.skip-link');
  if (skip) {
    skip.addEventListener('click', (e) => {
      e.preventDefault();
      const main = document.getElementById('content');
      if (main) main.focus();
    });
  }
  // Choosing the page already shown reads it again (the address does not
  // change, so no hashchange comes).
  const nav = document.getElementById('nav-tabs');
  if (nav) {
    nav.addEventListener('click', (e) => {
      const a = e.target instanceof Element ? e.target.closest('a[data-page]') : null;
      if (a && a.getAttribute('href') === location.hash) {
        e.preventDefault();
        render();
      }
    });
  }
  window.addEventListener('hashchange', render);
  startLive();
  render();
}

// For the page's own tests and for poking around in the console.
/** @type {any} */ (window).tavri = { escapeHtml, formatDuration, formatTokens, buildReport, state, liveState, listenerCount };

start();
