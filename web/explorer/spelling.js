// @ts-check
// How the page spells numbers, as the inspectors print them: byte counts with thousands
// separators, ratios of stored to raw bytes with three decimals ("0.748"), flags via flagsText.
import { entryName, flagsText, formatId } from '../qpk.js';
import { fileTypeName } from '../file_types.js';

export { entryName, flagsText, formatId };

/** @param {number} n */
export const formatCount = (n) => n.toLocaleString('en-US');

/** Stored bytes per raw byte; "-" when there are no raw bytes. @param {number} stored @param {number} raw */
export const formatRatio = (stored, raw) => (raw ? (stored / raw).toFixed(3) : '-');

/** A signed byte delta: "+1,024", "-12", "0". @param {number} n */
export const formatDelta = (n) => (n > 0 ? `+${formatCount(n)}` : formatCount(n));

/** The name, or the code in decimal when it has none, as the inspectors show a type. @param {number} code */
export const typeName = (code) => fileTypeName(code) || String(code);
