// @ts-check
// What the page's address carries after '#': the open entry, and the archive and baseline when
// they came from URLs, so that reloading or sharing the link shows the same thing:
//
//   #eor/portal:0x01000001
//   #eor/portal:0x01000001&archive=http%3A%2F%2Fhost%2Fnew.qpk&baseline=http%3A%2F%2Fhost%2Fold.qpk
//
// Parts are separated by '&'; the entry is the part without '='. Every part is percent-encoded,
// except that '/' and ':' stay readable in the entry.
import { entryName } from './spelling.js';

/**
 * @typedef {object} Address
 * @property {{namespace: string, id: number} | null} entry
 * @property {string} archive   '' when the page's own archive (from qpk serve or ?url=) is meant
 * @property {string} baseline  '' when nothing is compared
 */

/** @param {string} text */
const encodeEntryText = (text) => encodeURIComponent(text).replace(/%2F/g, '/').replace(/%3A/g, ':');

/** `namespace:0xID` (or plain hex) to an entry key; null when it is not one. @param {string} text */
export function parseEntry(text) {
  const colon = text.lastIndexOf(':');
  if (colon <= 0) return null;
  const digits = text.slice(colon + 1).replace(/^0x/i, '');
  if (!/^[0-9a-f]{1,8}$/i.test(digits)) return null;
  return { namespace: text.slice(0, colon), id: Number.parseInt(digits, 16) };
}

/** @param {string} hash location.hash, with or without its '#' @returns {Address} */
export function parseAddress(hash) {
  /** @type {Address} */
  const address = { entry: null, archive: '', baseline: '' };
  for (const part of hash.replace(/^#/, '').split('&')) {
    if (!part) continue;
    let text;
    try {
      text = decodeURIComponent(part);
    } catch {
      continue;  // a malformed part names nothing
    }
    const equals = part.indexOf('=');
    if (equals < 0) {
      address.entry = parseEntry(text);
      continue;
    }
    const key = part.slice(0, equals);
    const value = decodeURIComponent(part.slice(equals + 1));
    if (key === 'archive') address.archive = value;
    if (key === 'baseline') address.baseline = value;
  }
  return address;
}

/** @param {Address} address */
export function formatAddress(address) {
  const parts = [];
  if (address.entry) parts.push(encodeEntryText(entryName(address.entry)));
  if (address.archive) parts.push(`archive=${encodeURIComponent(address.archive)}`);
  if (address.baseline) parts.push(`baseline=${encodeURIComponent(address.baseline)}`);
  return parts.length ? `#${parts.join('&')}` : '';
}
