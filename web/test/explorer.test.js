// The explorer's pieces that need no browser: the address it writes and reads, the comparison
// of two entry tables, and the treemap's layout.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formatId } from '../qpk.js';
import { formatAddress, parseAddress } from '../explorer/address.js';
import { compareEntries } from '../explorer/compare.js';
import { layout } from '../explorer/treemap.js';

test('an address carries the entry, the archive and the baseline, whatever characters they hold', () => {
  const cases = [
    { entry: { namespace: 'eor/portal', id: 0x01000001 }, archive: '', baseline: '' },
    { entry: { namespace: 'mods/a&b=c d#e', id: 0xffffffff }, archive: 'http://host/x.qpk?v=1&w=2#frag', baseline: '../old%20one.qpk' },
    { entry: null, archive: '', baseline: 'http://host/old.qpk' },
  ];
  for (const address of cases) assert.deepEqual(parseAddress(formatAddress(address, formatId)), address);
  assert.equal(formatAddress(cases[0], formatId), '#eor/portal:0x01000001');
  // Written by hand: plain hex without 0x, any case.
  assert.deepEqual(parseAddress('#eor/cell:a9b4ffff').entry, { namespace: 'eor/cell', id: 0xa9b4ffff });
  for (const bad of ['#eor/portal', '#:0x1', '#eor/portal:0x123456789', '#eor/portal:zz', '#%E0%A4%A']) assert.equal(parseAddress(bad).entry, null, bad);
});

test('two entry tables compare by sizes and flags, without payloads', () => {
  const entry = (/** @type {number} */ id, size = 10, storedSize = 8, flags = 1) => ({ namespace: 'ns', id, type: 1, offset: 24, size, storedSize, flags, compressed: !!(flags & 1), pruned: !!(flags & 4) });
  const before = [entry(1), entry(2), entry(3), entry(4), entry(5), entry(6)];
  const after = [entry(1), entry(2, 11), entry(3, 10, 9), entry(4, 10, 8, 5), entry(7), { ...entry(6), offset: 999 }];
  const found = compareEntries(before, after).differences.map((d) => [d.status, (d.after ?? d.before)?.id]);
  assert.deepEqual(found, [['changed', 2], ['changed', 3], ['changed', 4], ['added', 7], ['removed', 5]]);
  // The same id in another namespace is another entry.
  assert.deepEqual(compareEntries([entry(1)], [{ ...entry(1), namespace: 'other' }]).differences.map((d) => d.status), ['added', 'removed']);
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
