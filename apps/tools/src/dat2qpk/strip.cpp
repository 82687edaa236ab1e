#include "strip.hpp"

namespace velmora_tools::dat2qpk {

StripResult strip_resource(std::uint32_t file_type, Bytes bytes) noexcept {
  // The resource codecs plug in here: by file type, GfxObj (1) and SetupModel (2) are unpacked,
  // pruned and packed; indoor cells (13 and 253) are unpacked, their render list emptied, and
  // packed. Until then every file is stored as read and nothing counts as pruned.
  static_cast<void>(file_type);
  return StripResult{std::move(bytes), false};
}

}  // namespace velmora_tools::dat2qpk
