// Damaged DAT files given to the built converter, and the damaged one to the DAT inspector: a
// synthetic portal and cell DAT, one of them truncated at many lengths or with seeded random byte
// flips. The archive's content is not checked, only what must hold for any input: the program
// exits by itself within a generous bound (a hang is killed and reported), with status 0 or 1
// and never a signal, stays within a memory bound with no allocation failing on the way,
// explains a failure on standard error, leaves its input unchanged and writes no file but the
// output. Crafted damage, the shapes a fuzzer reaches only by luck, is pinned further: each case
// has the converter's exit status and message.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mkdat/plan.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "mkdat/writer.hpp"
#include "velmora/dat/resources/physics.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/rng.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using velmora_common::binary::Bytes;
using velmora_test::names_under;
using velmora_test::Outcome;
using velmora_test::read_bytes;
using velmora_test::write_bytes;

// A conversion of these small files takes milliseconds; the bound only tells a hang from a run.
constexpr auto kTimeBound = std::chrono::seconds(60);
constexpr rlim_t kAddressSpaceLimit = rlim_t{3} << 29;  // 1.5 GiB
constexpr long kPeakResidentKiBBound = 1L << 20;        // 1 GiB

std::uint64_t fnv1a(const Bytes& bytes) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

// A synthetic portal DAT and its cell DAT of the smallest size mkdat plans (about 1.4 MB and
// 0.5 MB): every resource kind the converter decodes, some LRS-compressed, some cut short.
struct SyntheticDats {
  Bytes portal;
  Bytes cell;
};

const SyntheticDats& synthetic_dats() {
  static const SyntheticDats dats = [] {
    namespace mkdat = velmora_tools::mkdat;
    constexpr std::uint64_t kSeed = 5;
    constexpr std::uint64_t kBudget = 1 << 20;
    const velmora_synth::TempDir dir;
    const mkdat::DatPlan portal = mkdat::plan_portal(kSeed, kBudget);
    mkdat::write_dat(dir.path("portal.dat"), velmora_synth::portal_header(), portal, kSeed).value();
    mkdat::write_dat(dir.path("cell.dat"), velmora_synth::cell_header(),
                     mkdat::plan_cell(kSeed, kBudget / 2, portal.refs), kSeed)
        .value();
    return SyntheticDats{read_bytes(dir.path("portal.dat")), read_bytes(dir.path("cell.dat"))};
  }();
  return dats;
}

// Lengths in and around the header, in the directory (written last, so it fills the image's
// end), and anywhere; all from a fixed seed.
std::vector<std::size_t> truncation_lengths(std::size_t full, std::uint64_t seed) {
  std::set<std::size_t> lengths = {0, 1, 319, 320, 321, 324, 360, 399, 400, 1024, 1028, full - 1};
  velmora_synth::Rng rng(seed);
  const std::size_t tail = std::min<std::size_t>(full, 64 * 1024);
  for (int i = 0; i < 24; ++i) lengths.insert(full - 1 - rng.next() % tail);
  for (int i = 0; i < 24; ++i) lengths.insert(rng.next() % full);
  return {lengths.begin(), lengths.end()};
}

// 1 to 8 bytes changed at random, each in one of three regions: the header, the directory
// (the image's last 64 KiB) or anywhere after the unused bytes before the header. Most bytes
// of a DAT are resource payload, so uniform flips alone would rarely reach a header or a node.
Bytes flip_bytes(Bytes image, velmora_synth::Rng& rng) {
  const std::size_t header = velmora_dat::DatHeader::kOffset;
  const std::size_t tail = std::min<std::size_t>(image.size() - header, 64 * 1024);
  const std::size_t flips = 1 + rng.next() % 8;
  for (std::size_t i = 0; i < flips; ++i) {
    std::size_t at = 0;
    switch (rng.next() % 3) {
      case 0: at = header + rng.next() % velmora_dat::DatHeader::kSize; break;
      case 1: at = image.size() - 1 - rng.next() % tail; break;
      default: at = header + rng.next() % (image.size() - header); break;
    }
    image[at] = static_cast<std::uint8_t>(image[at] ^ (1 + rng.next() % 255));
  }
  return image;
}

const char* profile_for(std::size_t variant) {
  static const char* const kProfiles[] = {"full", "pruned", "micro", "boot"};
  return kProfiles[variant % 4];
}

// The portal and the cell DAT of one run, either of them damaged.
struct Inputs {
  Bytes portal;
  Bytes cell;
};

enum class Damaged { Portal, Cell };

// Both DATs, one of them passed through `damage`.
template <class Damage>
Inputs damaged(Damaged which, Damage damage) {
  Inputs inputs{synthetic_dats().portal, synthetic_dats().cell};
  Bytes& target = which == Damaged::Portal ? inputs.portal : inputs.cell;
  target = damage(target);
  return inputs;
}

class HostileInputTest : public ::testing::Test {
 protected:
  // Converts both DATs and checks everything that must hold whatever the damage.
  Outcome convert_and_check(const Inputs& inputs, const char* profile, const std::string& what) {
    SCOPED_TRACE(fmt::format("{} (profile {})", what, profile));
    const fs::path in_dir = fs::path(scratch_.path("in"));
    const fs::path out_dir = fs::path(scratch_.path("out"));
    fs::remove_all(in_dir);
    fs::remove_all(out_dir);
    fs::create_directories(in_dir);
    fs::create_directories(out_dir);
    write_bytes(in_dir / "portal.dat", inputs.portal);
    write_bytes(in_dir / "cell.dat", inputs.cell);

    velmora_test::RunOptions options;
    options.timeout = kTimeBound;
    options.address_space_limit = kAddressSpaceLimit;
    // Warnings on: an allocation that fails is caught and becomes a skipped file or a raw
    // payload, and its warning is then the only trace of a bound that did not hold.
    options.env = {{"DAT2QPK_LOG", "warn"}};
    const Outcome run = velmora_test::run_program(
        "dat2qpk",
        {"--profile", profile, "eor/portal=" + (in_dir / "portal.dat").string(),
         "eor/cell=" + (in_dir / "cell.dat").string(), (out_dir / "archive.qpk").string()},
        options);

    EXPECT_FALSE(run.timed_out) << "no exit within the bound";
    EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal << "; stderr: " << run.err;
    EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status << "; stderr: " << run.err;
    if (run.status == 1) {
      EXPECT_NE(run.err.find("Error: "), std::string::npos) << run.err;
    }
    for (const char* allocation_failure : {"bad_alloc", "bad_array_new_length", "Cannot allocate memory"})
      EXPECT_EQ(run.err.find(allocation_failure), std::string::npos) << "an allocation failed: " << run.err;
    EXPECT_LE(run.peak_resident_kib, kPeakResidentKiBBound);
    EXPECT_EQ(fnv1a(read_bytes(in_dir / "portal.dat")), fnv1a(inputs.portal)) << "the portal input was changed";
    EXPECT_EQ(fnv1a(read_bytes(in_dir / "cell.dat")), fnv1a(inputs.cell)) << "the cell input was changed";
    EXPECT_EQ(names_under(in_dir), (std::set<std::string>{"cell.dat", "portal.dat"}));
    const std::set<std::string> written = names_under(out_dir);
    EXPECT_TRUE(written.empty() || written == std::set<std::string>{"archive.qpk"})
        << "unexpected files: " << fmt::format("{}", fmt::join(written, ", "));
    return run;
  }

  // The inspector on the damaged DAT alone: verify reads and decodes every file, ls follows
  // every chain. Both end by themselves with 0 or 1, and a failure says why.
  void inspect_and_check(const Bytes& image, const std::string& what) {
    SCOPED_TRACE(what);
    const fs::path path = fs::path(scratch_.path("inspect.dat"));
    write_bytes(path, image);
    velmora_test::RunOptions options;
    options.timeout = kTimeBound;
    options.address_space_limit = kAddressSpaceLimit;
    for (const char* command : {"verify", "ls"}) {
      const Outcome run = velmora_test::run_program("dat", {command, path.string()}, options);
      EXPECT_FALSE(run.timed_out) << "dat " << command << ": no exit within the bound";
      EXPECT_EQ(run.signal, 0) << "dat " << command << " ended by signal " << run.signal << "; stderr: " << run.err;
      EXPECT_TRUE(run.status == 0 || run.status == 1) << "dat " << command << " status " << run.status << "; " << run.err;
      if (run.status == 1) {
        EXPECT_TRUE(run.err.find("Error: ") != std::string::npos || run.err.find(" problems") != std::string::npos)
            << "dat " << command << ": " << run.err;
      }
      EXPECT_LE(run.peak_resident_kib, kPeakResidentKiBBound);
    }
    EXPECT_EQ(fnv1a(read_bytes(path)), fnv1a(image)) << "the inspected DAT was changed";
  }

  velmora_synth::TempDir scratch_;
};

TEST_F(HostileInputTest, TruncatedDatsEndCleanly) {
  std::size_t variant = 0;
  for (const Damaged which : {Damaged::Portal, Damaged::Cell}) {
    const Bytes& full = which == Damaged::Portal ? synthetic_dats().portal : synthetic_dats().cell;
    for (std::size_t length : truncation_lengths(full.size(), 0x7E57 + variant)) {
      const auto truncate = [&](const Bytes& image) { return Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length)); };
      const std::string what = fmt::format("truncated to {} of {} bytes", length, full.size());
      const Inputs inputs = damaged(which, truncate);
      convert_and_check(inputs, profile_for(variant++), what);
      inspect_and_check(which == Damaged::Portal ? inputs.portal : inputs.cell, what);
    }
  }
}

TEST_F(HostileInputTest, DatsWithFlippedBytesEndCleanly) {
  velmora_synth::Rng rng(0xF11B);
  const auto flip = [&](const Bytes& image) { return flip_bytes(image, rng); };
  for (std::size_t variant = 0; variant < 64; ++variant) {
    const Damaged which = variant % 2 == 0 ? Damaged::Portal : Damaged::Cell;
    const std::string what = fmt::format("random byte flips, variant {}", variant);
    const Inputs inputs = damaged(which, flip);
    convert_and_check(inputs, profile_for(variant), what);
    inspect_and_check(which == Damaged::Portal ? inputs.portal : inputs.cell, what);
  }
}

// ---- Crafted damage: the shapes a fuzzer reaches only by luck ----

using velmora_common::binary::OutputBuffer;
using velmora_dat::DatFileEntry;
using velmora_dat::DatHeader;
using velmora_synth::DatBuilder;
using velmora_synth::NodeSpec;

constexpr std::uint32_t kGfxObjId = 0x01000001;
constexpr std::uint32_t kSetupId = 0x02000001;
constexpr std::uint32_t kAnimationId = 0x03000001;
constexpr std::uint32_t kMotionTableId = 0x09000001;
constexpr std::uint32_t kPortalCellId = 0x0D000001;
constexpr std::uint32_t kNearMax = 0xFFFFFFFF;
// Where a directory node keeps its first entry's size: after 62 branches, the count, and the
// entry's flags, id and offset.
constexpr std::uint64_t kFirstEntrySize = 62 * 4 + 4 + 12;

Bytes words(std::initializer_list<std::uint32_t> values, std::size_t zero_bytes_after = 64) {
  OutputBuffer out;
  for (std::uint32_t v : values) out.write_u32(v);
  for (std::size_t i = 0; i < zero_bytes_after; ++i) out.write_u8(0);
  return std::move(out).take();
}

// A graphics object whose physics tree nests `depth` internal nodes, each with a positive child
// only, over one leaf.
Bytes deeply_nested_gfx_obj(std::size_t depth) {
  OutputBuffer out;
  out.write_u32(kGfxObjId);
  out.write_u32(0x01);  // physics section only
  out.write_u8(0);      // no surfaces
  out.write_u32(1);     // vertex type
  out.write_u32(0);     // no vertices
  out.write_u8(0);      // no physics polygons
  for (std::size_t i = 0; i < depth; ++i) {
    out.write_u32(0x4250496E);  // BPIn: positive child only
    for (int k = 0; k < 4; ++k) out.write_f32(0.0f);
  }
  for (std::uint32_t v : {velmora_dat::physics::kLeafTag, 7u, 0u, 0u, 0u, 0u, 0u, 0u}) out.write_u32(v);
  for (std::size_t i = 0; i < depth; ++i)
    for (int k = 0; k < 4; ++k) out.write_f32(0.0f);  // each internal node's sphere
  for (int k = 0; k < 3; ++k) out.write_f32(0.0f);    // sort centre
  return std::move(out).take();
}

// A motion table whose one cycle computes its velocity from kAnimationId.
Bytes table_needing_animation() {
  return words({kMotionTableId, 0x8000003D, 0, 1, 0x41000007, 0x00000001, kAnimationId, 0, 1, 0x41F00000, 0, 0}, 0);
}

// What each crafted input must give, with either profile: the exit status and the start of
// standard error ({portal} stands for the damaged DAT's path). A successful run has no warning
// before its final line.
struct CraftedCase {
  const char* name;
  std::function<void(DatBuilder&)> build;
  int status;
  const char* err_start;
};

constexpr const char* kCleanRun = "Done! Kept ";

std::vector<CraftedCase> crafted_cases() {
  return {
      {"block chain that cycles",
       [](DatBuilder& dat) {
         // The next-to-last block links back to the first and the entry asks for nearly the
         // whole file: the read goes round the cycle, bounded by the entry's size.
         const std::uint32_t chain = dat.add_chain(Bytes(5000, 0x5A));
         const std::vector<std::uint32_t> blocks = dat.chain_blocks(chain);
         dat.set_link(blocks[blocks.size() - 2], chain);
         const std::uint32_t root = dat.add_node({.entries = {{.id = 0x06000001, .offset = chain, .size = 1}}});
         dat.write_chain_u32(root, kFirstEntrySize, static_cast<std::uint32_t>(dat.length() - 1));
         DatHeader h = dat.header();
         h.root_offset = root;
         dat.set_header(h);
       },
       0, kCleanRun},
      {"directory node that is its own child",
       [](DatBuilder& dat) {
         dat.add_file({.id = 0x06000001, .data = Bytes(10, 1)});
         dat.add_file({.id = 0x06000002, .data = Bytes(10, 2)});
         const std::uint32_t child = dat.add_node({.entries = {dat.entries()[0]}});
         const std::uint32_t root = dat.add_node({.entries = {dat.entries()[1]}, .branches = {child, 0}});
         dat.set_branch(child, 0, root);
         DatHeader h = dat.header();
         h.root_offset = root;
         dat.set_header(h);
       },
       1, "Error: DatOpen(\"{portal}\", \"Corruption detected: directory node at offset 0x00001400 is reached more than once\")"},
      {"many entries sharing one chain",
       [](DatBuilder& dat) {
         const Bytes data(200 * 1024, 0x33);
         const DatFileEntry shared = dat.add_file({.id = 0x06000001, .data = data});
         NodeSpec node;
         for (std::uint32_t i = 0; i < 61; ++i) node.entries.push_back({.id = 0x06000100 + i, .offset = shared.offset, .size = shared.size});
         DatHeader h = dat.header();
         h.root_offset = dat.add_node(node);
         dat.set_header(h);
       },
       1, "Error: DatOpen(\"{portal}\", \"Corruption detected: directory entries declare 12492800 bytes of files, more than the file's 208896 bytes\")"},
      {"LRS stream declaring 4 GiB",
       [](DatBuilder& dat) {
         const Bytes stream = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
         dat.add_file({.id = kGfxObjId, .data = stream, .bit_flags = DatFileEntry::kCompressed});
         dat.write_directory();
       },
       0, kCleanRun},
      {"BSP tree nested 100,000 deep",
       [](DatBuilder& dat) {
         const Bytes gfx = deeply_nested_gfx_obj(100000);
         dat.add_file({.id = kGfxObjId, .data = gfx});
         dat.write_directory();
       },
       0, kCleanRun},
      {"resource counts near 2^32",
       [](DatBuilder& dat) {
         const Bytes gfx = words({kGfxObjId, 0, 0, 1, kNearMax});  // surfaces none, vertex count
         const Bytes cell = words({kPortalCellId, 0x2, 0, 0xFFFFFFFF});
         const Bytes setup = words({kSetupId, 0x3, kNearMax});
         dat.add_file({.id = kGfxObjId, .data = gfx});
         dat.add_file({.id = kPortalCellId, .data = cell});
         dat.add_file({.id = kSetupId, .data = setup});
         dat.write_directory();
       },
       1, "Error: AssetDerivation(\"failed to parse setup model 0x02000001: failed to fill whole buffer\")"},
      {"motion table counts near 2^32",
       [](DatBuilder& dat) {
         const Bytes table = words({kMotionTableId, 0x8000003D, kNearMax});
         dat.add_file({.id = kMotionTableId, .data = table});
         dat.write_directory();
       },
       1, "Error: AssetDerivation(\"failed to parse motion table 0x09000001: failed to fill whole buffer\")"},
      {"animation counts near 2^32",
       [](DatBuilder& dat) {
         const Bytes table = table_needing_animation();
         const Bytes anim = words({kAnimationId, 1, kNearMax, kNearMax}, 4096);
         dat.add_file({.id = kMotionTableId, .data = table});
         dat.add_file({.id = kAnimationId, .data = anim});
         dat.write_directory();
       },
       1, "Error: AssetDerivation(\"failed to parse animation 0x03000001: failed to fill whole buffer; "},
  };
}

// Standard error without the warn records of resources stored unstripped, which a pruned run
// of the synthetic cell DAT always has: what is left starts with the line each case is about.
std::string without_unstripped_records(const std::string& err) {
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.find("] Failed to strip file ") == std::string::npos) kept += line + "\n";
  return kept;
}

TEST_F(HostileInputTest, CraftedDamageEndsAsEachCaseMust) {
  for (const CraftedCase& crafted : crafted_cases()) {
    DatBuilder dat;
    crafted.build(dat);
    for (const char* profile : {"full", "pruned"}) {
      const Outcome run = convert_and_check({dat.bytes(), synthetic_dats().cell}, profile, crafted.name);
      const std::string portal = scratch_.path("in/portal.dat");
      EXPECT_EQ(run.status, crafted.status) << crafted.name << " (" << profile << "): " << run.err;
      EXPECT_THAT(without_unstripped_records(run.err),
                  StartsWith(fmt::format(fmt::runtime(crafted.err_start), fmt::arg("portal", portal))))
          << crafted.name << " (" << profile << ")";
    }
    inspect_and_check(dat.bytes(), crafted.name);
  }
}

TEST_F(HostileInputTest, IntactDatsConvert) {
  // The damaged runs above prove little if the undamaged inputs themselves failed.
  for (std::size_t variant = 0; variant < 4; ++variant) {
    const Outcome run = convert_and_check({synthetic_dats().portal, synthetic_dats().cell}, profile_for(variant), "intact");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(scratch_.path("out/archive.qpk")));
  }
}

}  // namespace
