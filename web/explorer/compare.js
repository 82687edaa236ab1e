// @ts-check
// Two archives side by side: which entries were added, removed or changed, from the entry
// tables alone. No payload is read, so "changed" means that the raw size, the stored size or
// the flags differ; an entry rewritten to the very same sizes and flags counts as unchanged.
import { typeName } from './spelling.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */

/**
 * @typedef {object} Difference
 * @property {'added' | 'removed' | 'changed'} status
 * @property {QpkEntry | undefined} before
 * @property {QpkEntry | undefined} after
 */

/** How a treemap tile is coloured: by its stored bytes, then by its raw bytes. */
/** @typedef {'added' | 'removed' | 'grew' | 'shrank' | 'unchanged'} Trend */

/** @param {QpkEntry} e */
export const entryKey = (e) => `${e.namespace}\u0000${e.id}`;

/** @param {QpkEntry} a @param {QpkEntry} b */
const differs = (a, b) => a.size !== b.size || a.storedSize !== b.storedSize || a.flags !== b.flags;

/**
 * The differences in the current archive's order, then the removed entries in the baseline's.
 * @param {QpkEntry[]} baseline @param {QpkEntry[]} current
 * @returns {{differences: Difference[], byKey: Map<string, QpkEntry>}} byKey: the baseline's entries
 */
export function compareEntries(baseline, current) {
  const byKey = new Map(baseline.map((e) => [entryKey(e), e]));
  const seen = new Set();
  /** @type {Difference[]} */
  const differences = [];
  for (const after of current) {
    const key = entryKey(after);
    const before = byKey.get(key);
    if (!before) differences.push({ status: 'added', before, after });
    else {
      seen.add(key);
      if (differs(before, after)) differences.push({ status: 'changed', before, after });
    }
  }
  for (const before of baseline) if (!seen.has(entryKey(before))) differences.push({ status: 'removed', before, after: undefined });
  return { differences, byKey };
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
