// @ts-check
// The motion kinematics asset the converter derives (archive type 0xFFFFFF01).
//
//   magic u32 0x4D4F544B, version u32 1, D u32, D x (setup id u32, motion table id u32),
//   T u32, T x (id u32, default_style u32, C u32, C x cycle)
//   cycle: key u32, presence u8 (bit 0 velocity, bit 1 omega; 0 to 3 only),
//          velocity Vector3 if bit 0, omega Vector3 if bit 1
import { field, keyedRows } from './cursor.js';
import { formatId } from '../qpk/hex.js';
import { readVector3 } from './math.js';

/** @typedef {import('./cursor.js').Cursor} Cursor */

const MAGIC = 0x4d4f544b;
const VERSION = 1;
const HAS_VELOCITY = 0x1;
const HAS_OMEGA = 0x2;

/** @param {Cursor} c @param {number} expected @param {string} what */
function expectWord(c, expected, what) {
  const word = c.u32();
  if (word !== expected) throw c.custom(`motion kinematics ${what} ${formatId(word)} is not ${formatId(expected)}`);
}

/** @param {Cursor} c */
function readPresence(c) {
  const presence = c.u8();
  if (presence > (HAS_VELOCITY | HAS_OMEGA)) throw c.custom(`undefined presence byte ${presence}`);
  return presence;
}

/** The value of one cycle; its key has been read. @param {Cursor} c */
function readCycle(c) {
  const presence = field('CycleKinematics', 'presence', () => readPresence(c));
  const velocity = presence & HAS_VELOCITY ? field('CycleKinematics', 'velocity', () => readVector3(c)) : null;
  const omega = presence & HAS_OMEGA ? field('CycleKinematics', 'omega', () => readVector3(c)) : null;
  return { velocity, omega };
}

/** A table's block after its id: its default style and cycles. @param {Cursor} c */
function readTableBody(c) {
  const default_style = c.u32();
  const cycles = keyedRows(c.u32(), () => field('CycleKinematics', 'key', () => c.u32()), () => readCycle(c));
  return { default_style, cycles };
}

/** @param {Cursor} c */
export function readMotionKinematics(c) {
  expectWord(c, MAGIC, 'magic');
  expectWord(c, VERSION, 'version');
  const setup_defaults = keyedRows(c.u32(), () => c.u32(), () => ({ motion_table_id: formatId(c.u32()) }));
  const tables = keyedRows(c.u32(), () => c.u32(), () => readTableBody(c));
  return {
    resource: 'MotionKinematics',
    version: VERSION,
    setup_defaults: setup_defaults.map(({ key, motion_table_id }) => ({ setup_id: formatId(key), motion_table_id })),
    tables: tables.map(({ key, ...body }) => ({ id: formatId(key), ...body })),
  };
}
