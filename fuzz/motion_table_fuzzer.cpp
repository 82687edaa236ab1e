// MotionTable: decode arbitrary bytes and encode them again in the canonical form: what decodes
// encodes, the encoding decodes, and a second decode and encode changes no byte. The same bytes
// placed 1 to 3 bytes into a larger buffer decode to the same table, since alignment gaps count
// from the table's own first byte.
#include "fuzz_support.hpp"
#include "velmora/dat/resources/motion_table.hpp"

using velmora_dat::file_type::MotionData;
using velmora_dat::file_type::MotionDataMap;
using velmora_dat::file_type::MotionTable;
using velmora_fuzz::Bytes;
using velmora_fuzz::require;

namespace {

void check_flags_match_vectors(const MotionDataMap& map) {
  for (const auto& [key, data] : map) {
    require((data.flags & ~(MotionData::kHasVelocity | MotionData::kHasOmega)) == 0, "flags keep only known bits");
    require(data.velocity.has_value() == ((data.flags & MotionData::kHasVelocity) != 0), "velocity follows its flag");
    require(data.omega.has_value() == ((data.flags & MotionData::kHasOmega) != 0), "omega follows its flag");
  }
}

Bytes at_offset(velmora_fuzz::ByteView bytes, std::size_t offset) {
  Bytes shifted(offset, 0xA5);
  shifted.insert(shifted.end(), bytes.begin(), bytes.end());
  return shifted;
}

void check_offset_independence(velmora_fuzz::ByteView bytes, const Bytes& encoded) {
  for (std::size_t offset = 1; offset <= 3; ++offset) {
    const Bytes shifted = at_offset(bytes, offset);
    velmora_common::binary::ByteCursor cursor(shifted, offset);
    try {
      const MotionTable table = MotionTable::read(cursor);
      require(*table.pack() == encoded, "a table decodes the same at any offset");
    } catch (const velmora_fuzz::BinaryError&) {
      require(false, "a table that decodes at offset 0 decodes at any offset");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmora_fuzz::ByteView bytes = velmora_fuzz::input(data, size);
  const auto first = MotionTable::read(bytes);
  if (!first) return 0;
  check_flags_match_vectors(first->cycles);
  check_flags_match_vectors(first->modifiers);
  for (const auto& [key, map] : first->links) check_flags_match_vectors(map);
  const Bytes encoded = *first->pack();
  const auto second = MotionTable::read(encoded);
  require(second.has_value(), "an encoded table decodes");
  require(*second->pack() == encoded, "a second decode and encode changes no byte");
  check_offset_independence(bytes, encoded);
  return 0;
}
