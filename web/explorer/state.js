// @ts-check
// Everything the page knows, in one object: the open archive and its baseline, the grid's rows
// and order, the open entry, and what the page measured. The page's modules read and write it;
// tests and the console see it as window.qpkExplorer.
import { entryKey } from './compare.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */
/** @typedef {import('./archive_source.js').Opened} Opened */
/** @typedef {import('./lazy_rows.js').LazyRows} LazyRows */
/** @typedef {'order' | 'namespace' | 'id' | 'type' | 'size' | 'storedSize' | 'flags'} ColumnKey */

export const state = {
  /** @type {QpkArchive | null} */ archive: null,
  /** What the archive's bytes are read through. @type {Opened['source'] | null} */ source: null,
  /** Where the archive came from: its URL, '' for a file or the served archive. */ archiveUrl: '',
  /** Name shown for the archive. */ archiveName: '',
  /** @type {QpkArchive | null} */ baseline: null,
  /** @type {Opened['source'] | null} */ baselineSource: null,
  baselineUrl: '',
  /** The grid's rows, filtered and sorted; while the table loads, its rows in table order. @type {QpkEntry[] | LazyRows} */ shown: [],
  /** Index in `shown` of the selected row, -1 for none. */ selected: -1,
  /** @type {QpkEntry | null} */ open: null,
  /** Whether the archive holds pruned entries: then its profile strips. */ strips: false,
  sortKey: /** @type {ColumnKey} */ ('order'),
  sortDown: false,
  /** Each entry's index in the entry table. @type {Map<QpkEntry, number>} */ positions: new Map(),
  /** namespace and id to entry, built when first asked: opening does not pay for it. @type {Map<string, QpkEntry> | null} */ entryIndex: null,
  /** Milliseconds: from asking to open until the grid was drawn, to draw the treemap, the map. */
  openMs: 0, treemapMs: 0, mapMs: 0,
  /** Landblocks the map colours. */ landblocks: 0,
  /** The model drawn in the panel: its counts, and milliseconds from opening the entry to the drawn model. */
  model: /** @type {{counts: {vertices: number, polygons: number, physicsPolygons: number}, ms: number} | null} */ (null),
  /** The panel's 3D view, made for the first model drawn. @type {import('./model_view.js').ModelView | null} */ modelView: null,
  /** @type {import('./compare.js').Difference[]} */ differences: [],
  /** Payload bytes the comparison read to settle the pairs the tables could not. */ compareBytesRead: 0,
  /** The grid's rows while the table is still loading, else null. @type {LazyRows | null} */ rows: null,
  /** Resolves to whether the open archive's whole table is loaded (false if it failed or was left). @type {Promise<boolean>} */
  tableLoaded: Promise.resolve(false),
};

/** What the page keeps of an archive's entries: their table positions and whether any is pruned. @param {QpkArchive} archive */
export function takeEntries(archive) {
  state.entryIndex = null;
  state.positions = archive.complete ? new Map(archive.entries.map((e, i) => [e, i])) : new Map();
  state.strips = archive.complete && archive.entries.some((e) => e.pruned);
}

/**
 * The entry an address names, in the open archive: from the whole table, or looked up in the
 * pages it needs while the table is loading.
 * @param {{namespace: string, id: number} | null} key @returns {Promise<QpkEntry | undefined>}
 */
export async function findEntry(key) {
  const archive = state.archive;
  if (!key || !archive) return undefined;
  if (!archive.complete) return archive.lookup(key.namespace, key.id);
  state.entryIndex ??= new Map(archive.entries.map((e) => [entryKey(e), e]));
  return state.entryIndex.get(entryKey(/** @type {QpkEntry} */ (key)));
}

/** Whether two entries are the same (namespace, id): lookups make new objects. @param {QpkEntry} a @param {QpkEntry | null} b */
export const sameEntry = (a, b) => b !== null && a.namespace === b.namespace && a.id === b.id;
