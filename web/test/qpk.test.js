import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { QpkArchive, QpkError } from '../qpk.js';
import { frameChecksum } from '../qpk/xxh64.js';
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
    archives = writeArchives(work.dir, {
      full: [],
      pruned: ['--profile', 'pruned'],
      level19: ['--level', '19'],
      checksum: ['--checksum'],
    });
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

  // Each frame ends with the low 32 bits of XXH64 of its entry: the reader's own XXH64 must
  // agree with zstd's on every entry, whatever its length.
  test('--checksum: every entry is a frame ending with the XXH64 of its bytes', async () => {
    const bytes = new Uint8Array(readFileSync(archives.checksum));
    const archive = await QpkArchive.fromBytes(bytes);
    const lengths = new Set();
    for (const entry of archive.entries) {
      assert.ok(entry.compressed, `${entry.namespace}:${entry.id}`);
      const end = entry.offset + entry.storedSize;
      const stored = new DataView(bytes.buffer, bytes.byteOffset).getUint32(end - 4, true);
      assert.equal(stored, frameChecksum(await archive.read(entry)), `${entry.namespace}:${entry.id}`);
      lengths.add(entry.size % 32);
    }
    assert.ok(lengths.size >= 16, 'entries of many lengths reach every tail of the hash');
    assert.ok(archive.entries.some((e) => e.storedSize >= e.size), 'some entry zstd cannot shrink is a frame too');
  });

  // No flip in an entry's stored bytes goes unreported while changing the entry: each is
  // reported, or hit a bit zstd ignores and the entry reads back exact. Round k flips bit k % 8
  // of byte k, and of byte k from the end, of every entry at once.
  test('--checksum: verify reports every flipped bit that changes an entry', async () => {
    const sound = new Uint8Array(readFileSync(archives.checksum));
    const entries = (await QpkArchive.fromBytes(sound)).entries;
    const plain = await QpkArchive.fromBytes(new Uint8Array(readFileSync(archives.full)));
    let reported = 0;
    let harmless = 0;
    for (let k = 0; k < 48; ++k) {
      const image = sound.slice();
      for (const e of entries) {
        image[e.offset + Math.min(k, e.storedSize - 1)] ^= 1 << (k % 8);
        if (e.storedSize > 2 * k + 1) image[e.offset + e.storedSize - 1 - k] ^= 1 << (k % 8);
      }
      const archive = await QpkArchive.fromBytes(image);
      const problems = await archive.verify();
      for (const [i, e] of archive.entries.entries()) {
        const name = `${e.namespace}:0x${e.id.toString(16).toUpperCase().padStart(8, '0')}`;
        if (problems.some((line) => line.startsWith(`entry ${i} (${name}): `))) {
          ++reported;
          await assert.rejects(archive.read(e), QpkError);
          continue;
        }
        ++harmless;
        assert.deepEqual(await archive.read(e), await plain.read(e.namespace, e.id), `round ${k}: ${name} changed silently`);
      }
    }
    assert.ok(reported > 20 * harmless, `${reported} flips reported, ${harmless} harmless`);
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

  // The decoder cannot tell an empty frame from a damaged one, so the reader checks an empty
  // entry's checksum itself. Every flip is reported but in the two header bits zstd reads
  // without changing the content (the unused bit and the single-segment flag of byte 4).
  test("every flipped bit of an empty entry's checksummed frame is reported", async () => {
    const frame = zstdFrame(new Uint8Array(0), ['--check']);
    const image = buildImage([{ ...raw('a', 1, frame), size: 0, flags: 1 }], [['a', 0, 1]]);
    assert.deepEqual(await (await QpkArchive.fromBytes(image)).verify(), []);
    const unreported = [];
    for (let byte = 0; byte < frame.length; ++byte) {
      for (let bit = 0; bit < 8; ++bit) {
        const damaged = image.slice();
        damaged[24 + byte] ^= 1 << bit;
        const problems = await (await QpkArchive.fromBytes(damaged)).verify();
        if (problems.length === 0) unreported.push(`${byte}.${bit}`);
      }
    }
    assert.deepEqual(unreported, ['4.4', '4.5']);
  });
});
