import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { QpkArchive, QpkError } from '../qpk.js';
import { buildImage, compressible, qpkCat, raw, scratch, writeArchives, zstdFrame } from './support.js';

/** @param {Uint8Array} image */
async function openError(image) {
  try {
    await QpkArchive.fromBytes(image);
  } catch (error) {
    assert.ok(error instanceof QpkError, String(error));
    return error;
  }
  return assert.fail('the archive opened');
}

describe('archives dat2qpk writes', () => {
  const work = scratch();
  /** @type {Record<string, string>} */
  let archives;
  before(() => {
    archives = writeArchives(work.dir, { full: [], pruned: ['--profile', 'pruned'], level19: ['--level', '19'] });
  });
  after(work.remove);

  for (const name of ['full', 'pruned', 'level19']) {
    test(`${name}: every entry equals qpk cat's bytes, from bytes and from a Blob`, async () => {
      const bytes = new Uint8Array(readFileSync(archives[name]));
      const archive = await QpkArchive.fromBytes(bytes);
      const fromBlob = await QpkArchive.fromBlob(new Blob([bytes]));
      assert.ok(archive.entries.length > 100);
      assert.deepEqual(fromBlob.entries, archive.entries);
      assert.ok(archive.entries.some((e) => e.compressed) && archive.entries.some((e) => !e.compressed));
      assert.equal(archive.entries.some((e) => e.pruned), name === 'pruned');
      for (const entry of archive.entries) {
        const expected = qpkCat(archives[name], entry);
        assert.deepEqual(Buffer.from(await archive.read(entry.namespace, entry.id)), expected, `${entry.namespace}:${entry.id}`);
      }
      const last = archive.entries.at(-1);
      assert.deepEqual(await fromBlob.read(last), await archive.read(last));
      assert.deepEqual(await archive.verify(), []);
    });
  }

  test('find answers by namespace and id, and only for stored pairs', async () => {
    const archive = await QpkArchive.fromBytes(new Uint8Array(readFileSync(archives.full)));
    const kinematics = archive.find('velmora/core', 0x4d4f544b);
    assert.equal(kinematics?.type, 0xffffff01);
    assert.equal(archive.find('velmora/core', 1), undefined);
    assert.equal(archive.find('eor/cell', kinematics.id), undefined);
    await assert.rejects(archive.read('eor/portal', 0x7fffffff), /No entry eor\/portal:0x7FFFFFFF/);
  });

  test('the level changes the stored bytes, never the entries', async () => {
    const full = await QpkArchive.fromBytes(new Uint8Array(readFileSync(archives.full)));
    const smaller = await QpkArchive.fromBytes(new Uint8Array(readFileSync(archives.level19)));
    assert.ok(smaller.fileLength < full.fileLength);
    const stored = (/** @type {QpkArchive} */ a) => a.entries.reduce((n, e) => n + e.storedSize, 0);
    assert.ok(stored(smaller) < stored(full));
    assert.deepEqual(smaller.entries.map((e) => [e.namespace, e.id, e.size]), full.entries.map((e) => [e.namespace, e.id, e.size]));
  });
});

describe('damaged archives', () => {
  const sound = buildImage([raw('a', 1, [1, 2, 3])], [['a', 0, 1]]);

  test('every truncation is refused', async () => {
    for (let n = 0; n < sound.length; ++n) await openError(sound.subarray(0, n));
  });

  // What each damage is reported as is pinned once, for both readers, in tests/data/qpk_conformance.json.

  test('every compressed frame is held to its entry', async () => {
    const data = compressible(5000);
    const frame = zstdFrame(data);
    const noSize = zstdFrame(compressible(3000, 5), ['--no-content-size']);
    const checked = zstdFrame(data, ['--check']);
    checked[checked.length - 1] ^= 0xff;
    const cut = frame.subarray(0, frame.length - 1);
    const z = (/** @type {number} */ id, /** @type {Uint8Array} */ stored, /** @type {number} */ size) => ({ ...raw('a', id, stored), size, flags: 1 });
    const entries = [
      z(1, frame, 5001), z(2, Uint8Array.from([...frame, ...frame]), 5000), z(3, cut, 5000), z(4, compressible(100), 100),
      z(5, noSize, 3000), z(6, noSize, 2999), z(7, noSize, 3001), z(8, noSize, 0xffffffff), z(9, checked, 5000),
    ];
    const archive = await QpkArchive.fromBytes(buildImage(entries, [['a', 0, entries.length]]));
    assert.deepEqual(await archive.read('a', 5), compressible(3000, 5));
    const problems = await archive.verify();
    assert.deepEqual(problems.slice(0, 4), [
      'entry 0 (a:0x00000001): zstd frame holds 5000 bytes, the entry 5001',
      `entry 1 (a:0x00000002): zstd frame covers ${frame.length} of its ${2 * frame.length} stored bytes`,
      'entry 2 (a:0x00000003): damaged zstd frame: block runs past the stored bytes',
      'entry 3 (a:0x00000004): stored bytes are not a zstd frame',
    ]);
    assert.match(problems[4], /^entry 5 \(a:0x00000006\): zstd frame does not decompress to 2999 bytes/);
    assert.equal(problems[5], 'entry 6 (a:0x00000007): zstd frame decompresses to 3000 bytes, the entry 3001');
    assert.match(problems[6], /^entry 7 \(a:0x00000008\): zstd frame holds at most \d+ bytes, the entry 4294967295$/);
    assert.match(problems[7], /^entry 8 \(a:0x00000009\): zstd frame does not decompress to 5000 bytes/);
    assert.equal(problems.length, 8);
    await assert.rejects(archive.read('a', 1), { message: 'Corruption detected: entry a:0x00000001: zstd frame holds 5000 bytes, the entry 5001' });
  });
});
