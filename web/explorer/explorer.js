// @ts-check
// The explorer page: opens one archive (file picker, drop or URL), shows its totals as charts,
// a filterable and sortable entry table, and one entry's fields, first bytes and download.
//
// The table renders only the rows in view: at 300,000 entries a row per entry would cost the
// browser seconds of layout and hundreds of MB, while a fixed row height lets the scroll
// position say which rows are visible.
import { QpkArchive, flagsText as flagBitsText, formatId } from '../qpk.js';
import { fileTypeName } from '../file_types.js';

const ROW_HEIGHT = 22;
const HEX_BYTES = 256;


/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */

const $ = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));
const hex8 = formatId;
// The name, or the code in decimal when it has none, as the inspectors show a type.
const typeName = (/** @type {number} */ code) => fileTypeName(code) || String(code);
const formatBytes = (/** @type {number} */ n) => n.toLocaleString('en-US');
const flagsText = (/** @type {QpkEntry} */ e) => flagBitsText(e.flags);

/** Everything the page knows about the open archive; exposed for tests and the console. */
const state = {
  /** @type {QpkArchive | null} */ archive: null,
  /** @type {QpkEntry[]} */ shown: [],
  sortKey: /** @type {keyof typeof COLUMNS} */ ('order'),
  sortDown: false,
  /** Each entry's index in the entry table. @type {Map<QpkEntry, number>} */ positions: new Map(),
  /** Milliseconds from asking to open until the table was drawn. */
  openMs: 0,
};

/** Sortable columns: header text and the value compared. */
const COLUMNS = {
  order: { title: '#', value: (/** @type {QpkEntry} */ e, /** @type {number} */ i) => i },
  namespace: { title: 'Namespace', value: (/** @type {QpkEntry} */ e) => e.namespace },
  id: { title: 'Id', value: (/** @type {QpkEntry} */ e) => e.id },
  type: { title: 'Type', value: (/** @type {QpkEntry} */ e) => typeName(e.type) },
  size: { title: 'Size', value: (/** @type {QpkEntry} */ e) => e.size },
  storedSize: { title: 'Stored', value: (/** @type {QpkEntry} */ e) => e.storedSize },
  flags: { title: 'Flags', value: (/** @type {QpkEntry} */ e) => flagsText(e) },
};

/** @param {() => Promise<QpkArchive>} open @param {string} name */
async function show(open, name) {
  const started = performance.now();
  $('status').textContent = `Opening ${name}…`;
  try {
    state.archive = await open();
  } catch (error) {
    $('status').textContent = `Cannot open ${name}: ${/** @type {Error} */ (error).message}`;
    $('archive').hidden = true;
    return;
  }
  state.positions = new Map(state.archive.entries.map((e, i) => [e, i]));
  $('archive-name').textContent = name;
  $('entry-count').textContent = formatBytes(state.archive.entries.length);
  drawTotals(state.archive);
  $('details').hidden = true;
  /** @type {HTMLInputElement} */ ($('filter')).value = '';
  applyFilter();
  $('archive').hidden = false;
  $('status').textContent = '';
  await new Promise(requestAnimationFrame);
  state.openMs = performance.now() - started;
  showCost(state.archive);
  document.body.dataset.ready = 'true';
}

/** @param {QpkArchive} archive */
function showCost(archive) {
  const source = /** @type {any} */ (archive).source;
  const fetched = source.bytesFetched === undefined ? '' : `; fetched ${formatBytes(source.bytesFetched)} bytes in ${source.requests} requests`;
  $('cost').textContent = `${formatBytes(archive.fileLength)}-byte archive, shown in ${Math.round(state.openMs)} ms${fetched}.`;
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

/** @param {QpkArchive} archive */
function drawTotals(archive) {
  const byNamespace = totalsBy(archive.entries, (e) => e.namespace);
  drawChart($('namespace-chart'), byNamespace);
  drawChart($('type-chart'), totalsBy(archive.entries, (e) => typeName(e.type)));
  const body = /** @type {HTMLElement} */ ($('namespace-totals').querySelector('tbody'));
  body.replaceChildren(
    ...[...byNamespace].map(([namespace, t]) => {
      const row = document.createElement('tr');
      row.dataset.namespace = namespace;
      const ratio = t.raw ? (t.stored / t.raw).toFixed(3) : '-';
      for (const text of [namespace, formatBytes(t.count), formatBytes(t.raw), formatBytes(t.stored), ratio]) {
        row.append(Object.assign(document.createElement('td'), { textContent: text }));
      }
      return row;
    }),
  );
}

/**
 * A horizontal bar pair per key, raw above stored, scaled to the largest raw total.
 * @param {HTMLElement} target @param {Map<string, {count: number, raw: number, stored: number}>} totals
 */
function drawChart(target, totals) {
  const rows = [...totals].sort((a, b) => b[1].raw - a[1].raw);
  const largest = Math.max(1, ...rows.map(([, t]) => t.raw));
  const width = 560;
  const labelWidth = 160;
  const barSpace = width - labelWidth - 170;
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
  rows.forEach(([key, t], i) => {
    const y = i * rowHeight + 2;
    add('text', { x: 0, y: y + 15, class: 'label' }, key.length > 22 ? `${key.slice(0, 21)}…` : key);
    const raw = add('rect', { x: labelWidth, y, width: Math.max(1, (t.raw / largest) * barSpace), height: 10, class: 'raw' });
    raw.append(Object.assign(document.createElementNS('http://www.w3.org/2000/svg', 'title'), { textContent: `${key}: ${formatBytes(t.raw)} raw bytes` }));
    const stored = add('rect', { x: labelWidth, y: y + 11, width: Math.max(1, (t.stored / largest) * barSpace), height: 10, class: 'stored' });
    stored.append(Object.assign(document.createElementNS('http://www.w3.org/2000/svg', 'title'), { textContent: `${key}: ${formatBytes(t.stored)} stored bytes` }));
    const ratio = t.raw ? `${Math.round((t.stored / t.raw) * 100)}%` : '';
    add('text', { x: labelWidth + barSpace + 6, y: y + 15, class: 'value' }, `${compact(t.raw)} → ${compact(t.stored)} ${ratio}`);
  });
  target.replaceChildren(svg);
}

/** @param {number} n */
function compact(n) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    ++i;
  }
  return `${n.toFixed(i ? 1 : 0)} ${units[i]}`;
}

// Filter terms all have to match: a namespace, a type name or code, a hexadecimal id, or a flag.
function applyFilter() {
  if (!state.archive) return;
  const terms = /** @type {HTMLInputElement} */ ($('filter')).value.toLowerCase().split(/\s+/).filter(Boolean);
  const entries = state.archive.entries;
  const matches = (/** @type {QpkEntry} */ e) => {
    const text = `${e.namespace} ${hex8(e.id).toLowerCase()} ${typeName(e.type).toLowerCase()} ${e.type} ${flagsText(e)}`;
    return terms.every((t) => text.includes(t));
  };
  const indices = [];
  for (let i = 0; i < entries.length; ++i) if (!terms.length || matches(entries[i])) indices.push(i);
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
  $('shown-count').textContent = `${formatBytes(state.shown.length)} shown`;
  $('spacer').style.height = `${state.shown.length * ROW_HEIGHT}px`;
  $('viewport').scrollTop = 0;
  drawHead();
  drawRows();
}

function drawHead() {
  $('table-head').replaceChildren(
    ...Object.entries(COLUMNS).map(([key, column]) => {
      const cell = Object.assign(document.createElement('button'), { type: 'button', className: `cell ${key}` });
      cell.textContent = column.title + (state.sortKey === key ? (state.sortDown ? ' ▼' : ' ▲') : '');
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
  const first = Math.max(0, Math.floor(viewport.scrollTop / ROW_HEIGHT) - 5);
  const last = Math.min(state.shown.length, Math.ceil((viewport.scrollTop + viewport.clientHeight) / ROW_HEIGHT) + 5);
  const rows = [];
  for (let i = first; i < last; ++i) {
    const e = state.shown[i];
    const row = document.createElement('div');
    row.className = 'row';
    row.style.top = `${i * ROW_HEIGHT}px`;
    const position = state.positions.get(e) ?? i;
    for (const [key, text] of [
      ['order', String(position)], ['namespace', e.namespace], ['id', hex8(e.id)], ['type', typeName(e.type)],
      ['size', formatBytes(e.size)], ['storedSize', formatBytes(e.storedSize)], ['flags', flagsText(e)],
    ]) {
      row.append(Object.assign(document.createElement('span'), { className: `cell ${key}`, textContent: text }));
    }
    row.addEventListener('click', () => showEntry(e));
    rows.push(row);
  }
  $('rows').replaceChildren(...rows);
}

/** @param {QpkEntry} entry */
async function showEntry(entry) {
  const archive = /** @type {QpkArchive} */ (state.archive);
  $('details').hidden = false;
  $('details-title').textContent = `${entry.namespace}:${hex8(entry.id)}`;
  const fields = {
    Namespace: entry.namespace, Id: hex8(entry.id), Type: `${typeName(entry.type)} (${entry.type})`,
    Offset: formatBytes(entry.offset), Size: formatBytes(entry.size), 'Stored size': formatBytes(entry.storedSize),
    Compressed: entry.compressed ? 'yes' : 'no', Pruned: entry.pruned ? 'yes' : 'no',
  };
  $('details-fields').replaceChildren(
    ...Object.entries(fields).flatMap(([k, v]) => [
      Object.assign(document.createElement('dt'), { textContent: k }),
      Object.assign(document.createElement('dd'), { textContent: v }),
    ]),
  );
  $('hex').textContent = 'Reading…';
  try {
    const bytes = await archive.read(entry);
    $('hex').textContent = hexDump(bytes.subarray(0, HEX_BYTES)) + (bytes.length > HEX_BYTES ? `\n… ${formatBytes(bytes.length - HEX_BYTES)} more bytes` : '');
    $('download').onclick = () => download(bytes, `${entry.namespace.replace(/[^A-Za-z0-9._-]/g, '_')}_${hex8(entry.id)}.bin`);
  } catch (error) {
    $('hex').textContent = `Cannot read this entry: ${/** @type {Error} */ (error).message}`;
    $('download').onclick = null;
  }
}

/** @param {Uint8Array} bytes */
function hexDump(bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const chunk = [...bytes.subarray(at, at + 16)];
    const hex = chunk.map((b) => b.toString(16).padStart(2, '0')).join(' ').padEnd(47);
    const text = chunk.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex}  ${text}`);
  }
  return lines.join('\n');
}

/** @param {Uint8Array} bytes @param {string} name */
function download(bytes, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const link = Object.assign(document.createElement('a'), { href: url, download: name });
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

/** @param {File} file */
const openFile = (file) => show(() => QpkArchive.fromBlob(file), file.name);
/** @param {string} url */
const openUrl = (url) => show(() => QpkArchive.fromUrl(new URL(url, location.href)), decodeURIComponent(new URL(url, location.href).pathname.split('/').pop() || url));

function wireControls() {
  const fileInput = /** @type {HTMLInputElement} */ ($('file'));
  fileInput.addEventListener('change', () => fileInput.files?.[0] && openFile(fileInput.files[0]));
  $('open-url').addEventListener('submit', (event) => {
    event.preventDefault();
    const url = /** @type {HTMLInputElement} */ ($('url')).value.trim();
    if (url) openUrl(url);
  });
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    const file = event.dataTransfer?.files[0];
    if (file) openFile(file);
  });
  let filterTimer = 0;
  $('filter').addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = window.setTimeout(applyFilter, 120);
  });
  let frame = 0;
  $('viewport').addEventListener('scroll', () => {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(drawRows);
  });
}

// Under `qpk serve` the server names its archive; `?url=` opens any other one.
async function openGivenArchive() {
  const asked = new URLSearchParams(location.search).get('url');
  if (asked) return openUrl(asked);
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return;
  try {
    const response = await fetch('qpk-serve.json', { cache: 'no-store' });
    if (!response.ok) return;
    const { archive } = await response.json();
    if (typeof archive === 'string') await openUrl(archive);
  } catch {
    // Not served by qpk serve: wait for the user to choose.
  }
}

Object.assign(window, { qpkExplorer: state });
wireControls();
openGivenArchive();
