// @ts-check
// The fixed records of 32-bit floats every resource is built from, in the shapes their JSON
// takes: a Vector3 is [x, y, z], a Quaternion [w, x, y, z] (scalar part first, as stored).
// Floats are read as float32; NaN and infinities stay numbers here and become null in JSON.
import { fixedRecord } from './cursor.js';

/** @typedef {import('./cursor.js').Cursor} Cursor */

export const VECTOR3 = fixedRecord('Vector3', [['x', 4], ['y', 4], ['z', 4]]);
export const QUATERNION = fixedRecord('Quaternion', [['w', 4], ['x', 4], ['y', 4], ['z', 4]]);
export const PLANE = fixedRecord('Plane', [['normal', VECTOR3], ['d', 4]]);
export const SPHERE = fixedRecord('Sphere', [['center', VECTOR3], ['radius', 4]]);
export const FRAME = fixedRecord('Frame', [['origin', VECTOR3], ['orientation', QUATERNION]]);

/** @param {Cursor} c @param {number} at */
export const vector3At = (c, at) => [c.f32At(at), c.f32At(at + 4), c.f32At(at + 8)];
/** @param {Cursor} c @param {number} at */
const quaternionAt = (c, at) => [c.f32At(at), c.f32At(at + 4), c.f32At(at + 8), c.f32At(at + 12)];
/** @param {Cursor} c @param {number} at */
export const planeAt = (c, at) => ({ normal: vector3At(c, at), d: c.f32At(at + 12) });
/** @param {Cursor} c @param {number} at */
export const sphereAt = (c, at) => ({ center: vector3At(c, at), radius: c.f32At(at + 12) });
/** @param {Cursor} c @param {number} at */
export const frameAt = (c, at) => ({ origin: vector3At(c, at), orientation: quaternionAt(c, at + 12) });

/** @param {Cursor} c */
export const readVector3 = (c) => vector3At(c, c.fixed(VECTOR3));
/** @param {Cursor} c */
export const readPlane = (c) => planeAt(c, c.fixed(PLANE));
/** @param {Cursor} c */
export const readSphere = (c) => sphereAt(c, c.fixed(SPHERE));
/** @param {Cursor} c */
export const readFrame = (c) => frameAt(c, c.fixed(FRAME));
/** @param {Cursor} c @param {number} count */
export const readFrames = (c, count) => c.fixedList(count, FRAME, (at) => frameAt(c, at));
