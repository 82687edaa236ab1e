// The seeded random source of every generator. The same seed gives the same values on every
// platform: both engines are fixed by their definitions, and no standard distribution (whose
// results differ between libraries) is used.
//
// There are two engines because the resources that existing seeds draw must not change: the
// animation and setup generators, mkdat's per-file sources and the tests' byte flippers draw
// from SplitMix64, the geometry generators from the 64-bit Mersenne twister. Each engine makes
// its 32-bit values its own way (SplitMix64 from the high half of a draw, the twister from the
// low half); ranges, chances, bytes and floats mean the same whatever the engine.
#pragma once

#include <cstdint>
#include <random>
#include <variant>

#include "velmora/synth/floats.hpp"

namespace velmora_synth {

enum class RngEngine { SplitMix64, Mt19937_64 };

class Rng {
 public:
  // Floats come in the given style: arbitrary bit patterns, which the codecs must move
  // unchanged, or game-like values that compress the way real resources do.
  explicit Rng(std::uint64_t seed, FloatStyle floats = FloatStyle::BitPatterns,
               RngEngine engine = RngEngine::SplitMix64)
      : engine_(make_engine(seed, engine)), floats_(floats) {}

  std::uint64_t next() {
    return std::visit([](auto& engine) -> std::uint64_t { return engine(); }, engine_);
  }
  std::uint32_t u32() {
    const std::uint64_t draw = next();
    return static_cast<std::uint32_t>(std::holds_alternative<SplitMix64>(engine_) ? draw >> 32 : draw);
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(next()); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(next()); }

  // 0 to max, both included; uniform enough for test data (the modulo bias is slight).
  std::uint32_t up_to(std::uint32_t max) { return static_cast<std::uint32_t>(next() % (std::uint64_t{max} + 1)); }
  // 0 to bound - 1; an empty range gives 0 and draws nothing.
  std::uint32_t below(std::uint32_t bound) { return bound == 0 ? 0 : up_to(bound - 1); }
  bool percent(std::uint32_t chance) { return below(100) < chance; }
  bool coin() { return (next() & 1) != 0; }

  float real() { return make_float(floats_, u32()); }
  FloatStyle floats() const { return floats_; }

 private:
  class SplitMix64 {
   public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t operator()() {
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      return z ^ (z >> 31);
    }

   private:
    std::uint64_t state_;
  };
  using Engine = std::variant<SplitMix64, std::mt19937_64>;

  static Engine make_engine(std::uint64_t seed, RngEngine engine) {
    if (engine == RngEngine::Mt19937_64) return std::mt19937_64(seed);
    return SplitMix64(seed);
  }

  Engine engine_;
  FloatStyle floats_;
};

}  // namespace velmora_synth
