// @ts-check
// The world's 256 x 256 landblocks, each cell coloured by the stored bytes of the entries that
// belong to it: its landblock record, its info record and its indoor cells. Those are the
// entries of the cell dataset's types, whose id's two high bytes are the landblock's x and y.
import { FILE_TYPES } from '../file_types.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */

const SIDE = 256;
const CELL_TYPES = new Set(FILE_TYPES.filter((row) => row.origin === 'cell').map((row) => row.code));

/** Whether an entry belongs to a landblock. @param {QpkEntry} e */
export const isLandblockEntry = (e) => CELL_TYPES.has(e.type);
/** The landblock (x << 8 | y) of a landblock entry. @param {QpkEntry} e */
export const landblockOf = (e) => e.id >>> 16;

/** Stored bytes per landblock (x * 256 + y). @param {QpkEntry[]} entries */
export function landblockBytes(entries) {
  const bytes = new Float64Array(SIDE * SIDE);
  for (const e of entries) if (isLandblockEntry(e)) bytes[landblockOf(e)] += e.storedSize;
  return bytes;
}

/**
 * Draws the map into `canvas` (x to the right, y upwards) and names it for screen readers.
 * @param {HTMLCanvasElement} canvas @param {QpkEntry[]} entries
 * @returns {{covered: number, bytes: Float64Array}}
 */
export function drawLandblockMap(canvas, entries) {
  const bytes = landblockBytes(entries);
  let covered = 0;
  let largest = 0;
  for (const b of bytes) {
    if (b > 0) ++covered;
    largest = Math.max(largest, b);
  }
  canvas.width = SIDE;
  canvas.height = SIDE;
  const context = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d'));
  const image = context.createImageData(SIDE, SIDE);
  const dark = matchMedia('(prefers-color-scheme: dark)').matches;
  const empty = dark ? [34, 38, 46] : [233, 236, 241];
  // A logarithmic scale: landblocks range from a few hundred bytes to megabytes.
  const scale = Math.log1p(largest) || 1;
  for (let block = 0; block < SIDE * SIDE; ++block) {
    const x = block >>> 8;
    const y = block & 0xff;
    const at = 4 * ((SIDE - 1 - y) * SIDE + x);
    const share = bytes[block] > 0 ? 0.25 + (0.75 * Math.log1p(bytes[block])) / scale : 0;
    const [r, g, b] = share ? [255 * share, 140 * share + 40, 60 * (1 - share) + 20] : empty;
    image.data.set([r, g, b, 255], at);
  }
  context.putImageData(image, 0, 0);
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', `Landblock map: ${covered.toLocaleString('en-US')} landblocks`);
  return { covered, bytes };
}

/** The landblock under a pointer event on the drawn map. @param {HTMLCanvasElement} canvas @param {MouseEvent} event */
export function landblockAt(canvas, event) {
  const box = canvas.getBoundingClientRect();
  const x = Math.floor(((event.clientX - box.left) / box.width) * SIDE);
  const y = SIDE - 1 - Math.floor(((event.clientY - box.top) / box.height) * SIDE);
  if (x < 0 || x >= SIDE || y < 0 || y >= SIDE) return -1;
  return (x << 8) | y;
}
