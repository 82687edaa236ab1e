// Stripping rendering-only data from the resources that carry it (graphics objects, setup
// models and indoor cells), applied to each kept file under every profile but full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/cli/error.hpp"
#include "velmora/common/binary.hpp"

namespace velmora_tools::dat2qpk {

using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;

struct StripResult {
  Bytes data;           // what to store: the stripped re-encoding, or the bytes as read
  bool pruned = false;  // true when `data` is a stripped re-encoding
  // Why a resource of a stripped kind is stored as read ("cannot decode: " and the reader's
  // error with its context lines); nothing when it was stripped or is of another kind.
  std::optional<velmora_cli::Error> failure;
};

// Never fails and never throws (it runs on the work pool): a resource that cannot be decoded
// or re-encoded is returned as read, with `pruned` false and the reason in `failure`.
StripResult strip_resource(std::uint32_t file_type, Bytes bytes) noexcept;
// The same for bytes the caller keeps, which are copied only when they are stored as read; that
// copy throws std::bad_alloc when memory runs out.
StripResult strip_resource_copy(std::uint32_t file_type, ByteView bytes);

}  // namespace velmora_tools::dat2qpk
