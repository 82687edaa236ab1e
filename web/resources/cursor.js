// @ts-check
// Little-endian reading over a resource's bytes, and the errors of a read that fails.
//
// A read that needs more bytes than remain fails with "failed to fill whole buffer"; records
// whose readers name their fields add one context line per level on the way out, innermost
// first ("failed to fill whole buffer; While parsing field 'radius' in CylSphere"), so a message
// reads exactly like the converter's own. Fixed-size records are checked once, before any of
// their fields is read: when they do not fit, the failing field follows from the bytes left.
//
// Nothing is allocated from a count read from the input until the input is known to hold that
// many items.
import { hex } from '../qpk/hex.js';

export const UNEXPECTED_END = 'failed to fill whole buffer';

export class ResourceError extends Error {
  /**
   * @param {string} cause "failed to fill whole buffer" or the reader's own message
   * @param {number} offset where the failing read began
   * @param {number} [position] the stream position a custom error carries in its message
   */
  constructor(cause, offset, position) {
    super(cause);
    this.name = 'ResourceError';
    this.cause = cause;
    /** Byte offset of the read that failed. */
    this.offset = offset;
    /** Set for the reader's own errors (not for a short read); part of the message. */
    this.position = position;
    /** Context lines, innermost first. @type {string[]} */
    this.context = [];
    this.message = this.render();
  }

  /** Adds "While parsing field '<field>' in <record>" outside the lines already there. @param {string} field @param {string} record */
  addFieldContext(field, record) {
    this.context.push(fieldContext(field, record));
    this.message = this.render();
    return this;
  }

  /** @private */
  render() {
    const head = this.position === undefined ? this.cause : `${this.cause} at 0x${hex(this.position, 1)}`;
    return [head, ...this.context].join('; ');
  }
}

/** @param {string} field @param {string} record */
const fieldContext = (field, record) => `While parsing field '${field}' in ${record}`;

/**
 * A record of fixed size whose fields are numbers of the given widths or nested fixed records.
 * A record without a name adds no context lines (its reader names no fields).
 * @typedef {object} FixedRecord
 * @property {string | null} name
 * @property {[string, number | FixedRecord][]} fields
 * @property {number} size
 */

/** @param {string | null} name @param {[string, number | FixedRecord][]} fields @returns {FixedRecord} */
export function fixedRecord(name, fields) {
  return { name, fields, size: fields.reduce((n, [, f]) => n + width(f), 0) };
}

/** @param {number | FixedRecord} field */
const width = (field) => (typeof field === 'number' ? field : field.size);

/**
 * The error of reading `record` from `left` bytes (fewer than its size) at `start`: the field that
 * runs out, nested records included, each level naming it.
 * @param {FixedRecord} record @param {number} left @param {number} start
 */
function shortRecord(record, left, start) {
  const lines = [];
  let offset = start;
  /** @type {number | FixedRecord} */
  let current = record;
  while (typeof current !== 'number') {
    let [name, field] = current.fields[0];
    for ([name, field] of current.fields) {
      if (left < width(field)) break;
      left -= width(field);
      offset += width(field);
    }
    if (current.name) lines.push(fieldContext(name, current.name));
    current = field;
  }
  const error = new ResourceError(UNEXPECTED_END, offset);
  error.context = lines.reverse();
  error.message = error.render();
  return error;
}

export class Cursor {
  /** @param {Uint8Array} bytes */
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = 0;
  }

  get left() {
    return this.bytes.length - this.pos;
  }

  /** @param {number} n */
  need(n) {
    if (n > this.left) throw new ResourceError(UNEXPECTED_END, this.pos);
  }

  /** The reader's own error, carrying the stream position. @param {string} message @param {number} [position] */
  custom(message, position = this.pos) {
    return new ResourceError(message, position, position);
  }

  u8() {
    this.need(1);
    return this.bytes[this.pos++];
  }
  u16() {
    this.need(2);
    return this.view.getUint16((this.pos += 2) - 2, true);
  }
  i16() {
    this.need(2);
    return this.view.getInt16((this.pos += 2) - 2, true);
  }
  u32() {
    this.need(4);
    return this.view.getUint32((this.pos += 4) - 4, true);
  }
  i32() {
    this.need(4);
    return this.view.getInt32((this.pos += 4) - 4, true);
  }
  f32() {
    this.need(4);
    return this.view.getFloat32((this.pos += 4) - 4, true);
  }

  /** The next n bytes, as a view. @param {number} n */
  take(n) {
    this.need(n);
    return this.bytes.subarray(this.pos, (this.pos += n));
  }

  /** n little-endian 16-bit values, checked before anything is allocated. @param {number} n @param {boolean} signed */
  u16List(n, signed = false) {
    const start = this.pos;
    this.take(2 * n);
    const values = new Array(n);
    for (let i = 0; i < n; ++i) values[i] = signed ? this.view.getInt16(start + 2 * i, true) : this.view.getUint16(start + 2 * i, true);
    return values;
  }

  /** The offset of `record`, which the cursor moves past, once it is known to fit. @param {FixedRecord} record */
  fixed(record) {
    if (record.size > this.left) throw shortRecord(record, this.left, this.pos);
    return (this.pos += record.size) - record.size;
  }

  /**
   * `count` records read by `read` from their offsets, checked to fit before the list is made:
   * a short list fails in the item that runs out, as reading one by one would.
   * @template T @param {number} count @param {FixedRecord} record @param {(at: number) => T} read @returns {T[]}
   */
  fixedList(count, record, read) {
    const fit = Math.floor(this.left / record.size);
    if (count > fit) throw shortRecord(record, this.left - fit * record.size, this.pos + fit * record.size);
    const items = new Array(count);
    for (let i = 0; i < count; ++i) items[i] = read(this.fixed(record));
    return items;
  }

  /** @param {number} at */
  f32At(at) {
    return this.view.getFloat32(at, true);
  }
  /** @param {number} at */
  u32At(at) {
    return this.view.getUint32(at, true);
  }
  /** @param {number} at */
  u16At(at) {
    return this.view.getUint16(at, true);
  }
}

/**
 * Runs one field read of a record whose fields are not all fixed; a failure gains the field's
 * context line.
 * @template T @param {string} record @param {string} name @param {() => T} read @returns {T}
 */
export function field(record, name, read) {
  try {
    return read();
  } catch (error) {
    if (error instanceof ResourceError) error.addFieldContext(name, record);
    throw error;
  }
}

/**
 * A keyed table read entry by entry: a repeated key keeps the entry stored later; rows come out
 * in ascending key order, each the key followed by the value's own fields.
 * @param {number} count @param {() => number} readKey @param {() => object} readValue
 */
export function keyedRows(count, readKey, readValue) {
  const table = new Map();
  for (let i = 0; i < count; ++i) {
    const key = readKey();
    table.set(key, readValue());
  }
  return [...table.keys()].sort((a, b) => a - b).map((key) => ({ key, ...table.get(key) }));
}

