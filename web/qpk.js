// @ts-check
// QpkArchive: reads QPK archives in the browser and in node.
//
// An archive is a 24-byte header (magic "QPK\0", version 2, entry count, entry-table offset,
// namespace-table size), the entries' stored bytes back to back from offset 24, a namespace
// table (a group count, then 40-byte groups: a 32-byte zero-padded label, the first entry's
// index, the entry count) and the entry table that ends the file (60-byte records: label, id,
// type, offset, size, stored size, flags, three reserved zero bytes). Records are sorted by
// (label bytes, id); flag 0x01 marks one zstd frame, 0x04 a pruned resource.
//
// Opening reads the header and the tables only, and checks every rule that they alone decide:
// layout, order, repeats, groups, flags, reserved bytes and that the payloads tile their region.
// A damaged archive is refused with a QpkError that lists every problem. Each read then checks
// its entry's frame. Every length read from the file is bounded by the file's length before
// anything is allocated for it.
import { decodeFrame, decoderReady, FrameError } from './zstd_frame.js';

export const HEADER_SIZE = 24;
export const ENTRY_RECORD_SIZE = 60;
export const GROUP_RECORD_SIZE = 40;
export const LABEL_SIZE = 32;
export const FLAG_COMPRESSED = 0x01;
export const FLAG_PRUNED = 0x04;
const KNOWN_FLAGS = FLAG_COMPRESSED | FLAG_PRUNED;
const MAGIC = [0x51, 0x50, 0x4b, 0x00];
const VERSION = 2;

/**
 * @typedef {object} QpkEntry
 * @property {string} namespace  the label's display form (see displayLabel)
 * @property {number} id
 * @property {number} type       the file-type code
 * @property {number} offset
 * @property {number} size       bytes of the resource
 * @property {number} storedSize bytes in the file
 * @property {boolean} compressed
 * @property {boolean} pruned
 */

/**
 * @typedef {object} QpkGroup
 * @property {string} namespace
 * @property {number} first
 * @property {number} count
 */

/**
 * Where an archive's bytes come from. `read` resolves to exactly `length` bytes.
 * @typedef {object} ByteSource
 * @property {number} length
 * @property {(offset: number, length: number) => Promise<Uint8Array>} read
 */

export class QpkError extends Error {
  /** @param {string} message @param {string[]} [problems] */
  constructor(message, problems = []) {
    super(message);
    this.name = 'QpkError';
    /** Every problem found, one line each. */
    this.problems = problems;
  }
}

const corrupt = (/** @type {string} */ text, /** @type {string[]} */ problems = [text]) =>
  new QpkError(`Corruption detected: ${text}`, problems);

/**
 * A label as people read it: printable ASCII and well-formed UTF-8 stay, a backslash is
 * written \\ and any other byte \xNN. Labels without backslashes or control bytes are their
 * own display form, and the form is the same the command-line inspector shows and accepts.
 * @param {Uint8Array} label
 */
export function displayLabel(label) {
  let out = '';
  for (let at = 0; at < label.length; ) {
    const c = label[at];
    const sequence = utf8SequenceLength(label, at);
    if (c === 0x5c) out += '\\\\';
    else if (c >= 0x20 && c < 0x7f) out += String.fromCharCode(c);
    else if (sequence > 1) {
      out += new TextDecoder().decode(label.subarray(at, at + sequence));
      at += sequence;
      continue;
    } else out += `\\x${c.toString(16).toUpperCase().padStart(2, '0')}`;
    ++at;
  }
  return out;
}

/** Length of the well-formed UTF-8 sequence of two or more bytes at `at`, or 0. @param {Uint8Array} s @param {number} at */
function utf8SequenceLength(s, at) {
  const lead = s[at];
  let length = 0;
  let low = 0x80;
  let high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead === 0xe0) low = 0xa0;
    if (lead === 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead === 0xf0) low = 0x90;
    if (lead === 0xf4) high = 0x8f;
  } else return 0;
  if (s.length - at < length || s[at + 1] < low || s[at + 1] > high) return 0;
  for (let i = 2; i < length; ++i) if (s[at + i] < 0x80 || s[at + i] > 0xbf) return 0;
  return length;
}

/**
 * Compares two zero-padded labels as 32 unsigned bytes: `a` at `atA`, `b` at `atB`.
 * @param {Uint8Array} a @param {Uint8Array} b @param {number} [atA] @param {number} [atB]
 */
function compareLabels(a, b, atA = 0, atB = 0) {
  for (let i = 0; i < LABEL_SIZE; ++i) if (a[atA + i] !== b[atB + i]) return a[atA + i] - b[atB + i];
  return 0;
}

/** Little-endian reads over one table. */
class Cursor {
  /** @param {Uint8Array} bytes */
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.at = 0;
  }
  remaining() {
    return this.bytes.length - this.at;
  }
  u8() {
    return this.view.getUint8(this.at++);
  }
  u16() {
    const v = this.view.getUint16(this.at, true);
    this.at += 2;
    return v;
  }
  u32() {
    const v = this.view.getUint32(this.at, true);
    this.at += 4;
    return v;
  }
  // Exact below 2^53; any offset above that lies far outside every file and is reported so.
  u64() {
    const low = this.u32();
    return this.u32() * 2 ** 32 + low;
  }
  /** @param {number} n */
  take(n) {
    const slice = this.bytes.subarray(this.at, this.at + n);
    this.at += n;
    return slice;
  }
}

/**
 * The 32-byte field as a label: 1 to 32 non-zero bytes, then nothing but zeros.
 * @param {Uint8Array} field
 */
function labelFromField(field) {
  let length = field.indexOf(0);
  if (length < 0) length = field.length;
  if (length === 0) throw new Error('Invalid namespace: namespace label cannot be empty');
  const label = field.subarray(0, length);
  if (field.subarray(length).some((b) => b !== 0))
    throw new Error(`namespace field of '${displayLabel(label)}' has bytes after its zero padding`);
  return displayLabel(label);
}

/**
 * @typedef {object} Header
 * @property {number} entryCount
 * @property {number} indexOffset
 * @property {number} namespaceTableSize
 */

/** @param {Uint8Array} head @param {number} fileLength @returns {Header} */
function parseHeader(head, fileLength) {
  if (head.length < HEADER_SIZE)
    throw corrupt(`file of ${fileLength} bytes is shorter than the ${HEADER_SIZE}-byte header`);
  if (MAGIC.some((b, i) => head[i] !== b)) throw new QpkError('Invalid magic for format: QPK');
  const cursor = new Cursor(head);
  cursor.take(4);
  const version = cursor.u32();
  if (version !== VERSION) throw new QpkError(`Unsupported version: ${version}`);
  const header = { entryCount: cursor.u32(), indexOffset: cursor.u64(), namespaceTableSize: cursor.u32() };
  if (header.entryCount === 0 && header.indexOffset === 0 && header.namespaceTableSize === 0)
    throw corrupt('unfinished archive');
  const problem = tablePositionProblem(header, fileLength);
  if (problem) throw corrupt(problem);
  return header;
}

/** Why the tables cannot be where the header puts them, or ''. @param {Header} h @param {number} fileLength */
function tablePositionProblem(h, fileLength) {
  if (h.indexOffset > fileLength)
    return `entry table offset ${h.indexOffset} lies beyond the end of the ${fileLength}-byte file`;
  if (h.entryCount * ENTRY_RECORD_SIZE > fileLength - h.indexOffset)
    return `entry table of ${h.entryCount} records at offset ${h.indexOffset} runs past the end of the ${fileLength}-byte file`;
  if (h.namespaceTableSize < 4) return `namespace table of ${h.namespaceTableSize} bytes cannot hold its group count`;
  if (h.namespaceTableSize > h.indexOffset)
    return `namespace table of ${h.namespaceTableSize} bytes ending at offset ${h.indexOffset} would start before the file`;
  return '';
}

/** @param {Uint8Array} table @returns {QpkGroup[]} */
function parseGroups(table) {
  const cursor = new Cursor(table);
  const count = cursor.u32();
  if (count > Math.floor(cursor.remaining() / GROUP_RECORD_SIZE))
    throw corrupt(`namespace table of ${table.length} bytes cannot hold its ${count} groups`);
  const groups = [];
  for (let k = 0; k < count; ++k) {
    let namespace;
    try {
      namespace = labelFromField(cursor.take(LABEL_SIZE));
    } catch (error) {
      throw corrupt(`namespace group ${k}: ${/** @type {Error} */ (error).message}`);
    }
    groups.push({ namespace, first: cursor.u32(), count: cursor.u32() });
  }
  return groups;
}

/**
 * @typedef {object} Record
 * @property {Uint8Array} table  the entry table
 * @property {number} label      where the record's 32-byte label field starts in it
 * @property {QpkEntry} entry
 * @property {number} flags
 * @property {number} reserved
 */

/** @param {Uint8Array} table @returns {Record[]} */
function parseRecords(table) {
  const cursor = new Cursor(table);
  /** @type {Record[]} */
  const records = [];
  while (cursor.remaining() > 0) {
    // Neighbours mostly share a namespace: its text is made once per run of equal labels.
    const label = cursor.at;
    const previous = records.at(-1);
    let namespace = previous && compareLabels(table, table, previous.label, label) === 0 ? previous.entry.namespace : '';
    cursor.at += LABEL_SIZE;
    try {
      namespace ||= labelFromField(table.subarray(label, label + LABEL_SIZE));
    } catch (error) {
      throw corrupt(`entry ${records.length}: ${/** @type {Error} */ (error).message}`);
    }
    const id = cursor.u32();
    const type = cursor.u32();
    const offset = cursor.u64();
    const size = cursor.u32();
    const storedSize = cursor.u32();
    const flags = cursor.u8();
    const reserved = cursor.u8() | cursor.u16();
    const compressed = (flags & FLAG_COMPRESSED) !== 0;
    const pruned = (flags & FLAG_PRUNED) !== 0;
    records.push({ table, label, flags, reserved, entry: { namespace, id, type, offset, size, storedSize, compressed, pruned } });
  }
  return records;
}

const hex8 = (/** @type {number} */ n) => n.toString(16).toUpperCase().padStart(8, '0');
const entryName = (/** @type {QpkEntry} */ e) => `${e.namespace}:0x${hex8(e.id)}`;
/** @param {Record} a @param {Record} b */
const compareRecords = (a, b) => compareLabels(a.table, b.table, a.label, b.label) || a.entry.id - b.entry.id;

/** @param {QpkEntry} e */
function uncompressedSizeMismatch(e) {
  if (e.compressed || e.storedSize === e.size) return '';
  return `stored uncompressed, but its stored size ${e.storedSize} differs from its size ${e.size}`;
}

/**
 * Every problem the header and the tables show, one line each, in the order the command-line
 * verifier reports them.
 * @param {Header} header @param {QpkGroup[]} groups @param {Record[]} records @param {number} fileLength
 */
function tableProblems(header, groups, records, fileLength) {
  /** @type {string[]} */
  const problems = [];
  const regionEnd = header.indexOffset - header.namespaceTableSize;
  checkLayout(header, groups.length, records.length, fileLength, problems);
  checkOrder(records, problems);
  checkGroups(groups, records, problems);
  checkRecords(records, regionEnd, problems);
  checkPayloadRegion(records, regionEnd, problems);
  return problems;
}

/** @param {Header} h @param {number} groupCount @param {number} entryCount @param {number} fileLength @param {string[]} problems */
function checkLayout(h, groupCount, entryCount, fileLength, problems) {
  const tableStart = h.indexOffset - h.namespaceTableSize;
  if (tableStart < HEADER_SIZE)
    problems.push(`namespace table starts at offset ${tableStart}, inside the ${HEADER_SIZE}-byte header`);
  const expectedSize = 4 + GROUP_RECORD_SIZE * groupCount;
  if (h.namespaceTableSize !== expectedSize)
    problems.push(`namespace table is ${h.namespaceTableSize} bytes; its ${groupCount} groups take ${expectedSize}`);
  const tableEnd = h.indexOffset + ENTRY_RECORD_SIZE * entryCount;
  if (tableEnd !== fileLength) problems.push(`entry table ends at offset ${tableEnd}, but the file is ${fileLength} bytes`);
}

/** @param {Record[]} records @param {string[]} problems */
function checkOrder(records, problems) {
  let strictlyAscending = true;
  for (let i = 1; i < records.length; ++i) {
    const order = compareRecords(records[i - 1], records[i]);
    if (order >= 0) strictlyAscending = false;
    if (order > 0)
      problems.push(`entry ${i} (${entryName(records[i].entry)}) is out of order after entry ${i - 1} (${entryName(records[i - 1].entry)})`);
  }
  if (strictlyAscending) return;
  // Repeats need not be neighbours in an unsorted table: look for them in a sorted order.
  const order = records.map((_, i) => i).sort((a, b) => compareRecords(records[a], records[b]) || a - b);
  for (let k = 1; k < order.length; ++k) {
    const earlier = records[order[k - 1]];
    if (compareRecords(earlier, records[order[k]]) === 0)
      problems.push(`entry ${order[k]} repeats ${entryName(earlier.entry)} of entry ${order[k - 1]}`);
  }
}

/** @param {QpkGroup[]} groups @param {Record[]} records @param {string[]} problems */
function checkGroups(groups, records, problems) {
  const entryCount = records.length;
  let expectedFirst = 0;
  let checkedEnd = 0; // entries below this were matched against a group already
  const seen = new Set();
  groups.forEach((g, k) => {
    const label = g.namespace;
    if (g.first !== expectedFirst) problems.push(`namespace group ${k} (${label}) starts at entry ${g.first}, expected ${expectedFirst}`);
    if (g.count === 0) problems.push(`namespace group ${k} (${label}) is empty`);
    const end = g.first + g.count;
    if (end > entryCount) problems.push(`namespace group ${k} (${label}) runs past the ${entryCount}-entry table`);
    for (let i = Math.max(g.first, checkedEnd); i < Math.min(end, entryCount); ++i) {
      if (records[i].entry.namespace !== label)
        problems.push(`entry ${i} (${entryName(records[i].entry)}) lies in namespace group ${k} (${label})`);
    }
    checkedEnd = Math.max(checkedEnd, end);
    if (seen.has(label)) problems.push(`namespace group ${k} repeats namespace ${label}`);
    else if (k > 0 && compareLabels(labelBytes(label), labelBytes(groups[k - 1].namespace)) < 0)
      problems.push(`namespace group ${k} (${label}) is out of order after group ${k - 1} (${groups[k - 1].namespace})`);
    seen.add(label);
    expectedFirst = end;
  });
  if (expectedFirst !== entryCount)
    problems.push(`namespace groups end at entry ${expectedFirst}, but the table holds ${entryCount} entries`);
}

/** @param {number} offset @param {number} storedSize @param {number} regionEnd */
function inPayloadRegion(offset, storedSize, regionEnd) {
  return offset >= HEADER_SIZE && offset <= regionEnd && storedSize <= regionEnd - offset;
}

/** @param {Record[]} records @param {number} regionEnd @param {string[]} problems */
function checkRecords(records, regionEnd, problems) {
  records.forEach(({ entry: e, flags, reserved }, i) => {
    const name = () => entryName(e);
    const unknown = flags & ~KNOWN_FLAGS;
    if (unknown) problems.push(`entry ${i} (${name()}) has unknown flag bits 0x${unknown.toString(16).toUpperCase().padStart(2, '0')}`);
    if (reserved) problems.push(`entry ${i} (${name()}) has non-zero reserved bytes`);
    if (!inPayloadRegion(e.offset, e.storedSize, regionEnd)) {
      problems.push(`entry ${i} (${name()}) stores ${e.storedSize} bytes at offset ${e.offset}, outside the payload region [${HEADER_SIZE}, ${regionEnd})`);
      return;
    }
    const mismatch = uncompressedSizeMismatch(e);
    if (mismatch) problems.push(`entry ${i} (${name()}): ${mismatch}`);
  });
}

// Payloads fill the region between the header and the namespace table back to back: a byte
// that belongs to no entry or to two of them is damage. Entries outside the region were
// reported already; empty ones occupy nothing.
/** @param {Record[]} records @param {number} regionEnd @param {string[]} problems */
function checkPayloadRegion(records, regionEnd, problems) {
  const order = [];
  for (let i = 0; i < records.length; ++i) {
    const e = records[i].entry;
    if (e.storedSize > 0 && inPayloadRegion(e.offset, e.storedSize, regionEnd)) order.push(i);
  }
  order.sort((a, b) => records[a].entry.offset - records[b].entry.offset || a - b);
  let covered = HEADER_SIZE;
  let previous = 0;
  for (const i of order) {
    const e = records[i].entry;
    if (e.offset > covered) problems.push(`payload bytes [${covered}, ${e.offset}) belong to no entry`);
    else if (e.offset < covered)
      problems.push(`entry ${i} (${entryName(e)}) at offset ${e.offset} overlaps the stored bytes of entry ${previous} (${entryName(records[previous].entry)})`);
    if (e.offset + e.storedSize > covered) {
      covered = e.offset + e.storedSize;
      previous = i;
    }
  }
  if (covered < regionEnd) problems.push(`payload bytes [${covered}, ${regionEnd}) belong to no entry`);
}

/** The zero-padded field of a display-form label (used only for labels read from the file). @param {string} label */
function labelBytes(label) {
  const field = new Uint8Array(LABEL_SIZE);
  field.set(parseDisplayLabel(label).subarray(0, LABEL_SIZE));
  return field;
}

/** The label bytes of a display form. @param {string} text */
function parseDisplayLabel(text) {
  const parts = [];
  const encoder = new TextEncoder();
  for (let at = 0; at < text.length; ) {
    if (text[at] === '\\' && text[at + 1] === '\\') {
      parts.push(0x5c);
      at += 2;
    } else if (text[at] === '\\' && text[at + 1] === 'x' && /^[0-9A-Fa-f]{2}$/.test(text.slice(at + 2, at + 4))) {
      parts.push(parseInt(text.slice(at + 2, at + 4), 16));
      at += 4;
    } else {
      const codePoint = /** @type {number} */ (text.codePointAt(at));
      const char = String.fromCodePoint(codePoint);
      parts.push(...encoder.encode(char));
      at += char.length;
    }
  }
  return new Uint8Array(parts);
}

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

/**
 * Byte ranges of a file on an HTTP server. The file's validator (ETag, else Last-Modified) from
 * the first answer goes with every later request as If-Range, so a file replaced on the server
 * is noticed instead of mixing bytes of two files.
 */
export class HttpRangeSource {
  /** @param {string} url @param {typeof fetch} fetchImpl @param {number} length @param {string} validator */
  constructor(url, fetchImpl, length, validator) {
    this.url = url;
    this.fetch = fetchImpl;
    this.length = length;
    this.validator = validator;
    /** Requests made and body bytes received, for whoever wants to show the cost. */
    this.requests = 1;
    this.bytesFetched = 0;
  }

  /** @param {string} url @param {typeof fetch} fetchImpl */
  static async open(url, fetchImpl) {
    const response = await rangeRequest(fetchImpl, url, 0, HEADER_SIZE, '');
    const validator = response.headers.get('ETag') ?? response.headers.get('Last-Modified') ?? '';
    if (response.status === 416) {
      const total = /^bytes \*\/(\d+)$/.exec(response.headers.get('Content-Range') ?? '');
      await response.body?.cancel();
      if (!total) throw new QpkError(`${url}: the server refused the range request without naming the file's length`);
      return new HttpRangeSource(url, fetchImpl, Number(total[1]), validator).withHead(new Uint8Array(0));
    }
    const { start, length } = contentRange(response, url);
    if (start !== 0) throw new QpkError(`${url}: the server answered with bytes from offset ${start}, not 0`);
    const source = new HttpRangeSource(url, fetchImpl, length, validator);
    return source.withHead(await source.body(response, Math.min(HEADER_SIZE, length)));
  }

  /** @private @param {Uint8Array} head */
  withHead(head) {
    this.head = head;
    return this;
  }

  /** @param {number} offset @param {number} length */
  async read(offset, length) {
    if (length === 0) return new Uint8Array(0);
    if (this.head && offset === 0 && length <= this.head.length) return this.head.subarray(0, length);
    ++this.requests;
    const response = await rangeRequest(this.fetch, this.url, offset, length, this.validator);
    if (response.status === 200) {
      await response.body?.cancel();
      throw new QpkError(`${this.url} changed on the server since it was opened`);
    }
    const range = contentRange(response, this.url);
    if (range.start !== offset || range.length !== this.length)
      throw new QpkError(`${this.url}: asked for bytes from offset ${offset} of ${this.length}, got offset ${range.start} of ${range.length}`);
    return this.body(response, length);
  }

  /** The response's body, which must be exactly `length` bytes. @private @param {Response} response @param {number} length */
  async body(response, length) {
    const bytes = new Uint8Array(await response.arrayBuffer());
    this.bytesFetched += bytes.length;
    if (bytes.length !== length) throw new QpkError(`${this.url}: expected ${length} bytes, received ${bytes.length}`);
    return bytes;
  }
}

/** @param {typeof fetch} fetchImpl @param {string} url @param {number} offset @param {number} length @param {string} validator */
async function rangeRequest(fetchImpl, url, offset, length, validator) {
  /** @type {Record<string, string>} */
  const headers = { Range: `bytes=${offset}-${offset + length - 1}` };
  if (validator) headers['If-Range'] = validator;
  const response = await fetchImpl(url, { headers, cache: 'no-store' });
  if (response.status === 200 && !validator) {
    await response.body?.cancel();
    throw new QpkError(`${url}: the server does not answer range requests, and the whole file is not fetched`);
  }
  if (response.status !== 206 && response.status !== 200 && response.status !== 416) {
    await response.body?.cancel();
    throw new QpkError(`${url}: HTTP ${response.status} ${response.statusText}`);
  }
  return response;
}

/** The first offset and the file length a 206 answer names. @param {Response} response @param {string} url */
function contentRange(response, url) {
  const match = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(response.headers.get('Content-Range') ?? '');
  if (response.status !== 206 || !match) throw new QpkError(`${url}: the answer has no usable Content-Range`);
  return { start: Number(match[1]), length: Number(match[3]) };
}
