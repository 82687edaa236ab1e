// @ts-check
// Two archives side by side: which entries were added, removed, changed or re-stored, by the
// rule `qpk diff` follows. An entry changed when its resource changed: its bytes (decompressed),
// its pruned flag or its type. One whose resource is the same but stored another way (raw or
// compressed, another zstd level, a checksum) was re-stored, and did not change.
//
// The tables decide added, removed, and changed where the type, the pruned flag or the size
// differ. Every other matched pair needs its payloads: equal sizes can hide different bytes,
// and different stored sizes can hold the same bytes.
import { typeName } from './spelling.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */

/**
 * @typedef {object} Difference
 * @property {'added' | 'removed' | 'changed' | 're-stored'} status
 * @property {QpkEntry | undefined} before
 * @property {QpkEntry | undefined} after
 */

/** A matched pair whose payloads decide. @typedef {{before: QpkEntry, after: QpkEntry}} Pair */

/**
 * Every entry of either side, with what is known of it: a status of a Difference, 'unchanged',
 * or 'pending' while its payloads are unread.
 * @typedef {{status: Difference['status'] | 'unchanged' | 'pending', before: QpkEntry | undefined, after: QpkEntry | undefined}} Row
 */

/** How a treemap tile is coloured: by its stored bytes, then by its raw bytes. */
/** @typedef {'added' | 'removed' | 'grew' | 'shrank' | 'unchanged'} Trend */

/** @param {QpkEntry} e */
export const entryKey = (e) => `${e.namespace}\u0000${e.id}`;

/** Whether the tables alone say the resource changed. @param {QpkEntry} a @param {QpkEntry} b */
const resourceDiffers = (a, b) => a.type !== b.type || a.pruned !== b.pruned || a.size !== b.size;

/**
 * Pairs the two tables by namespace and id: the current archive's entries in its order, then
 * the removed ones in the baseline's. `pending` holds the rows whose payloads decide, for
 * `payloadVerdict`; `differencesOf` lists the rest once they are settled.
 * @param {QpkEntry[]} baseline @param {QpkEntry[]} current
 * @returns {{rows: Row[], pending: (Row & Pair)[]}}
 */
export function compareEntries(baseline, current) {
  const byKey = new Map(baseline.map((e) => [entryKey(e), e]));
  const seen = new Set();
  /** @type {Row[]} */
  const rows = [];
  /** @type {(Row & Pair)[]} */
  const pending = [];
  for (const after of current) {
    const key = entryKey(after);
    const before = byKey.get(key);
    if (!before) rows.push({ status: 'added', before, after });
    else {
      seen.add(key);
      if (resourceDiffers(before, after)) rows.push({ status: 'changed', before, after });
      else {
        /** @type {Row & Pair} */
        const row = { status: 'pending', before, after };
        rows.push(row);
        pending.push(row);
      }
    }
  }
  for (const before of baseline) if (!seen.has(entryKey(before))) rows.push({ status: 'removed', before, after: undefined });
  return { rows, pending };
}

/** The rows that differ, once none is pending. @param {Row[]} rows */
export const differencesOf = (rows) => /** @type {Difference[]} */ (rows.filter((r) => r.status !== 'unchanged'));

/** @param {Uint8Array} a @param {Uint8Array} b */
export function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

/**
 * A pending pair's verdict from its stored bytes. Identical stored bytes under the same
 * compressed flag hold the same resource, with no decoding; otherwise the resources decide.
 * @param {Pair} pair @param {Uint8Array} storedBefore @param {Uint8Array} storedAfter
 * @param {(entry: QpkEntry, stored: Uint8Array) => Uint8Array} resourceOf the resource from its stored bytes
 * @returns {'unchanged' | 're-stored' | 'changed'}
 */
export function payloadVerdict({ before, after }, storedBefore, storedAfter, resourceOf) {
  if (before.compressed === after.compressed && sameBytes(storedBefore, storedAfter)) return 'unchanged';
  return sameBytes(resourceOf(before, storedBefore), resourceOf(after, storedAfter)) ? 're-stored' : 'changed';
}

/** @param {number} storedDelta @param {number} rawDelta @returns {Trend} */
export function trendOf(storedDelta, rawDelta) {
  const delta = storedDelta || rawDelta;
  return delta > 0 ? 'grew' : delta < 0 ? 'shrank' : 'unchanged';
}

/**
 * Entries and stored bytes per type name on both sides.
 * @param {QpkEntry[]} baseline @param {QpkEntry[]} current
 */
export function typeTotals(baseline, current) {
  /** @type {Map<string, {before: {count: number, stored: number}, after: {count: number, stored: number}}>} */
  const totals = new Map();
  const add = (/** @type {QpkEntry[]} */ entries, /** @type {'before' | 'after'} */ side) => {
    for (const e of entries) {
      const name = typeName(e.type);
      let t = totals.get(name);
      if (!t) totals.set(name, (t = { before: { count: 0, stored: 0 }, after: { count: 0, stored: 0 } }));
      t[side].count += 1;
      t[side].stored += e.storedSize;
    }
  };
  add(baseline, 'before');
  add(current, 'after');
  return [...totals].sort((a, b) => b[1].after.stored + b[1].before.stored - a[1].after.stored - a[1].before.stored);
}
