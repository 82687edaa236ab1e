// @ts-check
// How numbers are spelled in hex, as the inspectors print them: upper-case digits padded to the
// field's width, and an id as "0x" and eight digits.

/** `n` (taken as unsigned 32-bit) in upper-case hex digits, at least `digits` of them. @param {number} n @param {number} digits */
export const hex = (n, digits) => (n >>> 0).toString(16).toUpperCase().padStart(digits, '0');

/** An id as every listing spells it: 0x and eight upper-case hex digits. @param {number} id */
export const formatId = (id) => `0x${hex(id, 8)}`;

/** `namespace:0xID`: how listings, problem lines, links and titles name an entry. @param {{namespace: string, id: number}} e */
export const entryName = (e) => `${e.namespace}:${formatId(e.id)}`;
