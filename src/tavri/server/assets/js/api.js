// The server's REST API, same origin, relative URLs.

import { obj } from './format.js';

/** A request that failed or whose answer is not JSON. */
export class FetchError extends Error {}

/** @param {unknown} e @returns {string} */
export function errorText(e) {
  return e instanceof Error && e.message ? e.message : String(e);
}

/** @param {string} url @param {RequestInit} [init] @returns {Promise<any>} */
async function readJson(url, init) {
  try {
    const res = await fetch(url, init);
    return await res.json();
  } catch (e) {
    throw new FetchError(url + ': ' + errorText(e));
  }
}

/** @param {string} url @returns {Promise<any>} */
export function getJson(url) {
  return readJson(url, { headers: { Accept: 'application/json' } });
}

/**
 * The server's install token, which the page it served carries; every
 * request that changes something sends it.
 * @returns {Record<string, string>}
 */
function authorization() {
  const meta = document.querySelector('meta[name="tavri-token"]');
  const token = meta ? meta.getAttribute('content') : null;
  return token ? { Authorization: 'Bearer ' + token } : {};
}

/** @param {string} method @param {string} url @param {unknown} body @returns {Promise<any>} */
export function sendJson(method, url, body) {
  return readJson(url, {
    method,
    headers: { 'Content-Type': 'application/json', ...authorization() },
    body: JSON.stringify(body),
  });
}

/**
 * @typedef {{id: string, title: string, description: string}} CatalogueEntry
 * @typedef {{version: string, observers: CatalogueEntry[], detectors: CatalogueEntry[],
 *   strategies: CatalogueEntry[], remediation_modes: CatalogueEntry[], hook_modes: CatalogueEntry[],
 *   presets: {name: string}[]}} Catalogue
 */

/** @type {Promise<Catalogue> | null} */
let catalogue = null;

/**
 * What the server knows by name (plug-ins with their titles, modes, the
 * version), read once per page load.
 * @returns {Promise<Catalogue>}
 */
export function getCatalogue() {
  if (!catalogue) {
    catalogue = getJson('/api/v1/catalogue').then((c) => /** @type {Catalogue} */ (obj(c)));
    catalogue.catch(() => { catalogue = null; });
  }
  return catalogue;
}

/** @param {string} id */
export function sessionPath(id) {
  return '/api/v1/sessions/' + encodeURIComponent(id);
}
