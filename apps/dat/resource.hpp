// The resource kinds the converter decodes, decoded here with the converter's own codecs: as a
// check (verify) and as a readable tree (show).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/cli/error.hpp"
#include "velmora/common/binary.hpp"
#include "velmora/dat/file_type.hpp"

namespace velmora_tools::dat {

using velmora_cli::Result;
using velmora_common::binary::ByteView;
using Json = nlohmann::ordered_json;

using velmora_dat::ResourceKind;

// The kind a file-type code is decoded as; nothing for the types that are only copied.
[[nodiscard]] std::optional<ResourceKind> decoded_kind(std::uint32_t file_type);

// Success when the bytes decode as `kind`, else why not, in one line.
[[nodiscard]] Result<void> check_decodes(ResourceKind kind, ByteView bytes);

struct ShowOptions {
  // The most levels `show` accepts: deep enough for any tree a modder reads by eye.
  static constexpr std::uint32_t kMaxBspDepth = 256;
  // BSP trees deeper than this show their deeper nodes as {"truncated": true, "nodes": N}.
  std::uint32_t bsp_depth = 8;
};

// The decoded resource as a tree of fields, or why it does not decode.
[[nodiscard]] Result<Json> decode_to_json(ResourceKind kind, ByteView bytes, const ShowOptions& options);

// The same tree as indented "name: value" lines.
std::string json_to_text(const Json& tree);

}  // namespace velmora_tools::dat
