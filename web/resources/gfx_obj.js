// @ts-check
// GfxObj: a graphics object's mesh, physics polygons with their BSP tree, and drawing polygons
// with theirs.
//
//   id u32, flags u32, surfaces (compressed-u32 count, count x u32), vertex_type u32, count u32,
//   vertex_type 1: count x (u16 key, SWVertex); any other type must have count 0,
//   flags & 0x01: compressed count, count x (u16 key, Polygon), physics BSP tree,
//   sort_center Vector3,
//   flags & 0x02: compressed count, count x (u16 key, Polygon), drawing BSP tree,
//   flags & 0x08: did_degrade u32.
//
//   SWVertex  num_uvs u16, origin Vector3, normal Vector3, num_uvs x Vec2Duv (u f32, v f32)
//   Polygon   num_vertices u8, stippling u8, sides_type i32, pos_surface i16, neg_surface i16,
//             n x i16 vertex_ids, n x u8 pos_uv_indices when n > 0 and stippling & 0x04 is
//             clear, n x u8 neg_uv_indices when n > 0, stippling & 0x08 is clear and sides_type 2
import { field, fixedRecord, keyedRows } from './cursor.js';
import { formatId } from '../qpk/hex.js';
import { BspTreeType, readBspTree } from './bsp.js';
import { VECTOR3, readVector3, vector3At } from './math.js';

/** @typedef {import('./cursor.js').Cursor} Cursor */

const HAS_PHYSICS = 0x01;
const HAS_DRAWING = 0x02;
const HAS_DID_DEGRADE = 0x08;
const SOFTWARE_VERTICES = 1;

const VERTEX_HEAD = fixedRecord('SWVertex', [['num_uvs', 2], ['origin', VECTOR3], ['normal', VECTOR3]]);
const VEC2DUV = fixedRecord('Vec2Duv', [['u', 4], ['v', 4]]);

/** The 1-, 2- or 4-byte count below 2^30. @param {Cursor} c */
function readCompressedU32(c) {
  const b = c.u8();
  if (b < 0x80) return b;
  const second = c.u8();
  if ((b & 0x40) === 0) return ((b & 0x3f) << 8) | second;
  return (((b & 0x3f) << 24) | (second << 16) | c.u16()) >>> 0;
}

/** A compressed count, then that many u32 values, checked to fit before they are read. @param {Cursor} c */
function readSmartVec(c) {
  const count = readCompressedU32(c);
  const start = c.pos;
  c.take(4 * count);
  return Array.from({ length: count }, (_, i) => c.u32At(start + 4 * i));
}

/** @param {Cursor} c */
function readVertex(c) {
  const at = c.fixed(VERTEX_HEAD);
  const numUvs = c.u16At(at);
  const uvs = field('SWVertex', 'uvs', () => c.fixedList(numUvs, VEC2DUV, (p) => [c.f32At(p), c.f32At(p + 4)]));
  return { origin: vector3At(c, at + 2), normal: vector3At(c, at + 14), uvs };
}

/** @param {Cursor} c */
function readPolygon(c) {
  const n = c.u8();
  const stippling = c.u8();
  const sides_type = c.i32();
  const pos_surface = c.i16();
  const neg_surface = c.i16();
  const vertex_ids = c.u16List(n, true);
  const pos_uv_indices = n > 0 && (stippling & 0x04) === 0 ? [...c.take(n)] : [];
  const neg_uv_indices = n > 0 && (stippling & 0x08) === 0 && sides_type === 2 ? [...c.take(n)] : [];
  return { stippling, sides_type, pos_surface, neg_surface, vertex_ids, pos_uv_indices, neg_uv_indices };
}

/** @param {Cursor} c */
function readVertices(c) {
  const typePosition = c.pos;
  const vertex_type = c.u32();
  const count = c.u32();
  if (vertex_type === SOFTWARE_VERTICES) return { vertex_type, vertices: keyedRows(count, () => c.u16(), () => readVertex(c)) };
  if (count !== 0) throw c.custom(`unsupported vertex type ${vertex_type} with ${count} vertices`, typePosition);
  return { vertex_type, vertices: [] };
}

/** @param {Cursor} c @param {number} type */
function readPolygonSection(c, type) {
  const polygons = keyedRows(readCompressedU32(c), () => c.u16(), () => readPolygon(c));
  return { polygons, tree: readBspTree(c, type) };
}

/** @param {Cursor} c */
export function readGfxObj(c) {
  const id = c.u32();
  const flags = c.u32();
  const surfaces = readSmartVec(c).map(formatId);
  const { vertex_type, vertices } = readVertices(c);
  const physics = flags & HAS_PHYSICS ? readPolygonSection(c, BspTreeType.Physics) : { polygons: [], tree: null };
  const sort_center = readVector3(c);
  const drawing = flags & HAS_DRAWING ? readPolygonSection(c, BspTreeType.Drawing) : { polygons: [], tree: null };
  const did_degrade = flags & HAS_DID_DEGRADE ? formatId(c.u32()) : null;
  return {
    resource: 'GfxObj',
    id: formatId(id),
    flags,
    surfaces,
    vertex_type,
    vertex_count: vertices.length,
    vertices,
    physics_polygon_count: physics.polygons.length,
    physics_polygons: physics.polygons,
    physics_bsp: physics.tree,
    sort_center,
    polygon_count: drawing.polygons.length,
    polygons: drawing.polygons,
    drawing_bsp: drawing.tree,
    did_degrade,
  };
}
