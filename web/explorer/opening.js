// @ts-check
// Opening an archive: from a file or a URL, each open superseding every earlier one. An archive
// from a URL is opened lazily. A table of a few pages is then read whole at once; a larger one
// shows its first rows from the first page, fills the grid page by page as it scrolls, and
// loads the rest in the background under a progress bar. What needs every entry (filters,
// sorts, totals, the treemap, the map, comparisons) comes once it is loaded; an entry's panel
// and a link to an entry work from lookups before that.
import { openBlob, openUrl as openArchiveUrl } from './archive_source.js';
import { $ } from './dom.js';
import { applyFilter, drawRows, scheduleRows } from './grid.js';
import { LazyRows } from './lazy_rows.js';
import { closeEntry, loadPanel } from './panel.js';
import { RequestOrder } from './request_order.js';
import { formatCount } from './spelling.js';
import { state, takeEntries } from './state.js';
import { drawEveryView } from './views.js';

/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */
/** @typedef {import('./archive_source.js').Opened} Opened */
/** @typedef {import('./request_order.js').Ticket} Ticket */

// A table of at most this many pages is read whole before the grid is drawn (8,192 entries
// at the reader's default page size): it comes in about as long as its first page.
const WHOLE_TABLE_PAGES = 16;

// Opens and comparisons in flight: the page says it is busy until all have settled.
export const requests = new RequestOrder((inFlight) => {
  if (inFlight) document.body.dataset.busy = String(inFlight);
  else delete document.body.dataset.busy;
});

/** The name a URL's archive is shown by: its file name. @param {string} url */
export const nameOf = (url) => decodeURIComponent(new URL(url, location.href).pathname.split('/').pop() || url);

/** @param {File} file */
export const openFile = (file) => show(() => openBlob(file), file.name, '');
/** @param {string} url @param {boolean} inAddress whether the link has to carry it */
export const openUrl = (url, inAddress = true) => show(() => openArchiveUrl(new URL(url, location.href), { lazy: true, pageRecords: pageRecordsAsked() }), nameOf(url), inAddress ? url : '');

/** `?pageRecords=N` in the page's address sets the records a table page holds (the reader's default otherwise). */
function pageRecordsAsked() {
  const asked = Number(new URLSearchParams(location.search).get('pageRecords'));
  return Number.isInteger(asked) && asked > 0 ? asked : undefined;
}

/**
 * Opens an archive, superseding every earlier open and comparison; on failure the archive
 * already open stays, and the status says why. Resolves to whether this archive is shown.
 * @param {() => Promise<Opened>} open @param {string} name @param {string} url
 */
const show = (open, name, url) => requests.open((ticket) => showArchive(ticket, open, name, url));

/** Says why an archive cannot be opened, and what is still shown. @param {string} name @param {unknown} error */
function refuse(name, error) {
  const kept = state.archive ? `; still showing ${state.archiveName}` : '';
  $('status').textContent = `Cannot open ${name}: ${/** @type {Error} */ (error).message}${kept}`;
}

/** @param {Ticket} ticket @param {() => Promise<Opened>} open @param {string} name @param {string} url */
async function showArchive(ticket, open, name, url) {
  const started = performance.now();
  $('status').textContent = `Opening ${name}…`;
  /** @type {Opened} */
  let opened;
  try {
    opened = await open();
  } catch (error) {
    if (ticket.current()) refuse(name, error);
    return false;
  }
  if (!ticket.current()) return false;
  const { archive, source } = opened;
  if (!archive.complete && archive.pageCount <= WHOLE_TABLE_PAGES && !(await loadSmallTable(ticket, archive, name))) return false;
  Object.assign(state, { archive, source, archiveUrl: url, archiveName: name, baseline: null, baselineSource: null, baselineUrl: '', open: null, selected: -1, differences: [] });
  state.rows = archive.complete ? null : new LazyRows(archive, scheduleRows);
  state.tableLoaded = archive.complete ? Promise.resolve(true) : loadRestOfTable(archive);
  takeTable(archive);
  $('archive-name').textContent = name;
  $('entry-count').textContent = formatCount(archive.header.entryCount);
  $('comparison').hidden = true;
  delete $('comparison').dataset.state;
  $('compare-form').hidden = false;
  closeEntry();
  /** @type {HTMLInputElement} */ ($('filter')).value = '';
  // The grid measures its viewport to know how many rows to draw: it must be laid out first.
  $('archive').hidden = false;
  applyFilter();
  $('status').textContent = '';
  await new Promise(requestAnimationFrame);
  state.openMs = performance.now() - started;
  showCost(archive, source);
  performance.mark('table-drawn');
  document.body.dataset.ready = 'true';
  // The grid is on screen; the views below it come each in a task of its own. A table still
  // loading draws them when it is complete.
  delete document.body.dataset.views;
  if (!archive.complete) {
    loadPanel();
    return true;
  }
  await drawEveryView(archive);
  return true;
}

/** Takes the archive's entries as far as they are known, and shows whether the table is complete. @param {QpkArchive} archive */
function takeTable(archive) {
  takeEntries(archive);
  /** @type {HTMLInputElement} */ ($('filter')).disabled = !archive.complete;
  $('table-progress').hidden = archive.complete;
  // 'loading' hides the views that need every entry (explorer.css), an earlier archive's included.
  document.body.dataset.table = archive.complete ? 'complete' : 'loading';
}

/**
 * Reads a small table whole before anything is shown, as an eager opening would.
 * @param {Ticket} ticket @param {QpkArchive} archive @param {string} name
 */
async function loadSmallTable(ticket, archive, name) {
  try {
    await archive.loadTable();
  } catch (error) {
    if (ticket.current()) refuse(name, error);
    return false;
  }
  return ticket.current();
}

/**
 * Loads the rest of the open archive's table under the progress bar, then shows everything
 * that needs every entry. Resolves to whether the table was loaded for the archive still open.
 * @param {QpkArchive} archive
 */
async function loadRestOfTable(archive) {
  const bar = /** @type {HTMLProgressElement} */ ($('table-loaded'));
  const onProgress = (/** @type {number} */ loaded, /** @type {number} */ total) => {
    if (state.archive !== archive) return;
    Object.assign(bar, { max: Math.max(1, total), value: loaded });
    $('table-loaded-text').textContent = `${formatCount(loaded)} of ${formatCount(total)} entries loaded; filters, sorts, totals, the treemap, the map and comparisons come when all are.`;
  };
  try {
    await archive.loadTable({ onProgress });
  } catch (error) {
    if (state.archive === archive) $('table-loaded-text').textContent = `The rest of the table cannot be read: ${/** @type {Error} */ (error).message}`;
    return false;
  }
  if (state.archive !== archive) return false;
  const open = state.open;
  state.rows = null;
  takeTable(archive);
  state.open = open && (archive.find(open.namespace, open.id) ?? null);
  const scrollTop = $('viewport').scrollTop;
  applyFilter();
  $('viewport').scrollTop = scrollTop;
  drawRows();
  await drawEveryView(archive);
  return state.archive === archive;
}

/** @param {QpkArchive} archive @param {Opened['source']} source */
function showCost(archive, source) {
  const fetched = source.bytesFetched === undefined ? '' : `; fetched ${formatCount(source.bytesFetched)} bytes in ${source.requests} requests`;
  $('cost').textContent = `${formatCount(archive.fileLength)}-byte archive, shown in ${Math.round(state.openMs)} ms${fetched}.`;
}
