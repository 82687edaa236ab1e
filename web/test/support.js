// What the node and browser tests share: the built programs, scratch folders, archives written
// by dat2qpk, and a builder of archive images laid out by hand (damaged ones included).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
/** Where dat2qpk, qpk and mkdat are: $VELMORA_BIN, else the release build. */
export const binDir = process.env.VELMORA_BIN ?? join(webDir, '..', 'build', 'release', 'bin');
export const buildDir = resolve(binDir, '..');

/** @param {string} program @param {string[]} args @returns {Buffer} */
export function run(program, args) {
  return execFileSync(join(binDir, program), args, { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'pipe'] });
}

/** A scratch folder, removed by the returned function. */
export function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'qpk-web-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** The entry's bytes as `qpk cat` prints them. @param {string} archive @param {{namespace: string, id: number}} e */
export function qpkCat(archive, e) {
  return run('qpk', ['cat', archive, `${e.namespace}:${e.id.toString(16).padStart(8, '0')}`]);
}

/**
 * A small portal DAT (a few hundred entries of every kind mkdat makes) and archives of it.
 * @param {string} dir @param {Record<string, string[]>} archives name -> extra dat2qpk options
 */
export function writeArchives(dir, archives) {
  const dat = join(dir, 'portal.dat');
  run('mkdat', ['--scale', '1', dat]);
  /** @type {Record<string, string>} */
  const paths = {};
  for (const [name, options] of Object.entries(archives)) {
    paths[name] = join(dir, `${name}.qpk`);
    run('dat2qpk', [...options, dat, paths[name]]);
  }
  return paths;
}

/** zstd's frame of `data` from the zstd program, recording its size. @param {Uint8Array} data @param {string[]} options */
export function zstdFrame(data, options = []) {
  const args = ['-q', '-3', '-c', '--no-check', `--stream-size=${data.length}`, ...options];
  return new Uint8Array(execFileSync('zstd', args, { input: data }));
}

/** Bytes that shrink a lot under zstd. @param {number} n @param {number} seed */
export function compressible(n, seed = 0) {
  return Uint8Array.from({ length: n }, (_, i) => (seed + Math.floor(i / 16) % 7) & 0xff);
}

/**
 * @typedef {object} RawEntry
 * @property {string} ns
 * @property {number} id
 * @property {Uint8Array} stored
 * @property {number} [size]     default: the stored length
 * @property {number} [flags]
 * @property {number} [offset]   default: laid out from 24 in list order
 * @property {number} [reserved] byte 57
 */

/** `stored` under (ns, id), uncompressed. @param {string} ns @param {number} id @param {number[] | Uint8Array} stored */
export const raw = (ns, id, stored) => ({ ns, id, stored: Uint8Array.from(stored) });

/**
 * Header, payloads in list order, namespace table, entry table in list order.
 * @param {RawEntry[]} entries @param {[string, number, number][]} groups namespace, first, count
 */
export function buildImage(entries, groups) {
  const payloadLength = entries.reduce((n, e) => n + e.stored.length, 0);
  const tableStart = 24 + payloadLength;
  const indexOffset = tableStart + 4 + 40 * groups.length;
  const image = new Uint8Array(indexOffset + 60 * entries.length);
  const view = new DataView(image.buffer);
  const label = (/** @type {string} */ ns, /** @type {number} */ at) => image.set(new TextEncoder().encode(ns), at);
  image.set([0x51, 0x50, 0x4b, 0]);
  view.setUint32(4, 2, true);
  view.setUint32(8, entries.length, true);
  view.setBigUint64(12, BigInt(indexOffset), true);
  view.setUint32(20, indexOffset - tableStart, true);
  let at = 24;
  entries.forEach((e, i) => {
    image.set(e.stored, at);
    const record = indexOffset + 60 * i;
    label(e.ns, record);
    view.setUint32(record + 32, e.id, true);
    view.setBigUint64(record + 40, BigInt(e.offset ?? at), true);
    view.setUint32(record + 48, e.size ?? e.stored.length, true);
    view.setUint32(record + 52, e.stored.length, true);
    image[record + 56] = e.flags ?? 0;
    image[record + 57] = e.reserved ?? 0;
    at += e.stored.length;
  });
  view.setUint32(tableStart, groups.length, true);
  groups.forEach(([ns, first, count], k) => {
    label(ns, tableStart + 4 + 40 * k);
    view.setUint32(tableStart + 36 + 40 * k, first, true);
    view.setUint32(tableStart + 40 + 40 * k, count, true);
  });
  return image;
}

