// LRS: any byte string decompresses without fault and never past its declared size; and the
// same bytes taken as plain data survive compression and decompression exactly, which checks
// the decoder's back-references against the builder's encoder.
#include <algorithm>

#include "fuzz_support.hpp"
#include "velmora/dat/encoding.hpp"
#include "velmora/synth/lrs.hpp"

using velmora_fuzz::require;

namespace {

// The builder's encoder searches 4 KiB back at every position; a short prefix keeps the run
// fast while still covering every distance and length a back-reference can take.
constexpr std::size_t kRoundTripBytes = 512;

std::uint32_t declared_size(velmora_fuzz::ByteView data) {
  velmora_common::binary::ByteCursor cursor(data);
  return cursor.read_u32();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmora_fuzz::ByteView bytes = velmora_fuzz::input(data, size);
  const velmora_fuzz::Bytes out = velmora_dat::utils::decompress_lrs(bytes);
  if (size >= 4) require(out.size() <= declared_size(bytes), "decompression stops at the declared size");
  const velmora_fuzz::ByteView plain = bytes.first(std::min(size, kRoundTripBytes));
  const velmora_fuzz::Bytes restored = velmora_dat::utils::decompress_lrs(velmora_synth::compress_lrs(plain));
  require(restored == velmora_fuzz::Bytes(plain.begin(), plain.end()), "compressed bytes decompress to themselves");
  return 0;
}
