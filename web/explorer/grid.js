// @ts-check
// The grid of entries: filtered and sorted on request, drawn as a virtual list. It renders
// only the rows in view: at 300,000 entries a row per entry would cost the browser seconds of
// layout and hundreds of MB, while a fixed row height lets the scroll position say which rows
// are visible. While the table is still loading, its rows come in table order as their pages
// arrive, and filters and sorts wait for every entry.
import { $ } from './dom.js';
import { isLandblockEntry, landblockOf } from './landblock_map.js';
import { flagsText, formatCount, formatId, typeName } from './spelling.js';
import { state } from './state.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('./state.js').ColumnKey} ColumnKey */

const ROW_HEIGHT = 22;
const HEAD_HEIGHT = 24;
// Rows drawn past each edge of the viewport, so that a short scroll shows rows at once.
const OVERSCAN = 5;

/** Sortable columns: header text and the value compared. @type {Record<ColumnKey, {title: string, value: (e: QpkEntry, i: number) => string | number}>} */
const COLUMNS = {
  order: { title: '#', value: (e, i) => i },
  namespace: { title: 'Namespace', value: (e) => e.namespace },
  id: { title: 'Id', value: (e) => e.id },
  type: { title: 'Type', value: (e) => typeName(e.type) },
  size: { title: 'Size', value: (e) => e.size },
  storedSize: { title: 'Stored', value: (e) => e.storedSize },
  flags: { title: 'Flags', value: (e) => flagsText(e.flags) },
};

/** The entry of shown row `i`; undefined for none, or while its table page is on its way. @param {number} i */
export const shownAt = (i) => (i >= 0 ? state.shown.at(i) : undefined);

/** One filter term against an entry: `landblock:0xXXYY`, or a piece of its namespace, id, type or flags. @param {string} term */
function termMatcher(term) {
  const landblock = /^landblock:(?:0x)?([0-9a-f]{1,4})$/.exec(term);
  if (landblock) {
    const block = Number.parseInt(landblock[1], 16);
    return (/** @type {QpkEntry} */ e) => isLandblockEntry(e) && landblockOf(e) === block;
  }
  return (/** @type {QpkEntry} */ e) => `${e.namespace} ${formatId(e.id).toLowerCase()} ${typeName(e.type).toLowerCase()} ${e.type} ${flagsText(e.flags)}`.includes(term);
}

/** Shows the entries the filter's terms all match, in the chosen order, from the top. */
export function applyFilter() {
  if (!state.archive) return;
  if (state.rows) return showTableOrder(state.rows);
  const matchers = /** @type {HTMLInputElement} */ ($('filter')).value.toLowerCase().split(/\s+/).filter(Boolean).map(termMatcher);
  const entries = state.archive.entries;
  const indices = [];
  for (let i = 0; i < entries.length; ++i) if (matchers.every((m) => m(entries[i]))) indices.push(i);
  const column = COLUMNS[state.sortKey];
  /** @type {QpkEntry[]} */
  let shown;
  if (state.sortKey !== 'order') {
    const keys = indices.map((i) => column.value(entries[i], i));
    const order = indices.map((_, k) => k);
    order.sort((a, b) => (keys[a] < keys[b] ? -1 : keys[a] > keys[b] ? 1 : indices[a] - indices[b]));
    shown = order.map((k) => entries[indices[k]]);
  } else {
    shown = indices.map((i) => entries[i]);
  }
  if (state.sortDown) shown.reverse();
  state.shown = shown;
  state.selected = state.open ? shown.indexOf(state.open) : -1;
  layOutGrid();
}

/** The rows of a table still loading, in table order, as their pages come. @param {import('./lazy_rows.js').LazyRows} rows */
function showTableOrder(rows) {
  state.shown = rows;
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
        state.sortKey = /** @type {ColumnKey} */ (key);
        applyFilter();
      });
      return cell;
    }),
  );
}

/** Draws the rows inside the viewport, and a few past each edge; only they exist in the document. */
export function drawRows() {
  const viewport = $('viewport');
  const top = viewport.scrollTop;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(state.shown.length, Math.ceil((top + viewport.clientHeight - HEAD_HEIGHT) / ROW_HEIGHT) + OVERSCAN);
  state.rows?.want(first, last);
  const rows = [];
  for (let i = first; i < last; ++i) {
    const e = shownAt(i);
    rows.push(e ? entryRow(e, i) : pendingRow(i));
  }
  $('rows').replaceChildren(...rows);
}

/** @param {QpkEntry} e @param {number} i its index among the shown rows */
function entryRow(e, i) {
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
  return row;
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

// The rows drawn again at the next frame, however often it is asked for.
let rowsFrame = 0;
export function scheduleRows() {
  cancelAnimationFrame(rowsFrame);
  rowsFrame = requestAnimationFrame(drawRows);
}

/** Moves the selection to row `index` of the shown rows and scrolls it into view. @param {number} index */
export function select(index) {
  if (!state.shown.length) return;
  state.selected = Math.max(0, Math.min(state.shown.length - 1, index));
  const viewport = $('viewport');
  const rowTop = state.selected * ROW_HEIGHT;
  const visible = viewport.clientHeight - HEAD_HEIGHT;
  if (rowTop < viewport.scrollTop) viewport.scrollTop = rowTop;
  else if (rowTop + ROW_HEIGHT > viewport.scrollTop + visible) viewport.scrollTop = rowTop + ROW_HEIGHT - visible;
  drawRows();
}

/** Moves the selection for arrows, pages, Home and End. Returns whether the key was one of them. @param {string} key */
export function moveSelection(key) {
  const page = Math.max(1, Math.floor(($('viewport').clientHeight - HEAD_HEIGHT) / ROW_HEIGHT) - 1);
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
  if (key in moves) select(state.selected + moves[/** @type {keyof typeof moves} */ (key)]);
  else if (key === 'Home') select(0);
  else if (key === 'End') select(state.shown.length - 1);
  else return false;
  return true;
}
