import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { QpkArchive } from '../qpk.js';
import { FileType, ResourceError, decodeResource, isDecodedType } from '../resources.js';
import { binDir, run, scratch } from './support.js';

const execFileAsync = promisify(execFile);
const work = scratch();
after(work.remove);

// Deep enough for every tree mkdat makes; the C++ side shows deeper levels only as counts.
const WHOLE_TREE_DEPTH = '256';
const SHORT_READ = 'failed to fill whole buffer';

let fileCount = 0;

/** `dat decode`'s arguments for the bytes, written to a file of their own. @param {number} type @param {Uint8Array} bytes @param {string} depth */
function decodeArgs(type, bytes, depth) {
  const file = join(work.dir, `resource-${fileCount++}.bin`);
  writeFileSync(file, bytes);
  return { file, args: ['decode', String(type), file, '--json', '--bsp-depth', depth] };
}

/**
 * What `dat decode` made of a file: the JSON as JSON.stringify writes it (so 20.0 and 20, -0.0
 * and 0 compare equal, as they do once parsed), or the error message after "Error: ...: ".
 * @param {string} file @param {{stdout?: Buffer | string, stderr?: Buffer | string}} run @param {boolean} failed
 */
function decodeOutcome(file, run, failed) {
  rmSync(file);
  if (!failed) return { json: JSON.stringify(JSON.parse(String(run.stdout))) };
  const line = String(run.stderr).trim();
  const prefix = `Error: ${file} does not decode as `;
  assert.ok(line.startsWith(prefix), line);
  return { error: line.slice(line.indexOf(': ', prefix.length) + 2) };
}

const runOptions = { maxBuffer: 1 << 30 };

/** `dat decode` of the bytes. @param {number} type @param {Uint8Array} bytes @param {string} depth */
function cppDecode(type, bytes, depth = WHOLE_TREE_DEPTH) {
  const { file, args } = decodeArgs(type, bytes, depth);
  try {
    return decodeOutcome(file, { stdout: execFileSync(join(binDir, 'dat'), args, { ...runOptions, stdio: ['ignore', 'pipe', 'pipe'] }) }, false);
  } catch (error) {
    return decodeOutcome(file, /** @type {{stderr: Buffer}} */ (error), true);
  }
}

/**
 * `dat decode` of many resources, a few programs at a time: starting them is most of the cost.
 * @param {{type: number, bytes: Uint8Array}[]} resources
 */
async function cppDecodeAll(resources) {
  const outcomes = new Array(resources.length);
  let next = 0;
  const worker = async () => {
    while (next < resources.length) {
      const i = next++;
      const { file, args } = decodeArgs(resources[i].type, resources[i].bytes, WHOLE_TREE_DEPTH);
      try {
        outcomes[i] = decodeOutcome(file, await execFileAsync(join(binDir, 'dat'), args, { ...runOptions, encoding: 'buffer' }), false);
      } catch (error) {
        outcomes[i] = decodeOutcome(file, /** @type {{stderr: Buffer}} */ (error), true);
      }
    }
  };
  await Promise.all(Array.from({ length: 4 }, worker));
  return outcomes;
}

/** The same for resources.js. @param {number} type @param {Uint8Array} bytes @param {number} [bspDepth] */
function jsDecode(type, bytes, bspDepth) {
  try {
    return { json: JSON.stringify(decodeResource(type, bytes, { bspDepth })) };
  } catch (error) {
    assert.ok(error instanceof ResourceError, String(error));
    return { error: error.message };
  }
}

/** @param {number} type @param {Uint8Array} bytes @param {string} what */
function assertSameAsCpp(type, bytes, what) {
  assert.deepEqual(jsDecode(type, bytes), cppDecode(type, bytes), what);
}

/** Little-endian bytes written field by field. */
class Builder {
  constructor() {
    /** @type {number[]} */
    this.out = [];
  }
  /** @param {number} width @param {number[]} values */
  int(width, values) {
    for (const v of values) for (let i = 0; i < width; ++i) this.out.push(Math.floor(v / 2 ** (8 * i)) & 0xff);
    return this;
  }
  /** @param {...number} v */ u8(...v) { return this.int(1, v); }
  /** @param {...number} v */ u16(...v) { return this.int(2, v.map((x) => x & 0xffff)); }
  /** @param {...number} v */ u32(...v) { return this.int(4, v.map((x) => x >>> 0)); }
  /** @param {...number} v */ f32(...v) {
    const view = new DataView(new ArrayBuffer(4));
    for (const x of v) {
      view.setFloat32(0, x, true);
      this.u32(view.getUint32(0, true));
    }
    return this;
  }
  /** n floats counting up from 1, for records whose values do not matter. @param {number} n */ floats(n) {
    return this.f32(...Array.from({ length: n }, (_, i) => i + 1));
  }
  /** @param {Uint8Array | number[]} bytes */ raw(bytes) {
    for (const byte of bytes) this.out.push(byte);
    return this;
  }
  bytes() {
    return Uint8Array.from(this.out);
  }
}

const b = () => new Builder();
/** `bytes` without their last n. @param {Uint8Array} bytes @param {number} n */
const cut = (bytes, n) => bytes.subarray(0, bytes.length - n);
const LEAF = 0x4c454146;
const BPIN = 0x4250496e; // "BPIn": an internal node with a positive child only

/** A GfxObj with software vertices, optional physics section, no drawing section. */
function gfxObj({ flags = 0, vertexType = 1, vertices = b(), vertexCount = 0, physics = b() } = {}) {
  return b().u32(0x01000001, flags).u8(0).u32(vertexType, vertexCount).raw(vertices.out).raw(physics.out).f32(0, 0, 0).bytes();
}

/** A physics leaf with no polygons. @param {Builder} out */
const physicsLeaf = (out) => out.u32(LEAF, 7, 1).floats(4).u32(0);

/**
 * A SetupModel with no parts, cylinders or spheres; `middle` holds the holding location,
 * connection point and placement tables.
 */
function setupModel({ middle = b().u32(0, 0, 0), lights = b().u32(0) } = {}) {
  return b().u32(0x02000001, 0, 0).raw(middle.out).u32(0, 0).floats(12).raw(lights.out).u32(0x03000001, 0, 0x09000001, 0, 0).bytes();
}

/** A MotionTable with the given cycles table and nothing else. */
const motionTable = (cycles = b().u32(0)) => b().u32(0x09000001, 0x8000003d, 0).raw(cycles.out).u32(0, 0).bytes();

/** An Animation of one part, without root frames, whose one frame has these hooks. */
const animation = (hooks = b().u32(0)) => b().u32(0x03000001, 0, 1, 1).floats(7).raw(hooks.out).bytes();

/** An EnvCell with a stab section. */
const envCell = (stabs = b().u32(0)) => b().u32(0x01010100, 0x2, 0).u8(0, 0).u16(0).u16(1, 2).floats(7).raw(stabs.out).bytes();

/** A kinematics asset whose one table holds these cycle blocks. */
const kinematics = (cycles = b().u32(0), head = b().u32(0x4d4f544b, 1)) =>
  b().raw(head.out).u32(1, 0x02000001, 0x09000001).u32(1, 0x09000001, 0x8000003d).raw(cycles.out).bytes();

/** The smallest entry of the type that decodes: every prefix of it is tried. @param {QpkArchive} archive @param {number} type */
async function smallestDecodable(archive, type) {
  const entries = archive.entries.filter((e) => e.type === type).sort((x, y) => x.size - y.size);
  for (const entry of entries) {
    const bytes = await archive.read(entry);
    if (jsDecode(type, bytes).json) return bytes;
  }
  return assert.fail(`no resource of type ${type} decodes`);
}

describe('resources of mkdat archives decode as the C++ decoders decode them', () => {
  /** @type {Record<string, QpkArchive>} */
  const archives = {};
  before(async () => {
    const portal = join(work.dir, 'portal.dat');
    const cell = join(work.dir, 'cell.dat');
    run('mkdat', ['--scale', '1', portal, cell]);
    for (const [name, options] of Object.entries({ full: [], pruned: ['--profile', 'pruned'] })) {
      const path = join(work.dir, `${name}.qpk`);
      run('dat2qpk', [...options, portal, cell, path]);
      archives[name] = await QpkArchive.fromBytes(new Uint8Array(readFileSync(path)));
    }
  });

  // The pruned profile keeps no animations or motion tables: what it strips, and the asset.
  const { GfxObj, SetupModel, PortalEnvCell, EnvCell, MotionKinematics } = FileType;
  const expectedTypes = { full: Object.values(FileType), pruned: [GfxObj, SetupModel, PortalEnvCell, EnvCell, MotionKinematics] };

  /**
   * Every resource that does not decode is compared, and of the others: in the full archive all
   * but the cell DAT's indoor cells, which are many and alike (one in sixteen); in the pruned
   * archive what stripping changed (cells as sparsely) and the asset, the rest being the full
   * archive's bytes.
   * @param {'full' | 'pruned'} name @param {import('../qpk.js').QpkEntry} entry
   */
  function worthComparing(name, entry) {
    if (entry.type === FileType.EnvCell && entry.id % 16 !== 0) return false;
    return name === 'full' || entry.pruned || entry.type === FileType.MotionKinematics;
  }

  for (const name of /** @type {const} */ (['full', 'pruned'])) {
    test(`${name}: the portal resources, the kinematics asset and a sample of the cells`, async () => {
      const chosen = [];
      for (const entry of archives[name].entries) {
        if (!isDecodedType(entry.type)) continue;
        const bytes = await archives[name].read(entry);
        const js = jsDecode(entry.type, bytes);
        if (js.error || worthComparing(name, entry)) chosen.push({ entry, type: entry.type, bytes, js });
      }
      const cpp = await cppDecodeAll(chosen);
      chosen.forEach(({ entry, js }, i) => assert.deepEqual(js, cpp[i], `${entry.namespace}:${entry.id.toString(16)}`));
      const compared = new Set(chosen.map((c) => c.type));
      const failures = chosen.filter((c) => c.js.error).length;
      const stripped = chosen.filter((c) => c.entry.pruned).length;
      assert.deepEqual([...compared].sort(), [...expectedTypes[name]].sort());
      // mkdat cuts a few resources short, which neither side decodes and which are stored as read.
      assert.ok(failures > 0);
      assert.equal(stripped > 0, name === 'pruned');
    });
  }

  test('a depth limit cuts BSP trees as dat decode --bsp-depth does', async () => {
    const entries = archives.full.entries.filter((e) => e.type === FileType.GfxObj).slice(0, 6);
    for (const entry of entries) {
      const bytes = await archives.full.read(entry);
      for (const depth of [0, 1, 3]) {
        assert.deepEqual(jsDecode(entry.type, bytes, depth), cppDecode(entry.type, bytes, String(depth)), `${entry.id.toString(16)} at ${depth}`);
      }
    }
  });

  test('every strict prefix of a resource of each kind fails with a ResourceError, as the C++ decoders fail', async () => {
    for (const type of Object.values(FileType)) {
      if (type === FileType.PortalEnvCell) continue; // the reader of EnvCell
      const bytes = await smallestDecodable(archives.full, type);
      assert.ok(decodeResource(type, bytes).resource);
      const step = Math.max(1, Math.floor(bytes.length / 12));
      for (let length = 0; length < bytes.length; ++length) {
        const cut = bytes.subarray(0, length);
        const js = jsDecode(type, cut);
        assert.ok(js.error, `${type} cut to ${length} of ${bytes.length} bytes decoded`);
        if (length % step === 0 || length === bytes.length - 1) assert.deepEqual(js, cppDecode(type, cut), `${type} cut to ${length}`);
      }
    }
  });
});

describe('hand-made resources decode as the C++ decoders decode them', () => {
  test('floats are read as float32: NaN and infinities become null in JSON, odd values keep their exact value', () => {
    const bits = (/** @type {number[]} */ ...v) => b().u32(...v);
    const vertex = b().u16(0).u16(1)
      .raw(bits(0x7fc00001, 0x80000000, 0x7f800000).out) // origin: NaN with a payload, -0, +infinity
      .raw(bits(0xff800000, 0x00000001, 0x7f7fffff).out) // normal: -infinity, smallest subnormal, largest float
      .raw(bits(0x3dcccccd, 0xffffffff).out); // uv: 0.1 as float32, a negative NaN
    const bytes = gfxObj({ vertices: vertex, vertexCount: 1 });
    const decoded = decodeResource(FileType.GfxObj, bytes);
    const [v] = decoded.vertices;
    assert.deepEqual(JSON.parse(JSON.stringify(v.origin)), [null, 0, null]);
    assert.equal(v.normal[1], 2 ** -149);
    assert.equal(v.uvs[0][0], Math.fround(0.1));
    assertSameAsCpp(FileType.GfxObj, bytes, 'odd floats');
  });

  test('keyed tables keep the entry stored later and list rows in ascending key order, signed where the key is', () => {
    const vertex = (/** @type {number} */ key, /** @type {number} */ x) => b().u16(key, 0).f32(x, 0, 0, 0, 0, 0).out;
    const gfx = gfxObj({ vertexCount: 4, vertices: b().raw(vertex(2, 1)).raw(vertex(0, 2)).raw(vertex(1, 3)).raw(vertex(0, 4)) });
    const location = (/** @type {number} */ key, /** @type {number} */ part) => b().u32(key, part).floats(7).out;
    const setup = setupModel({
      middle: b().u32(3).raw(location(5, 1)).raw(location(-1, 2)).raw(location(5, 3)).u32(0, 0),
      lights: b().u32(3).raw(b().u32(9).floats(11).out).raw(b().u32(-9).floats(11).out).raw(b().u32(9).floats(11).out),
    });
    const motion = (/** @type {number} */ key, /** @type {number} */ bitfield) => b().u32(key).u8(0, bitfield, 0, 0).out;
    const table = motionTable(b().u32(3).raw(motion(0x80000001, 1)).raw(motion(3, 2)).raw(motion(3, 3)));
    const cycle = (/** @type {number} */ key) => b().u32(key).u8(2).f32(key, 0, 0).out;
    const asset = b().u32(0x4d4f544b, 1, 2, 0x02000002, 0x09000001, 0x02000002, 0x09000002)
      .u32(2, 0x09000005, 1, 1).raw(cycle(0xfffffffe)).u32(0x09000005, 2, 2).raw(cycle(1)).raw(cycle(1)).bytes();

    const g = decodeResource(FileType.GfxObj, gfx);
    assert.deepEqual(g.vertices.map((/** @type {any} */ v) => [v.key, v.origin[0]]), [[0, 4], [1, 3], [2, 1]]);
    assert.equal(g.vertex_count, 3);
    const s = decodeResource(FileType.SetupModel, setup);
    assert.deepEqual(s.holding_locations.map((/** @type {any} */ l) => [l.key, l.part_id]), [[-1, 2], [5, 3]]);
    assert.equal(s.light_count, 2);
    const m = decodeResource(FileType.MotionTable, table);
    assert.deepEqual(m.cycles.map((/** @type {any} */ c) => [c.key, c.bitfield]), [[3, 3], [0x80000001, 1]]);
    const k = decodeResource(FileType.MotionKinematics, asset);
    assert.deepEqual(k.setup_defaults, [{ setup_id: '0x02000002', motion_table_id: '0x09000002' }]);
    assert.deepEqual(k.tables.map((/** @type {any} */ t) => [t.id, t.default_style, t.cycles.length]), [['0x09000005', 2, 1]]);

    for (const [type, bytes] of [[FileType.GfxObj, gfx], [FileType.SetupModel, setup], [FileType.MotionTable, table], [FileType.MotionKinematics, asset]]) {
      assertSameAsCpp(/** @type {number} */ (type), /** @type {Uint8Array} */ (bytes), `repeated keys of type ${type}`);
    }
  });

  test('hooks take their payload and padding by type, type 5 by its data', () => {
    const hooks = b().u32(4)
      .u32(5, 1).u8(9).u16(0x0001).u8(0xee) // a byte and a word: 3 bytes and 1 of padding
      .u32(5, 2).u8(9).u16(0x8001).u16(7).u8(0xee, 0xee, 0xee) // a second word: 5 bytes and 3 of padding
      .u32(17, 3) // no payload
      .u32(26, 4).floats(10); // 40 bytes
    const bytes = animation(hooks);
    const [frame] = decodeResource(FileType.Animation, bytes).frames;
    assert.deepEqual(frame.hooks.map((/** @type {any} */ h) => [h.hook_type, h.direction, h.payload_bytes]), [[5, 1, 4], [5, 2, 8], [17, 3, 0], [26, 4, 40]]);
    assertSameAsCpp(FileType.Animation, bytes, 'hooks');
  });

  test('a tree nested 50,000 levels deep decodes without recursion, whole or cut to a depth', () => {
    const levels = 50_000;
    // Each internal node's head (tag and plane), the leaf, then each internal node's sphere,
    // which follows its child.
    const head = b().u32(BPIN).floats(4).bytes();
    const leaf = physicsLeaf(b()).bytes();
    const sphere = b().floats(4).bytes();
    const tree = new Uint8Array(levels * (head.length + sphere.length) + leaf.length);
    for (let i = 0; i < levels; ++i) tree.set(head, i * head.length);
    tree.set(leaf, levels * head.length);
    for (let i = 0; i < levels; ++i) tree.set(sphere, levels * head.length + leaf.length + i * sphere.length);
    const bytes = gfxObj({ flags: 1, physics: b().u8(0).raw(tree) });
    const whole = decodeResource(FileType.GfxObj, bytes);
    assert.equal(whole.physics_bsp.nodes, levels + 1);
    let depth = 0;
    for (let node = whole.physics_bsp.root; node.pos; node = node.pos) ++depth;
    assert.equal(depth, levels);
    assert.deepEqual(jsDecode(FileType.GfxObj, bytes, 4), cppDecode(FileType.GfxObj, bytes, '4'));
    // Cut inside the spheres that close the nodes: the reader walks back up and runs out.
    assertSameAsCpp(FileType.GfxObj, bytes.subarray(0, bytes.length - 1000), 'deep tree cut short');
  });

  /** @type {[string, number, Uint8Array, string][]} what, type, bytes, the message */
  const damaged = [
    ['a vertex count far beyond the data', FileType.GfxObj, cut(gfxObj({ vertexCount: 0xffffffff, vertices: b().u16(0).u16(0).f32(1) }), 12), `${SHORT_READ}; While parsing field 'y' in Vector3; While parsing field 'origin' in SWVertex`],
    ['a vertex with 65,535 UV pairs and one and a half of them stored', FileType.GfxObj, cut(gfxObj({ vertexCount: 1, vertices: b().u16(0, 0xffff).floats(6).floats(3) }), 12), `${SHORT_READ}; While parsing field 'v' in Vec2Duv; While parsing field 'uvs' in SWVertex`],
    ['a smart vector of 2^30 - 1 surfaces', FileType.GfxObj, b().u32(1, 0).u8(0xff, 0xff, 0xff, 0xff).u32(1, 2, 3).bytes(), SHORT_READ],
    ['vertices of an undefined type', FileType.GfxObj, gfxObj({ vertexType: 2, vertexCount: 1 }), 'unsupported vertex type 2 with 1 vertices at 0x9'],
    ['2^30 - 1 physics polygons', FileType.GfxObj, gfxObj({ flags: 1, physics: b().u8(0xff, 0xff, 0xff, 0xff).u16(0).u8(0) }), SHORT_READ],
    ['a BSP leaf with 2^32 - 1 polygon keys', FileType.GfxObj, gfxObj({ flags: 1, physics: b().u8(0).u32(LEAF, 0, 0).floats(4).u32(0xffffffff).u16(1, 2) }), SHORT_READ],
    ['a BSP node cut inside its plane', FileType.GfxObj, b().u32(1, 1).u8(0).u32(1, 0).u8(0).u32(BPIN).f32(1, 2, 3).u16(0).bytes(), `${SHORT_READ}; While parsing field 'd' in Plane`],
    ['2^32 - 1 parts', FileType.SetupModel, b().u32(0x02000001, 0, 0xffffffff, 1, 2).bytes(), SHORT_READ],
    ['default scales cut inside the second', FileType.SetupModel, b().u32(0x02000001, 2, 2, 1, 2).floats(4).bytes(), `${SHORT_READ}; While parsing field 'y' in Vector3`],
    ['a holding location cut inside its frame', FileType.SetupModel, setupModel({ middle: b().u32(1, 4, 0).floats(5) }).subarray(0, 44), `${SHORT_READ}; While parsing field 'y' in Quaternion; While parsing field 'orientation' in Frame; While parsing field 'frame' in LocationType`],
    ['a negative placement count', FileType.SetupModel, setupModel({ middle: b().u32(0, 0, 0xffffffff) }), 'SetupModel 0x02000001 declared negative placement count -1 at 0x18'],
    ['2^32 - 1 cylinders and one and a half stored', FileType.SetupModel, b().u32(0x02000001, 0, 0, 0, 0, 0, 0xffffffff).floats(5).floats(3).bytes(), `${SHORT_READ}; While parsing field 'radius' in CylSphere`],
    ['a light cut inside its colour', FileType.SetupModel, cut(setupModel({ lights: b().u32(1, 1).floats(7) }), 18), `${SHORT_READ}; While parsing field 'color' in LightInfo`],
    ['2^32 - 1 frames of 2^28 parts', FileType.Animation, b().u32(0x03000001, 0, 0x10000000, 0xffffffff).floats(10).bytes(), `${SHORT_READ}; While parsing field 'w' in Quaternion; While parsing field 'orientation' in Frame`],
    ['2^32 - 1 hooks', FileType.Animation, animation(b().u32(0xffffffff, 0, 0, 4, 0)), SHORT_READ],
    ['hook type 27', FileType.Animation, animation(b().u32(1, 27, 0)), 'Unsupported AnimationHook type: 0x0000001B at 0x38'],
    ['hook type 2^32 - 1', FileType.Animation, animation(b().u32(1, 0xffffffff, 0)), 'Unsupported AnimationHook type: 0xFFFFFFFF at 0x38'],
    ['a type-5 hook cut inside its padding', FileType.Animation, animation(b().u32(1, 5, 0).u8(1).u16(0x8001).u16(2).u8(0)), SHORT_READ],
    ['2^32 - 1 static objects', FileType.EnvCell, envCell(b().u32(0xffffffff, 7).floats(7).u32(8).floats(2)), `${SHORT_READ}; While parsing field 'z' in Vector3; While parsing field 'origin' in Frame; While parsing field 'position' in Stab`],
    ['a cell portal cut inside its last field', FileType.EnvCell, b().u32(1, 0, 0).u8(0, 1).u16(0).u16(1, 2).floats(7).u16(1, 2, 3).bytes(), `${SHORT_READ}; While parsing field 'other_portal_id' in CellPortal`],
    ['2^32 - 1 cycles', FileType.MotionTable, motionTable(b().u32(0xffffffff, 1).u8(0, 0, 0, 0)), SHORT_READ],
    ['255 animations and one stored', FileType.MotionTable, motionTable(b().u32(1, 1).u8(255, 0, 0, 0).u32(1, 2, 3).f32(30)), SHORT_READ],
    ['a velocity cut short', FileType.MotionTable, b().u32(0x09000001, 0, 0, 1, 1).u8(0, 0, 1, 0).f32(1).bytes(), `${SHORT_READ}; While parsing field 'y' in Vector3`],
    ['a wrong magic', FileType.MotionKinematics, kinematics(undefined, b().u32(0x4b544f4d, 1)), 'motion kinematics magic 0x4B544F4D is not 0x4D4F544B at 0x4'],
    ['a later version', FileType.MotionKinematics, kinematics(undefined, b().u32(0x4d4f544b, 2)), 'motion kinematics version 0x00000002 is not 0x00000001 at 0x8'],
    ['an undefined presence byte', FileType.MotionKinematics, kinematics(b().u32(1, 5).u8(4)), "undefined presence byte 4 at 0x29; While parsing field 'presence' in CycleKinematics"],
    ['an omega cut short', FileType.MotionKinematics, kinematics(b().u32(1, 5).u8(3).floats(4)), `${SHORT_READ}; While parsing field 'y' in Vector3; While parsing field 'omega' in CycleKinematics`],
    ['2^32 - 1 tables', FileType.MotionKinematics, b().u32(0x4d4f544b, 1, 0, 0xffffffff, 1, 2, 0).bytes(), SHORT_READ],
  ];

  test('damaged resources fail with the field that ran out, as the C++ decoders fail', () => {
    for (const [what, type, bytes, message] of damaged) {
      assert.throws(() => decodeResource(type, bytes), (/** @type {unknown} */ error) => {
        assert.ok(error instanceof ResourceError, `${what}: ${error}`);
        assert.equal(error.message, message, what);
        assert.ok(error.offset >= 0 && error.offset <= bytes.length, `${what}: offset ${error.offset}`);
        return true;
      });
      assert.deepEqual(cppDecode(type, bytes), { error: message }, what);
    }
  });

  test('a type it does not decode is refused as such', () => {
    assert.throws(() => decodeResource(6, new Uint8Array(64)), RangeError);
    assert.equal(isDecodedType(FileType.PortalEnvCell), true);
    assert.equal(isDecodedType(0x0e), false);
  });
});
