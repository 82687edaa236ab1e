#include "kinematics.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "worker_pool.hpp"

namespace velmora_tools::dat2qpk {

using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;
using velmora_dat::DatDatabase;
using velmora_dat::DatFileType;
using velmora_dat::file_type::Animation;
using velmora_dat::file_type::AnimationLookup;
using velmora_dat::file_type::MotionKinematics;
using velmora_dat::file_type::MotionTable;
using velmora_dat::file_type::SetupModel;

namespace {

struct PortalIds {
  std::vector<std::uint32_t> setups;
  std::vector<std::uint32_t> motion_tables;
};

PortalIds classify_portal_ids(const DatDatabase& portal) {
  PortalIds ids;
  const velmora_dat::DatKind kind = portal.kind();
  for (const auto& [id, entry] : portal.entries()) {
    const std::uint32_t type = DatFileType::from_id_in_dat(id, kind).code;
    if (type == DatFileType::MotionTable) ids.motion_tables.push_back(id);
    if (type == DatFileType::SetupModel) ids.setups.push_back(id);
  }
  std::sort(ids.setups.begin(), ids.setups.end());
  std::sort(ids.motion_tables.begin(), ids.motion_tables.end());
  return ids;
}

// The derivation reads only a few fields of each resource, but it needs every setup model and
// motion table of the DAT, and their decoded forms hold far more (placements, part frames,
// links): keeping just those fields holds this step's memory to a small record per resource.
SetupModel derivation_fields(SetupModel&& setup) {
  SetupModel kept;
  kept.id = setup.id;
  kept.default_motion_table_id = setup.default_motion_table_id;
  return kept;
}

MotionTable derivation_fields(MotionTable&& table) {
  MotionTable kept;
  kept.id = table.id;
  kept.default_style = table.default_style;
  kept.cycles = std::move(table.cycles);
  return kept;
}

Animation derivation_fields(Animation&& animation) {
  Animation kept;
  kept.id = animation.id;
  kept.pos_frames = std::move(animation.pos_frames);
  return kept;
}

// Reads file `id` and decodes it; `what` names the resource in the decode failure's message.
template <class Decode>
auto read_resource(const DatDatabase& portal, std::uint32_t id, const char* what, Decode decode)
    -> ToolResult<typename decltype(decode(ByteView{}))::value_type> {
  auto bytes = portal.get_file(id);
  if (!bytes) return tl::unexpected(ToolError::DatRead{id, std::move(bytes.error())});
  auto decoded = decode(ByteView(*bytes));
  if (!decoded)
    return tl::unexpected(
        ToolError::AssetDerivation{fmt::format("failed to parse {} 0x{:08X}: {}", what, id, decoded.error().message())});
  return derivation_fields(std::move(*decoded));
}

// What went wrong with one resource read on the pool: its failure, or an exception (memory),
// which is thrown again on the calling thread.
struct ReadProblem {
  std::optional<ToolError> failure;
  std::exception_ptr exception;
};

// Reads and decodes every id on the work pool into its own slot, then looks at the slots in id
// order: the first failure in that order is the one returned, as if they had been read one by
// one.
template <class T, class Decode>
[[nodiscard]] ToolResult<std::vector<T>> read_all(const DatDatabase& portal, const std::vector<std::uint32_t>& ids, const char* what,
                                    Decode decode) {
  std::vector<T> resources(ids.size());
  std::vector<ReadProblem> problems(ids.size());
  parallel_for_each_index(ids.size(), [&](std::size_t i) {
    try {
      auto resource = read_resource(portal, ids[i], what, decode);
      if (resource) {
        resources[i] = std::move(*resource);
      } else {
        problems[i].failure = std::move(resource.error());
      }
    } catch (...) {
      problems[i].exception = std::current_exception();
    }
  });
  for (ReadProblem& problem : problems) {
    if (problem.exception) std::rethrow_exception(problem.exception);
    if (problem.failure) return tl::unexpected(std::move(*problem.failure));
  }
  return resources;
}

// The animations the velocity rule will read, in ascending id order.
std::vector<std::uint32_t> needed_animation_ids(const std::vector<MotionTable>& tables) {
  std::set<std::uint32_t> needed;
  for (const MotionTable& table : tables)
    for (const auto& [key, motion] : table.cycles)
      if (velmora_dat::file_type::cycle_needs_animations(key, motion))
        for (const auto& anim : motion.anims) needed.insert(anim.anim_id);
  return {needed.begin(), needed.end()};
}

// Keyed by the id word inside each animation: the derivation looks animations up by that id,
// whatever file they were read from; a later file with the same id replaces an earlier one.
[[nodiscard]] ToolResult<AnimationLookup> read_animations(const DatDatabase& portal, const std::vector<std::uint32_t>& ids) {
  auto animations = read_all<Animation>(portal, ids, "animation", [](ByteView b) { return Animation::read(b); });
  if (!animations) return tl::unexpected(std::move(animations.error()));
  AnimationLookup lookup;
  for (Animation& anim : *animations) {
    const std::uint32_t own_id = anim.id;
    lookup.insert_or_assign(own_id, std::move(anim));
  }
  return lookup;
}

}  // namespace

bool is_portal_namespace(std::string_view label) { return label == kPortalNamespace; }

[[nodiscard]] ToolResult<MotionKinematics> gather_motion_kinematics(const DatDatabase& portal) {
  const PortalIds ids = classify_portal_ids(portal);
  auto setups = read_all<SetupModel>(portal, ids.setups, "setup model", [](ByteView b) { return SetupModel::unpack(b); });
  if (!setups) return tl::unexpected(std::move(setups.error()));
  auto tables =
      read_all<MotionTable>(portal, ids.motion_tables, "motion table", [](ByteView b) { return MotionTable::read(b); });
  if (!tables) return tl::unexpected(std::move(tables.error()));
  auto animations = read_animations(portal, needed_animation_ids(*tables));
  if (!animations) return tl::unexpected(std::move(animations.error()));
  auto kinematics = velmora_dat::file_type::derive_motion_kinematics(*setups, std::move(*tables), *animations);
  if (!kinematics) return tl::unexpected(ToolError::AssetDerivation{kinematics.error().message()});
  return std::move(*kinematics);
}

[[nodiscard]] ToolResult<Bytes> serialize_motion_kinematics(const MotionKinematics& kinematics) {
  // An in-memory buffer fails only when it cannot grow.
  try {
    OutputBuffer out;
    kinematics.write(out);
    return std::move(out).take();
  } catch (const std::exception& error) {
    return tl::unexpected(
        ToolError::AssetDerivation{fmt::format("failed to serialize motion kinematics asset: {}", error.what())});
  }
}

}  // namespace velmora_tools::dat2qpk
