// Stripping rendering-only data from the resources that carry it (graphics objects, setup
// models and indoor cells), applied to each kept file under every profile but full.
#pragma once

#include <cstdint>

#include "velmora/common/binary.hpp"

namespace velmora_tools::dat2qpk {

using velmora_common::binary::Bytes;

struct StripResult {
  Bytes data;           // what to store: the stripped re-encoding, or the bytes as read
  bool pruned = false;  // true when `data` is a stripped re-encoding
};

// Never fails and never throws (it runs on the work pool): a resource that cannot be decoded
// or re-encoded is returned as read, with `pruned` false.
StripResult strip_resource(std::uint32_t file_type, Bytes bytes) noexcept;

}  // namespace velmora_tools::dat2qpk
