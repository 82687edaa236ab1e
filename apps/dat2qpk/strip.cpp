#include "strip.hpp"

#include <new>

#include <type_traits>

#include "velmora/dat/file_type.hpp"
#include "velmora/dat/resources/env_cell.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"
#include "velmora/dat/resources/setup_model.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_dat::ResourceKind;

// The stripped re-encoding, or why there is none.
using Repacked = velmora_cli::Result<Bytes>;

// The decoder to strip with: a graphics object's skips what its prune drops, which is most of
// the work on a graphics-heavy DAT.
template <class Resource>
auto unpack_for_pruning(ByteView bytes) {
  if constexpr (std::is_same_v<Resource, velmora_dat::file_type::GfxObj>) return Resource::unpack_for_pruning(bytes);
  else return Resource::unpack(bytes);
}

// Unpack, prune, pack. An indoor cell's prune only empties its render list, which is all its
// stripping is.
template <class Resource>
Repacked repack_pruned(ByteView bytes) {
  auto resource = unpack_for_pruning<Resource>(bytes);
  if (!resource) return velmora_cli::fail("cannot decode: " + resource.error().message());
  resource->prune();
  auto packed = resource->pack();
  if (!packed) return velmora_cli::fail("cannot encode: " + packed.error().message());
  return std::move(*packed);
}

// Nothing for a type that is not stripped.
std::optional<Repacked> strip_by_type(std::uint32_t file_type, ByteView bytes) {
  if (!velmora_dat::is_strippable(file_type)) return std::nullopt;
  switch (velmora_dat::resource_kind_of(file_type)) {
    case ResourceKind::GfxObj: return repack_pruned<velmora_dat::file_type::GfxObj>(bytes);
    case ResourceKind::SetupModel: return repack_pruned<velmora_dat::file_type::SetupModel>(bytes);
    case ResourceKind::EnvCell: return repack_pruned<velmora_dat::file_type::EnvCell>(bytes);
    default: return std::nullopt;  // a strippable row whose format has no pruning yet
  }
}

std::optional<Repacked> try_strip(std::uint32_t file_type, ByteView bytes) noexcept {
  try {
    return strip_by_type(file_type, bytes);
  } catch (const std::bad_alloc&) {
    // A resource too large to re-encode in memory is stored as read, like one that fails to
    // decode. The reason fits the string's inline buffer, so saying it allocates nothing.
    return velmora_cli::fail("out of memory");
  }
}

// The stripped re-encoding, or the bytes as read with the reason; `as_read` makes those bytes,
// and is called only when they are stored.
template <class AsRead>
StripResult stripped_or_as_read(std::uint32_t file_type, ByteView bytes, AsRead as_read) {
  std::optional<Repacked> repacked = try_strip(file_type, bytes);
  if (repacked && *repacked) return StripResult{std::move(**repacked), true, std::nullopt};
  std::optional<velmora_cli::Error> failure;
  if (repacked) failure = std::move(repacked->error());
  return StripResult{as_read(), false, std::move(failure)};
}

}  // namespace

StripResult strip_resource(std::uint32_t file_type, Bytes bytes) noexcept {
  return stripped_or_as_read(file_type, bytes, [&] { return std::move(bytes); });
}

StripResult strip_resource_copy(std::uint32_t file_type, ByteView bytes) {
  return stripped_or_as_read(file_type, bytes, [&] { return Bytes(bytes.begin(), bytes.end()); });
}

}  // namespace velmora_tools::dat2qpk
