// Animation: decode arbitrary bytes and encode them again: encoding a decoded animation and
// decoding that gives the same animation, and since hooks keep their payload and padding verbatim the
// encoding is the input's own prefix whenever the stored flags word was 0 or 1.
#include <algorithm>

#include "fuzz_support.hpp"
#include "velmora/dat/resources/animation.hpp"

using velmora_dat::file_type::Animation;
using velmora_fuzz::require;

namespace {

bool is_prefix_of(const velmora_fuzz::Bytes& prefix, velmora_fuzz::ByteView whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmora_fuzz::ByteView bytes = velmora_fuzz::input(data, size);
  const auto first = Animation::read(bytes);
  if (!first) return 0;
  const velmora_fuzz::Bytes encoded = *first->pack();
  const bool flags_word_kept = bytes[4] <= 1 && bytes[5] == 0 && bytes[6] == 0 && bytes[7] == 0;
  if (flags_word_kept) require(is_prefix_of(encoded, bytes), "a decoded animation encodes to its stored bytes");
  const auto second = Animation::read(encoded);
  require(second.has_value(), "an encoded animation decodes");
  require(*second == *first, "decoding the encoding gives the same animation");
  require(*second->pack() == encoded, "a second decode and encode changes no byte");
  return 0;
}
