// @ts-check
// Animation, and the AnimationFrame it shares with setup models' placement frames.
//
//   Animation       id u32, flags u32 (only bit 0 kept), P u32, F u32,
//                   flags bit 0: F x Frame (root positions), F x AnimationFrame with P part frames
//   AnimationFrame  P x Frame, hook count u32, hooks
//   hook            type u32 (0 to 26), direction u32, payload by type, padded to a multiple of 4
//                   bytes from the type word; type 5's payload is a byte, a u16 W and, when W
//                   has its top bit set, a second u16.
import { formatId } from '../qpk/hex.js';
import { readFrames } from './math.js';

/** @typedef {import('./cursor.js').Cursor} Cursor */

const HOOK_HEADER_SIZE = 8;
const VARIABLE_HOOK_TYPE = 5;
/** Payload bytes before padding, by hook type; type 5 is decided by its data. */
const PAYLOAD_LENGTH = [0, 4, 4, 28, 0, 0, 4, 16, 12, 16, 12, 16, 8, 40, 4, 4, 4, 0, 4, 8, 12, 16, 12, 8, 12, 4, 40];

/** @param {Cursor} c @param {number} hookType */
function paddedPayloadLength(c, hookType) {
  let length = PAYLOAD_LENGTH[hookType];
  if (hookType === VARIABLE_HOOK_TYPE) {
    c.need(3);
    length = c.u16At(c.pos + 1) & 0x8000 ? 5 : 3;
  }
  const unaligned = (HOOK_HEADER_SIZE + length) % 4;
  return unaligned === 0 ? length : length + 4 - unaligned;
}

/** @param {Cursor} c */
function readHook(c) {
  const hook_type = c.u32();
  const direction = c.u32();
  if (hook_type >= PAYLOAD_LENGTH.length) throw c.custom(`Unsupported AnimationHook type: ${formatId(hook_type)}`);
  return { hook_type, direction, payload_bytes: c.take(paddedPayloadLength(c, hook_type)).length };
}

/** One stored AnimationFrame with `parts` part frames. @param {Cursor} c @param {number} parts */
export function readAnimationFrame(c, parts) {
  const part_frames = readFrames(c, parts);
  const hookCount = c.u32();
  const hooks = [];
  for (let i = 0; i < hookCount; ++i) hooks.push(readHook(c));
  return { part_frames, hooks };
}

/** @param {Cursor} c */
export function readAnimation(c) {
  const id = c.u32();
  const flags = c.u32() & 0x1;
  const num_parts = c.u32();
  const num_frames = c.u32();
  const pos_frames = flags ? readFrames(c, num_frames) : [];
  const frames = [];
  for (let i = 0; i < num_frames; ++i) frames.push(readAnimationFrame(c, num_parts));
  return { resource: 'Animation', id: formatId(id), flags, num_parts, num_frames, pos_frames, frames };
}
