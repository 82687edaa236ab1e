// @ts-check
// XXH64, the hash whose low 32 bits end a zstd frame that carries a content checksum.
//
// The WebAssembly decoder checks that checksum itself whenever it decodes; this copy is for
// what the decoder is never asked to decode (a frame of an empty entry), so it favours being
// short and plainly right over speed: 64-bit arithmetic in BigInt.

const MASK = (1n << 64n) - 1n;
const PRIME1 = 0x9e3779b185ebca87n;
const PRIME2 = 0xc2b2ae3d27d4eb4fn;
const PRIME3 = 0x165667b19e3779f9n;
const PRIME4 = 0x85ebca77c2b2ae63n;
const PRIME5 = 0x27d4eb2f165667c5n;

/** @param {bigint} x @param {bigint} bits */
const rotl = (x, bits) => ((x << bits) | (x >> (64n - bits))) & MASK;
/** @param {bigint} a @param {bigint} b */
const mul = (a, b) => (a * b) & MASK;
/** @param {bigint} acc @param {bigint} lane */
const round = (acc, lane) => mul(rotl((acc + mul(lane, PRIME2)) & MASK, 31n), PRIME1);
/** @param {bigint} acc @param {bigint} lane */
const mergeRound = (acc, lane) => (mul(acc ^ round(0n, lane), PRIME1) + PRIME4) & MASK;

/**
 * XXH64 of `bytes` with seed 0 (the seed zstd uses).
 * @param {Uint8Array} bytes
 * @returns {bigint}
 */
export function xxh64(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const length = bytes.length;
  let at = 0;
  let hash;
  if (length >= 32) {
    const lanes = [(PRIME1 + PRIME2) & MASK, PRIME2, 0n, (MASK + 1n - PRIME1) & MASK];
    for (; at + 32 <= length; at += 32)
      for (let k = 0; k < 4; ++k) lanes[k] = round(lanes[k], view.getBigUint64(at + 8 * k, true));
    hash = (rotl(lanes[0], 1n) + rotl(lanes[1], 7n) + rotl(lanes[2], 12n) + rotl(lanes[3], 18n)) & MASK;
    for (const lane of lanes) hash = mergeRound(hash, lane);
  } else {
    hash = PRIME5;
  }
  hash = (hash + BigInt(length)) & MASK;
  for (; at + 8 <= length; at += 8) hash = (mul(rotl(hash ^ round(0n, view.getBigUint64(at, true)), 27n), PRIME1) + PRIME4) & MASK;
  if (at + 4 <= length) {
    hash = (mul(rotl(hash ^ mul(BigInt(view.getUint32(at, true)), PRIME1), 23n), PRIME2) + PRIME3) & MASK;
    at += 4;
  }
  for (; at < length; ++at) hash = mul(rotl(hash ^ mul(BigInt(bytes[at]), PRIME5), 11n), PRIME1);
  hash = mul(hash ^ (hash >> 33n), PRIME2);
  hash = mul(hash ^ (hash >> 29n), PRIME3);
  return hash ^ (hash >> 32n);
}

/**
 * The 4 bytes a zstd frame of `content` ends with when it carries a checksum: XXH64's low 32
 * bits, as a number.
 * @param {Uint8Array} content
 */
export const frameChecksum = (content) => Number(xxh64(content) & 0xffffffffn);
