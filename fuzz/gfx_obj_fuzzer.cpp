// GfxObj: decode arbitrary bytes; whatever decodes must pack, and re-decode and re-pack unchanged,
// before and after pruning.
#include "fuzz_support.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora_fuzz::fuzz_codec<velmora_dat::file_type::GfxObj>(data, size);
}
