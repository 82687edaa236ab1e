// @ts-check
// Opens an archive and keeps the byte source it reads: the compare view reads stored bytes
// through it, and the page shows what an archive over HTTP cost to fetch.
import { HttpRangeSource, QpkArchive } from '../qpk.js';

/** @typedef {import('../qpk.js').ByteSource & {bytesFetched?: number, requests?: number}} ByteSource */
/** @typedef {{archive: QpkArchive, source: ByteSource}} Opened */

/** @param {ByteSource} source @returns {Promise<Opened>} */
const openSource = async (source) => ({ archive: await QpkArchive.open(source), source });

/** A file from a picker or a drop. @param {Blob} blob */
export const openBlob = (blob) =>
  openSource({ length: blob.size, read: async (offset, length) => new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer()) });

/** An archive over HTTP Range requests. @param {string | URL} url */
export const openUrl = async (url) => openSource(await HttpRangeSource.open(String(url), globalThis.fetch.bind(globalThis)));
