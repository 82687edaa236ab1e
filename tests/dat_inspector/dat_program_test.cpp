// The `dat` program end to end, on DATs written by the DAT builder (with planted damage) and by
// mkdat: the listing and the counts against what was written, cat and extract against
// get_file, verify naming exactly the damaged files, show against the decoders.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mkdat/content.hpp"
#include "mkdat/plan.hpp"
#include "mkdat/writer.hpp"
#include "support/files.hpp"
#include "support/progress_runs.hpp"
#include "support/run_program.hpp"
#include "velmora/dat/database.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_qpk_test {
namespace {

namespace fs = std::filesystem;
namespace mkdat = velmora_tools::mkdat;
using velmora_common::binary::Bytes;
using velmora_common::binary::OutputBuffer;
using velmora_dat::DatDatabase;
using velmora_dat::DatFileEntry;
using velmora_synth::DatBuilder;
using json = nlohmann::json;
using ::testing::HasSubstr;
using velmora_test::read_text;

// Each id's top byte is its type in a portal DAT, so these ids spread over the GfxObj, Setup,
// Animation, MotionTable, cell and texture types checked in the listing.
constexpr std::uint32_t kGfxObj = 0x01000010;
constexpr std::uint32_t kGfxObjLrs = 0x01000011;
constexpr std::uint32_t kSetup = 0x02000010;
constexpr std::uint32_t kAnimation = 0x03000010;
constexpr std::uint32_t kMotionTable = 0x09000010;
constexpr std::uint32_t kPortalCell = 0x0D000010;
constexpr std::uint32_t kTexture = 0x06000010;
// Shares the texture type but holds zero bytes.
constexpr std::uint32_t kEmpty = 0x06000011;
// Planted damage.
constexpr std::uint32_t kBrokenChain = 0x06000020;     // a link past the end of the file
constexpr std::uint32_t kShortLrs = 0x06000021;        // a stream that ends before its declared size
constexpr std::uint32_t kCutSetup = 0x02000020;        // cut short
constexpr std::uint32_t kGarbageAnimation = 0x03000020;  // a hook type no reader knows
constexpr std::uint32_t kCutCell = 0x0D000020;         // cut short, stored LRS-compressed

// Copies the bytes into a string, so they compare directly with the program's captured output.
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Takes the vector by value, so the caller's copy keeps its full length; only the first keep bytes
// are returned.
Bytes cut(Bytes bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

// damaged stays empty when no damage is planted; directory is the layout the builder wrote, used
// to check stat's depth and node counts.
struct BuiltDat {
  std::string path;
  std::set<std::uint32_t> damaged;
  velmora_synth::DirectoryLayout directory;
};

// A portal DAT with one resource of every decoded kind, one LRS-compressed, a plain texture, an
// empty file and the damaged files above; small directory nodes make the tree three deep.
BuiltDat build_dat(const std::string& path, bool plant_damage, std::optional<std::uint64_t> shuffle = std::nullopt) {
  // At most three entries per node forces a tree several levels deep; a shuffle seed scatters the
  // blocks so chains are no longer consecutive.
  DatBuilder dat({.max_entries_per_node = 3, .shuffle_seed = shuffle});
  const mkdat::References refs;
  // A fixed seed makes the generated resources the same on every run.
  auto rng = mkdat::file_rng(7, 1);
  const Bytes gfx = mkdat::make_gfx_obj(kGfxObj, rng, refs);
  const Bytes setup = mkdat::make_setup_model(kSetup, rng, refs);
  const Bytes animation = mkdat::make_animation(kAnimation, rng, true);
  const Bytes cell = mkdat::make_env_cell(kPortalCell, rng, refs, kPortalCell, 1);
  dat.add_file({.id = kGfxObj, .data = gfx});
  // compress stores this GfxObj LRS-compressed, so one decoded resource goes through the
  // decompressor.
  dat.add_file({.id = kGfxObjLrs, .data = mkdat::make_gfx_obj(kGfxObjLrs, rng, refs), .compress = true});
  dat.add_file({.id = kSetup, .data = setup});
  dat.add_file({.id = kAnimation, .data = animation});
  dat.add_file({.id = kMotionTable, .data = mkdat::make_motion_table(kMotionTable, rng, refs)});
  dat.add_file({.id = kPortalCell, .data = cell});
  dat.add_file({.id = kTexture, .data = mkdat::make_texture(kTexture, rng, refs)});
  dat.add_file({.id = kEmpty, .data = {}});
  BuiltDat built{path, {}, {}};
  if (plant_damage) {
    // 3000 bytes take three blocks of 1020 payload bytes each; set_link then points the first
    // block's link far past the end of the image.
    const DatFileEntry broken = dat.add_file({.id = kBrokenChain, .data = Bytes(3000, 0x42)});
    dat.set_link(broken.offset, 0x7FFFFF00);
    const Bytes short_stream = {0xE8, 0x03, 0, 0, 0x00, 'a', 'b', 'c'};  // declares 1,000 bytes, holds 3
    // The flag is passed without compress, so these bytes are stored unchanged and only marked as
    // LRS.
    dat.add_file({.id = kShortLrs, .data = short_stream, .bit_flags = DatFileEntry::kCompressed});
    dat.add_file({.id = kCutSetup, .data = cut(setup, setup.size() / 2)});
    // One part, one frame: the part's frame, then one hook of type 99.
    OutputBuffer bad_hook;
    for (std::uint32_t word : {kGarbageAnimation, 0u, 1u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 1u, 99u, 0u}) bad_hook.write_u32(word);
    dat.add_file({.id = kGarbageAnimation, .data = bad_hook.bytes()});
    // The 20 kept bytes are compressed soundly, so decompression succeeds and only decoding fails.
    dat.add_file({.id = kCutCell, .data = cut(cell, 20), .compress = true});
    // Exactly the ids verify must name; problem_ids output is compared with this set.
    built.damaged = {kBrokenChain, kShortLrs, kCutSetup, kGarbageAnimation, kCutCell};
  }
  // The directory is written before save, and its layout is kept for the stat test.
  built.directory = dat.write_directory();
  dat.save(path);
  return built;
}

Outcome dat(std::vector<std::string> args) { return run_program("dat", args); }

// Appends --json, expects exit status 0 and parses standard output; json::parse throws if the
// output is not valid JSON.
json dat_json(std::vector<std::string> args) {
  args.push_back("--json");
  const Outcome run = dat(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(run.out);
}

// The ids named by verify's problem lines; every line must have the documented shape.
std::set<std::uint32_t> problem_ids(const std::string& err) {
  // A problem line is 0x, eight uppercase hex digits, a space, a type name, a colon and a message.
  static const std::regex line_shape(R"(0x([0-9A-F]{8}) [A-Za-z0-9]+: .+)");
  std::set<std::uint32_t> ids;
  std::istringstream lines(err);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    // Any line that is not a problem must be the summary, which contains " problems".
    if (std::regex_match(line, match, line_shape)) ids.insert(static_cast<std::uint32_t>(std::stoul(match[1], nullptr, 16)));
    else EXPECT_THAT(line, HasSubstr(" problems")) << "neither a problem nor the summary";
  }
  return ids;
}

class DatProgramTest : public ::testing::Test {
 protected:
  velmora_synth::TempDir dir_;
};

TEST_F(DatProgramTest, ListingMatchesWhatTheBuilderWrote) {
  const BuiltDat built = build_dat(dir_.path("a.dat"), true);
  auto db = DatDatabase::new_(built.path);
  ASSERT_TRUE(db);
  const json rows = dat_json({"ls", built.path});
  // One row for each directory entry, including the damaged ones.
  ASSERT_EQ(rows.size(), db->entries().size());
  std::uint32_t previous = 0;
  for (const json& row : rows) {
    const auto id = row["id"].get<std::uint32_t>();
    SCOPED_TRACE(fmt::format("{:08X}", id));
    EXPECT_GE(id, previous) << "rows are in id order";
    previous = id;
    const DatFileEntry& entry = db->entries().at(id);
    EXPECT_EQ(row["id_hex"], fmt::format("0x{:08X}", id));
    EXPECT_EQ(row["stored_size"], entry.size);
    EXPECT_EQ(row["offset"], entry.offset);
    EXPECT_EQ(row["lrs"], entry.compressed());
    EXPECT_EQ(row["type"], id >> 24);  // a portal DAT: the type is the id's top byte
    if (id == kBrokenChain) {
      EXPECT_TRUE(row["blocks"].is_null()) << "a chain that leaves the file has no block count";
      continue;
    }
    // Each block keeps 4 bytes for its link, so a stored size of 3000 gives (3000 + 1019) / 1020 =
    // 3 blocks.
    const std::uint32_t payload = 1024 - 4;
    EXPECT_EQ(row["blocks"], (entry.size + payload - 1) / payload);
    auto bytes = db->get_file(id);
    ASSERT_TRUE(bytes);
    // The short LRS stream still reads through get_file, but its size column is not compared with
    // the length that call returns.
    if (id != kShortLrs) {
      EXPECT_EQ(row["size"], bytes->size()) << "size is what get_file gives";
    }
  }
  // 0x01000010 is the smallest id in the DAT, so it must come first.
  EXPECT_EQ(rows.front()["id"], kGfxObj);

  // --jsonl: the same rows, one compact object per line.
  const auto lines = velmora_test::run_program("dat", {"ls", built.path, "--jsonl"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  std::istringstream in(lines.out);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    ASSERT_LT(n, rows.size());
    EXPECT_EQ(json::parse(line), rows[n]);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  EXPECT_EQ(n, rows.size());

  const json setups = dat_json({"ls", built.path, "--type", "setupmodel"});
  // Filtering by name finds the intact and the cut setup, listed in ascending id order.
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0]["id"], kSetup);
  EXPECT_EQ(setups[1]["id"], kCutSetup);

  const Outcome table = dat({"ls", built.path, "--type", "3"});
  EXPECT_EQ(table.status, 0);
  // A numeric type code filters the same way, and the text table puts the id, the type code and
  // the type name on one row.
  EXPECT_THAT(table.out, HasSubstr("\n0x03000010     3  Animation  "));
}

TEST_F(DatProgramTest, StatCountsWhatTheBuilderWrote) {
  const BuiltDat built = build_dat(dir_.path("a.dat"), true);
  const json stats = dat_json({"stat", built.path});
  EXPECT_EQ(stats["kind"], "portal");
  EXPECT_EQ(stats["block_size"], 1024);
  EXPECT_EQ(stats["file_bytes"], fs::file_size(built.path));
  EXPECT_EQ(stats["directory"]["depth"], built.directory.depth());
  EXPECT_EQ(stats["directory"]["nodes"], built.directory.nodes.size());
  EXPECT_GE(built.directory.depth(), 2u) << "the fixture should exercise a deep tree";
  // Thirteen files: the eight intact ones and the five damaged ones.
  EXPECT_EQ(stats["total"]["files"], 13);
  EXPECT_EQ(stats["total"]["lrs_files"], 3);  // the compressed GfxObj, the short stream, the cut cell
  std::map<std::uint32_t, std::uint64_t> files_per_type;
  for (const json& type : stats["types"]) files_per_type[type["type"]] = type["files"];
  // Type 6 holds four files (the texture, the empty file, the broken chain and the short stream),
  // and type 13 holds the intact and the cut cell.
  EXPECT_EQ(files_per_type, (std::map<std::uint32_t, std::uint64_t>{{1, 2}, {2, 2}, {3, 2}, {6, 4}, {9, 1}, {13, 2}}));
  EXPECT_EQ(stats["fragmentation"]["fragmented_files"], 0) << "the builder writes chains in consecutive blocks";
  // The single unreadable chain is the one whose link leaves the file.
  EXPECT_EQ(stats["fragmentation"]["unreadable_chains"], 1);

  // A header that is not the converter's portal or cell layout is "other".
  DatBuilder odd({.header = [] {
    auto h = velmora_synth::portal_header();
    // Changing only the dataset field is enough for the header to match neither layout.
    h.dataset = 2;
    return h;
  }()});
  odd.write_directory();
  odd.save(dir_.path("odd.dat"));
  EXPECT_EQ(dat_json({"stat", dir_.path("odd.dat")})["kind"], "other");
}

TEST_F(DatProgramTest, StatCountsFilesWhoseBlocksAreNotConsecutive) {
  // No damage and shuffle seed 99: eight files whose chains can jump between blocks.
  const BuiltDat built = build_dat(dir_.path("s.dat"), false, 99);
  auto db = DatDatabase::new_(built.path);
  ASSERT_TRUE(db);
  // Read the links straight from the image, independently of the program.
  const std::string image = read_text(built.path);
  const auto link_at = [&](std::uint32_t block) {
    std::uint32_t link = 0;
    // The first 4 bytes of each block are its link to the next, copied here in host byte order.
    std::memcpy(&link, image.data() + block, 4);
    return link;
  };
  std::uint64_t fragmented = 0;
  for (const auto& [id, entry] : db->entries()) {
    // The walk follows links while more than one block's payload remains. Example: 3000 bytes
    // checks the links of the first two blocks (3000 and 1980 left) and stops with 960 left.
    for (std::uint32_t block = entry.offset, left = entry.size; left > 1020; left -= 1020) {
      const std::uint32_t next = link_at(block);
      // Any link that is not the very next block counts the file once and ends its walk.
      if (next != block + 1024) {
        ++fragmented;
        break;
      }
      block = next;
    }
  }
  ASSERT_GT(fragmented, 0u) << "shuffled chains should jump";
  const json stats = dat_json({"stat", built.path});
  EXPECT_EQ(stats["fragmentation"]["fragmented_files"], fragmented);
  // The share is the fragmented count over the eight files.
  EXPECT_DOUBLE_EQ(stats["fragmentation"]["share"].get<double>(), static_cast<double>(fragmented) / 8.0);
  const Outcome text = dat({"stat", built.path});
  EXPECT_THAT(text.out, HasSubstr(fmt::format("fragmented: {} of 8 files", fragmented)));
}

TEST_F(DatProgramTest, CatAndExtractGiveWhatGetFileGives) {
  const BuiltDat built = build_dat(dir_.path("a.dat"), true);
  auto db = DatDatabase::new_(built.path);
  ASSERT_TRUE(db);
  for (const std::uint32_t id : db->sorted_ids()) {
    SCOPED_TRACE(fmt::format("{:08X}", id));
    // The id is given in lowercase hex without 0x to check that form is accepted.
    const Outcome run = dat({"cat", built.path, fmt::format("{:08x}", id)});
    auto bytes = db->get_file(id);
    // For a file get_file cannot read, cat must fail with status 1 and name the DAT path and the
    // id.
    if (!bytes) {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr(fmt::format("Error: {}: file 0x{:08X}: ", built.path, id)));
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, as_text(*bytes));
  }
  const Outcome missing = dat({"cat", built.path, "0x0600FFFF"});
  EXPECT_EQ(missing.status, 1);
  // An id that is not in the directory is reported with the provider's not-found text.
  EXPECT_THAT(missing.err, HasSubstr("File ID 0600FFFF not found in provider"));

  // Extract: every readable file, named by id; the unreadable one is reported and skipped.
  const fs::path out = dir_.path("out");
  fs::create_directories(out);
  const fs::path outside = dir_.path("outside.bin");
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, out / "06000010.bin");  // a planted link must not be followed
  std::ofstream(out / "01000010.bin") << std::string(100000, 'x');  // replaced whole, not overwritten in place
  const Outcome run = dat({"extract", built.path, out.string()});
  // Extract goes on after the unreadable file but still exits with 1.
  EXPECT_EQ(run.status, 1) << "the broken chain fails";
  EXPECT_THAT(run.err, HasSubstr("file 0x06000020: "));
  EXPECT_EQ(read_text(outside), "keep") << "the planted link was followed";
  EXPECT_FALSE(fs::is_symlink(out / "06000010.bin"));
  std::set<std::string> names;
  for (const auto& file : fs::directory_iterator(out)) names.insert(file.path().filename().string());
  // Every file except the broken chain is written, and nothing else is left in the folder.
  EXPECT_EQ(names.size(), db->entries().size() - 1);
  for (const std::uint32_t id : db->sorted_ids()) {
    if (id == kBrokenChain) continue;
    EXPECT_EQ(read_text(out / fmt::format("{:08X}.bin", id)), as_text(*db->get_file(id))) << fmt::format("{:08X}", id);
  }

  const fs::path animations = dir_.path("animations");
  // The garbage animation is extracted too, since extract copies bytes without decoding them.
  EXPECT_EQ(dat({"extract", built.path, animations.string(), "--type", "Animation"}).status, 0);
  std::set<std::string> animation_names;
  for (const auto& file : fs::directory_iterator(animations)) animation_names.insert(file.path().filename().string());
  EXPECT_EQ(animation_names, (std::set<std::string>{"03000010.bin", "03000020.bin"}));
}

TEST_F(DatProgramTest, VerifyNamesExactlyThePlantedDamage) {
  const BuiltDat damaged = build_dat(dir_.path("a.dat"), true);
  const Outcome run = dat({"verify", damaged.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(problem_ids(run.err), damaged.damaged) << run.err;
  EXPECT_THAT(run.err, HasSubstr("0x06000020 Texture: cannot read its blocks: "));
  EXPECT_THAT(run.err, HasSubstr("0x06000021 Texture: LRS stream gives 3 of its declared 1000 bytes"));
  EXPECT_THAT(run.err, HasSubstr("0x02000020 SetupModel: cannot decode: "));
  EXPECT_THAT(run.err, HasSubstr("0x03000020 Animation: cannot decode: Unsupported AnimationHook type"));
  EXPECT_THAT(run.err, HasSubstr("0x0D000020 PortalEnvCell: cannot decode: "));
  // Six resources decode (both GfxObjs, the setup, the animation, the motion table and the cell);
  // textures are counted as files but are not decoded.
  EXPECT_THAT(run.err, HasSubstr("13 files, 6 resources decoded, 5 problems"));

  const BuiltDat intact = build_dat(dir_.path("b.dat"), false);
  const Outcome clean = dat({"verify", intact.path});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err, "");
  // An intact DAT writes nothing to standard error and prints its summary on standard output.
  EXPECT_EQ(clean.out, intact.path + ": 8 files, 6 resources decoded, 0 problems\n");
}

TEST_F(DatProgramTest, VerifyNamesMkdatsUndecodableFiles) {
  constexpr std::uint64_t kSeed = 11, kBudget = 1 << 20;
  const mkdat::DatPlan portal = mkdat::plan_portal(kSeed, kBudget);
  // The cell plan is built with the portal plan's refs and half its budget.
  const mkdat::DatPlan cell = mkdat::plan_cell(kSeed, kBudget / 2, portal.refs);
  ASSERT_TRUE(mkdat::write_dat(dir_.path("portal.dat"), velmora_synth::portal_header(), portal, kSeed));
  ASSERT_TRUE(mkdat::write_dat(dir_.path("cell.dat"), velmora_synth::cell_header(), cell, kSeed));
  for (const auto& [path, plan] : {std::pair{dir_.path("portal.dat"), &portal}, std::pair{dir_.path("cell.dat"), &cell}}) {
    std::set<std::uint32_t> planted;
    // The expected ids come from the plan's own damaged flags, not from a fixed list.
    for (const mkdat::PlannedFile& file : plan->files)
      if (file.damaged) planted.insert(file.id);
    ASSERT_FALSE(planted.empty());
    const Outcome run = dat({"verify", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(problem_ids(run.err), planted) << run.err;
  }
}

TEST_F(DatProgramTest, ShowDecodesWithTheConvertersReaders) {
  const BuiltDat built = build_dat(dir_.path("a.dat"), true);
  auto db = DatDatabase::new_(built.path);
  ASSERT_TRUE(db);
  // The library's own reader decodes the same bytes, giving the values the program's output must
  // match.
  auto gfx = velmora_dat::file_type::GfxObj::unpack(*db->get_file(kGfxObj));
  ASSERT_TRUE(gfx);
  // A physics BSP is required for the depth-limited check below.
  ASSERT_TRUE(gfx->physics_bsp);

  const json shown = dat_json({"show", built.path, "0x01000010"});
  EXPECT_EQ(shown["resource"], "GfxObj");
  EXPECT_EQ(shown["id"], "0x01000010");
  EXPECT_EQ(shown["vertex_count"], gfx->vertices.size());
  EXPECT_EQ(shown["vertices"].size(), gfx->vertices.size());
  EXPECT_EQ(shown["physics_polygon_count"], gfx->physics_polygons.size());
  EXPECT_EQ(shown["surfaces"].size(), gfx->surfaces.size());
  ASSERT_FALSE(gfx->vertices.empty());
  // The first vertex in the container's iteration order must be the first one shown, with the same
  // key and origin.
  const auto& [key, vertex] = *gfx->vertices.begin();
  EXPECT_EQ(shown["vertices"][0]["key"], key);
  EXPECT_EQ(shown["vertices"][0]["origin"], json::array({vertex.origin.x, vertex.origin.y, vertex.origin.z}));

  // With no levels allowed the root's children are summaries whose counts add up to the tree.
  const json shallow = dat_json({"show", built.path, "0x01000010", "--bsp-depth", "0"});
  const json& tree = shallow["physics_bsp"];
  std::uint64_t below_root = 0;
  for (const char* side : {"pos", "neg"}) {
    // A root side may be absent or null, and then it adds no nodes.
    if (!tree["root"].contains(side) || tree["root"][side].is_null()) continue;
    EXPECT_EQ(tree["root"][side]["truncated"], true);
    below_root += tree["root"][side]["nodes"].get<std::uint64_t>();
  }
  // The root plus the node counts of its summarised children must equal the whole tree's node
  // count.
  EXPECT_EQ(below_root + 1, tree["nodes"].get<std::uint64_t>());

  // Text output for each kind the program decodes begins with an id line, in uppercase hex.
  for (const std::uint32_t id : {kGfxObjLrs, kSetup, kAnimation, kMotionTable, kPortalCell}) {
    const Outcome text = dat({"show", built.path, fmt::format("{:08X}", id)});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr(fmt::format("id: 0x{:08X}\n", id)));
  }

  const Outcome texture = dat({"show", built.path, "06000010"});
  EXPECT_EQ(texture.status, 1);
  // Textures have no decoder, so show refuses them by type.
  EXPECT_THAT(texture.err, HasSubstr("is a Texture file"));
  const Outcome undecodable = dat({"show", built.path, "0x02000020"});
  EXPECT_EQ(undecodable.status, 1);
  // The cut setup runs out of bytes partway through decoding.
  EXPECT_THAT(undecodable.err, HasSubstr("does not decode as SetupModel: failed to fill whole buffer"));
}

TEST_F(DatProgramTest, DecodeReadsRawBytesAsShowReadsTheSameFile) {
  const BuiltDat built = build_dat(dir_.path("a.dat"), true);
  auto db = DatDatabase::new_(built.path);
  ASSERT_TRUE(db);
  const std::string raw = dir_.path("raw.bin");
  const std::vector<std::pair<std::uint32_t, std::string>> files = {
      {kGfxObjLrs, "GfxObj"}, {kSetup, "2"}, {kAnimation, "animation"}, {kMotionTable, "0x9"}, {kPortalCell, "PortalEnvCell"}};
  for (const auto& [id, type] : files) {
    velmora_test::write_bytes(raw, *db->get_file(id));
    // Decoding the raw bytes and showing the same file from the DAT must give identical JSON at
    // the same BSP depth.
    EXPECT_EQ(dat_json({"decode", type, raw, "--bsp-depth", "2"}),
              dat_json({"show", built.path, fmt::format("{:08X}", id), "--bsp-depth", "2"}))
        << type;
  }

  // The kinematics asset exists only in an archive.
  ASSERT_EQ(run_program("mkdat", {"--scale", "1", dir_.path("portal.dat")}).status, 0);
  const Outcome converted = run_program("dat2qpk", {dir_.path("portal.dat"), dir_.path("a.qpk")});
  ASSERT_EQ(converted.status, 0) << converted.err;
  // qpk cat writes the raw bytes of the named asset to standard output.
  const Outcome asset = run_program("qpk", {"cat", dir_.path("a.qpk"), "velmora/core:4D4F544B"});
  ASSERT_EQ(asset.status, 0) << asset.err;
  velmora_test::write_bytes(raw, Bytes(asset.out.begin(), asset.out.end()));
  const json kinematics = dat_json({"decode", "MotionKinematics", raw});
  EXPECT_EQ(kinematics["resource"], "MotionKinematics");
  EXPECT_EQ(kinematics["version"], 1);
  ASSERT_FALSE(kinematics["tables"].empty());
  EXPECT_THAT(kinematics["tables"][0]["id"].get<std::string>(), ::testing::StartsWith("0x09"));
  EXPECT_FALSE(kinematics["setup_defaults"].empty());

  // The kinematics bytes must not pass as a GfxObj.
  const Outcome wrong_type = dat({"decode", "GfxObj", raw});
  EXPECT_EQ(wrong_type.status, 1);
  EXPECT_THAT(wrong_type.err, HasSubstr("Error: " + raw + " does not decode as GfxObj: "));
  const Outcome texture = dat({"decode", "Texture", raw});
  EXPECT_EQ(texture.status, 1);
  // The Texture type is refused whatever the bytes are.
  EXPECT_THAT(texture.err, HasSubstr("type Texture does not decode"));
  const Outcome missing = dat({"decode", "GfxObj", dir_.path("missing.bin")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr(dir_.path("missing.bin") + ": cannot read: No such file or directory"));
}

TEST_F(DatProgramTest, CommandLineAndOpeningFailures) {
  const BuiltDat built = build_dat(dir_.path("a.dat"), false);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Usage errors exit with 2, and failures at run time, such as a missing DAT, exit with 1.
  const std::vector<Case> cases = {
      {{}, 2, "A subcommand is required"},
      {{"cat", built.path, "xyz"}, 2, "'xyz' is not a hexadecimal id"},
      {{"cat", built.path, "123456789"}, 2, "is not a hexadecimal id"},
      {{"ls", built.path, "--type", "NoSuchType"}, 2, "is not a type code or name"},
      {{"show", built.path, "01000010", "--bsp-depth", "100000"}, 2, "--bsp-depth"},
      {{"decode", "NoSuchType", built.path}, 2, "is not a type code or name"},
      {{"stat", dir_.path("missing.dat")}, 1, "Error: " + dir_.path("missing.dat") + ": Failed to open file at "},
  };
  for (const Case& c : cases) {
    const Outcome run = dat(c.args);
    EXPECT_EQ(run.status, c.status) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
  const Outcome help = dat({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("verify"));
}

// A FIFO would hold a blocking open for ever and /dev/zero reads without end: every command
// refuses them, and sockets and folders, before reading anything.
TEST_F(DatProgramTest, DatsThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::vector<std::vector<std::string>> commands = {
      {"stat"}, {"ls"}, {"cat", "06000010"}, {"extract", dir_.path("out")}, {"verify"}, {"show", "01000010"}};
  // Each run pairs an input that is not a regular file, such as a FIFO, socket or folder, with one
  // of the commands.
  for (const auto& [kind, path, args, run] : velmora_test::run_with_not_regular_inputs("dat", commands, dir_.root())) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: " + path + ": Failed to open file at " + path + ": not a regular file but " + kind + "\n");
  }
  // The refusal comes before extract creates its output folder.
  EXPECT_FALSE(fs::exists(dir_.path("out")));
}

// decode reads a file, not a DAT: the same inputs are refused at once, and so is a file larger
// than any resource (sparse here, so nothing is written), before a byte of it is read.
TEST_F(DatProgramTest, DecodeRefusesWhatIsNotAResourceFileAtOnce) {
  for (const velmora_test::NotRegularFile& input : velmora_test::not_regular_files(dir_.root())) {
    const Outcome run = run_program("dat", {"decode", "GfxObj", input.path}, {.timeout = std::chrono::seconds(10)});
    EXPECT_FALSE(run.timed_out) << input.kind;
    EXPECT_EQ(run.status, 1) << input.kind;
    EXPECT_EQ(run.err, "Error: " + input.path + ": cannot read: not a regular file but " + input.kind + "\n");
  }
  const std::string huge = dir_.path("huge.bin");
  { std::ofstream(huge).put('x'); }
  // Resizing makes a sparse file of 2^32 bytes, one more than the 4294967295 that a resource can
  // hold.
  fs::resize_file(huge, (std::uint64_t{1} << 32));
  const Outcome run = run_program("dat", {"decode", "GfxObj", huge}, {.timeout = std::chrono::seconds(10)});
  EXPECT_EQ(run.status, 1);
  // The size alone decides the refusal, so the run ends quickly and writes nothing to standard
  // output.
  EXPECT_EQ(run.err, "Error: " + huge + ": 4294967296 bytes, more than a resource can hold (4294967295 bytes)\n");
  EXPECT_EQ(run.out, "");
}

// Opening accepts any header, so a file with a readable directory but another magic passes
// every other check.
TEST_F(DatProgramTest, VerifyReportsAHeaderWithoutTheDatMagic) {
  velmora_dat::DatHeader header = velmora_synth::portal_header();
  header.magic = 0x4D42;
  DatBuilder other({.header = header});
  other.add_file({.id = kTexture, .data = Bytes(10, 1)});
  other.write_directory();
  other.save(dir_.path("other.dat"));
  const Outcome run = dat({"verify", dir_.path("other.dat")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The header is the only problem; the single texture is not decoded, so 0 resources are
  // reported.
  EXPECT_EQ(run.err, "header: magic is 0x00004D42, not a DAT's 0x00005442\n" + dir_.path("other.dat") +
                         ": 1 files, 0 resources decoded, 1 problems\n");
}

// Runs a built program with standard output on a pseudo-terminal; returns its exit status and
// what it wrote to standard error.
std::pair<int, std::string> run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                                            const fs::path& err_path) {
  // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal; grant and
  // unlock must both succeed before the slave can be opened.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  // ptsname's name is copied into a string before fork, so the child opens it by that copy.
  const std::string slave_name = ::ptsname(master);
  const pid_t pid = ::fork();
  // In the child, standard output goes to the slave terminal and standard error to err_path, which
  // is created or truncated.
  if (pid == 0) {
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 126 marks a failure to set up the descriptors, and 127 a failed execv, so neither
    // looks like an exit status from the program.
    if (slave < 0 || err < 0 || ::dup2(slave, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    std::vector<std::string> argv_strings = velmora_test::program_command(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to argv_strings, which stays alive until execv replaces the process.
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  // A child that did not exit normally, for example one killed by a signal, gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(err_path)};
}

TEST_F(DatProgramTest, CatRefusesToWriteBinaryToATerminal) {
  DatBuilder one;
  one.add_file({.id = kTexture, .data = Bytes(100, 0x1B)});  // ESC: terminal control bytes
  one.write_directory();
  one.save(dir_.path("a.dat"));
  // Converting the DAT lets the same refusal be checked for the qpk program.
  const Outcome converted = run_program("dat2qpk", {dir_.path("a.dat"), dir_.path("a.qpk")});
  ASSERT_EQ(converted.status, 0) << converted.err;
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"dat", {"cat", dir_.path("a.dat"), "06000010"}},
      {"qpk", {"cat", dir_.path("a.qpk"), "eor/portal:06000010"}},
  };
  for (const auto& [program, args] : commands) {
    const auto [status, err] = run_on_terminal(program, args, dir_.path("err.txt"));
    EXPECT_EQ(status, 1) << program;
    EXPECT_THAT(err, HasSubstr("Error: standard output is a terminal")) << program;
    // The same arguments succeed when output is not a terminal.
    EXPECT_EQ(run_program(program, args).status, 0) << program << " writes the same bytes to a file";
  }
}

// verify and extract draw the converter's bar on a terminal and change nothing off one. The
// error line of the unreadable file, written while the bar is drawn, erases it first.
TEST_F(DatProgramTest, VerifyAndExtractDrawTheBarOnATerminalOnly) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS(velmora_test::kNoTerminalUnderWine);
  const BuiltDat damaged = build_dat(dir_.path("a.dat"), true);
  const BuiltDat intact = build_dat(dir_.path("b.dat"), false);
  // The final bar lines; the damaged extract writes 12 of 13 files because the broken chain is
  // unreadable.
  const velmora_test::BarCase cases[] = {
      {"dat", {"verify", damaged.path}, "13/13 (0s) Done! Verified 13/13 files (Problems 5)"},
      {"dat", {"verify", intact.path}, "8/8 (0s) Done! Verified 8/8 files (Problems 0)"},
      {"dat", {"extract", damaged.path, dir_.path("all")}, "13/13 (0s) Done! Extracted 12/13 files (Unreadable 1)"},
      {"dat", {"extract", intact.path, dir_.path("textures"), "--type", "Texture"},
       "2/2 (0s) Done! Extracted 2/2 files (Unreadable 0)"},
  };
  std::vector<velmora_test::TerminalAndPlain> runs;
  for (const velmora_test::BarCase& c : cases) runs.push_back(velmora_test::expect_bar_only_on_terminal(c));
  // runs[2] is the extract of the damaged DAT, run without a terminal.
  const velmora_test::Outcome& extract = runs[2].plain;
  EXPECT_EQ(extract.status, 1);
  EXPECT_THAT(extract.err, ::testing::StartsWith(fmt::format("Error: {}: file 0x06000020: ", damaged.path)));
  // Off a terminal no bar is drawn, so standard error holds only the single error line.
  EXPECT_EQ(std::count(extract.err.begin(), extract.err.end(), '\n'), 1);
  // \r returns to column zero and ESC[2K clears the whole line before the error text is written.
  EXPECT_THAT(runs[2].terminal.err, HasSubstr("\r\x1b[2KError: "));
}

}  // namespace
}  // namespace velmora_qpk_test
