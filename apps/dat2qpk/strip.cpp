#include "strip.hpp"

#include <new>
#include <optional>
#include <type_traits>

#include "velmora/dat/file_type.hpp"
#include "velmora/dat/resources/env_cell.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"
#include "velmora/dat/resources/setup_model.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_dat::ResourceKind;

// Unpack, prune, pack. Nothing when any step fails: the caller then stores the bytes as read.
// An indoor cell's prune only empties its render list, which is all its stripping is.
// The decoder to strip with: a graphics object's skips what its prune drops, which is most of
// the work on a graphics-heavy DAT.
template <class Resource>
auto unpack_for_pruning(const Bytes& bytes) {
  if constexpr (std::is_same_v<Resource, velmora_dat::file_type::GfxObj>) return Resource::unpack_for_pruning(bytes);
  else return Resource::unpack(bytes);
}

template <class Resource>
std::optional<Bytes> repack_pruned(const Bytes& bytes) {
  auto resource = unpack_for_pruning<Resource>(bytes);
  if (!resource) return std::nullopt;
  resource->prune();
  auto packed = resource->pack();
  if (!packed) return std::nullopt;
  return std::move(*packed);
}

std::optional<Bytes> strip_by_type(std::uint32_t file_type, const Bytes& bytes) {
  if (!velmora_dat::is_strippable(file_type)) return std::nullopt;
  switch (velmora_dat::resource_kind_of(file_type)) {
    case ResourceKind::GfxObj: return repack_pruned<velmora_dat::file_type::GfxObj>(bytes);
    case ResourceKind::SetupModel: return repack_pruned<velmora_dat::file_type::SetupModel>(bytes);
    case ResourceKind::EnvCell: return repack_pruned<velmora_dat::file_type::EnvCell>(bytes);
    default: return std::nullopt;  // a strippable row whose format has no pruning yet
  }
}

}  // namespace

StripResult strip_resource(std::uint32_t file_type, Bytes bytes) noexcept {
  try {
    if (std::optional<Bytes> stripped = strip_by_type(file_type, bytes)) return StripResult{std::move(*stripped), true};
  } catch (const std::bad_alloc&) {
    // A resource too large to re-encode in memory is stored as read, like one that fails to decode.
  }
  return StripResult{std::move(bytes), false};
}

}  // namespace velmora_tools::dat2qpk
