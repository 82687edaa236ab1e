// mkdat end to end: what it writes opens as DAT files, holds the promised mix, decodes where it
// should and fails to decode where it should, and is the same for the same seed.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>

#include "dat2qpk/kinematics.hpp"
#include "support/files.hpp"
#include "support/progress_runs.hpp"
#include "support/run_program.hpp"
#include "velmora/dat/database.hpp"
#include "velmora/dat/resources/animation.hpp"
#include "velmora/dat/resources/env_cell.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"
#include "velmora/dat/resources/motion_table.hpp"
#include "velmora/dat/resources/setup_model.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_qpk_test {
namespace {

using namespace velmora_dat::file_type;
using velmora_common::binary::Bytes;
using velmora_dat::DatDatabase;
using velmora_dat::DatFileType;
using velmora_dat::DatKind;
using ::testing::HasSubstr;
using velmora_test::read_text;

// Looks the id up in the file-type table for this DAT's kind, so the same id can get a different
// code in a portal DAT than in a cell DAT.
std::uint32_t type_of(const DatDatabase& dat, std::uint32_t id) { return DatFileType::from_id_in_dat(id, dat.kind()).code; }

// Walks every entry and keeps the ids whose type matches. Sorting makes the order stable whatever
// order entries() gives. An absent type yields an empty vector.
std::vector<std::uint32_t> ids_of_type(const DatDatabase& dat, std::uint32_t type) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : dat.entries())
    if (type_of(dat, id) == type) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A missing file records a non-fatal failure with its id in hex and hands back empty bytes, so the
// caller's loop goes on to the next id.
Bytes file(const DatDatabase& dat, std::uint32_t id) {
  auto bytes = dat.get_file(id);
  EXPECT_TRUE(bytes) << std::hex << id;
  return bytes ? *bytes : Bytes{};
}

// How many of the given files decode, and how many of those pack back to the bytes read.
template <class Resource>
std::pair<std::size_t, std::size_t> decode_counts(const DatDatabase& dat, const std::vector<std::uint32_t>& ids) {
  // A file that fails to unpack counts in neither total, so canonical can never exceed decoded.
  std::size_t decoded = 0, canonical = 0;
  for (std::uint32_t id : ids) {
    const Bytes bytes = file(dat, id);
    auto resource = Resource::unpack(bytes);
    if (!resource) continue;
    ++decoded;
    if (resource->pack() == bytes) ++canonical;
  }
  return {decoded, canonical};
}

// Runs mkdat once for the whole suite at scale 2 and seed 7, writing portal.dat and cell.dat into
// one temporary directory. Every test opens those two by name, and several compare later runs
// against them. The directory lives until TearDownTestSuite deletes it.
class Mkdat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velmora_synth::TempDir();
    // The portal path comes first and the cell path second; later tests rely on that order.
    const Outcome run = run_program("mkdat", {"--scale", "2", "--seed", "7", dir_->path("portal.dat"), dir_->path("cell.dat")});
    // If the run fails, output_ stays empty and the tests that read these DATs fail when they use
    // them.
    ASSERT_EQ(run.status, 0) << run.err;
    output_ = run.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Throws on failure, so a DAT that does not open fails the test with the library's own message
  // instead of leaving an empty database.
  static DatDatabase open(const std::string& name) {
    auto dat = DatDatabase::new_(dir_->path(name));
    if (!dat) throw std::runtime_error(dat.error().message());
    return std::move(*dat);
  }

  static inline velmora_synth::TempDir* dir_ = nullptr;
  static inline std::string output_;
};

TEST_F(Mkdat, WritesAPortalAndACellDatOfAboutTheAskedSize) {
  const DatDatabase portal = open("portal.dat");
  const DatDatabase cell = open("cell.dat");
  EXPECT_EQ(portal.kind(), DatKind::Portal);
  EXPECT_EQ(cell.kind(), DatKind::Cell);
  const auto portal_size = std::filesystem::file_size(dir_->path("portal.dat"));
  const auto cell_size = std::filesystem::file_size(dir_->path("cell.dat"));
  // The bounds are in bytes. For the portal DAT that is more than 1,572,864 and less than
  // 3,145,728.
  EXPECT_GT(portal_size, 1.5 * 1024 * 1024);
  EXPECT_LT(portal_size, 3.0 * 1024 * 1024);
  EXPECT_GT(cell_size, 0.6 * 1024 * 1024);
  EXPECT_LT(cell_size, 1.8 * 1024 * 1024);
  // stdout must name each DAT with its real entry count, for example "<path>: 1234 files".
  EXPECT_THAT(output_, HasSubstr(dir_->path("portal.dat") + ": " + std::to_string(portal.entries().size()) + " files"));
  EXPECT_THAT(output_, HasSubstr(dir_->path("cell.dat") + ": " + std::to_string(cell.entries().size()) + " files"));
}

TEST_F(Mkdat, HoldsEveryKindOfTheMix) {
  const DatDatabase portal = open("portal.dat");
  // Each listed code must have at least one file in the portal DAT. 0xFE01 is also checked in the
  // cell DAT.
  for (std::uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u, 13u, 14u, 15u, 16u, 32u, 35u, 50u, 51u, 0xFE01u})
    EXPECT_FALSE(ids_of_type(portal, type).empty()) << "portal type " << type;
  // These fixed ids must be present as ids, whatever type they classify as.
  for (std::uint32_t id : {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u})
    EXPECT_TRUE(portal.entries().count(id)) << std::hex << id;

  const DatDatabase cell = open("cell.dat");
  for (std::uint32_t type : {253u, 254u, 255u, 0xFE01u}) EXPECT_FALSE(ids_of_type(cell, type).empty()) << "cell type " << type;
  // The boot landblock's 3 x 3 block has both records, and so do the map's corners.
  for (std::uint32_t x = 0xA8; x <= 0xAA; ++x)
    for (std::uint32_t y = 0xB3; y <= 0xB5; ++y)
      for (std::uint32_t low : {0xFFFFu, 0xFFFEu}) EXPECT_TRUE(cell.entries().count(x << 24 | y << 16 | low)) << x << "," << y;
  // Each id is x << 24 | y << 16 | 0xFFFF. For example, 0xFF00FFFF is x 0xFF, y 0x00.
  for (std::uint32_t corner : {0x0000FFFFu, 0x00FFFFFFu, 0xFF00FFFFu, 0xFFFFFFFFu}) EXPECT_TRUE(cell.entries().count(corner));

  // Counts the entries stored compressed. At least one portal entry must be.
  std::size_t lrs = 0;
  for (const auto& [id, entry] : portal.entries()) lrs += entry.compressed() ? 1 : 0;
  EXPECT_GT(lrs, 0u);
}

TEST_F(Mkdat, GeometryDecodesExceptTheFilesCutShort) {
  const DatDatabase portal = open("portal.dat");
  const DatDatabase cell = open("cell.dat");
  struct Case {
    const DatDatabase* dat;
    std::uint32_t type;
    bool gfx;
  };
  // Type 1 decodes as GfxObj. Types 13 (portal) and 253 (cell) both decode as EnvCell.
  for (const Case& c : {Case{&portal, 1, true}, Case{&portal, 13, false}, Case{&cell, 253, false}}) {
    const auto ids = ids_of_type(*c.dat, c.type);
    const auto [decoded, canonical] = c.gfx ? decode_counts<GfxObj>(*c.dat, ids) : decode_counts<EnvCell>(*c.dat, ids);
    // The decoded count must be below the total and above nine tenths of it. With 200 files that
    // means 181 to 199 decoded. Integer division rounds the floor down.
    EXPECT_LT(decoded, ids.size()) << "type " << c.type << ": some must be undecodable";
    EXPECT_GT(decoded, ids.size() * 9 / 10) << "type " << c.type;
    // Every file that decodes must pack back to exactly the bytes it was read from.
    EXPECT_EQ(canonical, decoded) << "type " << c.type;
  }
  // A decodable cell must carry the same id it is stored under. Files that do not decode are
  // skipped here.
  for (std::uint32_t id : ids_of_type(cell, 253)) {
    auto env = EnvCell::unpack(file(cell, id));
    if (env) {
      EXPECT_EQ(env->id, id);
    }
  }
}

TEST_F(Mkdat, AnimationResourcesDecodeAndNameWhatExists) {
  const DatDatabase portal = open("portal.dat");
  for (std::uint32_t id : ids_of_type(portal, 2)) {
    auto model = SetupModel::unpack(file(portal, id));
    // ASSERT ends the test at the first setup model that does not unpack, printing its id and the
    // error.
    ASSERT_TRUE(model) << std::hex << id << ": " << model.error().message();
    EXPECT_EQ(model->id, id);
    // A default motion table, when named, must exist in the same portal DAT.
    if (model->default_motion_table_id) {
      EXPECT_TRUE(portal.entries().count(*model->default_motion_table_id));
    }
    // Every part a setup model names must classify as type 1.
    for (std::uint32_t part : model->parts) EXPECT_EQ(type_of(portal, part), 1u);
  }
  std::size_t cycles_to_derive = 0;
  for (std::uint32_t id : ids_of_type(portal, 9)) {
    const Bytes bytes = file(portal, id);
    auto table = MotionTable::read(bytes);
    ASSERT_TRUE(table) << std::hex << id << ": " << table.error().message();
    // Reading and then packing must give back the bytes that were read.
    EXPECT_EQ(*table->pack(), bytes);
    for (const auto& [key, data] : table->cycles) {
      // A cycle counts as one to derive when it stores no velocity and its key's low 16 bits are 5
      // or 7. For example, 0x0005 | 2 gives 7 and counts, while 0x0006 | 2 gives 6 and does not.
      const bool derived = !data.velocity && ((key | 2) & 0xFFFF) == 7;
      cycles_to_derive += derived ? 1 : 0;
      for (const AnimData& anim : data.anims) {
        // Each animation a cycle refers to must read and carry its own id.
        auto animation = Animation::read(file(portal, anim.anim_id));
        ASSERT_TRUE(animation) << std::hex << anim.anim_id;
        EXPECT_EQ(animation->id, anim.anim_id);
      }
    }
  }
  // At least one such cycle must exist, so the kinematics test below has something to compute.
  EXPECT_GT(cycles_to_derive, 0u);
}

TEST_F(Mkdat, TheKinematicsAssetDerivesWithComputedVelocities) {
  const DatDatabase portal = open("portal.dat");
  // Gathers over the whole portal DAT. The next line expects one table per type-9 file.
  auto kinematics = velmora_tools::dat2qpk::gather_motion_kinematics(portal);
  ASSERT_TRUE(kinematics) << kinematics.error().message();
  // The number of tables must match the number of type-9 files in the portal DAT.
  EXPECT_EQ(kinematics->tables.size(), ids_of_type(portal, 9).size());
  EXPECT_FALSE(kinematics->setup_defaults.empty());
  // A computed velocity points along x; the stored ones point along y.
  std::size_t computed = 0, stored = 0;
  // A velocity with positive x and zero y counts as computed; any other present velocity counts as
  // stored. Cycles without a velocity are skipped.
  for (const auto& [id, table] : kinematics->tables) {
    for (const auto& [key, cycle] : table.cycles) {
      if (!cycle.velocity) continue;
      (cycle.velocity->x > 0 && cycle.velocity->y == 0 ? computed : stored) += 1;
    }
  }
  EXPECT_GT(computed, 0u);
  EXPECT_GT(stored, 0u);
}

TEST_F(Mkdat, TheSameSeedGivesTheSameBytes) {
  const std::string again = dir_->path("again.dat"), again_cell = dir_->path("again_cell.dat");
  // Same arguments, new paths. Equality of the whole text read from each file stands for byte
  // equality.
  ASSERT_EQ(run_program("mkdat", {"--scale", "2", "--seed", "7", again, again_cell}).status, 0);
  EXPECT_TRUE(read_text(again) == read_text(dir_->path("portal.dat")));
  EXPECT_TRUE(read_text(again_cell) == read_text(dir_->path("cell.dat")));
  // Given one path, mkdat writes that portal DAT and nothing else.
  std::set<std::string> expected = velmora_test::names_under(dir_->root());
  const std::string other = dir_->path("other.dat");
  // Seed 8 must give a different portal DAT.
  ASSERT_EQ(run_program("mkdat", {"--scale", "2", "--seed", "8", other}).status, 0);
  EXPECT_FALSE(read_text(other) == read_text(dir_->path("portal.dat")));
  expected.insert("other.dat");
  // After the run the directory holds exactly what it held plus other.dat, so no cell DAT was
  // written.
  EXPECT_EQ(velmora_test::names_under(dir_->root()), expected);
}

// Whether the chain of `entry` leaves its run anywhere: a link that is not the next block.
bool leaves_its_run(const std::string& image, const DatDatabase& dat, const velmora_dat::DatFileEntry& entry) {
  // Each block begins with a 4-byte link to the next block, so a block holds block_size - 4 bytes
  // of the file.
  const std::uint32_t block_size = dat.header().block_size;
  std::uint64_t block = entry.offset;
  // Checks one link per block after the first. With block_size 256 and size 600: 600 > 252, so
  // check; 348 > 252, so check; at 96 the loop stops. That is two links across three blocks.
  for (std::uint64_t left = entry.size; left > block_size - 4; left -= block_size - 4) {
    std::uint32_t link = 0;
    // memcpy reads the link in host byte order and sidesteps alignment on the unaligned offset.
    std::memcpy(&link, image.data() + block, 4);
    // A chain stays in its run only when each link points at the block directly after the current
    // one.
    if (link != block + block_size) return true;
    block = link;
  }
  return false;
}

TEST_F(Mkdat, FragmentScattersThatShareOfFilesAndKeepsTheirBytes) {
  const std::string fragmented = dir_->path("fragmented.dat"), fragmented_cell = dir_->path("fragmented_cell.dat");
  // Same seed as the fixture, with 30 % of files to be scattered.
  const Outcome run = run_program("mkdat", {"--scale", "2", "--seed", "7", "--fragment", "30", fragmented, fragmented_cell});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr(" scattered)"));
  for (const auto& [plain_name, scattered_name] : {std::pair{"portal.dat", fragmented}, {"cell.dat", fragmented_cell}}) {
    const DatDatabase plain = open(plain_name);
    auto dat = DatDatabase::new_(scattered_name);
    ASSERT_TRUE(dat) << dat.error().message();
    // Scattering must keep exactly the fixture's set of ids.
    ASSERT_EQ(dat->sorted_ids(), plain.sorted_ids());
    const std::string image = read_text(scattered_name);
    std::size_t multi_block = 0, scattered = 0;
    for (const auto& [id, entry] : dat->entries()) {
      // Every file must read back byte for byte as in the unscattered DAT.
      ASSERT_EQ(file(*dat, id), file(plain, id)) << std::hex << id;
      // A file that fits in one block has no link to follow, so only multi-block files count.
      if (entry.size <= dat->header().block_size - 4) continue;
      ++multi_block;
      if (leaves_its_run(image, *dat, entry)) ++scattered;
    }
    // A scattered chain may land on consecutive free blocks by chance, so a little below 30 %.
    EXPECT_GT(scattered, multi_block * 20 / 100) << plain_name;
    // The scattered share must lie strictly between 20 % and 36 % of multi-block files. Integer
    // division rounds both bounds down.
    EXPECT_LT(scattered, multi_block * 36 / 100) << plain_name;
  }
  const std::string again = dir_->path("fragmented_again.dat");
  ASSERT_EQ(run_program("mkdat", {"--scale", "2", "--seed", "7", "--fragment", "30", again}).status, 0);
  // The same seed and fragment share must reproduce the scattered portal DAT exactly.
  EXPECT_TRUE(read_text(again) == read_text(fragmented));
}

// How a DAT's files differ from another's, file by file.
struct FileChanges {
  // rewritten counts ids in both DATs whose bytes differ. added counts ids only in the patched
  // DAT.
  std::size_t rewritten = 0, added = 0;
  // The removed ids are listed, not counted, so the test can check what kinds of files went.
  std::vector<std::uint32_t> removed;
};

// Two passes: over the patched DAT for added and rewritten, then over the base DAT for removed
// ids, kept in the base's entry order.
FileChanges compare_files(const DatDatabase& base, const DatDatabase& patched) {
  FileChanges changes;
  for (const auto& [id, entry] : patched.entries()) {
    if (!base.entries().count(id)) ++changes.added;
    else if (file(base, id) != file(patched, id)) ++changes.rewritten;
  }
  for (const auto& [id, entry] : base.entries())
    if (!patched.entries().count(id)) changes.removed.push_back(id);
  return changes;
}

TEST_F(Mkdat, PatchedTwinChangesWhatItReportsAndNothingElse) {
  const std::string twin = dir_->path("twin.dat"), twin_cell = dir_->path("twin_cell.dat");
  // The shared arguments. Index 7 holds the patch seed, which a later step replaces.
  const std::vector<std::string> args = {"--scale", "2", "--seed", "7", "--patch", "10", "--patch-seed", "3"};
  std::vector<std::string> both = args;
  both.insert(both.end(), {twin, twin_cell});
  const Outcome run = run_program("mkdat", both);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& [base_name, twin_path] : {std::pair{"portal.dat", twin}, {"cell.dat", twin_cell}}) {
    const DatDatabase base = open(base_name);
    auto patched = DatDatabase::new_(twin_path);
    ASSERT_TRUE(patched) << patched.error().message();
    const FileChanges changes = compare_files(base, *patched);
    // The report line must match the counts worked out here from both DATs, ending in a newline.
    EXPECT_THAT(run.out, HasSubstr(twin_path + ": patched: " + std::to_string(changes.rewritten) + " rewritten, " +
                                   std::to_string(changes.added) + " added, " + std::to_string(changes.removed.size()) +
                                   " removed\n"));
    const std::size_t files = base.entries().size();
    // Rewritten files must be more than 7 % and fewer than 13 % of the base's files. With 1000
    // files that is 71 to 129.
    EXPECT_GT(changes.rewritten, files * 7 / 100) << base_name;
    EXPECT_LT(changes.rewritten, files * 13 / 100) << base_name;
    EXPECT_GT(changes.added, 0u) << base_name;
    EXPECT_FALSE(changes.removed.empty()) << base_name;
    // Nothing the converter follows from file to file, or looks up by place or fixed id, goes.
    for (std::uint32_t id : changes.removed) {
      // A removed file never classifies as type 2, 3 or 9 under the base DAT's kind.
      EXPECT_THAT((std::vector<std::uint32_t>{2, 3, 9}), ::testing::Not(::testing::Contains(type_of(base, id)))) << std::hex << id;
      // No id in the 0x0E range is removed.
      EXPECT_NE(id >> 24, 0x0Eu) << std::hex << id;
      if (base.kind() == DatKind::Cell) {
        // In a cell DAT the low half must stay below 0xFFFE, so the 0xFFFF and 0xFFFE records are
        // never removed.
        EXPECT_LT(id & 0xFFFF, 0xFFFEu) << std::hex << id;
      }
    }
  }
  const std::string again = dir_->path("twin_again.dat");
  std::vector<std::string> portal_only = args;
  portal_only.push_back(again);
  ASSERT_EQ(run_program("mkdat", portal_only).status, 0);
  // Patching only the portal must give the same twin as patching both.
  EXPECT_TRUE(read_text(again) == read_text(twin));
  // Another patch seed makes another twin; a patch of 0 % is the plain DAT.
  portal_only[7] = "4";
  ASSERT_EQ(run_program("mkdat", portal_only).status, 0);
  // again now holds the seed-4 twin, which must differ from the seed-3 one.
  EXPECT_FALSE(read_text(again) == read_text(twin));
  ASSERT_EQ(run_program("mkdat", {"--scale", "2", "--seed", "7", "--patch", "0", again}).status, 0);
  // A patch share of 0 reproduces the unpatched portal DAT exactly.
  EXPECT_TRUE(read_text(again) == read_text(dir_->path("portal.dat")));
}

TEST_F(Mkdat, GraphicsMixMakesAboutAThirdOfTheFilesGraphicsObjects) {
  const std::string graphics = dir_->path("graphics.dat");
  ASSERT_EQ(run_program("mkdat", {"--scale", "2", "--seed", "7", "--mix", "graphics", graphics}).status, 0);
  auto dat = DatDatabase::new_(graphics);
  ASSERT_TRUE(dat) << dat.error().message();
  // The share is GfxObj files over all entries of the graphics-mix DAT.
  const double share = static_cast<double>(ids_of_type(*dat, DatFileType::GfxObj).size()) / dat->entries().size();
  EXPECT_GT(share, 0.28);
  EXPECT_LT(share, 0.40);
  const DatDatabase standard = open("portal.dat");
  // The standard mix from the fixture must stay below a fifth GfxObj.
  EXPECT_LT(static_cast<double>(ids_of_type(standard, DatFileType::GfxObj).size()) / standard.entries().size(), 0.2);
  const std::string again = dir_->path("graphics_again.dat");
  ASSERT_EQ(run_program("mkdat", {"--scale", "2", "--seed", "7", "--mix", "graphics", again}).status, 0);
  EXPECT_TRUE(read_text(again) == read_text(graphics));
}

TEST_F(Mkdat, RejectsBadCommandLinesAndReportsUnwritableFiles) {
  // Each of these command lines must exit with status 2 and print the usage text to stderr.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--scale", "0", "p.dat"}, {"--scale", "3801", "p.dat"}, {"--seed", "x", "p.dat"}, {"a", "b", "c"},
           {"--fragment", "101", "p.dat"}, {"--fragment", "-1", "p.dat"}, {"--patch", "101", "p.dat"},
           {"--patch-seed", "2", "p.dat"}, {"--mix", "textures", "p.dat"}}) {
    const Outcome run = run_program("mkdat", args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(run.err, HasSubstr("Usage: mkdat"));
  }
  // A path inside directories that do not exist exits with status 1 and an "Error: " line.
  const Outcome unwritable = run_program("mkdat", {"--scale", "1", dir_->path("missing/dir/p.dat")});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_THAT(unwritable.err, ::testing::StartsWith("Error: "));
}

// A bar per DAT on a terminal, each ending once its DAT is in place; nothing changes off one.
TEST_F(Mkdat, DrawsABarPerDatOnATerminalOnly) {
  // Skipped when the programs run under the Windows layer named by this constant.
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS(velmora_test::kNoTerminalUnderWine);
  const std::size_t portal_files = open("portal.dat").entries().size(), cell_files = open("cell.dat").entries().size();
  const std::string portal = dir_->path("bar_portal.dat"), cell = dir_->path("bar_cell.dat");
  // The expected text is the portal bar's last state: the full count twice, then the path it
  // wrote.
  const auto runs = velmora_test::expect_bar_only_on_terminal(
      {"mkdat", {"--scale", "2", "--seed", "7", portal, cell},
       fmt::format("{0}/{0} (0s) Done! Wrote {0}/{0} files to {1}", portal_files, portal)});
  // The terminal run's stderr also ends the cell bar, with CRLF after its final state.
  EXPECT_THAT(runs.terminal.err,
              HasSubstr(fmt::format("] {0}/{0} (0s) Done! Wrote {0}/{0} files to {1}\r\n", cell_files, cell)));
  // Off a terminal the run succeeds with nothing on stderr.
  EXPECT_EQ(runs.plain.status, 0);
  EXPECT_EQ(runs.plain.err, "");
}

// One file named as both DATs would end up holding the cell DAT alone: refused before anything
// is written, however the second name reaches the file.
TEST_F(Mkdat, RefusesOneFileGivenAsBothDats) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    // Each case's callback makes any link it needs beside the portal path and returns the name to
    // pass as the cell DAT.
    std::function<std::string(const fs::path& portal)> second_name;  // makes what it needs, returns the cell path
    // When set, the portal file is written before the run so its bytes can be checked afterwards.
    bool portal_exists;
  };
  // Five ways one file gets two names: the same string, a path through ".", a symbolic link to an
  // existing file, one to a file not yet made, and a hard link.
  const std::vector<Case> cases{
      {"the same path", [](const fs::path& p) { return p.string(); }, false},
      {"another spelling", [](const fs::path& p) { return (p.parent_path() / "." / p.filename()).string(); }, false},
      {"a symbolic link", [](const fs::path& p) { fs::create_symlink(p.filename(), p.parent_path() / "link.dat"); return (p.parent_path() / "link.dat").string(); }, true},
      {"a link to a file yet to be", [](const fs::path& p) { fs::create_symlink(p.filename(), p.parent_path() / "link.dat"); return (p.parent_path() / "link.dat").string(); }, false},
      {"a hard link", [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "hard.dat"); return (p.parent_path() / "hard.dat").string(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine shows a Linux symbolic link to a Windows program as a plain file: a dangling one
    // cannot lead it to the portal's path.
    if (velmora_test::windows_programs() && c.name == "a link to a file yet to be") continue;
    // A fresh directory per case keeps link.dat and hard.dat from clashing across cases.
    velmora_synth::TempDir dir;
    const fs::path portal = dir.path("same.dat");
    // Three known bytes, checked after the run to show mkdat wrote nothing to the portal.
    if (c.portal_exists) velmora_test::write_bytes(portal, Bytes{1, 2, 3});
    const std::string cell = c.second_name(portal);
    const std::set<std::string> before = velmora_test::names_under(dir.root());
    const Outcome run = run_program("mkdat", {"--scale", "1", portal.string(), cell});
    EXPECT_EQ(run.status, 1);
    // The message must quote the cell path as given and the portal path, then end in a newline.
    EXPECT_EQ(run.err, fmt::format("Error: the cell DAT \"{}\" is the same file as the portal DAT \"{}\"\n", cell,
                                   portal.string()));
    // The set of names in the directory must not change, so a refused run leaves no file behind.
    EXPECT_EQ(velmora_test::names_under(dir.root()), before);
    if (c.portal_exists) {
      EXPECT_EQ(velmora_test::read_bytes(portal), (Bytes{1, 2, 3}));
    }
  }
  // Two files are two DATs.
  velmora_synth::TempDir dir;
  // Two distinct files run normally with status 0.
  EXPECT_EQ(run_program("mkdat", {"--scale", "1", dir.path("a.dat"), dir.path("b.dat")}).status, 0);
}

}  // namespace
}  // namespace velmora_qpk_test
