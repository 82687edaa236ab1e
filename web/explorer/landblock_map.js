// @ts-check
// The world's 256 x 256 landblocks, each cell coloured by the stored bytes of the entries that
// belong to it: its landblock record, its info record and its indoor cells. Those are the
// entries of the cell dataset's types, whose id's two high bytes are the landblock's x and y.
//
// The map opens zoomed to the smallest square around the archive's landblocks: a boot pack's
// 3 x 3 would be 9 of 65,536 cells of the whole world, too small to see or click.
import { FILE_TYPES } from '../file_types.js';
import { formatCount } from './spelling.js';
import { hex } from '../qpk/hex.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** A square of landblocks: its lowest x and y and its side. @typedef {{x: number, y: number, side: number}} MapWindow */

const SIDE = 256;
const WORLD = { x: 0, y: 0, side: SIDE };
const CELL_TYPES = new Set(FILE_TYPES.filter((row) => row.origin === 'cell').map((row) => row.code));

/** Whether an entry belongs to a landblock. @param {QpkEntry} e */
export const isLandblockEntry = (e) => CELL_TYPES.has(e.type);
/** The landblock (x << 8 | y) of a landblock entry. @param {QpkEntry} e */
export const landblockOf = (e) => e.id >>> 16;
/** `0xXXYY`, as filters and the map name a landblock. @param {number} block */
export const landblockName = (block) => `0x${hex(block, 4)}`;

/** Stored bytes per landblock (x * 256 + y). @param {QpkEntry[]} entries */
export function landblockBytes(entries) {
  const bytes = new Float64Array(SIDE * SIDE);
  for (const e of entries) if (isLandblockEntry(e)) bytes[landblockOf(e)] += e.storedSize;
  return bytes;
}

/**
 * The smallest square around every landblock that has bytes, widened evenly on its short side
 * and kept inside the world; the whole world when none has.
 * @param {Float64Array} bytes @returns {MapWindow}
 */
export function windowAround(bytes) {
  let [minX, minY, maxX, maxY] = [SIDE, SIDE, -1, -1];
  for (let block = 0; block < bytes.length; ++block) {
    if (!bytes[block]) continue;
    const [x, y] = [block >>> 8, block & 0xff];
    [minX, minY, maxX, maxY] = [Math.min(minX, x), Math.min(minY, y), Math.max(maxX, x), Math.max(maxY, y)];
  }
  const side = Math.max(maxX - minX, maxY - minY) + 1;
  if (maxX < 0 || side === SIDE) return WORLD;
  const start = (/** @type {number} */ low, /** @type {number} */ high) => Math.min(SIDE - side, Math.max(0, low - Math.floor((side - (high - low + 1)) / 2)));
  return { x: start(minX, maxX), y: start(minY, maxY), side };
}

/**
 * Paints `window` of the map into `canvas`, one canvas pixel per landblock (the page scales it
 * up without smoothing), x to the right and y upwards.
 * @param {HTMLCanvasElement} canvas @param {Float64Array} bytes @param {MapWindow} window
 */
function paint(canvas, bytes, window) {
  const largest = bytes.reduce((a, b) => Math.max(a, b), 0);
  canvas.width = window.side;
  canvas.height = window.side;
  const context = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d'));
  const image = context.createImageData(window.side, window.side);
  const dark = matchMedia('(prefers-color-scheme: dark)').matches;
  const empty = dark ? [34, 38, 46] : [233, 236, 241];
  // A logarithmic scale: landblocks range from a few hundred bytes to megabytes.
  const scale = Math.log1p(largest) || 1;
  for (let row = 0; row < window.side; ++row) {
    for (let column = 0; column < window.side; ++column) {
      const block = ((window.x + column) << 8) | (window.y + window.side - 1 - row);
      const share = bytes[block] > 0 ? 0.25 + (0.75 * Math.log1p(bytes[block])) / scale : 0;
      const [r, g, b] = share ? [255 * share, 140 * share + 40, 60 * (1 - share) + 20] : empty;
      image.data.set([r, g, b, 255], 4 * (row * window.side + column));
    }
  }
  context.putImageData(image, 0, 0);
}

/** The map with its note for an archive without landblocks and its zoom button. */
export class LandblockMap {
  /**
   * @param {HTMLCanvasElement} canvas
   * @param {{empty: HTMLElement, extent: HTMLElement, zoom: HTMLButtonElement}} parts
   */
  constructor(canvas, parts) {
    this.canvas = canvas;
    this.parts = parts;
    /** Stored bytes per landblock. */
    this.bytes = new Float64Array(SIDE * SIDE);
    /** Landblocks that have bytes. */
    this.covered = 0;
    /** What the map shows now. @type {MapWindow} */
    this.window = WORLD;
    /** @private @type {MapWindow} */
    this.zoomed = WORLD;
    parts.zoom.addEventListener('click', () => this.show(this.window === WORLD ? this.zoomed : WORLD));
  }

  /** Draws the archive's landblocks, zoomed to them. @param {QpkEntry[]} entries */
  draw(entries) {
    this.bytes = landblockBytes(entries);
    this.covered = this.bytes.reduce((n, b) => n + (b > 0 ? 1 : 0), 0);
    this.zoomed = windowAround(this.bytes);
    this.canvas.setAttribute('role', 'img');
    this.canvas.setAttribute('aria-label', `Landblock map: ${formatCount(this.covered)} landblocks`);
    this.parts.empty.hidden = this.covered > 0;
    this.show(this.zoomed);
  }

  /** @private @param {MapWindow} window */
  show(window) {
    this.window = window;
    paint(this.canvas, this.bytes, window);
    const { extent, zoom } = this.parts;
    const corner = (/** @type {number} */ dx, /** @type {number} */ dy) => landblockName(((window.x + dx) << 8) | (window.y + dy));
    extent.textContent = window === WORLD ? 'The whole world: 256 x 256 landblocks.'
      : `Landblocks ${corner(0, 0)} to ${corner(window.side - 1, window.side - 1)}: ${window.side} x ${window.side} of the world's 256 x 256.`;
    zoom.hidden = this.zoomed === WORLD;
    zoom.textContent = window === WORLD ? "Zoom to this archive's landblocks" : 'Show the whole world';
  }

  /** The landblock under a pointer event, or -1 off the map. @param {MouseEvent} event */
  at(event) {
    const box = this.canvas.getBoundingClientRect();
    const column = Math.floor(((event.clientX - box.left) / box.width) * this.window.side);
    const row = Math.floor(((event.clientY - box.top) / box.height) * this.window.side);
    if (column < 0 || column >= this.window.side || row < 0 || row >= this.window.side) return -1;
    return ((this.window.x + column) << 8) | (this.window.y + this.window.side - 1 - row);
  }
}
