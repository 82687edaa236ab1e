// StripperManifest: which DAT entries an archive profile keeps.
//
// A manifest is an ordered list of rules; each rule has up to three conditions (namespace, id,
// file type), an absent one matching anything. An entry is kept when any rule matches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/dat/file_type.hpp"

namespace velmora_dat::manifest {

struct ManifestRule {
  std::optional<std::string> ns;
  std::optional<std::uint32_t> id;
  std::optional<DatFileType> file_type;

  bool matches(std::string_view entry_ns, std::uint32_t entry_id, DatFileType entry_type) const;

  friend bool operator==(const ManifestRule&, const ManifestRule&) = default;
};

class StripperManifest {
 public:
  // Profile `pruned`: the resource types the game logic needs, by type alone.
  static StripperManifest logic_only();
  // Profile `micro`: five fixed portal tables.
  static StripperManifest micro();
  // Profile `boot`: the micro rules plus the landblock records (ids 0xXXYYFFFF and 0xXXYYFFFE)
  // of the 3 x 3 landblocks around `landblock` (0xXXYY; bits 16 to 31 are ignored). Neighbours
  // beyond 0..255 are left out, not wrapped.
  static StripperManifest boot(std::uint32_t landblock);

  bool should_keep_entry(std::string_view ns, std::uint32_t id, DatFileType file_type) const;
  const std::vector<ManifestRule>& rules() const { return rules_; }

 private:
  explicit StripperManifest(std::vector<ManifestRule> rules) : rules_(std::move(rules)) {}
  std::vector<ManifestRule> rules_;
};

}  // namespace velmora_dat::manifest
