// LRS: any byte string decompresses without fault and never past its declared size; and the
// same bytes taken as plain data survive compression and decompression exactly, which checks
// the decoder's back-references against the builder's encoder.
#include "fuzz_support.hpp"
#include "velmora/dat/utils.hpp"
#include "velmora/datbuilder/lrs.hpp"

using velmora_fuzz::require;

namespace {

std::uint32_t declared_size(velmora_fuzz::ByteView data) {
  velmora_common::binary::ByteCursor cursor(data);
  return cursor.read_u32();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmora_fuzz::ByteView bytes = velmora_fuzz::input(data, size);
  const velmora_fuzz::Bytes out = velmora_dat::utils::decompress_lrs(bytes);
  if (size >= 4) require(out.size() <= declared_size(bytes), "decompression stops at the declared size");
  const velmora_fuzz::Bytes compressed = velmora_datbuilder::compress_lrs(bytes);
  const velmora_fuzz::Bytes restored = velmora_dat::utils::decompress_lrs(compressed);
  require(restored == velmora_fuzz::Bytes(bytes.begin(), bytes.end()), "compressed bytes decompress to themselves");
  return 0;
}
