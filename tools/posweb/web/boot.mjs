// SPDX-License-Identifier: MIT
// Starts the page: imports main.mjs and, with it, every module of the page.
// One module not fetched (posweb busy with this PC's other tabs, a moment's
// network trouble) and none of them runs: the page would stand still. It is
// loaded again then (a new load fetches every module anew), a few times with
// a short pause, and after that says so instead of standing still in silence.

const mostReloads = 3;
const reloadsKey = 'posweb.bootReloads';

function reloadsSoFar() {
  try {
    return Number(sessionStorage.getItem(reloadsKey)) || 0;
  } catch {
    return mostReloads;  // no storage: no count, so no reload that could repeat for ever
  }
}

function countReload(n) {
  try {
    sessionStorage.setItem(reloadsKey, String(n));
    return true;
  } catch {
    return false;
  }
}

function forgetReloads() {
  try {
    sessionStorage.removeItem(reloadsKey);
  } catch {
    // nothing counted
  }
}

function sayRefused() {
  const message = document.createElement('p');
  message.id = 'boot-failed';
  message.setAttribute('role', 'alert');
  message.textContent = 'posweb refused part of the page: reload';
  document.body.prepend(message);
}

import('/main.mjs').then(forgetReloads, (error) => {
  console.error('posweb page: modules not loaded:', error);
  const n = reloadsSoFar();
  if (n < mostReloads && countReload(n + 1)) {
    setTimeout(() => location.reload(), 250 * (n + 1));
    return;
  }
  forgetReloads();
  if (document.body) sayRefused();
  else document.addEventListener('DOMContentLoaded', sayRefused);
});
