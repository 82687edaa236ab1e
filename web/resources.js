// @ts-check
// The game's resource formats in JavaScript: graphics objects, setup models, indoor cells,
// animations, motion tables and the derived motion kinematics asset.
//
// decodeResource(type, bytes) gives a plain object shaped like `dat show --json` (or
// `dat decode TYPE FILE --json`) for the same bytes: the same keys in the same order, the same
// numbers and nesting. Floats are read as float32; NaN and infinities are kept as numbers, which
// JSON.stringify writes as null, as the C++ side does. Keyed tables keep the entry stored later
// for a repeated key and list their rows in ascending key order.
//
// A resource that does not decode throws a ResourceError whose message is the converter's own,
// naming the field that ran out where its readers do ("failed to fill whole buffer; While
// parsing field 'radius' in CylSphere"). Decoding allocates nothing from a count the remaining
// bytes could not hold and never recurses on the input's structure.
import { truncateBspTree } from './resources/bsp.js';
import { Cursor, ResourceError } from './resources/cursor.js';
import { readAnimation } from './resources/animation.js';
import { readEnvCell } from './resources/env_cell.js';
import { readGfxObj } from './resources/gfx_obj.js';
import { readMotionKinematics } from './resources/motion_kinematics.js';
import { readMotionTable } from './resources/motion_table.js';
import { readSetupModel } from './resources/setup_model.js';
import { FileType } from './resources/types.js';

export { FileType, ResourceError };

/** @type {Map<number, (c: Cursor) => any>} */
const READERS = new Map([
  [FileType.GfxObj, readGfxObj],
  [FileType.SetupModel, readSetupModel],
  [FileType.Animation, readAnimation],
  [FileType.MotionTable, readMotionTable],
  [FileType.PortalEnvCell, readEnvCell],
  [FileType.EnvCell, readEnvCell],
  [FileType.MotionKinematics, readMotionKinematics],
]);

/** Whether decodeResource takes this file-type code. @param {number} type */
export const isDecodedType = (type) => READERS.has(type >>> 0);

/**
 * The resource in `bytes` (the entry's whole, decompressed bytes; trailing bytes are ignored).
 * BSP trees come whole unless `bspDepth` is given: then children deeper than that many levels
 * under a root show as {truncated: true, nodes: N}, as `dat show --bsp-depth` shows them. A deep
 * tree is safe to decode but may be too deep for a recursive consumer such as JSON.stringify.
 * @param {number} type a file-type code, see FileType
 * @param {Uint8Array} bytes
 * @param {{bspDepth?: number}} [options]
 * @returns {Record<string, any>}
 * @throws {ResourceError} when the bytes do not decode
 * @throws {RangeError} for a type this package does not decode
 */
export function decodeResource(type, bytes, options = {}) {
  const read = READERS.get(type >>> 0);
  if (!read) throw new RangeError(`type ${type >>> 0} is not a resource this decoder reads`);
  const resource = read(new Cursor(bytes));
  if (options.bspDepth !== undefined) {
    for (const tree of [resource.physics_bsp, resource.drawing_bsp]) if (tree) truncateBspTree(tree.root, options.bspDepth);
  }
  return resource;
}
