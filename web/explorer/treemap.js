// @ts-check
// Where the bytes go: namespace, then type, then entry, each tile's area its stored bytes.
//
// The tiles are painted on one canvas, and a type's entries are sorted only when that type
// is drawn: at 300,000 entries, an element per tile would cost seconds. A type shows its
// largest entries one tile each and the rest as one tile, so no level has more tiles than
// can be seen.
import { entryName, formatCount, formatDelta, formatRatio, typeName } from './spelling.js';
import { entryKey, trendOf } from './compare.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('./compare.js').Trend} Trend */

const ENTRY_TILES = 300;
const HEADER = 16;

/**
 * @typedef {object} Tile
 * @property {string} label
 * @property {number} raw
 * @property {number} stored      area: the current archive's stored bytes, the baseline's for a removed entry
 * @property {number} beforeRaw   baseline's bytes; both 0 when nothing is compared
 * @property {number} beforeStored
 * @property {Trend | ''} trend   '' when nothing is compared
 * @property {QpkEntry | undefined} entry
 * @property {(() => Tile[]) | null} children
 */

/**
 * An entry with the baseline's record of the same namespace and id, when comparing.
 * @typedef {{entry: QpkEntry, before: QpkEntry | undefined, removed: boolean}} Item
 */

/** @param {Item[]} items @param {string} label @param {boolean} comparing @param {((items: Item[]) => Tile[]) | null} split null for a tile without children @returns {Tile} */
function groupTile(items, label, comparing, split) {
  let raw = 0, stored = 0, beforeRaw = 0, beforeStored = 0;
  for (const { entry, before, removed } of items) {
    if (!removed) {
      raw += entry.size;
      stored += entry.storedSize;
    }
    if (before) {
      beforeRaw += before.size;
      beforeStored += before.storedSize;
    }
  }
  const area = stored || beforeStored;
  /** @type {Trend | ''} */
  let trend = '';
  if (comparing) trend = !beforeStored && !beforeRaw ? 'added' : !stored && !raw ? 'removed' : trendOf(stored - beforeStored, raw - beforeRaw);
  /** @type {Tile[] | null} */
  let children = null;
  // Computed once, when first drawn: a type's entries are sorted only if someone looks at them.
  return { label, raw, stored: area, beforeRaw, beforeStored, trend, entry: undefined, children: split && (() => (children ??= split(items))) };
}

/** @param {Item[]} items @param {(item: Item) => string} key */
function groupBy(items, key) {
  /** @type {Map<string, Item[]>} */
  const groups = new Map();
  for (const item of items) {
    const k = key(item);
    const list = groups.get(k);
    if (list) list.push(item);
    else groups.set(k, [item]);
  }
  return groups;
}

/**
 * The root tile of an archive, compared with a baseline when one is given.
 * @param {QpkEntry[]} entries @param {QpkEntry[] | null} baseline
 */
export function buildTree(entries, baseline) {
  const comparing = baseline !== null;
  /** @type {Item[]} */
  let items;
  if (baseline) {
    const byKey = new Map(baseline.map((e) => [entryKey(e), e]));
    items = entries.map((entry) => {
      const key = entryKey(entry);
      const before = byKey.get(key);
      byKey.delete(key);
      return { entry, before, removed: false };
    });
    for (const entry of byKey.values()) items.push({ entry, before: entry, removed: true });
  } else {
    items = entries.map((entry) => ({ entry, before: undefined, removed: false }));
  }
  const entryTiles = (/** @type {Item[]} */ list) => {
    const area = (/** @type {Item} */ i) => (i.removed ? i.entry.storedSize : i.entry.storedSize || 1);
    const sorted = [...list].sort((a, b) => area(b) - area(a));
    /** @type {Tile[]} */
    const tiles = sorted.slice(0, ENTRY_TILES).map((item) => ({ ...groupTile([item], entryName(item.entry), comparing, null), entry: item.entry }));
    const rest = sorted.slice(ENTRY_TILES);
    if (rest.length) tiles.push(groupTile(rest, `${formatCount(rest.length)} smaller entries`, comparing, null));
    return tiles;
  };
  const typeTiles = (/** @type {Item[]} */ list) => [...groupBy(list, (i) => typeName(i.entry.type))].map(([name, group]) => groupTile(group, name, comparing, entryTiles));
  const namespaceTiles = (/** @type {Item[]} */ list) => [...groupBy(list, (i) => i.entry.namespace)].map(([name, group]) => groupTile(group, name, comparing, typeTiles));
  return groupTile(items, 'archive', comparing, namespaceTiles);
}

/**
 * Squarified layout: rows of tiles whose worst aspect ratio is as close to 1 as can be.
 * @param {Tile[]} tiles @param {{x: number, y: number, w: number, h: number}} box
 * @returns {{tile: Tile, x: number, y: number, w: number, h: number}[]}
 */
export function layout(tiles, box) {
  const sorted = tiles.filter((t) => t.stored > 0).sort((a, b) => b.stored - a.stored);
  const total = sorted.reduce((n, t) => n + t.stored, 0);
  const placed = [];
  if (!total || box.w <= 0 || box.h <= 0) return placed;
  let { x, y, w, h } = box;
  let remaining = total;
  let i = 0;
  while (i < sorted.length) {
    const short = Math.min(w, h);
    const scale = (w * h) / remaining;
    const row = [sorted[i]];
    let rowArea = sorted[i].stored * scale;
    const worst = (/** @type {number} */ area, /** @type {number} */ largest, /** @type {number} */ smallest) => Math.max((short * short * largest) / (area * area), (area * area) / (short * short * smallest));
    let j = i + 1;
    while (j < sorted.length) {
      const next = sorted[j].stored * scale;
      if (worst(rowArea + next, row[0].stored * scale, next) > worst(rowArea, row[0].stored * scale, row[row.length - 1].stored * scale)) break;
      row.push(sorted[j]);
      rowArea += next;
      ++j;
    }
    const thickness = rowArea / short;
    let along = 0;
    for (const tile of row) {
      const length = (tile.stored * scale) / thickness;
      if (w >= h) placed.push({ tile, x, y: y + along, w: thickness, h: length });
      else placed.push({ tile, x: x + along, y, w: length, h: thickness });
      along += length;
    }
    if (w >= h) {
      x += thickness;
      w -= thickness;
    } else {
      y += thickness;
      h -= thickness;
    }
    remaining -= row.reduce((n, t) => n + t.stored, 0);
    i = j;
  }
  return placed;
}

/** The colour of each trend, in the legend's order. */
const TREND_COLOURS = { added: '#3c9a4e', removed: '#c2453d', grew: '#e08a2c', shrank: '#3f7fc6', unchanged: '#8a93a3' };

/** The legend of the trend colours, one swatch each. */
export const trendLegend = () =>
  Object.entries(TREND_COLOURS).map(([trend, colour]) =>
    Object.assign(document.createElement('span'), { className: `legend ${trend}`, textContent: trend, style: `background: ${colour}` }));

/** @param {string} text */
function hue(text) {
  let h = 0;
  for (const ch of text) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

/** @param {Tile} tile @param {string} parentLabel @param {boolean} dark */
function colourOf(tile, parentLabel, dark) {
  if (tile.trend) return TREND_COLOURS[tile.trend];
  return `hsl(${hue(tile.entry ? parentLabel : tile.label)} 45% ${dark ? 38 : 62}%)`;
}

/** The tooltip's text: raw and stored size, and the change when comparing. @param {Tile} tile */
export function tileText(tile) {
  const lines = [tile.label, `raw ${formatCount(tile.raw)} bytes, stored ${formatCount(tile.trend === 'removed' ? 0 : tile.stored)} bytes (ratio ${formatRatio(tile.stored, tile.raw)})`];
  if (tile.trend) lines.push(`${tile.trend}: stored ${formatDelta((tile.trend === 'removed' ? 0 : tile.stored) - tile.beforeStored)} bytes against the baseline`);
  return lines.join('\n');
}

export class Treemap {
  /** @param {HTMLCanvasElement} canvas @param {HTMLElement} path @param {HTMLElement} tip @param {(entry: QpkEntry) => void} openEntry */
  constructor(canvas, path, tip, openEntry) {
    this.canvas = canvas;
    this.pathElement = path;
    this.tip = tip;
    this.openEntry = openEntry;
    /** @type {Tile[]} from the root to the tile shown */
    this.path = [];
    /** @type {{tile: Tile, x: number, y: number, w: number, h: number, top: Tile}[]} innermost last */
    this.placed = [];
    canvas.addEventListener('click', (event) => this.click(event));
    canvas.addEventListener('mousemove', (event) => this.hover(event));
    canvas.addEventListener('mouseleave', () => (this.tip.hidden = true));
  }

  /** @param {Tile} root */
  show(root) {
    this.path = [root];
    this.draw();
  }

  draw() {
    const started = performance.now();
    const current = this.path[this.path.length - 1];
    const width = Math.max(200, this.canvas.clientWidth || 800);
    const height = Math.max(200, this.canvas.clientHeight || 420);
    const ratio = devicePixelRatio || 1;
    this.canvas.width = Math.round(width * ratio);
    this.canvas.height = Math.round(height * ratio);
    const context = /** @type {CanvasRenderingContext2D} */ (this.canvas.getContext('2d'));
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    const dark = matchMedia('(prefers-color-scheme: dark)').matches;
    context.fillStyle = dark ? '#1b1f27' : '#ffffff';
    context.fillRect(0, 0, width, height);
    context.font = '12px system-ui, sans-serif';
    this.placed = [];
    for (const outer of layout(current.children?.() ?? [], { x: 0, y: 0, w: width, h: height })) {
      this.placed.push({ ...outer, top: outer.tile });
      this.paint(context, outer, current.label, dark);
      const inner = outer.tile.children && outer.w > 40 && outer.h > 40 ? layout(outer.tile.children(), { x: outer.x + 2, y: outer.y + HEADER, w: outer.w - 4, h: outer.h - HEADER - 2 }) : [];
      for (const box of inner) {
        this.placed.push({ ...box, top: outer.tile });
        this.paint(context, box, outer.tile.label, dark);
        this.label(context, box, dark);
      }
      this.label(context, outer, dark);
    }
    this.drawPath();
    this.drawMs = performance.now() - started;
  }

  /** @param {CanvasRenderingContext2D} context @param {{tile: Tile, x: number, y: number, w: number, h: number}} box @param {string} parentLabel @param {boolean} dark */
  paint(context, box, parentLabel, dark) {
    context.fillStyle = colourOf(box.tile, parentLabel, dark);
    context.fillRect(box.x, box.y, box.w, box.h);
    context.strokeStyle = dark ? '#0e1116' : '#ffffff';
    context.lineWidth = 1;
    context.strokeRect(box.x + 0.5, box.y + 0.5, Math.max(0, box.w - 1), Math.max(0, box.h - 1));
  }

  /** @param {CanvasRenderingContext2D} context @param {{tile: Tile, x: number, y: number, w: number, h: number}} box @param {boolean} dark */
  label(context, box, dark) {
    if (box.w < 50 || box.h < 14) return;
    context.save();
    context.beginPath();
    context.rect(box.x, box.y, box.w, HEADER);
    context.clip();
    context.fillStyle = dark ? '#f0f2f5' : '#10141c';
    context.fillText(box.tile.label, box.x + 4, box.y + 12);
    context.restore();
  }

  drawPath() {
    this.pathElement.replaceChildren(
      ...this.path.map((tile, depth) => {
        const step = Object.assign(document.createElement('button'), { type: 'button', textContent: tile.label });
        if (depth === this.path.length - 1) step.setAttribute('aria-current', 'true');
        step.addEventListener('click', () => {
          this.path = this.path.slice(0, depth + 1);
          this.draw();
        });
        return step;
      }),
    );
  }

  /** @param {MouseEvent} event */
  hit(event) {
    const box = this.canvas.getBoundingClientRect();
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    for (let i = this.placed.length - 1; i >= 0; --i) {
      const p = this.placed[i];
      if (x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h) return p;
    }
    return undefined;
  }

  /** @param {MouseEvent} event */
  click(event) {
    const hit = this.hit(event);
    if (!hit) return;
    if (hit.tile.entry && hit.tile.trend !== 'removed') return this.openEntry(hit.tile.entry);
    if (hit.top.children) {
      this.path.push(hit.top);
      this.draw();
    }
  }

  /** @param {MouseEvent} event */
  hover(event) {
    const hit = this.hit(event);
    this.tip.hidden = !hit;
    if (!hit) return;
    this.tip.textContent = tileText(hit.tile);
    this.tip.style.left = `${event.offsetX + 14}px`;
    this.tip.style.top = `${event.offsetY + 14}px`;
  }
}
