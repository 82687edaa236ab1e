// @ts-check
// The explorer page: opens one archive (file picker, drop or URL) and shows its entries as a
// grid beside one entry's panel, a treemap and a landblock map of where the stored bytes go,
// per-namespace and per-type totals, and, given a baseline archive, what changed.
//
// The grid renders only the rows in view: at 300,000 entries a row per entry would cost the
// browser seconds of layout and hundreds of MB, while a fixed row height lets the scroll
// position say which rows are visible.
//
// An archive from a URL is opened lazily. A table of a few pages is then read whole at once; a
// larger one shows its first rows from the first page, fills the grid page by page as it
// scrolls, and loads the rest in the background under a progress bar. What needs every entry
// (filters, sorts, totals, the treemap, the map, comparisons) comes once it is loaded; an
// entry's panel and a link to an entry work from lookups before that.
import { formatAddress, parseAddress } from './address.js';
import { openBlob, openUrl as openArchiveUrl } from './archive_source.js';
import { compareEntries, differencesOf, entryKey, typeTotals } from './compare.js';
import { LandblockMap, isLandblockEntry, landblockName, landblockOf } from './landblock_map.js';
import { LazyRows } from './lazy_rows.js';
import { RequestOrder } from './request_order.js';
import { Treemap, buildTree, trendLegend } from './treemap.js';
import { entryName, flagsText, formatCount, formatDelta, formatId, formatRatio, typeName } from './spelling.js';

const ROW_HEIGHT = 22;
const HEAD_HEIGHT = 24;
// Differences listed in the page; the counts above the list cover all of them.
const DIFFERENCE_ROWS = 5000;
// A table of at most this many pages is read whole before the grid is drawn (8,192 entries
// at the reader's default page size): it comes in about as long as its first page.
const WHOLE_TABLE_PAGES = 16;

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */
/** @typedef {import('./archive_source.js').Opened} Opened */

const $ = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));

// The panel's modules (the resource decoders, the 3D view) load after the grid is drawn: the
// grid need not wait for code it does not use.
/** @type {Promise<[typeof import('./entry_view.js'), typeof import('./model_view.js')]> | null} */
let panelModules = null;
const loadPanel = () => (panelModules ??= Promise.all([import('./entry_view.js'), import('./model_view.js')]));

/** Everything the page knows about the open archive; exposed for tests and the console. */
const state = {
  /** @type {QpkArchive | null} */ archive: null,
  /** What the archive's bytes are read through. @type {Opened['source'] | null} */ source: null,
  /** Where the archive came from: its URL, '' for a file or the served archive. */ archiveUrl: '',
  /** Name shown for the archive. */ archiveName: '',
  /** @type {QpkArchive | null} */ baseline: null,
  /** @type {Opened['source'] | null} */ baselineSource: null,
  baselineUrl: '',
  /** @type {QpkEntry[]} */ shown: [],
  /** Index in `shown` of the selected row, -1 for none. */ selected: -1,
  /** @type {QpkEntry | null} */ open: null,
  /** Whether the archive holds pruned entries: then its profile strips. */ strips: false,
  sortKey: /** @type {keyof typeof COLUMNS} */ ('order'),
  sortDown: false,
  /** Each entry's index in the entry table. @type {Map<QpkEntry, number>} */ positions: new Map(),
  /** Milliseconds: from asking to open until the grid was drawn, to draw the treemap, the map. */
  openMs: 0, treemapMs: 0, mapMs: 0,
  /** Landblocks the map colours. */ landblocks: 0,
  /** The model drawn in the panel: its counts, and milliseconds from opening the entry to the drawn model. */
  model: /** @type {{counts: {vertices: number, polygons: number, physicsPolygons: number}, ms: number} | null} */ (null),
  /** @type {import('./compare.js').Difference[]} */ differences: [],
  /** Payload bytes the comparison read to settle the pairs the tables could not. */ compareBytesRead: 0,
  /** The grid's rows while the table is still loading, else null. @type {LazyRows | null} */ rows: null,
  /** Resolves to whether the open archive's whole table is loaded (false if it failed or was left). @type {Promise<boolean>} */
  tableLoaded: Promise.resolve(false),
};

/** Sortable columns: header text and the value compared. */
const COLUMNS = {
  order: { title: '#', value: (/** @type {QpkEntry} */ e, /** @type {number} */ i) => i },
  namespace: { title: 'Namespace', value: (/** @type {QpkEntry} */ e) => e.namespace },
  id: { title: 'Id', value: (/** @type {QpkEntry} */ e) => e.id },
  type: { title: 'Type', value: (/** @type {QpkEntry} */ e) => typeName(e.type) },
  size: { title: 'Size', value: (/** @type {QpkEntry} */ e) => e.size },
  storedSize: { title: 'Stored', value: (/** @type {QpkEntry} */ e) => e.storedSize },
  flags: { title: 'Flags', value: (/** @type {QpkEntry} */ e) => flagsText(e.flags) },
};

const treemap = new Treemap(/** @type {HTMLCanvasElement} */ ($('treemap')), $('treemap-path'), $('treemap-tip'), (e) => openEntry(e));

const landblockMap = new LandblockMap(/** @type {HTMLCanvasElement} */ ($('landblock-map')), {
  empty: $('landblock-empty'), extent: $('map-extent'), zoom: /** @type {HTMLButtonElement} */ ($('map-zoom')),
});

// Opens and comparisons in flight: the page says it is busy until all have settled.
const requests = new RequestOrder((inFlight) => {
  if (inFlight) document.body.dataset.busy = String(inFlight);
  else delete document.body.dataset.busy;
});

/**
 * Opens an archive, superseding every earlier open and comparison; on failure the archive
 * already open stays, and the status says why. Resolves to whether this archive is shown.
 * @param {() => Promise<Opened>} open @param {string} name @param {string} url
 */
const show = (open, name, url) => requests.open((ticket) => showArchive(ticket, open, name, url));

/** @param {import('./request_order.js').Ticket} ticket @param {() => Promise<Opened>} open @param {string} name @param {string} url */
async function showArchive(ticket, open, name, url) {
  const started = performance.now();
  $('status').textContent = `Opening ${name}…`;
  /** @type {Opened} */
  let opened;
  try {
    opened = await open();
  } catch (error) {
    if (!ticket.current()) return false;
    const kept = state.archive ? `; still showing ${state.archiveName}` : '';
    $('status').textContent = `Cannot open ${name}: ${/** @type {Error} */ (error).message}${kept}`;
    return false;
  }
  if (!ticket.current()) return false;
  const { archive, source } = opened;
  if (!archive.complete && archive.pageCount <= WHOLE_TABLE_PAGES && !(await loadSmallTable(ticket, archive, name))) return false;
  Object.assign(state, { archive, source, archiveUrl: url, archiveName: name, baseline: null, baselineSource: null, baselineUrl: '', open: null, selected: -1, differences: [] });
  state.rows = archive.complete ? null : new LazyRows(archive, scheduleRows);
  state.tableLoaded = archive.complete ? Promise.resolve(true) : loadRestOfTable(archive);
  takeEntries(archive);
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
  // The grid is on screen; the views below it come each in a task of its own, so that the
  // browser paints the grid first and answers the user between them. A table still loading
  // draws them when it is complete.
  delete document.body.dataset.views;
  if (!archive.complete) {
    loadPanel();
    return true;
  }
  await drawEveryView(archive);
  return true;
}

/** The totals, the treemap and the map, once every entry is known. @param {QpkArchive} archive */
async function drawEveryView(archive) {
  await nextTask();
  if (state.archive !== archive) return;
  drawTotals(archive);
  await drawViews();
  if (state.archive !== archive) return;
  document.body.dataset.views = 'drawn';
  loadPanel();
}

/** What the page keeps of an archive's entries: their table positions and whether any is pruned. @param {QpkArchive} archive */
function takeEntries(archive) {
  entryIndex = null;
  state.positions = archive.complete ? new Map(archive.entries.map((e, i) => [e, i])) : new Map();
  state.strips = archive.complete && archive.entries.some((e) => e.pruned);
  /** @type {HTMLInputElement} */ ($('filter')).disabled = !archive.complete;
  $('table-progress').hidden = archive.complete;
  // 'loading' hides the views that need every entry (explorer.css), an earlier archive's included.
  document.body.dataset.table = archive.complete ? 'complete' : 'loading';
}

/**
 * Reads a small table whole before anything is shown, as an eager opening would.
 * @param {import('./request_order.js').Ticket} ticket @param {QpkArchive} archive @param {string} name
 */
async function loadSmallTable(ticket, archive, name) {
  try {
    await archive.loadTable();
  } catch (error) {
    if (!ticket.current()) return false;
    const kept = state.archive ? `; still showing ${state.archiveName}` : '';
    $('status').textContent = `Cannot open ${name}: ${/** @type {Error} */ (error).message}${kept}`;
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
  takeEntries(archive);
  state.open = open && (archive.find(open.namespace, open.id) ?? null);
  const scrollTop = $('viewport').scrollTop;
  applyFilter();
  $('viewport').scrollTop = scrollTop;
  drawRows();
  await drawEveryView(archive);
  return state.archive === archive;
}

// The grid's rows drawn again at the next frame, however often it is asked for.
let rowsFrame = 0;
function scheduleRows() {
  cancelAnimationFrame(rowsFrame);
  rowsFrame = requestAnimationFrame(drawRows);
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve));

/** The treemap and the map, each timed, each in a task of its own. */
async function drawViews() {
  const archive = /** @type {QpkArchive} */ (state.archive);
  await nextTask();
  let started = performance.now();
  treemap.show(buildTree(archive.entries, state.baseline?.entries ?? null));
  state.treemapMs = performance.now() - started;
  await nextTask();
  if (state.archive !== archive) return;
  started = performance.now();
  landblockMap.draw(archive.entries);
  state.landblocks = landblockMap.covered;
  state.mapMs = performance.now() - started;
  $('treemap-legend').replaceChildren(...(state.baseline ? trendLegend() : []));
}

/** @param {QpkArchive} archive @param {Opened['source']} source */
function showCost(archive, source) {
  const fetched = source.bytesFetched === undefined ? '' : `; fetched ${formatCount(source.bytesFetched)} bytes in ${source.requests} requests`;
  $('cost').textContent = `${formatCount(archive.fileLength)}-byte archive, shown in ${Math.round(state.openMs)} ms${fetched}.`;
}

/**
 * Totals per key: entries, raw and stored bytes.
 * @param {QpkEntry[]} entries @param {(e: QpkEntry) => string} key
 */
function totalsBy(entries, key) {
  /** @type {Map<string, {count: number, raw: number, stored: number}>} */
  const totals = new Map();
  for (const e of entries) {
    const t = totals.get(key(e)) ?? { count: 0, raw: 0, stored: 0 };
    t.count += 1;
    t.raw += e.size;
    t.stored += e.storedSize;
    totals.set(key(e), t);
  }
  return totals;
}

/** @param {HTMLElement} body @param {(string | number)[][]} rows numbers spelled with separators */
function fillTable(body, rows) {
  body.replaceChildren(
    ...rows.map((cells) => {
      const row = document.createElement('tr');
      for (const cell of cells) row.append(Object.assign(document.createElement('td'), { textContent: typeof cell === 'number' ? formatCount(cell) : cell }));
      return row;
    }),
  );
}

/** @param {QpkArchive} archive */
function drawTotals(archive) {
  const byNamespace = totalsBy(archive.entries, (e) => e.namespace);
  drawChart($('namespace-chart'), byNamespace);
  drawChart($('type-chart'), totalsBy(archive.entries, (e) => typeName(e.type)));
  fillTable(
    /** @type {HTMLElement} */ ($('namespace-totals').querySelector('tbody')),
    [...byNamespace].map(([namespace, t]) => [namespace, t.count, t.raw, t.stored, formatRatio(t.stored, t.raw)]),
  );
}

/**
 * A horizontal bar pair per key, raw above stored, scaled to the largest raw total.
 * @param {HTMLElement} target @param {Map<string, {count: number, raw: number, stored: number}>} totals
 */
function drawChart(target, totals) {
  const rows = [...totals].sort((a, b) => b[1].raw - a[1].raw);
  const largest = Math.max(1, ...rows.map(([, t]) => t.raw));
  const width = 620;
  const labelWidth = 160;
  const barSpace = width - labelWidth - 230;
  const rowHeight = 26;
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', `0 0 ${width} ${rows.length * rowHeight + 4}`);
  svg.setAttribute('width', String(width));
  svg.setAttribute('role', 'img');
  const add = (/** @type {string} */ tag, /** @type {Record<string, string | number>} */ attrs, text = '') => {
    const el = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    if (text) el.textContent = text;
    svg.append(el);
    return el;
  };
  const titled = (/** @type {Element} */ el, /** @type {string} */ text) => el.append(Object.assign(document.createElementNS('http://www.w3.org/2000/svg', 'title'), { textContent: text }));
  rows.forEach(([key, t], i) => {
    const y = i * rowHeight + 2;
    add('text', { x: 0, y: y + 15, class: 'label' }, key.length > 22 ? `${key.slice(0, 21)}…` : key);
    titled(add('rect', { x: labelWidth, y, width: Math.max(1, (t.raw / largest) * barSpace), height: 10, class: 'raw' }), `${key}: ${formatCount(t.raw)} raw bytes`);
    titled(add('rect', { x: labelWidth, y: y + 11, width: Math.max(1, (t.stored / largest) * barSpace), height: 10, class: 'stored' }), `${key}: ${formatCount(t.stored)} stored bytes`);
    add('text', { x: labelWidth + barSpace + 6, y: y + 15, class: 'value' }, `${formatCount(t.raw)} → ${formatCount(t.stored)} (${formatRatio(t.stored, t.raw)})`);
  });
  target.replaceChildren(svg);
}

/** One filter term against an entry: `landblock:0xXXYY`, or a piece of its namespace, id, type or flags. @param {string} term */
function termMatcher(term) {
  const landblock = /^landblock:(?:0x)?([0-9a-f]{1,4})$/.exec(term);
  if (landblock) {
    const block = Number.parseInt(landblock[1], 16);
    return (/** @type {QpkEntry} */ e) => isLandblockEntry(e) && landblockOf(e) === block;
  }
  return (/** @type {QpkEntry} */ e) => `${e.namespace} ${formatId(e.id).toLowerCase()} ${typeName(e.type).toLowerCase()} ${e.type} ${flagsText(e.flags)}`.includes(term);
}

// Filter terms all have to match.
function applyFilter() {
  if (!state.archive) return;
  if (state.rows) return showTableOrder(state.rows);
  const matchers = /** @type {HTMLInputElement} */ ($('filter')).value.toLowerCase().split(/\s+/).filter(Boolean).map(termMatcher);
  const entries = state.archive.entries;
  const indices = [];
  for (let i = 0; i < entries.length; ++i) if (matchers.every((m) => m(entries[i]))) indices.push(i);
  const column = COLUMNS[state.sortKey];
  if (state.sortKey !== 'order') {
    const keys = indices.map((i) => column.value(entries[i], i));
    const order = indices.map((_, k) => k);
    order.sort((a, b) => (keys[a] < keys[b] ? -1 : keys[a] > keys[b] ? 1 : indices[a] - indices[b]));
    state.shown = order.map((k) => entries[indices[k]]);
  } else {
    state.shown = indices.map((i) => entries[i]);
  }
  if (state.sortDown) state.shown.reverse();
  state.selected = state.open ? state.shown.indexOf(state.open) : -1;
  layOutGrid();
}

/** The rows of a table still loading, in table order, as their pages come. @param {LazyRows} rows */
function showTableOrder(rows) {
  state.shown = rows.rows;
  state.shown.length = rows.length;
  state.selected = state.open ? rows.indexOf(state.open) : -1;
  layOutGrid();
}

function layOutGrid() {
  $('shown-count').textContent = `${formatCount(state.shown.length)} shown`;
  $('viewport').setAttribute('aria-rowcount', String(state.shown.length + 1));
  $('spacer').style.height = `${state.shown.length * ROW_HEIGHT}px`;
  $('viewport').scrollTop = 0;
  drawHead();
  drawRows();
}

function drawHead() {
  $('table-head').replaceChildren(
    ...Object.entries(COLUMNS).map(([key, column]) => {
      const cell = Object.assign(document.createElement('button'), { type: 'button', className: `cell ${key}` });
      cell.setAttribute('role', 'columnheader');
      cell.textContent = column.title + (state.sortKey === key ? (state.sortDown ? ' ▼' : ' ▲') : '');
      if (state.sortKey === key) cell.setAttribute('aria-sort', state.sortDown ? 'descending' : 'ascending');
      cell.disabled = state.rows !== null; // sorting needs every entry
      cell.addEventListener('click', () => {
        state.sortDown = state.sortKey === key ? !state.sortDown : false;
        state.sortKey = /** @type {keyof typeof COLUMNS} */ (key);
        applyFilter();
      });
      return cell;
    }),
  );
}

// Only the rows inside the viewport (and a few past each edge) exist in the document.
function drawRows() {
  const viewport = $('viewport');
  const top = viewport.scrollTop;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - 5);
  const last = Math.min(state.shown.length, Math.ceil((top + viewport.clientHeight - HEAD_HEIGHT) / ROW_HEIGHT) + 5);
  state.rows?.want(first, last);
  const rows = [];
  for (let i = first; i < last; ++i) {
    const e = state.shown[i];
    if (!e) {
      rows.push(pendingRow(i));
      continue;
    }
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'row');
    row.setAttribute('aria-rowindex', String(i + 2));
    row.setAttribute('aria-selected', String(i === state.selected));
    row.dataset.index = String(i);
    row.style.top = `${i * ROW_HEIGHT}px`;
    const position = state.positions.get(e) ?? i;
    for (const [key, text] of [
      ['order', String(position)], ['namespace', e.namespace], ['id', formatId(e.id)], ['type', typeName(e.type)],
      ['size', formatCount(e.size)], ['storedSize', formatCount(e.storedSize)], ['flags', flagsText(e.flags)],
    ]) {
      const cell = Object.assign(document.createElement('span'), { className: `cell ${key}`, textContent: text });
      cell.setAttribute('role', 'gridcell');
      row.append(cell);
    }
    rows.push(row);
  }
  $('rows').replaceChildren(...rows);
}

/** A row whose table page is on its way. @param {number} i */
function pendingRow(i) {
  const row = Object.assign(document.createElement('div'), { className: 'row pending' });
  row.setAttribute('role', 'row');
  row.setAttribute('aria-rowindex', String(i + 2));
  row.style.top = `${i * ROW_HEIGHT}px`;
  const cell = Object.assign(document.createElement('span'), { className: 'cell', textContent: state.rows?.failure || '…' });
  cell.setAttribute('role', 'gridcell');
  row.append(cell);
  return row;
}

/** Moves the selection to row `index` of the shown rows and scrolls it into view. @param {number} index */
function select(index) {
  if (!state.shown.length) return;
  state.selected = Math.max(0, Math.min(state.shown.length - 1, index));
  const viewport = $('viewport');
  const rowTop = state.selected * ROW_HEIGHT;
  const visible = viewport.clientHeight - HEAD_HEIGHT;
  if (rowTop < viewport.scrollTop) viewport.scrollTop = rowTop;
  else if (rowTop + ROW_HEIGHT > viewport.scrollTop + visible) viewport.scrollTop = rowTop + ROW_HEIGHT - visible;
  drawRows();
}

/** Opens an entry's panel, selects its row when shown, and puts it in the address. @param {QpkEntry} entry */
async function openEntry(entry) {
  const archive = /** @type {QpkArchive} */ (state.archive);
  state.open = entry;
  const index = state.rows ? state.rows.indexOf(entry) : state.shown.indexOf(entry);
  if (index >= 0) select(index);
  setAddress();
  $('details-hint').hidden = true;
  $('details-body').hidden = false;
  const parts = { title: $('details-title'), fields: $('details-fields'), note: $('unstripped'), tree: $('tree'), hex: $('hex'), download: $('download') };
  const started = performance.now();
  const [{ fillPanel }] = await loadPanel();
  if (state.open !== entry) return;
  state.model = null;
  $('model').hidden = true;
  /** @type {import('./entry_view.js').Decoded} */
  let decoded = {};
  await fillPanel({ archive, entry, archiveStrips: state.strips, onDecoded: (d) => (decoded = d) }, parts);
  if (state.open !== entry) return;
  if (decoded.resource) await showModel(entry, decoded.resource, started);
  $('details').dataset.entry = entryName(entry);
}

/** @type {import('./model_view.js').ModelView | null} */
let modelView = null;

/**
 * A graphics object, or a setup model's parts each placed by the default placement (key 0,
 * else the lowest key), drawn in 3D.
 * @param {QpkEntry} entry @param {Record<string, any>} resource @param {number} started
 */
async function showModel(entry, resource, started) {
  const [{ decode }, { ModelView, buildGeometry, framePlacer }] = await loadPanel();
  /** @type {{gfx: Record<string, any>, place: (p: number[]) => number[]}[]} */
  const parts = [];
  const partLines = [];
  if (resource.resource === 'GfxObj') parts.push({ gfx: resource, place: (p) => p });
  else if (resource.resource === 'SetupModel') {
    const placement = resource.placement_frames.find((/** @type {{key: number}} */ f) => f.key === 0) ?? resource.placement_frames[0];
    for (const [i, partId] of resource.parts.entries()) {
      const part = await findEntry({ namespace: entry.namespace, id: Number.parseInt(partId, 16) });
      const frame = placement?.part_frames[i] ?? { origin: [0, 0, 0], orientation: [1, 0, 0, 0] };
      const gfx = part ? decode(part.type, await /** @type {QpkArchive} */ (state.archive).read(part)) : { error: 'not in this archive' };
      if (state.open !== entry) return;
      partLines.push(`${partId}${gfx.error ? `: ${gfx.error}` : ''}`);
      if (gfx.resource?.resource === 'GfxObj') parts.push({ gfx: gfx.resource, place: framePlacer(frame, resource.default_scales[i]) });
    }
    partLines.unshift(placement ? `Placement ${placement.key}:` : 'No placement frames: parts at the origin.');
  } else return;
  const geometry = buildGeometry(parts);
  $('model').hidden = false;
  const counts = geometry.counts;
  $('model-counts').textContent = `${formatCount(counts.vertices)} vertices, ${formatCount(counts.polygons)} drawing polygons, ${formatCount(counts.physicsPolygons)} physics polygons` +
    (resource.resource === 'SetupModel' ? ` in ${formatCount(parts.length)} of ${formatCount(resource.parts.length)} parts` : '');
  $('model-parts').replaceChildren(...partLines.map((line) => Object.assign(document.createElement('li'), { textContent: line })));
  // A model without a polygon that can be drawn says so, rather than showing an empty canvas.
  const drawable = geometry.drawing.triangles.length + geometry.physics.triangles.length > 0;
  for (const id of ['model-canvas', 'model-tools', 'model-counts']) $(id).hidden = !drawable;
  $('model-empty').hidden = drawable;
  $('model-empty').textContent = drawable ? '' : nothingToDraw(counts);
  if (!drawable) {
    state.model = { counts, ms: performance.now() - started };
    return;
  }
  try {
    modelView ??= new ModelView(/** @type {HTMLCanvasElement} */ ($('model-canvas')));
    modelView.show(geometry);
  } catch (error) {
    $('model-counts').textContent += ` (not drawn: ${/** @type {Error} */ (error).message})`;
    return;
  }
  await new Promise(requestAnimationFrame);
  state.model = { counts, ms: performance.now() - started };
}

/** Why a model draws nothing, with its counts. @param {{vertices: number, polygons: number, physicsPolygons: number}} counts */
function nothingToDraw({ vertices, polygons, physicsPolygons }) {
  const why = polygons + physicsPolygons === 0 ? 'it has no polygons'
    : vertices === 0 ? 'it has no vertices for its polygons' : 'none of its polygons has three corners among its vertices';
  return `Nothing to draw: ${why} (${formatCount(vertices)} vertices, ${formatCount(polygons)} drawing polygons, ${formatCount(physicsPolygons)} physics polygons).`;
}

function closeEntry() {
  state.open = null;
  $('details-hint').hidden = false;
  $('details-body').hidden = true;
  delete $('details').dataset.entry;
  if (state.archive) setAddress();
}

function setAddress() {
  const hash = formatAddress({ entry: state.open, archive: state.archiveUrl, baseline: state.baselineUrl });
  if (hash !== location.hash && !(hash === '' && location.hash === '')) history.replaceState(null, '', hash || location.pathname + location.search);
}

/** namespace and id to entry, built when first asked: opening does not pay for it. @type {Map<string, QpkEntry> | null} */
let entryIndex = null;

/**
 * The entry an address names, in the open archive: from the whole table, or looked up in the
 * pages it needs while the table is loading.
 * @param {{namespace: string, id: number} | null} key @returns {Promise<QpkEntry | undefined>}
 */
async function findEntry(key) {
  const archive = state.archive;
  if (!key || !archive) return undefined;
  if (!archive.complete) return archive.lookup(key.namespace, key.id);
  entryIndex ??= new Map(archive.entries.map((e) => [entryKey(e), e]));
  return entryIndex.get(entryKey(/** @type {QpkEntry} */ (key)));
}

/** Whether two entries are the same (namespace, id): lookups make new objects. @param {QpkEntry} a @param {QpkEntry | null} b */
const sameEntry = (a, b) => b !== null && a.namespace === b.namespace && a.id === b.id;

/** @param {string} url */
const nameOf = (url) => decodeURIComponent(new URL(url, location.href).pathname.split('/').pop() || url);

/** @param {File} file */
const openFile = (file) => show(() => openBlob(file), file.name, '');
/** @param {string} url @param {boolean} inAddress whether the link has to carry it */
const openUrl = (url, inAddress = true) => show(() => openArchiveUrl(new URL(url, location.href), { lazy: true, pageRecords: pageRecordsAsked() }), nameOf(url), inAddress ? url : '');

/** `?pageRecords=N` in the page's address sets the records a table page holds (the reader's default otherwise). */
function pageRecordsAsked() {
  const asked = Number(new URLSearchParams(location.search).get('pageRecords'));
  return Number.isInteger(asked) && asked > 0 ? asked : undefined;
}
/** @param {File} file */
const compareWithFile = (file) => compareWith(() => openBlob(file), file.name, '');
/** @param {string} url */
const compareWithUrl = (url) => compareWith(() => openArchiveUrl(new URL(url, location.href)), nameOf(url), url);

/**
 * Compares the open archive with a baseline, superseding every earlier comparison. Asked for
 * while an archive is opening, it waits for that archive and compares it. A baseline that
 * fails to open changes nothing.
 * @param {() => Promise<Opened>} open @param {string} name @param {string} url
 */
const compareWith = (open, name, url) => requests.compare((ticket, opened) => compareAfterOpen(ticket, opened, open, name, url));

/**
 * @param {import('./request_order.js').Ticket} ticket @param {Promise<unknown>} opened the open in flight
 * @param {() => Promise<Opened>} open @param {string} name @param {string} url
 */
async function compareAfterOpen(ticket, opened, open, name, url) {
  $('status').textContent = `Opening ${name} to compare…`;
  const [baseline] = await Promise.allSettled([open(), opened]);
  if (!ticket.current()) return;
  if (baseline.status === 'rejected') {
    $('status').textContent = `Cannot open ${name}: ${/** @type {Error} */ (baseline.reason).message}`;
    return;
  }
  if (!state.archive) return; // the open failed, and the status says why
  // A comparison needs every entry of the open archive: its table may still be loading.
  if (!state.archive.complete) $('status').textContent = `Comparing with ${name} once the table is loaded…`;
  const loaded = await state.tableLoaded;
  if (!ticket.current()) return;
  if (!loaded) {
    $('status').textContent = `Cannot compare with ${name}: the open archive's table did not load`;
    return;
  }
  Object.assign(state, { baseline: baseline.value.archive, baselineSource: baseline.value.source, baselineUrl: url });
  $('status').textContent = '';
  $('baseline-name').textContent = name;
  setAddress();
  if (!(await showComparison(ticket))) return;
  delete document.body.dataset.views;
  await drawViews();
  if (ticket.current()) document.body.dataset.views = 'drawn';
}

const COMPARE_RULE = 'Changed: the resource differs, in its bytes (decompressed), its pruned flag or its type. ' +
  'Re-stored: the same resource stored another way (raw or compressed, another zstd level, a checksum); it did not change. ' +
  'The tables decide where the type, the pruned flag or the size differ; every other pair of entries is read from both archives.';

/**
 * Lists the differences once the pairs the tables leave open are read. Resolves to whether the
 * comparison was shown: false when a later request superseded it or a payload did not decode.
 * @param {import('./request_order.js').Ticket} ticket
 */
async function showComparison(ticket) {
  const baseline = /** @type {QpkArchive} */ (state.baseline);
  const archive = /** @type {QpkArchive} */ (state.archive);
  const { rows, pending } = compareEntries(baseline.entries, archive.entries);
  const comparison = $('comparison');
  comparison.dataset.state = 'comparing';
  comparison.hidden = false;
  $('compare-rule').textContent = COMPARE_RULE;
  $('compare-read').textContent = '';
  /** @type {HTMLElement} */ ($('differences').querySelector('tbody')).replaceChildren();
  fillTable(
    /** @type {HTMLElement} */ ($('type-totals').querySelector('tbody')),
    typeTotals(baseline.entries, archive.entries).map(([name, t]) => [name, t.before.count, t.before.stored, t.after.count, t.after.stored, formatDelta(t.after.stored - t.before.stored)]),
  );
  const progress = (/** @type {number} */ done, /** @type {number} */ bytes) => {
    $('compare-counts').textContent = `Reading both archives' payloads: ${formatCount(done)} of ${formatCount(pending.length)} entries compared, ${formatCount(bytes)} bytes read…`;
  };
  progress(0, 0);
  let settled;
  try {
    // Loaded here: it brings the zstd decoder, which the grid need not wait for.
    const { settlePairs } = await import('./payload_compare.js');
    settled = await settlePairs(pending, { before: /** @type {Opened['source']} */ (state.baselineSource), after: /** @type {Opened['source']} */ (state.source) }, { wanted: ticket.current, onProgress: progress });
  } catch (error) {
    if (!ticket.current()) return false;
    $('compare-counts').textContent = `Cannot compare: ${/** @type {Error} */ (error).message}`;
    comparison.dataset.state = 'failed';
    return false;
  }
  if (!settled) return false;
  settled.verdicts.forEach((verdict, k) => (pending[k].status = verdict));
  showDifferences(differencesOf(rows));
  state.compareBytesRead = settled.bytesRead;
  $('compare-read').textContent = `${formatCount(pending.length)} entries of equal type, pruned flag and size compared by their payloads: ${formatCount(settled.bytesRead)} bytes read.`;
  comparison.dataset.state = 'done';
  return true;
}

/** @param {import('./compare.js').Difference[]} differences */
function showDifferences(differences) {
  state.differences = differences;
  const count = (/** @type {string} */ status) => formatCount(differences.filter((d) => d.status === status).length);
  $('compare-counts').textContent = `${count('added')} added, ${count('removed')} removed, ${count('changed')} changed, ${count('re-stored')} re-stored` +
    (differences.length > DIFFERENCE_ROWS ? `; the first ${formatCount(DIFFERENCE_ROWS)} are listed.` : '.');
  fillTable(
    /** @type {HTMLElement} */ ($('differences').querySelector('tbody')),
    differences.slice(0, DIFFERENCE_ROWS).map(({ status, before: b, after: a }) => {
      const e = /** @type {QpkEntry} */ (a ?? b);
      return [status, entryName(e), typeName(e.type), formatCount(a?.size ?? 0), formatDelta((a?.size ?? 0) - (b?.size ?? 0)),
        formatCount(a?.storedSize ?? 0), formatDelta((a?.storedSize ?? 0) - (b?.storedSize ?? 0)), `${b ? flagsText(b.flags) : ''} → ${a ? flagsText(a.flags) : ''}`];
    }),
  );
}

/** Keys on the grid: arrows, pages, Home and End move; Enter opens. */
function onGridKey(/** @type {KeyboardEvent} */ event) {
  const page = Math.max(1, Math.floor(($('viewport').clientHeight - HEAD_HEIGHT) / ROW_HEIGHT) - 1);
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
  if (event.key in moves) select(state.selected + moves[/** @type {keyof typeof moves} */ (event.key)]);
  else if (event.key === 'Home') select(0);
  else if (event.key === 'End') select(state.shown.length - 1);
  else if (event.key === 'Enter' && state.shown[state.selected]) openEntry(state.shown[state.selected]);
  else return;
  event.preventDefault();
}

function wireControls() {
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
  let filterTimer = 0;
  $('filter').addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = window.setTimeout(applyFilter, 120);
  });
  let frame = 0;
  const redraw = () => {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(drawRows);
  };
  $('viewport').addEventListener('scroll', redraw);
  new ResizeObserver(redraw).observe($('viewport'));
  $('rows').addEventListener('click', (event) => {
    const row = /** @type {HTMLElement} */ (event.target).closest('.row');
    const entry = row instanceof HTMLElement ? state.shown[Number(row.dataset.index)] : undefined;
    if (entry) openEntry(entry); // a row whose page is on its way has none yet
  });
  $('viewport').addEventListener('keydown', onGridKey);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && state.open) closeEntry();
  });
  window.addEventListener('hashchange', async () => {
    const entry = await findEntry(parseAddress(location.hash).entry);
    if (entry && !sameEntry(entry, state.open)) openEntry(entry);
  });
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
    $(id).addEventListener('change', () => {
      if (!modelView) return;
      modelView.options[option] = /** @type {HTMLInputElement} */ ($(id)).checked;
      modelView.draw();
    });
  }
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = window.setTimeout(() => state.archive && treemap.draw(), 150);
  });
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
  else if (address.entry) $('status').textContent = `This archive has no entry ${address.entry.namespace}:${formatId(address.entry.id)}.`;
}

Object.assign(window, { qpkExplorer: state });
wireControls();
openGivenArchive();
