// Float sources shared by the seeded resource generators.
//
// Property tests want arbitrary bit patterns (NaNs with payloads, subnormals, negative zero),
// since the codecs must move floats unchanged. Synthetic game data wants values that look like
// the game's own: coordinates of a few metres on a coarse grid, which compress the way real
// resources do, where random bit patterns would not compress at all.
#pragma once

#include <cstdint>
#include <cstring>

namespace velmora_synth {

enum class FloatStyle { BitPatterns, Plausible };

// The 32 bits moved into a float unchanged.
inline float bit_pattern_float(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// -62.5 to 62.5 in steps of 1/64: exact in single precision, so the same bits on every platform.
inline float plausible_float(std::uint32_t bits) {
  return static_cast<float>(static_cast<std::int32_t>(bits % 8001) - 4000) / 64.0f;
}

inline float make_float(FloatStyle style, std::uint32_t bits) {
  return style == FloatStyle::Plausible ? plausible_float(bits) : bit_pattern_float(bits);
}

}  // namespace velmora_synth
