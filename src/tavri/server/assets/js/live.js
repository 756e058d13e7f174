// Following the server: one server-wide event stream (GET /api/v1/stream)
// for the whole page, shared by every view that listens. When the stream
// fails, it is opened again after a growing pause (0.5 s doubling to 30 s,
// with jitter) and, until it is back, listeners are called every 5 seconds
// with a "poll" message so they read the server themselves.
//
// Messages: {type: "sessions", sessions: [...], removed: [...]},
// {type: "resync"} (re-read everything; also sent after a reconnect) and
// {type: "poll"}.

const POLL_MS = 5000;
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 30000;

/** @typedef {{type: string, sessions?: any[], removed?: string[]}} LiveMessage */
/** @typedef {(m: LiveMessage) => void} Listener */

/** @type {Set<Listener>} */
const listeners = new Set();
/** @type {EventSource | null} */
let source = null;
let failures = 0;
let everOpen = false;
/** @type {number | null} */
let pollTimer = null;
/** @type {number | null} */
let retryTimer = null;

/** What the page knows of the stream, for the status line and the tests. */
export const liveState = { mode: 'connecting', reconnects: 0, polls: 0 };

/** @param {string} mode */
function setMode(mode) {
  liveState.mode = mode;
  const status = document.getElementById('live-status');
  if (!status) return;
  status.textContent = mode === 'live' ? '● Live' : mode === 'polling' ? '○ Polling' : '○ Connecting';
  status.className = 'live-status ' + mode;
}

/** @param {LiveMessage} m */
function emit(m) {
  for (const fn of Array.from(listeners)) {
    try {
      fn(m);
    } catch (e) {
      console.warn('live listener: ' + String(e));
    }
  }
}

function startPolling() {
  if (pollTimer !== null) return;
  pollTimer = window.setInterval(() => {
    if (listeners.size === 0) return;
    liveState.polls += 1;
    emit({ type: 'poll' });
  }, POLL_MS);
}

function stopPolling() {
  if (pollTimer === null) return;
  clearInterval(pollTimer);
  pollTimer = null;
}

function connect() {
  retryTimer = null;
  if (typeof EventSource === 'undefined') {
    setMode('polling');
    startPolling();
    return;
  }
  const es = new EventSource('/api/v1/stream');
  source = es;
  es.onopen = () => {
    failures = 0;
    stopPolling();
    setMode('live');
    // Whatever changed while the stream was down is read again.
    if (everOpen) {
      liveState.reconnects += 1;
      emit({ type: 'resync' });
    }
    everOpen = true;
  };
  es.onmessage = (e) => {
    let m;
    try {
      m = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    if (m && typeof m === 'object' && typeof m.type === 'string') emit(m);
  };
  es.onerror = () => {
    // The browser would retry on its own at a fixed pace; the page keeps
    // the pace itself, and polls meanwhile.
    es.close();
    if (source === es) source = null;
    setMode('polling');
    startPolling();
    const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** failures);
    failures += 1;
    retryTimer = window.setTimeout(connect, delay * (0.75 + Math.random() * 0.5));
  };
}

/** Opens the stream once for the page. */
export function startLive() {
  if (source || retryTimer !== null || pollTimer !== null) return;
  setMode('connecting');
  connect();
}

/**
 * Calls fn with every message until the returned function is called.
 * @param {Listener} fn @returns {() => void}
 */
export function subscribe(fn) {
  listeners.add(fn);
  startLive();
  return () => {
    listeners.delete(fn);
  };
}

/** @returns {number} */
export function listenerCount() {
  return listeners.size;
}

/**
 * Runs fn at most once per `ms`, and once more after a burst, never two at
 * a time (for reading the server again after changes).
 * @param {() => Promise<unknown> | void} fn @param {number} ms @returns {() => void}
 */
export function coalesce(fn, ms) {
  let running = false;
  let again = false;
  /** @type {number | null} */
  let timer = null;
  const run = async () => {
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      await fn();
    } catch (e) {
      console.warn('refresh: ' + String(e));
    }
    running = false;
    if (again) {
      again = false;
      timer = window.setTimeout(run, ms);
    }
  };
  return () => {
    if (timer === null) timer = window.setTimeout(run, ms);
  };
}
