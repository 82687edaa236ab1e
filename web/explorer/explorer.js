// @ts-check
// The explorer page: opens one archive (file picker, drop or URL) and shows its entries as a
// grid beside one entry's panel, a treemap and a landblock map of where the stored bytes go,
// per-namespace and per-type totals, and, given a baseline archive, what changed.
//
// This module wires the page's controls to the modules that do the work, and opens the archive
// the page's address or its server names. The page's state is one object (state.js); the grid
// (grid.js), the charts (charts.js), the views that need every entry (views.js), the entry's
// panel (panel.js) with the assembly of setup models (model_assembly.js), opening (opening.js)
// and comparing (comparison.js) each have a module of their own.
import { parseAddress } from './address.js';
import { compareWithFile, compareWithUrl } from './comparison.js';
import { $ } from './dom.js';
import { applyFilter, moveSelection, scheduleRows, shownAt } from './grid.js';
import { landblockName } from './landblock_map.js';
import { openFile, openUrl, requests } from './opening.js';
import { closeEntry, openEntry, setModelOption } from './panel.js';
import { entryName, formatCount } from './spelling.js';
import { findEntry, sameEntry, state } from './state.js';
import { landblockMap, treemap } from './views.js';

/** Runs `action` once input has paused for `ms` milliseconds. @param {() => void} action @param {number} ms */
function debounced(action, ms) {
  let timer = 0;
  return () => {
    clearTimeout(timer);
    timer = window.setTimeout(action, ms);
  };
}

/** The file picker, the URL form and drops: each opens an archive, or a baseline to compare with. */
function wireOpening() {
  const fileInput = /** @type {HTMLInputElement} */ ($('file'));
  fileInput.addEventListener('change', () => fileInput.files?.[0] && openFile(fileInput.files[0]));
  $('open-url').addEventListener('submit', (event) => {
    event.preventDefault();
    const url = /** @type {HTMLInputElement} */ ($('url')).value.trim();
    if (url) openUrl(url);
  });
  const baselineFile = /** @type {HTMLInputElement} */ ($('baseline-file'));
  baselineFile.addEventListener('change', () => baselineFile.files?.[0] && compareWithFile(baselineFile.files[0]));
  $('compare-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const url = /** @type {HTMLInputElement} */ ($('baseline-url')).value.trim();
    if (url) compareWithUrl(url);
  });
  document.addEventListener('dragover', (event) => event.preventDefault());
  // A drop on the "Compare with…" form is a baseline; anywhere else, an archive to open.
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    const file = event.dataTransfer?.files[0];
    if (!file) return;
    if (state.archive && $('compare-form').contains(/** @type {Node} */ (event.target))) compareWithFile(file);
    else openFile(file);
  });
}

/** The filter, scrolling, clicks and keys on the grid; Escape closes the entry; the address opens one. */
function wireGrid() {
  $('filter').addEventListener('input', debounced(applyFilter, 120));
  $('viewport').addEventListener('scroll', scheduleRows);
  new ResizeObserver(scheduleRows).observe($('viewport'));
  $('rows').addEventListener('click', (event) => {
    const row = /** @type {HTMLElement} */ (event.target).closest('.row');
    const entry = row instanceof HTMLElement ? shownAt(Number(row.dataset.index)) : undefined;
    if (entry) openEntry(entry); // a row whose page is on its way has none yet
  });
  // Arrows, pages, Home and End move the selection; Enter opens the selected entry.
  $('viewport').addEventListener('keydown', (event) => {
    const selected = shownAt(state.selected);
    if (event.key === 'Enter' && selected) openEntry(selected);
    else if (!moveSelection(event.key)) return;
    event.preventDefault();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && state.open) closeEntry();
  });
  window.addEventListener('hashchange', async () => {
    const entry = await findEntry(parseAddress(location.hash).entry);
    if (entry && !sameEntry(entry, state.open)) openEntry(entry);
  });
}

/** The map filters by the landblock clicked and names the one under the pointer; the model's switches; the treemap follows the window's size. */
function wireViews() {
  const map = /** @type {HTMLCanvasElement} */ ($('landblock-map'));
  map.addEventListener('click', (event) => {
    const block = landblockMap.at(event);
    if (block < 0) return;
    /** @type {HTMLInputElement} */ ($('filter')).value = `landblock:${landblockName(block)}`;
    applyFilter();
  });
  map.addEventListener('mousemove', (event) => {
    const block = landblockMap.at(event);
    $('landblock-hover').textContent = block < 0 ? '' : `Landblock ${landblockName(block)}: ${formatCount(landblockMap.bytes[block])} stored bytes`;
  });
  for (const [id, option] of /** @type {const} */ ([['show-drawing', 'drawing'], ['show-physics', 'physics'], ['wireframe', 'wireframe']])) {
    $(id).addEventListener('change', () => setModelOption(option, /** @type {HTMLInputElement} */ ($(id)).checked));
  }
  window.addEventListener('resize', debounced(() => state.archive && treemap.draw(), 150));
}

/** The archive `qpk serve` names, or null when the page is not served by it. */
async function servedArchive() {
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return null;
  try {
    const response = await fetch('qpk-serve.json', { cache: 'no-store' });
    if (!response.ok) return null;
    const { archive } = await response.json();
    return typeof archive === 'string' ? archive : null;
  } catch {
    return null; // Not served by qpk serve: wait for the user to choose.
  }
}

// The archive comes from the address, then ?url=, then the server (`qpk serve` names its
// archive); the baseline and the entry from the address. The comparison is asked for with the
// open, so it applies to this archive; an open the user asks for meanwhile supersedes both.
async function openGivenArchive() {
  const address = parseAddress(location.hash);
  const asked = new URLSearchParams(location.search).get('url');
  const served = address.archive || asked ? null : await servedArchive();
  if (requests.opensAsked > 0) return; // the user chose an archive while the server was asked
  const opening = address.archive ? openUrl(address.archive) : asked ? openUrl(asked, false) : served ? openUrl(served, false) : null;
  if (!opening) return;
  const opens = requests.opensAsked;
  const comparing = address.baseline ? compareWithUrl(address.baseline) : null;
  const opened = await opening;
  await comparing;
  if (!opened || requests.opensAsked !== opens) return;
  const entry = await findEntry(address.entry);
  if (entry) await openEntry(entry);
  else if (address.entry) $('status').textContent = `This archive has no entry ${entryName(address.entry)}.`;
}

Object.assign(window, { qpkExplorer: state });
wireOpening();
wireGrid();
wireViews();
openGivenArchive();
