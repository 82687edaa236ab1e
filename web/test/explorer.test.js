// The explorer's pieces that need no browser: the address it writes and reads, the comparison
// of two archives, the order of overlapping requests, the treemap's layout and the assembly of
// setup models from their parts.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { QpkArchive } from '../qpk.js';
import { formatAddress, parseAddress } from '../explorer/address.js';
import { compareEntries, differencesOf } from '../explorer/compare.js';
import { settlePairs } from '../explorer/payload_compare.js';
import { buildGeometry } from '../explorer/model_view.js';
import { RequestOrder } from '../explorer/request_order.js';
import { buildImage, compressible, raw, zstdFrame } from './support.js';
import { layout } from '../explorer/treemap.js';
import { assembleModel } from '../explorer/model_assembly.js';

test('an address carries the entry, the archive and the baseline, whatever characters they hold', () => {
  const cases = [
    { entry: { namespace: 'eor/portal', id: 0x01000001 }, archive: '', baseline: '' },
    { entry: { namespace: 'mods/a&b=c d#e', id: 0xffffffff }, archive: 'http://host/x.qpk?v=1&w=2#frag', baseline: '../old%20one.qpk' },
    { entry: null, archive: '', baseline: 'http://host/old.qpk' },
  ];
  for (const address of cases) assert.deepEqual(parseAddress(formatAddress(address)), address);
  assert.equal(formatAddress(cases[0]), '#eor/portal:0x01000001');
  // Written by hand: plain hex without 0x, any case.
  assert.deepEqual(parseAddress('#eor/cell:a9b4ffff').entry, { namespace: 'eor/cell', id: 0xa9b4ffff });
  for (const bad of ['#eor/portal', '#:0x1', '#eor/portal:0x123456789', '#eor/portal:zz', '#%E0%A4%A']) assert.equal(parseAddress(bad).entry, null, bad);
});

/** A byte source over `bytes`. @param {Uint8Array} bytes */
function byteSource(bytes) {
  return { length: bytes.length, read: async (/** @type {number} */ offset, /** @type {number} */ length) => bytes.subarray(offset, offset + length) };
}

/** An archive of `entries` in one namespace, with its source. @param {import('./support.js').RawEntry[]} entries */
async function archiveOf(entries) {
  const source = byteSource(buildImage(entries, [['ns', 0, entries.length]]));
  return { archive: await QpkArchive.open(source), source };
}

/** Every difference of two archives as [status, id], payloads read where the tables leave it open. @param {Awaited<ReturnType<typeof archiveOf>>} before @param {Awaited<ReturnType<typeof archiveOf>>} after */
async function differences(before, after) {
  const { rows, pending } = compareEntries(before.archive.entries, after.archive.entries);
  const settled = await settlePairs(pending, { before: before.source, after: after.source }, { wanted: () => true, onProgress: () => {} });
  settled?.verdicts.forEach((verdict, k) => (pending[k].status = verdict));
  return differencesOf(rows).map((d) => [d.status, /** @type {import('../qpk.js').QpkEntry} */ (d.after ?? d.before).id]);
}

test('two archives compare by their resources: changed when bytes or the pruned flag differ, re-stored when only the stored form does', async () => {
  const text = compressible(600, 1);
  const other = compressible(600, 2);
  const frame = (/** @type {Uint8Array} */ data, /** @type {string[]} */ options = []) => zstdFrame(data, options);
  /** @type {(id: number, data: Uint8Array, flags?: number) => import('./support.js').RawEntry} */
  const stored = (id, data, flags = 0) => ({ ns: 'ns', id, stored: data, flags });
  const compressed = (/** @type {number} */ id, /** @type {Uint8Array} */ data, options = [], flags = 1) => ({ ns: 'ns', id, stored: frame(data, options), size: data.length, flags });
  const before = await archiveOf([
    stored(1, text), stored(2, text), compressed(3, text), stored(4, text), compressed(5, text, [], 1), compressed(6, text), compressed(7, text), stored(9, text),
  ]);
  const after = await archiveOf([
    stored(1, text), // the same stored bytes
    compressed(2, text), // raw, now compressed
    compressed(3, text, ['--check']), // another frame of the same bytes: a checksum
    stored(4, other), // the same size, other bytes
    compressed(5, text, [], 5), // pruned now
    compressed(6, text), // the same frame
    compressed(7, other), // a frame of other bytes, of the same size
    stored(8, text), // added; 9 removed
  ]);
  assert.deepEqual(await differences(before, after), [['re-stored', 2], ['re-stored', 3], ['changed', 4], ['changed', 5], ['changed', 7], ['added', 8], ['removed', 9]]);
  // The same id in another namespace is another entry.
  assert.deepEqual(compareEntries(before.archive.entries, [{ ...before.archive.entries[0], namespace: 'other' }]).rows.map((r) => r.status).slice(0, 2), ['added', 'removed']);
});

test('payloads are read in batches, each reporting progress, until the comparison is no longer wanted', async () => {
  const entries = Array.from({ length: 5000 }, (_, i) => raw('ns', i, [i & 0xff]));
  const [before, after] = [await archiveOf(entries), await archiveOf(entries)];
  const { pending } = compareEntries(before.archive.entries, after.archive.entries);
  /** @type {number[]} */
  const progress = [];
  const settled = await settlePairs(pending, { before: before.source, after: after.source }, { wanted: () => true, onProgress: (done) => progress.push(done) });
  assert.deepEqual(progress, [2048, 4096, 5000]);
  assert.ok(settled?.verdicts.every((v) => v === 'unchanged'));
  // Entries that lie side by side in the file are read together: 5,000 bytes a side, in one read per batch.
  assert.equal(settled?.bytesRead, 10000);
  let batches = 0;
  const abandoned = await settlePairs(pending, { before: before.source, after: after.source }, { wanted: () => batches === 0, onProgress: () => ++batches });
  assert.equal(abandoned, null);
  assert.equal(batches, 1);
});

/** A promise settled from outside. */
function deferred() {
  /** @type {(value?: unknown) => void} */ let resolve = () => {};
  /** @type {(error: Error) => void} */ let reject = () => {};
  const promise = new Promise((res, rej) => ([resolve, reject] = [res, rej]));
  return { promise, resolve, reject };
}

test('overlapping opens and comparisons: the last one asked for stands, and a comparison waits for the open before it', async () => {
  // Each request waits for its own deferred, then records whether its ticket still stands;
  // a comparison also records whether the open before it had been shown when it went on.
  /** @type {{steps: ('open' | 'compare')[], settle: number[], stands: boolean[]}[]} */
  const cases = [
    { steps: ['open', 'compare'], settle: [1, 0], stands: [true, true] },
    { steps: ['open', 'open'], settle: [1, 0], stands: [false, true] },
    { steps: ['compare', 'open'], settle: [0, 1], stands: [false, true] },
    { steps: ['compare', 'compare'], settle: [1, 0], stands: [false, true] },
    { steps: ['open', 'compare', 'open'], settle: [2, 0, 1], stands: [false, false, true] },
  ];
  for (const { steps, settle, stands } of cases) {
    /** @type {number[]} */
    const busy = [];
    const order = new RequestOrder((n) => busy.push(n));
    const gates = steps.map(() => deferred());
    /** @type {boolean[]} */
    const stood = [];
    /** @type {string[]} */
    const shown = [];
    const done = steps.map((step, i) => step === 'open'
      ? order.open(async (ticket) => {
        await gates[i].promise;
        stood[i] = ticket.current();
        shown.push(`open ${i}`);
      })
      : order.compare(async (ticket, opened) => {
        await Promise.all([gates[i].promise, opened]);
        stood[i] = ticket.current();
        shown.push(`compare ${i}`);
      }));
    for (const i of settle) {
      gates[i].resolve();
      await new Promise(setImmediate);
    }
    await Promise.all(done);
    assert.deepEqual(stood, stands, steps.join(', '));
    // A comparison goes on only after the open asked for before it.
    steps.forEach((step, i) => {
      const openBefore = steps.lastIndexOf('open', i);
      if (step === 'compare' && openBefore >= 0) assert.ok(shown.indexOf(`open ${openBefore}`) < shown.indexOf(`compare ${i}`), steps.join(', '));
    });
    assert.deepEqual(busy, [...steps.map((_, i) => i + 1), ...steps.map((_, i) => steps.length - 1 - i)]);
  }
  // A failed open still lets the comparison waiting for it go on.
  const order = new RequestOrder();
  const failing = order.open(async () => Promise.reject(new Error('cannot open')));
  const compared = order.compare(async (ticket, opened) => (await opened, ticket.current()));
  await assert.rejects(failing, /cannot open/);
  assert.equal(await compared, true);
});

test("the treemap's tiles cover the box without overlap, each in proportion to its bytes", () => {
  const tile = (/** @type {number} */ stored) => ({ label: String(stored), raw: stored, stored, beforeRaw: 0, beforeStored: 0, trend: /** @type {''} */ (''), entry: undefined, children: null });
  for (const sizes of [[1], [5, 5], [100, 1, 1, 1], [3, 9, 27, 81, 243, 7, 7, 7, 1000], Array.from({ length: 300 }, (_, i) => (i * 7919) % 1000 + 1)]) {
    const box = { x: 10, y: 20, w: 640, h: 360 };
    const placed = layout(sizes.map(tile), box);
    const total = sizes.reduce((a, b) => a + b, 0);
    assert.equal(placed.length, sizes.length);
    for (const p of placed) {
      assert.ok(Math.abs((p.w * p.h) / (box.w * box.h) - p.tile.stored / total) < 1e-9, `${p.tile.label} out of proportion`);
      assert.ok(p.x >= box.x - 1e-6 && p.y >= box.y - 1e-6 && p.x + p.w <= box.x + box.w + 1e-6 && p.y + p.h <= box.y + box.h + 1e-6);
    }
    for (let i = 0; i < placed.length; ++i) {
      for (let j = i + 1; j < placed.length; ++j) {
        const [a, b] = [placed[i], placed[j]];
        const overlap = Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) * Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));
        assert.ok(overlap < 1e-6, `${a.tile.label} overlaps ${b.tile.label}`);
      }
    }
  }
  assert.deepEqual(layout([tile(0)], { x: 0, y: 0, w: 10, h: 10 }), []);
});

test('a setup model is assembled from its graphics objects, placed by placement 0, each part accounted for', async () => {
  const gfx = (/** @type {string} */ id) => ({ resource: { resource: 'GfxObj', id } });
  /** @type {Record<number, import('../explorer/entry_view.js').Decoded>} */
  const decoded = { 0x01000001: gfx('0x01000001'), 0x01000002: { error: 'not in this archive' }, 0x01000003: { resource: { resource: 'Surface' } } };
  const frame = (/** @type {number} */ x) => ({ origin: [x, 0, 0], orientation: [1, 0, 0, 0] });
  const setup = {
    resource: 'SetupModel', parts: ['0x01000001', '0x01000002', '0x01000003'], default_scales: [[2, 2, 2], [1, 1, 1], [3, 3, 3]],
    placement_frames: [{ key: 1, part_frames: [frame(10), frame(11), frame(12)] }, { key: 0, part_frames: [frame(0), frame(1), frame(2)] }],
  };
  /** @type {unknown[][]} */
  const placed = [];
  const framePlacer = (/** @type {any} */ f, /** @type {any} */ scale) => (placed.push([f.origin[0], scale]), (/** @type {number[]} */ p) => p);
  const how = { readPart: async (/** @type {number} */ id) => decoded[id], framePlacer, wanted: () => true };

  const model = await assembleModel(setup, how);
  assert.deepEqual(model?.lines, ['Placement 0:', '0x01000001', '0x01000002: not in this archive', '0x01000003']);
  assert.deepEqual(model?.parts.map((p) => p.gfx.id), ['0x01000001']);
  assert.deepEqual(placed, [[0, [2, 2, 2]]]);

  const unplaced = await assembleModel({ ...setup, placement_frames: [] }, how);
  assert.equal(unplaced?.lines[0], 'No placement frames: parts at the origin.');
  assert.deepEqual(placed.at(-1), [0, [2, 2, 2]]);

  const alone = gfx('0x01000009').resource;
  assert.deepEqual((await assembleModel(alone, how))?.parts.map((p) => p.gfx), [alone]);
  assert.equal(await assembleModel({ resource: 'Animation' }, how), null);
  assert.equal(await assembleModel(setup, { ...how, wanted: () => false }), null, 'a model no longer wanted');
});

test('polygons whose corners enclose no area give nothing to draw', () => {
  const vertex = (/** @type {number} */ key, /** @type {number[]} */ origin) => ({ key, origin, normal: [0, 0, 1] });
  const gfx = (/** @type {any[]} */ vertices, /** @type {number[][]} */ polygons) => ({
    vertices, polygons: polygons.map((vertex_ids) => ({ vertex_ids })), physics_polygons: [],
  });
  const place = (/** @type {number[]} */ p) => p;
  const cases = [
    { name: 'one vertex named three times', gfx: gfx([vertex(0, [1, 2, 3])], [[0, 0, 0]]), triangles: 0 },
    { name: 'three corners on one line', gfx: gfx([vertex(0, [0, 0, 0]), vertex(1, [1, 1, 1]), vertex(2, [2, 2, 2])], [[0, 1, 2]]), triangles: 0 },
    { name: 'a triangle', gfx: gfx([vertex(0, [0, 0, 0]), vertex(1, [1, 0, 0]), vertex(2, [0, 1, 0])], [[0, 1, 2]]), triangles: 1 },
    { name: 'a quad with one repeated corner', gfx: gfx([vertex(0, [0, 0, 0]), vertex(1, [1, 0, 0]), vertex(2, [0, 1, 0])], [[0, 1, 1, 2]]), triangles: 1 },
  ];
  for (const c of cases) {
    const { drawing } = buildGeometry([{ gfx: c.gfx, place }]);
    assert.equal(drawing.triangles.length / 9, c.triangles, c.name);
    assert.equal(drawing.edges.length > 0, c.triangles > 0, c.name);
  }
});
