// What the lazy-reading tests share: a small pack of both DATs (portal resources and the cell
// DAT's landblocks), and byte sources that count what they are asked for.
import { join } from 'node:path';

import { run } from './support.js';

/** mkdat's smallest portal and cell DATs, converted to `name`.qpk in `dir`. @param {string} dir */
export function writePack(dir, name = 'pack') {
  const [portal, cell, pack] = ['portal.dat', 'cell.dat', `${name}.qpk`].map((f) => join(dir, f));
  run('mkdat', ['--scale', '1', portal, cell]);
  run('dat2qpk', [portal, cell, pack]);
  return pack;
}

/**
 * A source over `bytes` that records every read, as an HTTP source would make requests.
 * @param {Uint8Array} bytes
 */
export function countingSource(bytes) {
  /** @type {{offset: number, length: number}[]} */
  const reads = [];
  return { length: bytes.length, reads, read: async (/** @type {number} */ offset, /** @type {number} */ length) => {
    reads.push({ offset, length });
    return bytes.subarray(offset, offset + length);
  } };
}

/**
 * The keys of the landblock with the most cells: its cells, then its two records, as they lie
 * in the table and in the file.
 * @param {import('../qpk.js').QpkEntry[]} entries
 * @returns {[string, number][]}
 */
export function largestLandblock(entries) {
  /** @type {Map<number, [string, number][]>} */
  const blocks = new Map();
  for (const e of entries) {
    if (e.namespace !== 'eor/cell') continue;
    const block = e.id >>> 16;
    if (!blocks.has(block)) blocks.set(block, []);
    /** @type {[string, number][]} */ (blocks.get(block)).push([e.namespace, e.id]);
  }
  return [...blocks.values()].reduce((a, b) => (b.length > a.length ? b : a));
}
