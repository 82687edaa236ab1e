// @ts-check
// Namespace labels: their display form, their 32-byte zero-padded field and its order.
import { LABEL_SIZE } from './layout.js';
import { hex } from './hex.js';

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
    const sequence = c >= 0x80 ? utf8SequenceAt(label, at) : '';
    if (c === 0x5c) out += '\\\\';
    else if (c >= 0x20 && c < 0x7f) out += String.fromCharCode(c);
    else if (sequence) {
      out += sequence;
      at += new TextEncoder().encode(sequence).length;
      continue;
    } else out += `\\x${hex(c, 2)}`;
    ++at;
  }
  return out;
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

/**
 * The character whose well-formed UTF-8 sequence starts at `at`, or '' when none does: the
 * decoder refuses overlong forms, surrogates and code points above U+10FFFF.
 * @param {Uint8Array} s @param {number} at
 */
function utf8SequenceAt(s, at) {
  const lead = s[at];
  const length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length === 0 || at + length > s.length) return '';
  try {
    return strictUtf8.decode(s.subarray(at, at + length));
  } catch {
    return '';
  }
}

/**
 * Compares two zero-padded labels as 32 unsigned bytes: `a` at `atA`, `b` at `atB`.
 * @param {Uint8Array} a @param {Uint8Array} b @param {number} [atA] @param {number} [atB]
 */
export function compareLabels(a, b, atA = 0, atB = 0) {
  for (let i = 0; i < LABEL_SIZE; ++i) if (a[atA + i] !== b[atB + i]) return a[atA + i] - b[atB + i];
  return 0;
}

/**
 * The 32-byte field as a label: 1 to 32 non-zero bytes, then nothing but zeros.
 * @param {Uint8Array} field
 */
export function labelFromField(field) {
  let length = field.indexOf(0);
  if (length < 0) length = field.length;
  if (length === 0) throw new Error('Invalid namespace: namespace label cannot be empty');
  const label = field.subarray(0, length);
  if (field.subarray(length).some((b) => b !== 0))
    throw new Error(`namespace field of '${displayLabel(label)}' has bytes after its zero padding`);
  return displayLabel(label);
}

/** The zero-padded field of a display-form label (used only for labels read from the file). @param {string} label */
export function labelBytes(label) {
  const field = new Uint8Array(LABEL_SIZE);
  field.set(parseDisplayLabel(label).subarray(0, LABEL_SIZE));
  return field;
}

/** The label bytes of a display form. @param {string} text */
export function parseDisplayLabel(text) {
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

