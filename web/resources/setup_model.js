// @ts-check
// SetupModel: a multi-part object assembled from graphics objects.
//
//   id u32, flags u32, N u32, N x u32 parts, [N x u32 parent_indices when flags bit 0],
//   [N x Vector3 default_scales when flags bit 1],
//   u32 H, H x (i32 key, LocationType)     holding_locations
//   u32 C, C x (i32 key, LocationType)     connection_points
//   i32 P (never negative), P x (i32 key, AnimationFrame with N part frames)   placement_frames
//   u32 count, count x CylSphere, u32 count, count x Sphere,
//   f32 setup_height, setup_radius, step_up_height, step_down_height,
//   Sphere sorting_sphere, Sphere selection_sphere,
//   u32 L, L x (i32 key, LightInfo)        lights
//   u32 default_animation_id, default_script_id, default_motion_table_id,
//       default_sound_table_id, default_script_table_id   (0 = absent)
import { fixedRecord, keyedRows } from './cursor.js';
import { formatId } from '../qpk/hex.js';
import { readAnimationFrame } from './animation.js';
import { FRAME, SPHERE, VECTOR3, frameAt, readSphere, sphereAt, vector3At } from './math.js';

/** @typedef {import('./cursor.js').Cursor} Cursor */

const HAS_PARENT_INDICES = 0x1;
const HAS_DEFAULT_SCALES = 0x2;

const LOCATION = fixedRecord('LocationType', [['part_id', 4], ['frame', FRAME]]);
const CYL_SPHERE = fixedRecord('CylSphere', [['origin', VECTOR3], ['radius', 4], ['height', 4]]);
const LIGHT_INFO = fixedRecord('LightInfo', [
  ['viewer_space_location', FRAME],
  ['color', 4],
  ['intensity', 4],
  ['falloff', 4],
  ['cone_angle', 4],
]);

/** The five trailing ids, in stored order. */
const DEFAULT_IDS = ['default_animation_id', 'default_script_id', 'default_motion_table_id', 'default_sound_table_id', 'default_script_table_id'];

/** @param {Cursor} c */
const readLocation = (c) => {
  const at = c.fixed(LOCATION);
  return { part_id: c.u32At(at), frame: frameAt(c, at + 4) };
};

/** @param {Cursor} c */
function readLight(c) {
  c.fixed(LIGHT_INFO);
  return {};  // only the lights' number is shown
}

/** A u32 count, then that many (i32 key, value) entries. @param {Cursor} c @param {() => object} readValue */
const readCountedTable = (c, readValue) => keyedRows(c.u32(), () => c.i32(), readValue);

/** n u32 words, checked to fit first. @param {Cursor} c @param {number} n */
function readWords(c, n) {
  const start = c.pos;
  c.take(4 * n);
  return Array.from({ length: n }, (_, i) => c.u32At(start + 4 * i));
}

/** @param {Cursor} c @param {number} id @param {number} parts */
function readPlacementFrames(c, id, parts) {
  const count = c.i32();
  if (count < 0) throw c.custom(`SetupModel ${formatId(id)} declared negative placement count ${count}`);
  return keyedRows(count, () => c.i32(), () => readAnimationFrame(c, parts));
}

/** A stored word of 0 is an absent id. @param {Cursor} c */
function readOptionalId(c) {
  const word = c.u32();
  return word === 0 ? null : formatId(word);
}

/** @param {Cursor} c */
export function readSetupModel(c) {
  const id = c.u32();
  const flags = c.u32();
  const partCount = c.u32();
  const parts = readWords(c, partCount);
  const parent_indices = flags & HAS_PARENT_INDICES ? readWords(c, partCount) : [];
  const default_scales = flags & HAS_DEFAULT_SCALES ? c.fixedList(partCount, VECTOR3, (at) => vector3At(c, at)) : [];
  const holding_locations = readCountedTable(c, () => readLocation(c));
  const connection_points = readCountedTable(c, () => readLocation(c));
  const placement_frames = readPlacementFrames(c, id, partCount);
  const cyl_spheres = c.fixedList(c.u32(), CYL_SPHERE, (at) => ({ origin: vector3At(c, at), radius: c.f32At(at + 12), height: c.f32At(at + 16) }));
  const spheres = c.fixedList(c.u32(), SPHERE, (at) => sphereAt(c, at));
  const [setup_height, setup_radius, step_up_height, step_down_height] = [c.f32(), c.f32(), c.f32(), c.f32()];
  const sorting_sphere = readSphere(c);
  const selection_sphere = readSphere(c);
  const lights = readCountedTable(c, () => readLight(c));
  const defaults = DEFAULT_IDS.map(() => readOptionalId(c));
  return {
    resource: 'SetupModel',
    id: formatId(id),
    flags,
    part_count: parts.length,
    parts: parts.map(formatId),
    parent_indices,
    default_scales,
    holding_locations,
    connection_points,
    placement_frames,
    cyl_spheres,
    spheres,
    setup_height,
    setup_radius,
    step_up_height,
    step_down_height,
    sorting_sphere,
    selection_sphere,
    light_count: lights.length,
    ...Object.fromEntries(DEFAULT_IDS.map((name, i) => [name, defaults[i]])),
  };
}
