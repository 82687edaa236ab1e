// @ts-check
// Opens an archive and keeps the byte source it reads: the compare view reads stored bytes
// through it, and the page shows what an archive over HTTP cost to fetch.
import { HttpRangeSource, QpkArchive } from '../qpk.js';

/** @typedef {import('../qpk.js').ByteSource & {bytesFetched?: number, requests?: number}} ByteSource */
/** @typedef {{archive: QpkArchive, source: ByteSource}} Opened */

/** @param {ByteSource} source @param {import('../qpk.js').OpenOptions} [options] @returns {Promise<Opened>} */
const openSource = async (source, options) => ({ archive: await QpkArchive.open(source, options), source });

/** A file from a picker or a drop. @param {Blob} blob */
export const openBlob = (blob) =>
  openSource({ length: blob.size, read: async (offset, length) => new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer()) });

/**
 * An archive over HTTP Range requests; `{lazy: true}` reads its table page by page.
 * @param {string | URL} url @param {import('../qpk.js').OpenOptions} [options]
 */
export const openUrl = async (url, options) => openSource(await HttpRangeSource.open(String(url), globalThis.fetch.bind(globalThis)), options);
