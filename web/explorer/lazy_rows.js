// @ts-check
// The grid's rows while the entry table is still arriving: the entries of each table page, in
// table order, fetched when the grid first draws a row of that page. Loading the whole table
// goes on beside it; this only puts the rows in view on screen sooner.

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */

export class LazyRows {
  /** @param {QpkArchive} archive opened lazily @param {() => void} onArrival called when rows arrive */
  constructor(archive, onArrival) {
    /** @private */ this.archive = archive;
    /** @private */ this.onArrival = onArrival;
    /** Rows by table index; holes where the page has not come yet. @private @type {QpkEntry[]} */
    this.rows = [];
    /** @private @type {Set<number>} */ this.asked = new Set();
    /** Why a page could not be read, if one could not. */
    this.failure = '';
  }

  /** Rows in the table. */
  get length() {
    return this.archive.header.entryCount;
  }

  /** The entry of row `i`, or undefined while its page is on its way. @param {number} i */
  at(i) {
    return this.rows[i];
  }

  /** The table index of `entry` among the rows that have arrived, or -1. @param {QpkEntry} entry */
  indexOf(entry) {
    return this.rows.findIndex((e) => e !== undefined && e.namespace === entry.namespace && e.id === entry.id);
  }

  /**
   * Asks for the pages of rows [first, last) that have not been asked for.
   * @param {number} first @param {number} last
   */
  want(first, last) {
    const size = this.archive.pageRecords;
    for (let p = Math.floor(first / size); p * size < last; ++p) {
      if (this.asked.has(p)) continue;
      this.asked.add(p);
      this.archive.pageEntries(p).then(
        (entries) => {
          entries.forEach((e, k) => (this.rows[p * size + k] = e));
          this.onArrival();
        },
        (error) => {
          this.failure = /** @type {Error} */ (error).message;
          this.onArrival();
        },
      );
    }
  }
}
