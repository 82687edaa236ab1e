// @ts-check
// One entry's panel: its fields, the decoded resource as a collapsible tree, then the hex.
//
// The tree builds a branch's children only when it is opened: a graphics object holds
// thousands of vertices, and a panel that built them all would stall the page on every click.
import { decodeResource, isDecodedType } from '../resources.js';
import { fileTypeRow } from '../file_types.js';
import { entryName, flagsText, formatCount, formatId, formatRatio, typeName } from './spelling.js';

const HEX_BYTES = 256;
// Rows of one branch drawn at once; the rest is counted, not drawn.
const BRANCH_ROWS = 500;

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */

/**
 * What the panel learns from decoding: the resource, or why it does not decode.
 * @typedef {{resource?: Record<string, any>, error?: string}} Decoded
 */

/** @param {number} type @param {Uint8Array} bytes @returns {Decoded} */
export function decode(type, bytes) {
  if (!isDecodedType(type)) return {};
  try {
    return { resource: decodeResource(type, bytes, { bspDepth: 6 }) };
  } catch (error) {
    return { error: /** @type {Error} */ (error).message };
  }
}

/**
 * A strippable resource that a stripping profile left whole says so: the archive strips
 * (some entry is pruned) yet this one is stored as read.
 * @param {QpkEntry} entry @param {boolean} archiveStrips @param {Decoded} decoded
 * @returns {string} the note, or '' when there is nothing to say
 */
export function unstrippedNote(entry, archiveStrips, decoded) {
  if (!archiveStrips || entry.pruned || !fileTypeRow(entry.type)?.strippable) return '';
  const why = decoded.error ? `it does not decode: ${decoded.error}` : 'the converter kept it as read';
  return `Stored unstripped: this archive strips ${typeName(entry.type)} entries, but this one is stored as read (${why}).`;
}

/** The summary text of a value: counts first for arrays and objects. @param {string} key @param {any} value */
function summaryText(key, value) {
  if (Array.isArray(value)) return `${key}: ${formatCount(value.length)} items`;
  if (value && typeof value === 'object') return `${key}: ${formatCount(Object.keys(value).length)} fields`;
  return `${key}: ${leafText(value)}`;
}

/** @param {any} value */
function leafText(value) {
  if (typeof value === 'number' && !Number.isInteger(value)) return String(Math.round(value * 1e6) / 1e6);
  if (value === null) return 'null';
  return String(value);
}

/** An array of plain numbers reads best on one line: a vector, a quaternion, an index list. @param {any} value */
const isNumberList = (value) => Array.isArray(value) && value.length <= 8 && value.every((v) => typeof v === 'number');

/**
 * One node of the tree: a leaf line, or a <details> whose children appear when it opens.
 * @param {string} key @param {any} value @param {boolean} open
 * @returns {HTMLElement}
 */
export function treeNode(key, value, open = false) {
  if (value === null || typeof value !== 'object' || isNumberList(value)) {
    const line = document.createElement('div');
    line.className = 'leaf';
    line.textContent = isNumberList(value) ? `${key}: [${value.map(leafText).join(', ')}]` : `${key}: ${leafText(value)}`;
    return line;
  }
  const branch = document.createElement('details');
  const summary = document.createElement('summary');
  summary.textContent = summaryText(key, value);
  branch.append(summary);
  const fill = () => {
    if (branch.childElementCount > 1) return;
    const keys = Object.keys(value);
    const children = keys.slice(0, BRANCH_ROWS).map((k) => treeNode(k, value[k]));
    if (keys.length > BRANCH_ROWS) {
      children.push(Object.assign(document.createElement('div'), { className: 'leaf more', textContent: `… ${formatCount(keys.length - BRANCH_ROWS)} more not drawn` }));
    }
    branch.append(...children);
  };
  branch.addEventListener('toggle', () => branch.open && fill());
  if (open) {
    branch.open = true;
    fill();
  }
  return branch;
}

/** @param {Uint8Array} bytes */
export function hexDump(bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const chunk = [...bytes.subarray(at, at + 16)];
    const hex = chunk.map((b) => b.toString(16).padStart(2, '0')).join(' ').padEnd(47);
    const text = chunk.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex}  ${text}`);
  }
  return lines.join('\n');
}

/** The entry's record fields, spelled as the table spells them. @param {QpkEntry} entry */
export function recordFields(entry) {
  return {
    Namespace: entry.namespace, Id: formatId(entry.id), Type: `${typeName(entry.type)} (${entry.type})`,
    Offset: formatCount(entry.offset), Size: formatCount(entry.size), 'Stored size': formatCount(entry.storedSize),
    Ratio: formatRatio(entry.storedSize, entry.size), Flags: flagsText(entry.flags),
  };
}

/**
 * Fills the panel for one entry: fields at once, then (after the read) the note, the tree and the hex.
 * @param {{archive: QpkArchive, entry: QpkEntry, archiveStrips: boolean, onDecoded?: (d: Decoded, bytes: Uint8Array) => void}} what
 * @param {Record<string, HTMLElement>} parts title, fields, note, tree, hex, download
 * @returns {Promise<void>}
 */
export async function fillPanel({ archive, entry, archiveStrips, onDecoded }, parts) {
  parts.title.textContent = entryName(entry);
  parts.fields.replaceChildren(
    ...Object.entries(recordFields(entry)).flatMap(([k, v]) => [
      Object.assign(document.createElement('dt'), { textContent: k }),
      Object.assign(document.createElement('dd'), { textContent: v }),
    ]),
  );
  parts.note.textContent = '';
  parts.tree.replaceChildren();
  parts.hex.textContent = 'Reading…';
  /** @type {Uint8Array} */
  let bytes;
  try {
    bytes = await archive.read(entry);
  } catch (error) {
    parts.hex.textContent = `Cannot read this entry: ${/** @type {Error} */ (error).message}`;
    parts.download.onclick = null;
    return;
  }
  const decoded = decode(entry.type, bytes);
  parts.note.textContent = unstrippedNote(entry, archiveStrips, decoded);
  if (decoded.resource) {
    parts.tree.append(treeNode(typeName(entry.type), decoded.resource, true));
  } else if (decoded.error) {
    parts.tree.append(Object.assign(document.createElement('p'), { className: 'decode-error', textContent: `Does not decode: ${decoded.error}` }));
  }
  parts.hex.textContent = hexDump(bytes.subarray(0, HEX_BYTES)) + (bytes.length > HEX_BYTES ? `\n… ${formatCount(bytes.length - HEX_BYTES)} more bytes` : '');
  parts.download.onclick = () => download(bytes, `${entry.namespace.replace(/[^A-Za-z0-9._-]/g, '_')}_${formatId(entry.id)}.bin`);
  onDecoded?.(decoded, bytes);
}

/** @param {Uint8Array} bytes @param {string} name */
function download(bytes, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const link = Object.assign(document.createElement('a'), { href: url, download: name });
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
