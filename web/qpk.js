// @ts-check
// QpkArchive: reads QPK archives in the browser and in node.
//
// An archive is a 24-byte header, the entries' stored bytes back to back from offset 24, a
// namespace table and the entry table that ends the file (layout in qpk/layout.js, generated
// from the C++ format module; rules in qpk/format.js).
//
// Opening reads the header and the tables only, and refuses an archive that breaks any rule
// they decide (layout, order, repeats, groups, flags, reserved bytes, payloads tiling their
// region) with a QpkError listing every problem: the same lines `qpk verify` prints. Each read
// then checks its entry's frame; verify() reads them all.
import { decodeFrame, decoderReady, FrameError } from './zstd_frame.js';
import { ENTRY_RECORD_SIZE, HEADER_SIZE } from './qpk/layout.js';
import { QpkError, corrupt } from './qpk/errors.js';
import { entryName, hex8, parseGroups, parseHeader, parseRecords, tableProblems } from './qpk/format.js';
import { HttpRangeSource } from './qpk/http_source.js';

export { ENTRY_RECORD_SIZE, FLAG_COMPRESSED, FLAG_PRUNED, GROUP_RECORD_SIZE, HEADER_SIZE, LABEL_SIZE } from './qpk/layout.js';
export { QpkError } from './qpk/errors.js';
export { displayLabel } from './qpk/labels.js';
export { flagsText, formatId } from './qpk/format.js';
export { HttpRangeSource } from './qpk/http_source.js';

/** @typedef {import('./qpk/format.js').QpkEntry} QpkEntry */
/** @typedef {import('./qpk/format.js').QpkGroup} QpkGroup */
/** @typedef {import('./qpk/format.js').Header} Header */

/**
 * Where an archive's bytes come from. `read` resolves to exactly `length` bytes.
 * @typedef {object} ByteSource
 * @property {number} length
 * @property {(offset: number, length: number) => Promise<Uint8Array>} read
 */

export class QpkArchive {
  /**
   * @param {ByteSource} source @param {Header} header @param {QpkGroup[]} groups @param {QpkEntry[]} entries
   */
  constructor(source, header, groups, entries) {
    /** @private */ this.source = source;
    this.header = header;
    /** Namespace groups, in table order. */
    this.groups = groups;
    /** Entries in table order. @type {QpkEntry[]} */
    this.entries = entries;
    /** namespace -> id -> entry @private @type {Map<string, Map<number, QpkEntry>>} */
    this.index = new Map();
    for (const e of entries) {
      let ids = this.index.get(e.namespace);
      if (!ids) this.index.set(e.namespace, (ids = new Map()));
      ids.set(e.id, e);
    }
  }

  /** Length of the archive file in bytes. */
  get fileLength() {
    return this.source.length;
  }

  /** @param {Uint8Array} bytes */
  static fromBytes(bytes) {
    return QpkArchive.open({ length: bytes.length, read: async (offset, length) => bytes.subarray(offset, offset + length) });
  }

  /** @param {Blob} blob a File from a picker or a drop, or any Blob */
  static fromBlob(blob) {
    return QpkArchive.open({
      length: blob.size,
      read: async (offset, length) => new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer()),
    });
  }

  /**
   * Opens an archive over HTTP Range requests: one for the header, one for both tables, then
   * one per entry read. The whole file is never fetched; a server that ignores ranges is refused.
   * @param {string | URL} url
   * @param {{fetch?: typeof fetch}} [options]
   */
  static async fromUrl(url, options = {}) {
    return QpkArchive.open(await HttpRangeSource.open(String(url), options.fetch ?? globalThis.fetch.bind(globalThis)));
  }

  /** @param {ByteSource} source */
  static async open(source) {
    const header = parseHeader(await source.read(0, Math.min(HEADER_SIZE, source.length)), source.length);
    const tableStart = header.indexOffset - header.namespaceTableSize;
    const tables = await source.read(tableStart, header.namespaceTableSize + header.entryCount * ENTRY_RECORD_SIZE);
    const groups = parseGroups(tables.subarray(0, header.namespaceTableSize));
    const records = parseRecords(tables.subarray(header.namespaceTableSize));
    const problems = tableProblems(header, groups, records, source.length);
    if (problems.length) throw corrupt(problems.join('; '), problems);
    return new QpkArchive(source, header, groups, records.map((r) => r.entry));
  }

  /**
   * The entry stored under (namespace, id), or undefined.
   * @param {string} namespace the label or its display form
   * @param {number} id
   */
  find(namespace, id) {
    return this.index.get(namespace)?.get(id >>> 0);
  }

  /**
   * The entry's resource bytes, decompressed and checked to be exactly `size` long.
   * @param {string | QpkEntry} namespaceOrEntry
   * @param {number} [id]
   * @returns {Promise<Uint8Array>}
   */
  async read(namespaceOrEntry, id) {
    const entry = typeof namespaceOrEntry === 'string' ? this.find(namespaceOrEntry, /** @type {number} */ (id)) : namespaceOrEntry;
    if (!entry) throw new QpkError(`No entry ${namespaceOrEntry}:0x${hex8((id ?? 0) >>> 0)} in the archive`);
    const stored = entry.storedSize === 0 ? new Uint8Array(0) : await this.source.read(entry.offset, entry.storedSize);
    if (!entry.compressed) return stored;
    await decoderReady();
    try {
      return decodeFrame(stored, entry.size);
    } catch (error) {
      if (!(error instanceof FrameError)) throw error;
      throw corrupt(`entry ${entryName(entry)}: ${error.message}`);
    }
  }

  /**
   * Reads and checks every entry's frame: with the checks made on opening, every rule the
   * command-line verifier applies. Resolves to the problems, one line each; none for a sound archive.
   * @returns {Promise<string[]>}
   */
  async verify() {
    const problems = [];
    for (const [i, entry] of this.entries.entries()) {
      if (!entry.compressed) continue;
      try {
        await this.read(entry);
      } catch (error) {
        if (!(error instanceof QpkError)) throw error;
        problems.push(`entry ${i} ${error.message.replace(/^Corruption detected: entry (\S+): /, '($1): ')}`);
      }
    }
    return problems;
  }
}

