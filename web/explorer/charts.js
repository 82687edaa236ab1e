// @ts-check
// Where the stored bytes go, per namespace and per type: a bar chart of raw against stored
// bytes for each, built as SVG, and the tables of totals.
import { $ } from './dom.js';
import { formatCount, formatRatio, typeName } from './spelling.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */
/** @typedef {{count: number, raw: number, stored: number}} Totals */

const SVG = 'http://www.w3.org/2000/svg';

/**
 * Totals per key: entries, raw and stored bytes.
 * @param {QpkEntry[]} entries @param {(e: QpkEntry) => string} key
 */
function totalsBy(entries, key) {
  /** @type {Map<string, Totals>} */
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

/** Fills a table's body, a row per list. @param {HTMLElement} body @param {(string | number)[][]} rows numbers spelled with separators */
export function fillTable(body, rows) {
  body.replaceChildren(
    ...rows.map((cells) => {
      const row = document.createElement('tr');
      for (const cell of cells) row.append(Object.assign(document.createElement('td'), { textContent: typeof cell === 'number' ? formatCount(cell) : cell }));
      return row;
    }),
  );
}

/** The charts per namespace and per type, and the namespace totals. @param {QpkArchive} archive */
export function drawTotals(archive) {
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
 * @param {HTMLElement} target @param {Map<string, Totals>} totals
 */
function drawChart(target, totals) {
  const rows = [...totals].sort((a, b) => b[1].raw - a[1].raw);
  const largest = Math.max(1, ...rows.map(([, t]) => t.raw));
  const width = 620;
  const labelWidth = 160;
  const barSpace = width - labelWidth - 230;
  const rowHeight = 26;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${width} ${rows.length * rowHeight + 4}`);
  svg.setAttribute('width', String(width));
  svg.setAttribute('role', 'img');
  const add = (/** @type {string} */ tag, /** @type {Record<string, string | number>} */ attrs, text = '') => {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    if (text) el.textContent = text;
    svg.append(el);
    return el;
  };
  const titled = (/** @type {Element} */ el, /** @type {string} */ text) => el.append(Object.assign(document.createElementNS(SVG, 'title'), { textContent: text }));
  rows.forEach(([key, t], i) => {
    const y = i * rowHeight + 2;
    add('text', { x: 0, y: y + 15, class: 'label' }, key.length > 22 ? `${key.slice(0, 21)}…` : key);
    titled(add('rect', { x: labelWidth, y, width: Math.max(1, (t.raw / largest) * barSpace), height: 10, class: 'raw' }), `${key}: ${formatCount(t.raw)} raw bytes`);
    titled(add('rect', { x: labelWidth, y: y + 11, width: Math.max(1, (t.stored / largest) * barSpace), height: 10, class: 'stored' }), `${key}: ${formatCount(t.stored)} stored bytes`);
    add('text', { x: labelWidth + barSpace + 6, y: y + 15, class: 'value' }, `${formatCount(t.raw)} → ${formatCount(t.stored)} (${formatRatio(t.stored, t.raw)})`);
  });
  target.replaceChildren(svg);
}
