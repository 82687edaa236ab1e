#include "mkdat/plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <span>

#include "velmora/dat/file_type.hpp"

namespace velmora_tools::mkdat {

namespace {

constexpr std::uint32_t kPortalBlock = 1024, kCellBlock = 256;
constexpr std::uint32_t kIterationId = 0xFFFF0001;
constexpr std::uint32_t kBootLandblock = 0xA9B4;
constexpr std::uint32_t kFirstCell = 0x0100;
constexpr int kSamples = 48;

// One line of the portal mix: a kind, its id prefix and its share of the DAT's bytes, roughly as
// the game's portal dataset divides. Every kind gets at least min_count files, so even a sample
// of a few MB has each of them.
// Portal types are classified by their ids' top byte, which equals the type's code.
using T = velmora_dat::DatFileType;

struct PortalCategory {
  Kind kind;
  std::uint8_t prefix;
  double share;
  std::uint32_t min_count;
  std::uint32_t record_size = 0;  // RecordTable only: typical size of one table
};

constexpr PortalCategory kPortalMix[] = {
    {Kind::Texture, T::Texture, 0.34, 8},         // textures: the bulk, block-compressed and 32-bit pixels
    {Kind::GfxObj, T::GfxObj, 0.20, 24},         // meshes with physics and drawing BSP trees
    {Kind::Animation, T::Animation, 0.12, 12},      // part frames and hooks, two in three with root frames
    {Kind::Wave, T::Wave, 0.10, 4},            // sounds: PCM samples that barely compress
    {Kind::SetupModel, T::SetupModel, 0.05, 8},      // parts, placements with hooks, some lights
    {Kind::PortalEnvCell, T::PortalEnvCell, 0.04, 12},  // indoor cells of the portal dataset, with static objects
    {Kind::MotionTable, T::MotionTable, 0.03, 4},     // cycles naming the animations; some velocities left to derive
    {Kind::Palette, T::Palette, 0.03, 4},
    {Kind::Surface, T::Surface, 0.02, 8},         // tiny records, each still a whole block on disk
    {Kind::SurfaceTexture, T::SurfaceTexture, 0.01, 4},
    {Kind::RecordTable, T::PaletteSet, 0.01, 2, 600},
    {Kind::RecordTable, T::Clothing, 0.01, 2, 3000},
    {Kind::RecordTable, T::SoundTable, 0.01, 2, 1500},
    {Kind::RecordTable, T::ParticleEmitter, 0.01, 2, 400},
    {Kind::RecordTable, T::PhysicsScript, 0.01, 2, 800},
    {Kind::RecordTable, T::StringTable, 0.01, 2, 5000},
};

// The graphics-heavy mix: the same kinds, with graphics objects about a third of the files (their
// share of the bytes is set higher than that, as they are larger than the average file), as in a
// portal dataset rich in models. The other shares shrink in proportion.
constexpr PortalCategory kGraphicsMix[] = {
    {Kind::Texture, T::Texture, 0.22, 8},
    {Kind::GfxObj, T::GfxObj, 0.48, 24},
    {Kind::Animation, T::Animation, 0.08, 12},
    {Kind::Wave, T::Wave, 0.06, 4},
    {Kind::SetupModel, T::SetupModel, 0.04, 8},
    {Kind::PortalEnvCell, T::PortalEnvCell, 0.03, 12},
    {Kind::MotionTable, T::MotionTable, 0.02, 4},
    {Kind::Palette, T::Palette, 0.02, 4},
    {Kind::Surface, T::Surface, 0.01, 8},
    {Kind::SurfaceTexture, T::SurfaceTexture, 0.01, 4},
    {Kind::RecordTable, T::PaletteSet, 0.005, 2, 600},
    {Kind::RecordTable, T::Clothing, 0.005, 2, 3000},
    {Kind::RecordTable, T::SoundTable, 0.005, 2, 1500},
    {Kind::RecordTable, T::ParticleEmitter, 0.005, 2, 400},
    {Kind::RecordTable, T::PhysicsScript, 0.005, 2, 800},
    {Kind::RecordTable, T::StringTable, 0.005, 2, 5000},
};

std::span<const PortalCategory> portal_mix(Mix mix) {
  return mix == Mix::Graphics ? std::span<const PortalCategory>(kGraphicsMix) : std::span<const PortalCategory>(kPortalMix);
}

// The fixed game tables (prefix 0x0E), the small profile's five among them.
constexpr std::array<std::uint32_t, 10> kGameTables = {0x0E000002, 0x0E000003, 0x0E000004, 0x0E000007, 0x0E00000D,
                                                       0x0E00000E, 0x0E000018, 0x0E00001A, 0x0E00001E, 0x0E000020};

// Kinds whose small files are sometimes stored LRS-compressed, as the game stores some.
bool may_be_lrs(Kind kind) {
  return kind != Kind::Texture && kind != Kind::Wave && kind != Kind::Landblock;
}

// Deterministic picks by position: every 20th eligible file LRS-compressed, and a few graphics
// objects and cells cut short so the converter has undecodable ones to store as read.
void mark(PlannedFile& file, std::uint32_t index) {
  file.lrs = may_be_lrs(file.kind) && index % 20 == 7;
  const bool cuttable = file.kind == Kind::GfxObj || file.kind == Kind::PortalEnvCell || file.kind == Kind::EnvCell;
  file.damaged = cuttable && !file.lrs && index % 61 == 11;
}

IdRange* portal_range(References& refs, std::uint8_t prefix) {
  switch (prefix) {
    case T::GfxObj: return &refs.gfx_objs;
    case T::SetupModel: return &refs.setups;
    case T::Animation: return &refs.animations;
    case T::Palette: return &refs.palettes;
    case T::SurfaceTexture: return &refs.surface_textures;
    case T::Texture: return &refs.textures;
    case T::Surface: return &refs.surfaces;
    case T::MotionTable: return &refs.motion_tables;
    case T::Wave: return &refs.waves;
    case T::PortalEnvCell: return &refs.environments;
    case T::SoundTable: return &refs.sound_tables;
    case T::PhysicsScript: return &refs.physics_scripts;
    default: return nullptr;
  }
}

PlannedFile portal_file(const PortalCategory& category, const IdRange& range, std::uint32_t index) {
  PlannedFile file{range.id(index), category.kind};
  if (category.kind == Kind::Animation) file.arg = References::has_root_frames(index) ? 1 : 0;
  if (category.kind == Kind::RecordTable) file.arg = category.record_size;
  if (category.kind == Kind::PortalEnvCell) file.arg = range.count;
  mark(file, index);
  return file;
}

// A few files to measure: the category's first ids (what they name does not change their size).
double mean_footprint(const PortalCategory& category, std::uint64_t seed, const References& refs) {
  const IdRange range{category.prefix, 0, kSamples};
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    PlannedFile file = portal_file(category, range, i);
    file.lrs = file.damaged = false;
    total += disk_footprint(make_file(file, seed, refs).size(), kPortalBlock);
  }
  return static_cast<double>(total) / kSamples;
}

// A seeded shuffle, so files of every kind are spread through the DAT as in the game's own.
void shuffle(std::vector<PlannedFile>& files, std::uint64_t seed) {
  Rng rng = file_rng(seed, 0, 0x5AFF1E);
  for (std::size_t i = files.size(); i > 1; --i)
    std::swap(files[i - 1], files[static_cast<std::size_t>(rng.next() % i)]);
}

std::uint32_t ring_distance(std::uint32_t a, std::uint32_t b) {
  const auto d = [](std::uint32_t p, std::uint32_t q) { return p > q ? p - q : q - p; };
  return std::max(d(a >> 8, b >> 8), d(a & 0xFF, b & 0xFF));
}

// Landblocks in the order they are taken: the 3 x 3 blocks around points on the map's edges and
// corners, then rings of growing distance around the boot landblock until the map is covered.
std::vector<std::uint32_t> landblock_order() {
  std::vector<std::uint32_t> order;
  std::set<std::uint32_t> taken;
  const auto take = [&](int x, int y) {
    if (x < 0 || y < 0 || x > 0xFF || y > 0xFF) return;
    const auto landblock = static_cast<std::uint32_t>(x << 8 | y);
    if (taken.insert(landblock).second) order.push_back(landblock);
  };
  static constexpr int kEdgePoints[][2] = {{0, 0}, {0, 0xFF}, {0xFF, 0}, {0xFF, 0xFF}, {0, 0x7F}, {0xFF, 0x7F}, {0x7F, 0}, {0x7F, 0xFF}};
  for (const auto& [x, y] : kEdgePoints)
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) take(x + dx, y + dy);
  const int cx = kBootLandblock >> 8, cy = kBootLandblock & 0xFF;
  for (int r = 0; r <= 0xFF; ++r)
    for (int x = cx - r; x <= cx + r; ++x)
      for (int y = cy - r; y <= cy + r; ++y)
        if (std::max(std::abs(x - cx), std::abs(y - cy)) == r) take(x, y);
  return order;
}

// Open country, a village with a few buildings, or a dungeon of many cells. The boot landblock
// and its neighbours always have buildings.
std::uint32_t cell_count(std::uint64_t seed, std::uint32_t landblock, double scale) {
  Rng rng = file_rng(seed, landblock, 0xCE11);
  const std::uint32_t roll = rng.up_to(99);
  std::uint32_t cells = 0;
  if (roll >= 85) cells = 10 + rng.up_to(50);
  else if (roll >= 45 || ring_distance(landblock, kBootLandblock) <= 1) cells = 2 + rng.up_to(10);
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::lround(cells * scale)), 0xFFFD - kFirstCell);
}

void add_landblock(std::vector<PlannedFile>& files, std::uint64_t seed, std::uint32_t landblock, double scale) {
  const std::uint32_t cells = cell_count(seed, landblock, scale);
  const std::uint32_t base = landblock << 16;
  files.push_back({base | 0xFFFF, Kind::Landblock});
  if (cells > 0 || file_rng(seed, landblock, 0x1F0).coin()) files.push_back({base | 0xFFFE, Kind::LandblockInfo, cells});
  for (std::uint32_t k = 0; k < cells; ++k) files.push_back({base | (kFirstCell + k), Kind::EnvCell, cells});
}

std::uint64_t landblock_footprint(std::uint64_t seed, std::uint32_t landblock, double scale, const References& refs) {
  std::vector<PlannedFile> files;
  add_landblock(files, seed, landblock, scale);
  std::uint64_t total = 0;
  for (const PlannedFile& f : files) total += disk_footprint(make_file(f, seed, refs).size(), kCellBlock);
  return total;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  static constexpr std::string_view kNames[] = {
      "graphics objects", "setup models", "animations", "motion tables", "portal indoor cells", "textures", "sounds",
      "palettes", "surfaces", "surface textures", "other tables", "iteration records", "landblocks",
      "landblock infos", "indoor cells"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::uint64_t disk_footprint(std::uint64_t size, std::uint32_t block_size) {
  const std::uint64_t payload = block_size - 4;
  return (size + payload - 1) / payload * block_size;
}

Bytes make_file(const PlannedFile& file, std::uint64_t seed, const References& refs) {
  Rng rng = file_rng(file.content_seed.value_or(seed), file.id);
  Bytes bytes;
  switch (file.kind) {
    case Kind::GfxObj: bytes = make_gfx_obj(file.id, rng, refs); break;
    case Kind::SetupModel: bytes = make_setup_model(file.id, rng, refs); break;
    case Kind::Animation: bytes = make_animation(file.id, rng, file.arg != 0); break;
    case Kind::MotionTable: bytes = make_motion_table(file.id, rng, refs); break;
    case Kind::PortalEnvCell: bytes = make_env_cell(file.id, rng, refs, refs.environments.id(0), file.arg); break;
    case Kind::Texture: bytes = make_texture(file.id, rng, refs); break;
    case Kind::Wave: bytes = make_wave(file.id, rng); break;
    case Kind::Palette: bytes = make_palette(file.id, rng); break;
    case Kind::Surface: bytes = make_surface(file.id, rng, refs); break;
    case Kind::SurfaceTexture: bytes = make_surface_texture(file.id, rng, refs); break;
    case Kind::RecordTable: bytes = make_record_table(file.id, rng, refs, file.arg); break;
    case Kind::Iteration: bytes = make_record_table(file.id, rng, refs, 64); break;
    case Kind::Landblock: bytes = make_landblock(file.id, rng); break;
    case Kind::LandblockInfo: bytes = make_landblock_info(file.id, rng, refs, file.arg); break;
    case Kind::EnvCell: bytes = make_env_cell(file.id, rng, refs, (file.id & 0xFFFF0000) | kFirstCell, file.arg); break;
  }
  return file.damaged ? cut_short(std::move(bytes), rng) : bytes;
}

DatPlan plan_portal(std::uint64_t seed, std::uint64_t budget_bytes, Mix mix) {
  const std::span<const PortalCategory> categories = portal_mix(mix);
  DatPlan plan;
  // Provisional references for measuring: sizes do not depend on which ids are named.
  References sample_refs;
  for (const PortalCategory& c : categories)
    if (IdRange* range = portal_range(sample_refs, c.prefix)) *range = {c.prefix, 0, 1};

  std::vector<std::uint32_t> counts;
  std::vector<IdRange> ranges;
  std::uint32_t next_index[256] = {};
  for (const PortalCategory& c : categories) {
    const double wanted = c.share * static_cast<double>(budget_bytes) / mean_footprint(c, seed, sample_refs);
    const auto count = std::max(c.min_count, static_cast<std::uint32_t>(std::llround(wanted)));
    ranges.push_back({c.prefix, next_index[c.prefix], count});
    next_index[c.prefix] += count;
    if (IdRange* range = portal_range(plan.refs, c.prefix)) *range = ranges.back();
  }
  for (std::size_t k = 0; k < categories.size(); ++k)
    for (std::uint32_t i = 0; i < ranges[k].count; ++i) plan.files.push_back(portal_file(categories[k], ranges[k], i));
  for (std::uint32_t id : kGameTables) plan.files.push_back({id, Kind::RecordTable, 2000 + (id & 0xFF) * 1500});
  plan.files.push_back({kIterationId, Kind::Iteration});
  shuffle(plan.files, seed);
  return plan;
}

void scatter_files(DatPlan& plan, std::uint64_t seed, std::uint32_t percent) {
  for (PlannedFile& file : plan.files) file.scattered = file_rng(seed, file.id, 0x5CA7).next() % 100 < percent;
}

DatPlan plan_cell(std::uint64_t seed, std::uint64_t budget_bytes, const References& refs) {
  DatPlan plan;
  plan.refs = refs;
  const std::vector<std::uint32_t> order = landblock_order();
  // Measure landblocks spread over the order, at the natural number of cells per landblock.
  std::uint64_t sampled = 0;
  const std::size_t samples = 256;
  for (std::size_t i = 0; i < samples; ++i) sampled += landblock_footprint(seed, order[i * order.size() / samples], 1.0, refs);
  const double mean = static_cast<double>(sampled) / samples;
  const double wanted = static_cast<double>(budget_bytes) / mean;
  // A budget beyond the whole map makes the dungeons and villages bigger instead.
  const double scale = std::max(1.0, wanted / static_cast<double>(order.size()));
  const std::size_t landblocks = std::clamp<std::size_t>(static_cast<std::size_t>(std::llround(wanted)), 1, order.size());
  for (std::size_t i = 0; i < landblocks; ++i) add_landblock(plan.files, seed, order[i], scale);
  plan.files.push_back({kIterationId, Kind::Iteration});
  for (std::uint32_t i = 0; i < plan.files.size(); ++i) mark(plan.files[i], i);
  return plan;
}

}  // namespace velmora_tools::mkdat
