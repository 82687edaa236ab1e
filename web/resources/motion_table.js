// @ts-check
// MotionTable: a creature's or object's motion state machine.
//
//   id u32, default_style u32, S u32, S x (key u32, value u32)   style_defaults
//   cycles (motion data table), modifiers (motion data table),
//   L u32, L x (outer key u32, motion data table)                 links
// A motion data table is M u32 and M x (key u32, MotionData); a MotionData is anim count A u8,
// bitfield u8, flags u8, 0 to 3 gap bytes up to the next multiple of 4 from the file's first
// byte (skipped, never checked), A x AnimData (anim_id u32, low_frame u32, high_frame u32,
// framerate f32), velocity Vector3 if flags bit 0, omega Vector3 if flags bit 1.
import { fixedRecord, keyedRows } from './cursor.js';
import { formatId } from '../qpk/hex.js';
import { readVector3 } from './math.js';

/** @typedef {import('./cursor.js').Cursor} Cursor */

const HAS_VELOCITY = 0x1;
const HAS_OMEGA = 0x2;
// AnimData's reader names no fields: a short one fails without a context line.
const ANIM_DATA = fixedRecord(null, [['anim_id', 4], ['low_frame', 4], ['high_frame', 4], ['framerate', 4]]);

/** @param {Cursor} c @param {number} at */
const animDataAt = (c, at) => ({ anim_id: formatId(c.u32At(at)), low_frame: c.u32At(at + 4), high_frame: c.u32At(at + 8), framerate: c.f32At(at + 12) });

/** A gap reaching past the end is not an error by itself: the next read fails. @param {Cursor} c */
function skipAlignmentGap(c) {
  c.pos = Math.min(c.pos + ((4 - (c.pos % 4)) % 4), c.bytes.length);
}

/** @param {Cursor} c */
function readMotionData(c) {
  const animCount = c.u8();
  const bitfield = c.u8();
  const storedFlags = c.u8();
  skipAlignmentGap(c);
  const anims = c.fixedList(animCount, ANIM_DATA, (at) => animDataAt(c, at));
  const velocity = storedFlags & HAS_VELOCITY ? readVector3(c) : null;
  const omega = storedFlags & HAS_OMEGA ? readVector3(c) : null;
  return { bitfield, flags: storedFlags & (HAS_VELOCITY | HAS_OMEGA), anims, velocity, omega };
}

/** @param {Cursor} c */
const readMotionDataMap = (c) => keyedRows(c.u32(), () => c.u32(), () => readMotionData(c));

/** @param {Cursor} c */
export function readMotionTable(c) {
  const id = c.u32();
  const default_style = c.u32();
  const style_defaults = keyedRows(c.u32(), () => c.u32(), () => ({ default_motion: c.u32() })).map(({ key, default_motion }) => ({
    style: key,
    default_motion,
  }));
  const cycles = readMotionDataMap(c);
  const modifiers = readMotionDataMap(c);
  const links = keyedRows(c.u32(), () => c.u32(), () => ({ motions: readMotionDataMap(c) }));
  return { resource: 'MotionTable', id: formatId(id), default_style, style_defaults, cycles, modifiers, links };
}
