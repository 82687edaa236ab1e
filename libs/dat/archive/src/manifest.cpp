/*
 * Builds lists of keep rules for stripping an archive, and answers whether an entry matches any of
 * them. Each ManifestRule holds an optional namespace, id and file type; a field left unset
 * matches anything. An entry is kept when at least one rule matches every field it sets.
 * logic_only keeps whole file types, micro keeps five fixed portal ids, and boot adds the cell ids
 * of the blocks around a landblock to micro's rules.
 */
#include "velmora/dat/archive/manifest.hpp"

#include <algorithm>
#include <array>

namespace velmora_dat::manifest {

namespace {

// The types the game logic reads, in the order the rules are tried.
using T = DatFileType;
// Each code becomes one rule that matches its file type in any namespace and with any id.
constexpr std::array<std::uint32_t, 22> kLogicTypes = {
    T::GfxObj,        T::SetupModel,        T::Wave,           T::PortalEnvCell,  T::Table,
    T::Region,        T::ParticleEmitter,   T::PhysicsScript,  T::PhysicsScriptTable, T::SoundTable,
    T::CellLandblock, T::CellLandblockInfo, T::EnvCell,        T::PaletteSet,     T::DegradeInfo,
    T::KeyMap,        T::RenderTexture,     T::EnumMapper,     T::DidMapper,      T::DualDidMapper,
    T::MasterProperty, T::DbProperties};
constexpr std::array<std::uint32_t, 5> kMicroPortalIds = {0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018};

ManifestRule id_rule(const char* ns, std::uint32_t id) { return ManifestRule{ns, id, std::nullopt}; }

std::vector<ManifestRule> micro_rules() {
  std::vector<ManifestRule> rules;
  for (std::uint32_t id : kMicroPortalIds) rules.push_back(id_rule("eor/portal", id));
  return rules;
}

// Neighbour coordinate, or nothing when it leaves 0..255.
std::optional<std::uint32_t> step(std::uint32_t coordinate, int delta) {
  // The sum is taken in int, so step(0, -1) gives -1 and is refused instead of wrapping to a large
  // unsigned value; step(255, 1) is refused too, and step(7, 1) gives 8.
  const int moved = static_cast<int>(coordinate) + delta;
  if (moved < 0 || moved > 0xFF) return std::nullopt;
  return static_cast<std::uint32_t>(moved);
}

}  // namespace

bool ManifestRule::matches(std::string_view entry_ns, std::uint32_t entry_id, DatFileType entry_type) const {
  return (!ns || *ns == entry_ns) && (!id || *id == entry_id) && (!file_type || *file_type == entry_type);
}

StripperManifest StripperManifest::logic_only() {
  std::vector<ManifestRule> rules;
  for (std::uint32_t code : kLogicTypes) rules.push_back(ManifestRule{std::nullopt, std::nullopt, DatFileType{code}});
  return StripperManifest(std::move(rules));
}

StripperManifest StripperManifest::micro() { return StripperManifest(micro_rules()); }

StripperManifest StripperManifest::boot(std::uint32_t landblock) {
  std::vector<ManifestRule> rules = micro_rules();
  // x comes from bits 8..15 and y from the low byte: landblock 0x1234 gives x0 = 0x12 and y0 =
  // 0x34.
  const std::uint32_t x0 = (landblock >> 8) & 0xFF;
  const std::uint32_t y0 = landblock & 0xFF;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const auto x = step(x0, dx), y = step(y0, dy);
      // At a grid edge the neighbours off the grid are dropped, so a corner block adds rules for
      // four blocks instead of nine.
      if (!x || !y) continue;
      // x goes in the top byte and y in the next: x = 0x12 and y = 0x35 give base 0x12350000, and
      // so the rules 0x1235FFFF and 0x1235FFFE.
      const std::uint32_t base = (*x << 24) | (*y << 16);
      rules.push_back(id_rule("eor/cell", base | 0xFFFF));
      rules.push_back(id_rule("eor/cell", base | 0xFFFE));
    }
  }
  return StripperManifest(std::move(rules));
}

// True as soon as one rule matches; a manifest with no rules keeps nothing.
bool StripperManifest::should_keep_entry(std::string_view ns, std::uint32_t id, DatFileType file_type) const {
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const ManifestRule& rule) { return rule.matches(ns, id, file_type); });
}

}  // namespace velmora_dat::manifest
