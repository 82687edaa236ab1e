// A setup model with every item of its layout present once, written field by field.
#pragma once

#include <cstdint>

#include "resources/animation_fixture.hpp"

namespace velmora_test::animation {

inline constexpr std::uint32_t kSetupModelId = 0x0200ABCD;

// Every item of the layout present once, floats given as subnormal bit patterns.
inline Fixture populated(bool with_lights) {
  Fixture f;
  f.words({kSetupModelId, 0x103, 2, 0x01000010, 0x01000011});  // id, flags (both lists and an unread bit), N, parts
  f.words({0xFFFFFFFF, 0});                          // parent_indices
  f.counting(0x3F800000, 6);                         // default_scales
  f.words({1, 0xFFFFFFFE, 1}).frame(0x100);          // one holding location, key -2
  f.words({1, 7, 0}).frame(0x200);                   // one connection point, key 7
  f.words({1, 0x65}).frame(0x300).frame(0x310);      // one placement, key 0x65, two part frames
  f.words({1, 1, 0xD1}).bytes({0xDD, 0xCC, 0xBB, 0xAA});  // ... and one hook of type 1
  f.words({1}).counting(0x400, 5);                   // one cylinder
  f.words({1}).counting(0x500, 4);                   // one sphere
  f.counting(0x600, 4);                              // heights
  f.counting(0x700, 4).counting(0x710, 4);           // sorting and selection spheres
  if (with_lights) {
    f.words({2, 3}).frame(0x800).counting(0x810, 4);
    f.words({9}).frame(0x900).counting(0x910, 4);
  } else {
    f.words({0});
  }
  f.words({0x03000001, 0, 0x09000002, 0, 0x20000003});  // default ids, two absent
  return f;
}

}  // namespace velmora_test::animation
