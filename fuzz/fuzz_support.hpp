// Shared pieces of the libFuzzer targets.
//
// A target returns normally for any input the code handles as designed (decoded or refused with
// an error value). A broken property is reported with require(), which prints what failed and
// aborts, so libFuzzer records the input as a crash next to the sanitizer findings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"

namespace velmora_fuzz {

using velmora_common::binary::BinaryError;
using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;

inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

inline ByteView input(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// Whatever unpacks also packs, the packed form unpacks to an equal value, and packing that again
// gives the same bytes. Runs the same checks once more after prune() when the resource has one,
// since the converter packs pruned resources too.
template <class Resource>
void check_round_trip(const Resource& first) {
  const tl::expected<Bytes, BinaryError> packed = first.pack();
  require(packed.has_value(), "an unpacked resource packs");
  const tl::expected<Resource, BinaryError> second = Resource::unpack(*packed);
  require(second.has_value(), "a packed resource unpacks");
  require(*second == first, "unpacking the packed form gives the same resource");
  const tl::expected<Bytes, BinaryError> repacked = second->pack();
  require(repacked.has_value() && *repacked == *packed, "a second unpack and pack changes no byte");
}

template <class Resource>
int fuzz_codec(const std::uint8_t* data, std::size_t size) {
  tl::expected<Resource, BinaryError> unpacked = Resource::unpack(input(data, size));
  if (!unpacked) return 0;
  check_round_trip(*unpacked);
  unpacked->prune();
  check_round_trip(*unpacked);
  return 0;
}

}  // namespace velmora_fuzz
