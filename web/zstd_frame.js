// @ts-check
// One zstd frame, checked and decoded.
//
// The decoder is the reference zstd library built to WebAssembly (the same code the archive's
// writer uses), so it checks block structure, content size and checksum itself. It reports no
// error text, though, and it decodes every frame it is given back to back; so the frame is
// walked here first to find out whether it is exactly one frame covering the stored bytes and
// whether it can hold `size` bytes at all, before any memory is sized from it. It also answers
// an empty array both for an empty frame and for a damaged one, so an empty entry's frame is
// handed to it followed by a one-byte frame: a sound frame yields just that byte. Its checksum,
// when it carries one, is checked here first, to say so as the command-line verifier does.
import { ZSTDDecoder } from 'zstddec';
import { frameChecksum } from './qpk/xxh64.js';

const FRAME_MAGIC = 0xfd2fb528;
const MAX_BLOCK_SIZE = 128 * 1024;
const decoder = new ZSTDDecoder();
const EMPTY_CHECKSUM = frameChecksum(new Uint8Array(0));
// One frame holding the byte 0x2A: magic, single-segment descriptor, content size 1, and one
// last raw block of 1 byte.
const ONE_BYTE_FRAME = Uint8Array.of(0x28, 0xb5, 0x2f, 0xfd, 0x20, 0x01, 0x09, 0x00, 0x00, 0x2a);
/**
 * @typedef {object} FrameLayout
 * @property {number} headerEnd   offset of the first block
 * @property {number} windowSize
 * @property {number | undefined} contentSize
 * @property {boolean} checksum
 * @property {number} blocks      number of blocks
 * @property {number} length      bytes the frame covers, checksum included
 */

export class FrameError extends Error {}

/** @param {Uint8Array} b @param {number} at @param {number} n */
function readLe(b, at, n) {
  let value = 0;
  for (let i = n - 1; i >= 0; --i) value = value * 256 + b[at + i];
  return value;
}

/**
 * Where the frame's parts lie, or a FrameError saying why it is not one well-formed frame.
 * @param {Uint8Array} frame
 * @returns {FrameLayout}
 */
export function frameLayout(frame) {
  if (frame.length < 4 || readLe(frame, 0, 4) !== FRAME_MAGIC) throw new FrameError('stored bytes are not a zstd frame');
  const damaged = (/** @type {string} */ why) => new FrameError(`damaged zstd frame: ${why}`);
  if (frame.length < 6) throw damaged('frame header is cut short');
  const descriptor = frame[4];
  const singleSegment = (descriptor >> 5) & 1;
  if (descriptor & 0x08) throw damaged('reserved bit set in the frame header');
  const dictionaryBytes = [0, 1, 2, 4][descriptor & 3];
  const sizeBytes = [singleSegment, 2, 4, 8][descriptor >> 6];
  let at = 5 + (singleSegment ? 0 : 1);
  const dictionaryEnd = at + dictionaryBytes;
  const headerEnd = dictionaryEnd + sizeBytes;
  if (headerEnd > frame.length) throw damaged('frame header is cut short');
  if (dictionaryBytes && readLe(frame, at, dictionaryBytes) !== 0) throw damaged('frame needs a dictionary');
  let contentSize = sizeBytes ? readLe(frame, dictionaryEnd, sizeBytes) : undefined;
  if (sizeBytes === 2 && contentSize !== undefined) contentSize += 256;
  let windowSize = contentSize ?? 0;
  if (!singleSegment) {
    const exponent = 10 + (frame[5] >> 3);
    const base = 2 ** exponent;
    windowSize = base + (base / 8) * (frame[5] & 7);
  }
  let blocks = 0;
  for (at = headerEnd; ; ) {
    if (at + 3 > frame.length) throw damaged('block header is cut short');
    const header = readLe(frame, at, 3);
    const type = (header >> 1) & 3;
    const blockSize = header >>> 3;
    if (type === 3) throw damaged('reserved block type');
    if (blockSize > MAX_BLOCK_SIZE) throw damaged('block larger than 128 KiB');
    const payload = type === 1 ? 1 : blockSize;
    at += 3 + payload;
    if (at > frame.length) throw damaged('block runs past the stored bytes');
    ++blocks;
    if (header & 1) break;
  }
  const checksum = ((descriptor >> 2) & 1) === 1;
  const length = at + (checksum ? 4 : 0);
  if (length > frame.length) throw damaged('checksum is cut short');
  return { headerEnd, windowSize, contentSize, checksum, blocks, length };
}

/**
 * The `size` bytes inside `frame`, which must be exactly one zstd frame producing exactly that many.
 * @param {Uint8Array} frame
 * @param {number} size
 * @returns {Uint8Array}
 */
export function decodeFrame(frame, size) {
  const layout = frameLayout(frame);
  if (layout.length !== frame.length)
    throw new FrameError(`zstd frame covers ${layout.length} of its ${frame.length} stored bytes`);
  if (layout.contentSize !== undefined && layout.contentSize !== size)
    throw new FrameError(`zstd frame holds ${layout.contentSize} bytes, the entry ${size}`);
  const bound = layout.contentSize ?? layout.blocks * Math.min(layout.windowSize, MAX_BLOCK_SIZE);
  if (bound < size) throw new FrameError(`zstd frame holds at most ${bound} bytes, the entry ${size}`);
  if (size === 0) {
    if (layout.checksum && readLe(frame, frame.length - 4, 4) !== EMPTY_CHECKSUM)
      throw new FrameError("zstd frame does not decompress to 0 bytes: Restored data doesn't match checksum");
    const both = new Uint8Array(frame.length + ONE_BYTE_FRAME.length);
    both.set(frame);
    both.set(ONE_BYTE_FRAME, frame.length);
    const yielded = decoder.decode(both, 1);
    if (yielded.length !== 1 || yielded[0] !== 0x2a) throw new FrameError('zstd frame does not decompress to 0 bytes: damaged data');
    return new Uint8Array(0);
  }
  const bytes = decoder.decode(frame, size);
  // The decoder yields nothing for a damaged frame, and what the blocks made when they stop short.
  if (bytes.length === 0) throw new FrameError(`zstd frame does not decompress to ${size} bytes: damaged data`);
  if (bytes.length !== size) throw new FrameError(`zstd frame decompresses to ${bytes.length} bytes, the entry ${size}`);
  return bytes;
}

/** Resolves once the decoder can run; decodeFrame needs it. */
export function decoderReady() {
  return decoder.init();
}
