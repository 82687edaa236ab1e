// @ts-check
// QpkArchive: reads QPK archives in the browser and in node.
//
// An archive is a 24-byte header, the entries' stored bytes back to back from offset 24, a
// namespace table and the entry table that ends the file (layout in qpk/layout.js, generated
// from the C++ format module; rules in qpk/format.js).
//
// Opened eagerly (the default), it reads the header and both tables, and refuses an archive
// that breaks any rule they decide (layout, order, repeats, groups, flags, reserved bytes,
// payloads tiling their region) with a QpkError listing every problem: the same lines
// `qpk verify` prints. Opened lazily, it reads the header and the namespace table, holds them to
// their own rules, and reads the entry table page by page as lookups need it (qpk/lazy_table.js),
// each page held to the rules one page can break; loadTable() reads the rest and applies the
// whole-table rules. Either way each read checks its entry's frame; verify() reads them all.
import { ENTRY_RECORD_SIZE, HEADER_SIZE } from './qpk/layout.js';
import { QpkError, corrupt, damage, problem, problemLine } from './qpk/errors.js';
import { namespaceTableProblems, parseGroups, parseHeader, parseRecords, tableProblems } from './qpk/format.js';
import { HttpRangeSource } from './qpk/http_source.js';
import { LazyTable, PAGE_RECORDS } from './qpk/lazy_table.js';
import { mergeRanges } from './qpk/ranges.js';
import { gatedRead } from './qpk/gate.js';
import { entryName } from './qpk/hex.js';

export { ENTRY_RECORD_SIZE, FLAG_COMPRESSED, FLAG_PRUNED, GROUP_RECORD_SIZE, HEADER_SIZE, LABEL_SIZE } from './qpk/layout.js';
export { QpkError, problemLine } from './qpk/errors.js';
export { displayLabel } from './qpk/labels.js';
export { flagsText } from './qpk/format.js';
export { entryName, formatId } from './qpk/hex.js';
export { HttpRangeSource } from './qpk/http_source.js';
export { CACHE_BYTES, PAGE_RECORDS } from './qpk/lazy_table.js';
export { MERGE_GAP } from './qpk/ranges.js';

/** @typedef {import('./qpk/format.js').QpkEntry} QpkEntry */
/** @typedef {import('./qpk/format.js').QpkGroup} QpkGroup */
/** @typedef {import('./qpk/format.js').Header} Header */

/**
 * Where an archive's bytes come from. `read` resolves to exactly `length` bytes.
 * @typedef {object} ByteSource
 * @property {number} length
 * @property {(offset: number, length: number) => Promise<Uint8Array>} read
 */

/**
 * How to open an archive. `lazy` reads the entry table page by page as lookups need it;
 * `pageRecords` (records a page, default PAGE_RECORDS) and `cacheBytes` (the page cache's
 * bound, default CACHE_BYTES) tune it.
 * @typedef {object} OpenOptions
 * @property {boolean} [lazy]
 * @property {number} [pageRecords]
 * @property {number} [cacheBytes]
 */

/** One entry asked for: its namespace and id, or the entry itself. @typedef {[string, number] | QpkEntry} EntryKey */

// The zstd decoder (a 76 KB module) loads with the first compressed entry read, not with the
// reader: a page shows an archive's table without waiting for it.
/** @type {Promise<typeof import('./zstd_frame.js')> | null} */
let frameModule = null;
const loadFrames = async () => {
  const frames = await (frameModule ??= import('./zstd_frame.js'));
  await frames.decoderReady();
  return frames;
};

/** @param {Uint8Array} bytes @returns {ByteSource} */
const bytesSource = (bytes) => ({ length: bytes.length, read: async (offset, length) => bytes.subarray(offset, offset + length) });

/** @param {Blob} blob @returns {ByteSource} */
const blobSource = (blob) => ({
  length: blob.size,
  read: async (offset, length) => new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer()),
});

/** Requests of at most this many bytes read the rest of a lazy archive's table. */
const LOAD_CHUNK_BYTES = 8 * 1024 * 1024;

export class QpkArchive {
  /**
   * @param {ByteSource} source @param {Header} header @param {QpkGroup[]} groups
   * @param {QpkEntry[] | null} entries every entry in table order, or null for a lazy archive
   * @param {LazyTable | null} table the table read page by page, for a lazy archive
   * @param {ByteSource['read']} [readBytes] reads of `source`, at most a few at once, shared with `table`
   */
  constructor(source, header, groups, entries, table = null, readBytes = gatedRead(source)) {
    /** @private */ this.source = source;
    /** @private */ this.readBytes = readBytes;
    this.header = header;
    /** Namespace groups, in table order. */
    this.groups = groups;
    /** Every entry in table order, once known. @private @type {QpkEntry[] | null} */
    this.allEntries = entries;
    /** namespace -> its group @private */
    this.groupOf = new Map(groups.map((g) => [g.namespace, g]));
    /** @private */ this.table = table;
  }

  /** Whether every entry is loaded: true for an eager archive, and for a lazy one after loadTable(). */
  get complete() {
    return this.allEntries !== null;
  }

  /** Entries in table order; a lazy archive has them only after loadTable(). */
  get entries() {
    if (!this.allEntries) throw new QpkError('the archive was opened lazily: its entries are known after loadTable()');
    return this.allEntries;
  }

  /** Length of the archive file in bytes. */
  get fileLength() {
    return this.source.length;
  }

  /** Records per page of the table: a lazy archive reads it by these pages. */
  get pageRecords() {
    return this.table?.pageRecords ?? Math.max(1, this.header.entryCount);
  }

  /** Bytes of table pages a lazy archive holds in its page cache; 0 once the whole table is loaded. */
  get cachedTableBytes() {
    return this.table?.cachedBytes ?? 0;
  }

  /** Pages of the table. */
  get pageCount() {
    return Math.ceil(this.header.entryCount / this.pageRecords);
  }

  /** @param {Uint8Array} bytes @param {OpenOptions} [options] */
  static fromBytes(bytes, options) {
    return QpkArchive.open(bytesSource(bytes), options);
  }

  /** @param {Blob} blob a File from a picker or a drop, or any Blob @param {OpenOptions} [options] */
  static fromBlob(blob, options) {
    return QpkArchive.open(blobSource(blob), options);
  }

  /**
   * Opens an archive over HTTP Range requests, one range each: the header, then both tables
   * (eager) or the namespace table and the first page of the entry table (lazy), then what
   * reads need. The whole file is never fetched; a host that does not answer ranges as asked is
   * refused with what it must change.
   * @param {string | URL} url
   * @param {OpenOptions & {fetch?: typeof fetch}} [options]
   */
  static async fromUrl(url, options = {}) {
    return QpkArchive.open(await HttpRangeSource.open(String(url), options.fetch ?? globalThis.fetch.bind(globalThis)), options);
  }

  /** @param {ByteSource} source @param {OpenOptions} [options] */
  static async open(source, options = {}) {
    const header = parseHeader(await source.read(0, Math.min(HEADER_SIZE, source.length)), source.length);
    return options.lazy ? QpkArchive.openLazily(source, header, options) : QpkArchive.openEagerly(source, header);
  }

  /** @private @param {ByteSource} source @param {Header} header */
  static async openEagerly(source, header) {
    const tableStart = header.indexOffset - header.namespaceTableSize;
    const tables = await source.read(tableStart, header.namespaceTableSize + header.entryCount * ENTRY_RECORD_SIZE);
    const groups = parseGroups(tables.subarray(0, header.namespaceTableSize));
    const records = parseRecords(tables.subarray(header.namespaceTableSize));
    const problems = tableProblems(header, groups, records, source.length);
    if (problems.length) throw corrupt(problems);
    return new QpkArchive(source, header, groups, records.map((r) => r.entry));
  }

  // The namespace table lies just before the entry table: one request takes it and the first
  // page, which a reader showing the table wants first anyway.
  /** @private @param {ByteSource} source @param {Header} header @param {OpenOptions} options */
  static async openLazily(source, header, options) {
    const tableStart = header.indexOffset - header.namespaceTableSize;
    const pageRecords = Math.max(1, Math.floor(options.pageRecords ?? PAGE_RECORDS));
    const firstPage = Math.min(pageRecords, header.entryCount) * ENTRY_RECORD_SIZE;
    const bytes = await source.read(tableStart, header.namespaceTableSize + firstPage);
    const groups = parseGroups(bytes.subarray(0, header.namespaceTableSize));
    const problems = namespaceTableProblems(header, groups, source.length);
    if (problems.length) throw corrupt(problems);
    const readBytes = gatedRead(source);
    const table = new LazyTable({ length: source.length, read: readBytes }, header, groups, { ...options, pageRecords });
    if (firstPage) table.addPage(0, bytes.subarray(header.namespaceTableSize));
    return new QpkArchive(source, header, groups, null, table, readBytes);
  }

  /**
   * The entry stored under (namespace, id), or undefined. Needs every entry loaded (see
   * `complete`); lookup() answers in either mode.
   * @param {string} namespace the label or its display form
   * @param {number} id
   */
  find(namespace, id) {
    if (!this.complete) throw new QpkError('the archive was opened lazily: find() needs loadTable() first; lookup() reads what it needs');
    // The table is sorted, and the group says where the namespace's entries are: a binary
    // search needs no index built on opening.
    const group = this.groupOf.get(namespace);
    if (!group) return undefined;
    const entries = this.entries;
    const wanted = id >>> 0;
    let lo = group.first;
    let hi = group.first + group.count;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (entries[mid].id < wanted) lo = mid + 1;
      else hi = mid;
    }
    return lo < group.first + group.count && entries[lo].id === wanted ? entries[lo] : undefined;
  }

  /**
   * The entry stored under (namespace, id), or undefined, reading the table pages it needs.
   * @param {string} namespace @param {number} id
   */
  async lookup(namespace, id) {
    return (await this.lookupMany([[namespace, id]]))[0];
  }

  /** @private @param {[string, number][]} keys @returns {Promise<(QpkEntry | undefined)[]>} */
  async lookupMany(keys) {
    if (this.complete || !this.table) return keys.map(([namespace, id]) => this.find(namespace, id));
    return this.table.lookupMany(keys);
  }

  /**
   * The entries of page `p` of the table (see pageRecords), in table order.
   * @param {number} p
   */
  async pageEntries(p) {
    if (this.complete || !this.table) return this.entries.slice(p * this.pageRecords, (p + 1) * this.pageRecords);
    return this.table.pageEntries(p);
  }

  /**
   * The entry's resource bytes, decompressed and checked to be exactly `size` long.
   * @param {string | QpkEntry} namespaceOrEntry
   * @param {number} [id]
   * @returns {Promise<Uint8Array>}
   */
  async read(namespaceOrEntry, id) {
    const key = typeof namespaceOrEntry === 'string' ? /** @type {EntryKey} */ ([namespaceOrEntry, id ?? 0]) : namespaceOrEntry;
    return (await this.readMany([key]))[0];
  }

  /**
   * Several entries' bytes, in the order asked, repeats included. The table pages the lookups
   * need and the stored bytes are each fetched in merged requests (qpk/ranges.js): one
   * landblock's records and cells, next to each other in the table and in the file, take a
   * request or two of each.
   * @param {EntryKey[]} keys
   * @returns {Promise<Uint8Array[]>}
   */
  async readMany(keys) {
    const entries = await this.entriesOf(keys);
    const requests = mergeRanges(entries.map((e) => ({ offset: e.offset, length: e.storedSize })));
    /** @type {Uint8Array[]} */
    const stored = new Array(entries.length);
    await Promise.all(requests.map(async (request) => {
      const bytes = await this.readBytes(request.offset, request.length);
      for (const i of request.members) stored[i] = bytes.subarray(entries[i].offset - request.offset, entries[i].offset - request.offset + entries[i].storedSize);
    }));
    const frames = entries.some((e) => e.compressed) ? await loadFrames() : null;
    return entries.map((e, i) => (frames ? decoded(frames, e, stored[i]) : stored[i]));
  }

  /** The entries the keys name; a key that names none is an error. @private @param {EntryKey[]} keys */
  async entriesOf(keys) {
    /** @type {[string, number][]} */
    const asked = [];
    for (const key of keys) if (Array.isArray(key)) asked.push(key);
    const found = await this.lookupMany(asked);
    let next = 0;
    return keys.map((key) => {
      if (!Array.isArray(key)) return key;
      const entry = found[next++];
      if (!entry) throw new QpkError(`No entry ${entryName({ namespace: key[0], id: key[1] })} in the archive`);
      return entry;
    });
  }

  /**
   * Reads the whole entry table and holds it to every rule (a lazy archive then answers as an
   * eager one). Resolves when done; `onProgress(loaded, total)` counts records as they come.
   * A table that breaks a rule is refused as eager opening refuses it.
   * @param {{onProgress?: (loaded: number, total: number) => void}} [options]
   */
  async loadTable({ onProgress } = {}) {
    if (this.complete) return;
    const { entryCount, indexOffset } = this.header;
    const chunkRecords = Math.max(1, Math.floor(LOAD_CHUNK_BYTES / ENTRY_RECORD_SIZE));
    const chunk = (/** @type {number} */ first) => {
      const count = Math.min(chunkRecords, entryCount - first);
      return { first, count, bytes: this.readBytes(indexOffset + first * ENTRY_RECORD_SIZE, count * ENTRY_RECORD_SIZE) };
    };
    /** @type {import('./qpk/format.js').Record[]} */
    const records = [];
    onProgress?.(0, entryCount);
    // The next chunk is on its way while this one is parsed.
    for (let next = entryCount > 0 ? chunk(0) : null; next; ) {
      const { first, count, bytes } = next;
      next = first + count < entryCount ? chunk(first + count) : null;
      next?.bytes.catch(() => {}); // its failure, if any, is reported when it is awaited
      for (const record of parseRecords(await bytes, first)) records.push(record);
      onProgress?.(first + count, entryCount);
    }
    const problems = tableProblems(this.header, this.groups, records, this.source.length);
    if (problems.length) throw corrupt(problems);
    this.allEntries = records.map((r) => r.entry);
    this.table = null;
  }

  /**
   * Reads and checks every entry's frame: with the checks made on opening, every rule the
   * command-line verifier applies. Resolves to the problems, one line each; none for a sound
   * archive. A lazy archive first reads its whole table, and reports what that breaks.
   * @returns {Promise<string[]>}
   */
  async verify() {
    try {
      await this.loadTable();
    } catch (error) {
      if (!(error instanceof QpkError)) throw error;
      return error.lines;
    }
    const problems = [];
    for (const [i, entry] of this.entries.entries()) {
      if (!entry.compressed) continue;
      try {
        await this.read(entry);
      } catch (error) {
        if (!(error instanceof QpkError)) throw error;
        // Listed, a problem names the entry by its index too.
        for (const p of error.problems) problems.push(problemLine({ ...p, entry: { ...p.entry, index: i } }));
      }
    }
    return problems;
  }
}

/**
 * The entry's bytes from its stored bytes, its frame checked.
 * @param {typeof import('./zstd_frame.js')} frames @param {QpkEntry} entry @param {Uint8Array} stored
 */
function decoded(frames, entry, stored) {
  if (!entry.compressed) return stored;
  try {
    return frames.decodeFrame(stored, entry.size);
  } catch (error) {
    if (!(error instanceof frames.FrameError)) throw error;
    throw damage(problem('frame', { name: entryName(entry) }, error.message));
  }
}
