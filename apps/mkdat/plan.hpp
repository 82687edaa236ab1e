// What a synthetic DAT holds: every file's id and kind, decided before any file is made, so
// resources can name each other and the parallel generator knows its work up front.
//
// A plan is a function of the seed and a size budget. Counts come from the budget and the mean
// on-disk size of each kind (measured on a few sample files), so the DAT lands near the size
// asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mkdat/content.hpp"

namespace velmora_tools::mkdat {

enum class Kind : std::uint8_t {
  GfxObj,
  SetupModel,
  Animation,
  MotionTable,
  PortalEnvCell,
  Texture,
  Wave,
  Palette,
  Surface,
  SurfaceTexture,
  RecordTable,
  Iteration,
  Landblock,
  LandblockInfo,
  EnvCell,
};

std::string_view kind_name(Kind kind);

struct PlannedFile {
  std::uint32_t id = 0;
  Kind kind = Kind::RecordTable;
  // Animation: 1 with root frames. RecordTable: target size. LandblockInfo and EnvCell: the
  // landblock's cell count. PortalEnvCell: the size of its group of cells.
  std::uint32_t arg = 0;
  bool lrs = false;      // stored LRS-compressed
  bool damaged = false;  // cut short, so its reader rejects it
  bool scattered = false;  // blocks spread through the DAT instead of stored in one run
  // The seed its content is drawn from when it is not the DAT's own: a patched twin's
  // rewritten files.
  std::optional<std::uint64_t> content_seed{};
};

struct DatPlan {
  References refs;
  std::vector<PlannedFile> files;  // in the order they are written
};

// The bytes of one planned file, drawn from its content seed when it has one, else from `seed`.
Bytes make_file(const PlannedFile& file, std::uint64_t seed, const References& refs);

// Which share of the portal DAT's bytes each kind takes: the game's usual mix, or one where
// graphics objects are about a third of the files.
enum class Mix : std::uint8_t { Standard, Graphics };

DatPlan plan_portal(std::uint64_t seed, std::uint64_t budget_bytes, Mix mix = Mix::Standard);
// Landblocks near the map's edges and in rings around 0xA9B4, with indoor cells; `refs` are the
// portal ids its objects name.
DatPlan plan_cell(std::uint64_t seed, std::uint64_t budget_bytes, const References& refs);

// Marks about `percent` of the files (0 to 100) scattered, each file by a draw of its own, so
// the choice does not depend on the order of the plan.
void scatter_files(DatPlan& plan, std::uint64_t seed, std::uint32_t percent);

// Bytes a file of `size` bytes takes in a DAT of `block_size`-byte blocks.
std::uint64_t disk_footprint(std::uint64_t size, std::uint32_t block_size);

}  // namespace velmora_tools::mkdat
