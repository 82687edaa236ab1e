// Lazy opening: the entry table read page by page as lookups need it, each page held to the rules
// one page can break, and batched reads that merge what they fetch.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { QpkArchive, QpkError } from '../qpk.js';
import { countingSource, largestLandblock, writePack } from './pack.js';
import { buildImage, raw, scratch } from './support.js';

describe('a pack opened lazily', () => {
  const work = scratch();
  /** @type {Uint8Array} */
  let bytes;
  /** @type {QpkArchive} */
  let eager;
  before(async () => {
    bytes = new Uint8Array(readFileSync(writePack(work.dir)));
    eager = await QpkArchive.fromBytes(bytes);
  });
  after(work.remove);

  test('finds every entry and reads the bytes an eager archive reads, whatever the page size', async () => {
    assert.ok(eager.entries.length > 1000 && eager.groups.length === 3);
    const keys = eager.entries.map((e) => /** @type {[string, number]} */ ([e.namespace, e.id]));
    const expected = await eager.readMany(eager.entries);
    for (const pageRecords of [1, 7, 512]) {
      const source = countingSource(bytes);
      const lazy = await QpkArchive.open(source, { lazy: true, pageRecords, cacheBytes: 8 * 60 * pageRecords });
      assert.equal(source.reads.length, 2, 'the header, then the namespace table and the first page');
      assert.equal(lazy.complete, false);
      assert.throws(() => lazy.entries, QpkError);
      for (const [i, e] of eager.entries.entries()) assert.deepEqual(await lazy.lookup(e.namespace, e.id), e, `${pageRecords}: entry ${i}`);
      assert.equal(await lazy.lookup('eor/portal', 0x7fffffff), undefined);
      assert.equal(await lazy.lookup('eor/portal', eager.entries.find((e) => e.namespace === 'eor/cell')?.id ?? 0), undefined);
      assert.equal(await lazy.lookup('no/such', 1), undefined);
      assert.deepEqual(await lazy.readMany(keys), expected, `${pageRecords}: bytes`);
      assert.deepEqual(await lazy.pageEntries(lazy.pageCount - 1), eager.entries.slice((lazy.pageCount - 1) * pageRecords));
    }
  });

  test('readMany answers in the order asked, repeats included, and names a missing entry', async () => {
    const lazy = await QpkArchive.fromBytes(bytes, { lazy: true, pageRecords: 16 });
    const picks = [eager.entries.at(-1), eager.entries[5], eager.entries[900], eager.entries[5], eager.entries[1200], eager.entries.at(-1)];
    const keys = picks.map((e) => /** @type {[string, number]} */ ([e.namespace, e.id]));
    const got = await lazy.readMany(keys);
    assert.equal(got.length, picks.length);
    for (const [i, e] of picks.entries()) assert.deepEqual(got[i], await eager.read(e), `pick ${i}`);
    assert.deepEqual(await lazy.readMany([]), []);
    await assert.rejects(lazy.readMany([keys[0], ['eor/portal', 0x7fffffff]]), { message: 'No entry eor/portal:0x7FFFFFFF in the archive' });
  });

  test('one landblock, its two records and every cell, takes at most 3 requests', async () => {
    const keys = largestLandblock(eager.entries);
    assert.ok(keys.length > 20, `${keys.length} entries`);
    for (const pageRecords of [4, 64, 512]) {
      const source = countingSource(bytes);
      const lazy = await QpkArchive.open(source, { lazy: true, pageRecords });
      const opened = source.reads.length;
      const got = await lazy.readMany(keys);
      assert.ok(source.reads.length - opened <= 3, `${pageRecords} records a page: ${source.reads.length - opened} requests`);
      for (const [i, [namespace, id]] of keys.entries()) assert.deepEqual(got[i], await eager.read(namespace, id));
    }
  });

  test('lookups of one page at once share its fetch; the cache keeps no more than its bound', async () => {
    const source = countingSource(bytes);
    const lazy = await QpkArchive.open(source, { lazy: true, pageRecords: 8, cacheBytes: 2 * 8 * 60 });
    const last = eager.entries.slice(-8);
    const opened = source.reads.length;
    await Promise.all(last.map((e) => lazy.lookup(e.namespace, e.id)));
    const afterFirst = source.reads.length;
    assert.ok(afterFirst - opened <= 3, `${afterFirst - opened} requests`);
    await lazy.lookup(last[0].namespace, last[0].id);
    assert.equal(source.reads.length, afterFirst, 'a cached page costs nothing');
    for (const p of [10, 20, 30]) await lazy.pageEntries(p);
    const beforeAgain = source.reads.length;
    await lazy.lookup(last[0].namespace, last[0].id);
    assert.equal(source.reads.length, beforeAgain + 1, 'the page fell out of a two-page cache');
  });

  test('loadTable makes a lazy archive complete, reporting progress to the end', async () => {
    const lazy = await QpkArchive.fromBytes(bytes, { lazy: true, pageRecords: 16 });
    /** @type {[number, number][]} */
    const progress = [];
    await lazy.loadTable({ onProgress: (loaded, total) => progress.push([loaded, total]) });
    assert.deepEqual(progress.at(-1), [eager.entries.length, eager.entries.length]);
    assert.deepEqual(lazy.entries, eager.entries);
    assert.equal(lazy.find('velmora/core', 0x4d4f544b)?.type, 0xffffff01);
    assert.deepEqual(await lazy.verify(), []);
  });
});

describe('damage found page by page', () => {
  // Twelve entries of namespace 'a' with ids 1..12, four records a page; `edit` damages them.
  /** @param {(entries: import('./support.js').RawEntry[]) => void} edit */
  function image(edit) {
    const entries = Array.from({ length: 12 }, (_, i) => raw('a', i + 1, [i, i, i]));
    edit(entries);
    return buildImage(entries, [['a', 0, 12]]);
  }
  const cases = [
    { name: 'records out of order', edit: (/** @type {any[]} */ e) => ([e[9].id, e[10].id] = [e[10].id, e[9].id]), lines: ['entry 10 (a:0x0000000A) is out of order after entry 9 (a:0x0000000B)'] },
    { name: 'an unknown flag', edit: (/** @type {any[]} */ e) => (e[8].flags = 2), lines: ['entry 8 (a:0x00000009) has unknown flag bits 0x02'] },
    { name: 'reserved bytes', edit: (/** @type {any[]} */ e) => (e[11].reserved = 1), lines: ['entry 11 (a:0x0000000C) has non-zero reserved bytes'] },
    { name: 'a payload outside its region', edit: (/** @type {any[]} */ e) => (e[10].offset = 5), lines: ['entry 10 (a:0x0000000B) stores 3 bytes at offset 5, outside the payload region [24, 60)'] },
  ];

  test('a damaged page is reported, naming its entries, by the lookups that need it and no others', async () => {
    for (const c of cases) {
      const damaged = image(c.edit);
      const lazy = await QpkArchive.fromBytes(damaged, { lazy: true, pageRecords: 4 });
      assert.deepEqual(await lazy.read('a', 2), Uint8Array.from([1, 1, 1]), c.name);
      assert.ok(await lazy.lookup('a', 6), c.name);
      await assert.rejects(lazy.read('a', 12), (error) => error instanceof QpkError && assert.deepEqual(error.lines, c.lines) === undefined, c.name);
      const eagerProblems = await QpkArchive.fromBytes(damaged).then(() => [], (error) => error.lines);
      for (const line of c.lines) assert.ok(eagerProblems.includes(line), `${c.name}: the eager check says ${eagerProblems}`);
      assert.deepEqual(await lazy.verify(), eagerProblems, `${c.name}: verify applies every rule`);
    }
  });

  test('what the namespace table alone breaks refuses a lazy opening too', async () => {
    const overlong = image(() => {});
    new DataView(overlong.buffer).setUint32(24 + 36 + 4 + 32 + 4, 13, true); // group 0 counts 13 entries of a 12-entry table
    await assert.rejects(QpkArchive.fromBytes(overlong, { lazy: true }), { lines: ['namespace group 0 (a) runs past the 12-entry table', 'namespace groups end at entry 13, but the table holds 12 entries'] });
  });
});

describe('the conformance cases, read lazily', () => {
  const conformance = JSON.parse(readFileSync(new URL('../../tests/data/qpk_conformance.json', import.meta.url), 'utf8'));
  const fromHex = (/** @type {string} */ hex) => Uint8Array.from(hex.match(/../g) ?? [], (pair) => parseInt(pair, 16));

  // Opening sees only the header and the namespace table: what refuses it is some of the lines,
  // in the verifier's order. An archive that opens, verify() holds to every rule.
  test('opening reports lines qpk verify prints, and verify() all of them', async () => {
    let refused = 0;
    for (const testCase of conformance.cases) {
      let bytes = fromHex(conformance.bases[testCase.base]);
      for (const edit of testCase.edits) bytes.set(fromHex(edit.hex), edit.at);
      if ('truncate' in testCase) bytes = bytes.subarray(0, testCase.truncate);
      let archive;
      try {
        archive = await QpkArchive.fromBytes(bytes, { lazy: true, pageRecords: 1 });
      } catch (error) {
        assert.ok(error instanceof QpkError, testCase.name);
        assert.deepEqual(error.lines, testCase.problems.filter((line) => error.lines.includes(line)), testCase.name);
        assert.ok(error.lines.length > 0, testCase.name);
        ++refused;
        continue;
      }
      assert.deepEqual(await archive.verify(), testCase.problems, testCase.name);
    }
    assert.ok(refused > 0 && refused < conformance.cases.length, `${refused} of ${conformance.cases.length} refused on opening`);
  });
});
