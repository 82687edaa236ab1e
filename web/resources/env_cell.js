// @ts-check
// EnvCell: an indoor cell (type 253 in a cell dataset, 13 in a portal one).
//
//   id u32, flags u32, extra_word u32, render count R u8, portal count P u8, cell count C u16,
//   R x u16 render_list, ref_a u16, ref_b u16, position Frame, P x CellPortal (4 x u16),
//   C x u16 cell_list, flags & 0x2: u32 count and that many Stab (stab_id u32, position Frame),
//   flags & 0x8: trailer_word u32.
import { fixedRecord } from './cursor.js';
import { formatId } from '../qpk/hex.js';
import { FRAME, frameAt, readFrame } from './math.js';

/** @typedef {import('./cursor.js').Cursor} Cursor */

const HAS_STABS = 0x2;
const HAS_TRAILER = 0x8;

const CELL_PORTAL = fixedRecord('CellPortal', [['flags', 2], ['polygon_id', 2], ['other_cell_id', 2], ['other_portal_id', 2]]);
const STAB = fixedRecord('Stab', [['stab_id', 4], ['position', FRAME]]);

/** @param {Cursor} c @param {number} at */
const portalAt = (c, at) => ({
  flags: c.u16At(at),
  polygon_id: c.u16At(at + 2),
  other_cell_id: c.u16At(at + 4),
  other_portal_id: c.u16At(at + 6),
});

/** @param {Cursor} c */
export function readEnvCell(c) {
  const id = c.u32();
  const flags = c.u32();
  const extra_word = c.u32();
  const renderCount = c.u8();
  const portalCount = c.u8();
  const cellCount = c.u16();
  const render_list = c.u16List(renderCount);
  const ref_a = c.u16();
  const ref_b = c.u16();
  const position = readFrame(c);
  const portals = c.fixedList(portalCount, CELL_PORTAL, (at) => portalAt(c, at));
  const cell_list = c.u16List(cellCount);
  const stabs = flags & HAS_STABS ? c.fixedList(c.u32(), STAB, (at) => ({ stab_id: formatId(c.u32At(at)), position: frameAt(c, at + 4) })) : [];
  const trailer_word = flags & HAS_TRAILER ? c.u32() : null;
  return { resource: 'EnvCell', id: formatId(id), flags, extra_word, render_list, ref_a, ref_b, position, portals, cell_list, stabs, trailer_word };
}
