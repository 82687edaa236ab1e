// @ts-check
// The archive's rules: the header, the namespace table and the entry table parsed, and every
// rule they alone decide checked. Problems are data (qpk/errors.js) that render as the
// command-line verifier's lines.
// Every length read from the file is bounded by the file's length before anything is allocated.
import { ENTRY_RECORD_SIZE, FLAG_COMPRESSED, FLAG_NAMES, FLAG_PRUNED, GROUP_RECORD_SIZE, HEADER_SIZE, KNOWN_FLAGS, LABEL_SIZE, MAGIC, VERSION } from './layout.js';
import { corrupt, damage, headerError, problem } from './errors.js';
import { compareLabels, displayLabel, labelBytes, labelFromField } from './labels.js';
import { entryName, hex } from './hex.js';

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
 * @property {number} flags      the flag bits as stored
 */

/** @typedef {import('./errors.js').Problem} Problem */
/** @typedef {import('./errors.js').ProblemEntry} ProblemEntry */

/**
 * @typedef {object} QpkGroup
 * @property {string} namespace
 * @property {number} first
 * @property {number} count
 */

/**
 * Flag bits as every listing spells them: "compressed,pruned", "-" for none, unknown bits as
 * one 0xNN word.
 * @param {number} flags
 */
export function flagsText(flags) {
  const words = FLAG_NAMES.filter(([bit]) => flags & bit).map(([, name]) => name);
  const unknown = flags & ~KNOWN_FLAGS;
  if (unknown) words.push(`0x${hex(unknown, 2)}`);
  return words.length ? words.join(',') : '-';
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
 * @typedef {object} Header
 * @property {number} entryCount
 * @property {number} indexOffset
 * @property {number} namespaceTableSize
 */

/** @param {Uint8Array} head @param {number} fileLength @returns {Header} */
export function parseHeader(head, fileLength) {
  if (head.length < HEADER_SIZE)
    throw damage(problem('header', null, `file of ${fileLength} bytes is shorter than the ${HEADER_SIZE}-byte header`));
  if (MAGIC.some((b, i) => head[i] !== b)) throw headerError('Invalid magic for format: QPK');
  const cursor = new Cursor(head);
  cursor.take(4);
  const version = cursor.u32();
  if (version !== VERSION) throw headerError(`Unsupported version: ${version}`);
  const header = { entryCount: cursor.u32(), indexOffset: cursor.u64(), namespaceTableSize: cursor.u32() };
  if (header.entryCount === 0 && header.indexOffset === 0 && header.namespaceTableSize === 0)
    throw headerError('unfinished archive: the header still holds the placeholder values written before the tables');
  const misplaced = tablePositionProblem(header, fileLength);
  if (misplaced) throw damage(problem('header', null, misplaced));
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
export function parseGroups(table) {
  const cursor = new Cursor(table);
  const count = cursor.u32();
  if (count > Math.floor(cursor.remaining() / GROUP_RECORD_SIZE))
    throw damage(problem('group', null, `namespace table of ${table.length} bytes cannot hold its ${count} groups`));
  const groups = [];
  for (let k = 0; k < count; ++k) {
    let namespace;
    try {
      namespace = labelFromField(cursor.take(LABEL_SIZE));
    } catch (error) {
      throw damage(problem('label', null, `namespace group ${k}: ${/** @type {Error} */ (error).message}`));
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

/**
 * The records of a whole entry table, or of one page of it whose first record is entry `base`.
 * @param {Uint8Array} table @param {number} [base] @returns {Record[]}
 */
export function parseRecords(table, base = 0) {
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
      throw damage(problem('label', { index: base + records.length }, /** @type {Error} */ (error).message));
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
    records.push({ table, label, flags, reserved, entry: { namespace, id, type, offset, size, storedSize, compressed, pruned, flags } });
  }
  return records;
}

/** @param {Record} a @param {Record} b */
const compareRecords = (a, b) => compareLabels(a.table, b.table, a.label, b.label) || a.entry.id - b.entry.id;

/** Entry `index`, named, as a problem concerns it. @param {number} index @param {QpkEntry} e @returns {ProblemEntry} */
const entryAt = (index, e) => ({ index, name: entryName(e) });

/** @param {QpkEntry} e */
export function uncompressedSizeMismatch(e) {
  if (e.compressed || e.storedSize === e.size) return '';
  return `stored uncompressed, but its stored size ${e.storedSize} differs from its size ${e.size}`;
}

/**
 * Every problem the header and the tables show, in the order the command-line
 * verifier reports them.
 * @param {Header} header @param {QpkGroup[]} groups @param {Record[]} records @param {number} fileLength
 */
export function tableProblems(header, groups, records, fileLength) {
  /** @type {Problem[]} */
  const problems = [];
  const regionEnd = payloadRegionEnd(header);
  checkLayout(header, groups.length, records.length, fileLength, problems);
  checkOrder(records, 0, problems);
  checkGroups(groups, records.length, records, problems);
  checkRecords(records, 0, regionEnd, problems);
  checkPayloadRegion(records, regionEnd, problems);
  return problems;
}

/**
 * What the header and the namespace table alone decide, for an archive whose entry table is
 * read page by page: the layout and the groups' own rules, in the verifier's order.
 * @param {Header} header @param {QpkGroup[]} groups @param {number} fileLength
 */
export function namespaceTableProblems(header, groups, fileLength) {
  /** @type {Problem[]} */
  const problems = [];
  checkLayout(header, groups.length, header.entryCount, fileLength, problems);
  checkGroups(groups, header.entryCount, null, problems);
  return problems;
}

/**
 * What one page of the entry table (entries `base` onwards) can break on its own: order and
 * repeats within the page, each record in its namespace group, flags, reserved bytes, and a
 * payload inside the payload region. Problems name entries as the whole-table checks do.
 * @param {Header} header @param {QpkGroup[]} groups @param {Record[]} page @param {number} base
 */
export function pageProblems(header, groups, page, base) {
  /** @type {Problem[]} */
  const problems = [];
  checkOrder(page, base, problems);
  const end = base + page.length;
  groups.forEach((g, k) => {
    const from = Math.max(g.first, base);
    const to = Math.min(g.first + g.count, end);
    for (let i = from; i < to; ++i) checkMembership(page[i - base].entry, i, g, k, problems);
  });
  checkRecords(page, base, payloadRegionEnd(header), problems);
  return problems;
}

/** Where the payload region ends: the namespace table's start. @param {Header} header */
const payloadRegionEnd = (header) => header.indexOffset - header.namespaceTableSize;

/** @param {Header} h @param {number} groupCount @param {number} entryCount @param {number} fileLength @param {Problem[]} problems */
function checkLayout(h, groupCount, entryCount, fileLength, problems) {
  const tableStart = h.indexOffset - h.namespaceTableSize;
  if (tableStart < HEADER_SIZE)
    problems.push(problem('layout', null, `namespace table starts at offset ${tableStart}, inside the ${HEADER_SIZE}-byte header`));
  const expectedSize = 4 + GROUP_RECORD_SIZE * groupCount;
  if (h.namespaceTableSize !== expectedSize)
    problems.push(problem('layout', null, `namespace table is ${h.namespaceTableSize} bytes; its ${groupCount} groups take ${expectedSize}`));
  const tableEnd = h.indexOffset + ENTRY_RECORD_SIZE * entryCount;
  if (tableEnd !== fileLength) problems.push(problem('layout', null, `entry table ends at offset ${tableEnd}, but the file is ${fileLength} bytes`));
}

/** @param {Record[]} records @param {number} base index of records[0] @param {Problem[]} problems */
function checkOrder(records, base, problems) {
  let strictlyAscending = true;
  for (let i = 1; i < records.length; ++i) {
    const order = compareRecords(records[i - 1], records[i]);
    if (order >= 0) strictlyAscending = false;
    if (order > 0)
      problems.push(problem('order', entryAt(base + i, records[i].entry), `is out of order after entry ${base + i - 1} (${entryName(records[i - 1].entry)})`));
  }
  if (strictlyAscending) return;
  // Repeats need not be neighbours in an unsorted table: look for them in a sorted order.
  const order = records.map((_, i) => i).sort((a, b) => compareRecords(records[a], records[b]) || a - b);
  for (let k = 1; k < order.length; ++k) {
    const earlier = records[order[k - 1]];
    if (compareRecords(earlier, records[order[k]]) === 0)
      problems.push(problem('repeat', { index: base + order[k] }, `repeats ${entryName(earlier.entry)} of entry ${base + order[k - 1]}`));
  }
}

/**
 * The groups' own rules and, given the records, each record in its group.
 * @param {QpkGroup[]} groups @param {number} entryCount @param {Record[] | null} records @param {Problem[]} problems
 */
function checkGroups(groups, entryCount, records, problems) {
  let expectedFirst = 0;
  let checkedEnd = 0; // entries below this were matched against a group already
  const seen = new Set();
  groups.forEach((g, k) => {
    const label = g.namespace;
    if (g.first !== expectedFirst) problems.push(problem('group', null, `namespace group ${k} (${label}) starts at entry ${g.first}, expected ${expectedFirst}`));
    if (g.count === 0) problems.push(problem('group', null, `namespace group ${k} (${label}) is empty`));
    const end = g.first + g.count;
    if (end > entryCount) problems.push(problem('group', null, `namespace group ${k} (${label}) runs past the ${entryCount}-entry table`));
    if (records)
      for (let i = Math.max(g.first, checkedEnd); i < Math.min(end, entryCount); ++i) checkMembership(records[i].entry, i, g, k, problems);
    checkedEnd = Math.max(checkedEnd, end);
    if (seen.has(label)) problems.push(problem('group', null, `namespace group ${k} repeats namespace ${label}`));
    else if (k > 0 && compareLabels(labelBytes(label), labelBytes(groups[k - 1].namespace)) < 0)
      problems.push(problem('group', null, `namespace group ${k} (${label}) is out of order after group ${k - 1} (${groups[k - 1].namespace})`));
    seen.add(label);
    expectedFirst = end;
  });
  if (expectedFirst !== entryCount)
    problems.push(problem('group', null, `namespace groups end at entry ${expectedFirst}, but the table holds ${entryCount} entries`));
}

/** @param {QpkEntry} e @param {number} i @param {QpkGroup} g @param {number} k @param {Problem[]} problems */
function checkMembership(e, i, g, k, problems) {
  if (e.namespace !== g.namespace) problems.push(problem('membership', entryAt(i, e), `lies in namespace group ${k} (${g.namespace})`));
}

/** @param {number} offset @param {number} storedSize @param {number} regionEnd */
function inPayloadRegion(offset, storedSize, regionEnd) {
  return offset >= HEADER_SIZE && offset <= regionEnd && storedSize <= regionEnd - offset;
}

/** @param {Record[]} records @param {number} base index of records[0] @param {number} regionEnd @param {Problem[]} problems */
function checkRecords(records, base, regionEnd, problems) {
  records.forEach(({ entry: e, flags, reserved }, at) => {
    const i = base + at;
    const unknown = flags & ~KNOWN_FLAGS;
    if (unknown) problems.push(problem('flags', entryAt(i, e), `has unknown flag bits 0x${hex(unknown, 2)}`));
    if (reserved) problems.push(problem('reserved', entryAt(i, e), 'has non-zero reserved bytes'));
    if (!inPayloadRegion(e.offset, e.storedSize, regionEnd)) {
      problems.push(problem('region', entryAt(i, e), `stores ${e.storedSize} bytes at offset ${e.offset}, outside the payload region [${HEADER_SIZE}, ${regionEnd})`));
      return;
    }
    const mismatch = uncompressedSizeMismatch(e);
    if (mismatch) problems.push(problem('stored-size', entryAt(i, e), mismatch));
  });
}

// Payloads fill the region between the header and the namespace table back to back: a byte
// that belongs to no entry or to two of them is damage. Entries outside the region were
// reported already; empty ones occupy nothing.
/** @param {Record[]} records @param {number} regionEnd @param {Problem[]} problems */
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
    if (e.offset > covered) problems.push(problem('coverage', null, `payload bytes [${covered}, ${e.offset}) belong to no entry`));
    else if (e.offset < covered)
      problems.push(problem('overlap', entryAt(i, e), `at offset ${e.offset} overlaps the stored bytes of entry ${previous} (${entryName(records[previous].entry)})`));
    if (e.offset + e.storedSize > covered) {
      covered = e.offset + e.storedSize;
      previous = i;
    }
  }
  if (covered < regionEnd) problems.push(problem('coverage', null, `payload bytes [${covered}, ${regionEnd}) belong to no entry`));
}

