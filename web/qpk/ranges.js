// @ts-check
// Byte ranges wanted from one file, merged into as few requests as is worth it.

/**
 * Two ranges closer than this go in one request, the bytes between them fetched and dropped.
 * A request costs a round trip: 20 ms on a 50 Mbit/s link is the time of about 125 KB, so a gap
 * below 128 KiB costs less to download than a request of its own. (FlatGeobuf merges gaps under
 * 256 KiB; a smaller gap wastes less on fast, near hosts.)
 */
export const MERGE_GAP = 128 * 1024;

/**
 * A merged request grows no larger than this unless one range alone is larger: ranges spread
 * thinly over a whole file must not turn into one download of all of it.
 */
export const MAX_MERGED = 4 * 1024 * 1024;

/**
 * @typedef {object} Span
 * @property {number} offset
 * @property {number} length
 */

/**
 * The requests that cover `wanted`: each an offset and length, with the indexes of the wanted
 * ranges it holds. Ranges may repeat and overlap.
 * @param {Span[]} wanted @param {number} [gap] @param {number} [maxMerged]
 * @returns {{offset: number, length: number, members: number[]}[]}
 */
export function mergeRanges(wanted, gap = MERGE_GAP, maxMerged = MAX_MERGED) {
  const order = wanted.map((_, i) => i).sort((a, b) => wanted[a].offset - wanted[b].offset);
  /** @type {{offset: number, length: number, members: number[]}[]} */
  const requests = [];
  for (const i of order) {
    const { offset, length } = wanted[i];
    const last = requests.at(-1);
    const end = Math.max(last ? last.offset + last.length : 0, offset + length);
    if (last && offset - (last.offset + last.length) <= gap && end - last.offset <= maxMerged) {
      last.length = end - last.offset;
      last.members.push(i);
    } else requests.push({ offset, length, members: [i] });
  }
  return requests;
}
