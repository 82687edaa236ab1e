// Writes the seed corpora of the fuzz targets: a few small, valid resources of each kind, LRS
// streams, and small DAT images holding them, all from fixed seeds so a rerun writes the same
// bytes. Usage: fuzz_seed_writer OUTPUT_DIR (creates OUTPUT_DIR/<target>/seed-NN).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velmora/dat/archive/writer.hpp"
#include "velmora/synth/animation_gen.hpp"
#include "resources/motion_fixture.hpp"
#include "velmora/synth/geometry_gen.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/lrs.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmora_common::binary::Bytes;
using velmora_synth::DatBuilder;
using velmora_synth::DatLayout;

// Each kind that goes through seeds_of gets this many seeds, generated from seeds 1 to 4 and
// written as seed-00 to seed-03.
constexpr int kSeedsPerKind = 4;

// Each call to write fills ROOT/target with one file per seed, numbered in vector order from 00;
// std::ios::trunc overwrites a file of the same name from an earlier run.
class CorpusWriter {
 public:
  explicit CorpusWriter(fs::path root) : root_(std::move(root)) {}

  void write(const std::string& target, const std::vector<Bytes>& seeds) const {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      // "{:02}" pads the index to two digits, so index 3 becomes seed-03, and an index of 100 or
      // more takes three.
      std::ofstream out(dir / fmt::format("seed-{:02}", i), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
      // The stream state covers both a file that failed to open and a short write, so either one
      // throws with the directory's name.
      if (!out) throw std::runtime_error("cannot write a seed under " + dir.string());
    }
  }

 private:
  fs::path root_;
};

// Caps handed to GeometryGenerator, so every geometry seed stays within these maxima.
velmora_synth::GeometryShape small_shape() {
  velmora_synth::GeometryShape shape;
  shape.max_vertices = 8;
  shape.max_polygons = 6;
  shape.max_polygon_vertices = 4;
  shape.max_tree_depth = 3;
  shape.max_node_keys = 2;
  shape.max_cell_portals = 3;
  shape.max_cell_refs = 4;
  shape.max_stabs = 2;
  return shape;
}

// Make takes a 64-bit seed and is called with i + 1, so the seeds run from 1 to kSeedsPerKind and
// seed 0 is never used.
template <class Make>
std::vector<Bytes> seeds_of(Make make) {
  std::vector<Bytes> seeds;
  for (int i = 0; i < kSeedsPerKind; ++i) seeds.push_back(make(static_cast<std::uint64_t>(i + 1)));
  return seeds;
}

Bytes gfx_obj_seed(std::uint64_t seed) {
  // A fresh generator per call means each seed's bytes depend only on `seed`, not on which seeds
  // were generated before it.
  return *velmora_synth::GeometryGenerator(seed, small_shape()).gfx_obj().pack();
}

Bytes env_cell_seed(std::uint64_t seed) {
  return *velmora_synth::GeometryGenerator(seed, small_shape()).env_cell().pack();
}

velmora_synth::animation::Limits small_limits() { return {.max_parts = 3, .max_table_entries = 2, .max_hooks = 2, .max_frames = 3, .max_shapes = 2}; }

Bytes setup_model_seed(std::uint64_t seed) {
  // A fresh Rng per call, as in the geometry seeds, so setup_model_seed(2) gives the same bytes
  // whether it is called here or from lrs_seeds.
  velmora_synth::Rng rng(seed);
  return *velmora_synth::animation::random_setup_model(rng, small_limits()).pack();
}

Bytes animation_seed(std::uint64_t seed) {
  velmora_synth::Rng rng(seed);
  return *velmora_synth::animation::random_animation(rng, small_limits()).pack();
}

std::vector<Bytes> lrs_seeds() {
  const std::string text = "LEAF LEAF PORT BPIN BPIN BPIN repeated repeated repeated text";
  // The four streams are repeated words, a packed geometry resource, a run of 64 identical bytes,
  // and a packed setup model.
  return {velmora_synth::compress_lrs(Bytes(text.begin(), text.end())),
          velmora_synth::compress_lrs(gfx_obj_seed(1)),
          velmora_synth::compress_lrs(Bytes(64, 0x5A)),
          velmora_synth::compress_lrs(setup_model_seed(2))};
}

using velmora_test::motion::MotionTableBytes;

// Cycles of every kind the derivation tells apart: computed from root motion (key low half 7,
// and 5), stored velocity, omega only, no animations; plus a modifier and a link table.
Bytes motion_table_seed(std::uint32_t id, std::uint32_t first_anim) {
  MotionTableBytes table;
  // The u32(4) after the header is the cycle count, in the encoder's order of cycles, then
  // modifiers, then links; the four entries follow it.
  table.header(id).u32(4);
  // The second argument of each entry matches the anim calls after it, and the vec calls number
  // one after flags 1 or 2, two after flags 3 and none after 0.
  table.entry(0x41000007, 2, 0).anim(first_anim, 30.0f).anim(first_anim + 1, 30.0f);
  table.entry(0x41000005, 1, 2).anim(first_anim + 1, 12.5f).vec(0.0f, 0.0f, 1.0f);
  table.entry(0x41000003, 1, 1).anim(first_anim, 30.0f).vec(0.0f, 2.0f, 0.0f);
  table.entry(0x41000008, 0, 3).vec(1.0f, 0.0f, 0.0f).vec(0.0f, 0.0f, -1.0f);
  // One modifier with no animations and flags 0.
  table.u32(1).entry(0x20000001, 0, 0);
  // One link: its key 0x41000007, then an inner map of one entry, laid out as
  // write_motion_data_map writes it.
  table.u32(1).u32(0x41000007).u32(1).entry(0x41000005, 1, 0).anim(first_anim, 15.0f);
  return table.bytes();
}

Bytes root_motion_animation(std::uint32_t id, float step) {
  // Three triples whose second value grows by `step` each time, with the last also moving the
  // first value; for step 0.5 that gives (0, 0.5, 0), (0, 1, 0), (0.5, 1.5, 0).
  return velmora_test::motion::animation_bytes(id, {{0.0f, step, 0.0f}, {0.0f, 2 * step, 0.0f}, {step, 3 * step, 0.0f}});
}

std::vector<Bytes> motion_table_seeds() {
  MotionTableBytes style_defaults_only;
  // The fields are the id, then 0x8000003D, then a count of 1, then one pair (0x8000003D,
  // 0x41000003).
  style_defaults_only.u32(0x09000002).u32(0x8000003D).u32(1).u32(0x8000003D).u32(0x41000003);
  style_defaults_only.u32(0).u32(0).u32(0);  // no cycles, modifiers or links
  return {motion_table_seed(0x09000001, 0x03000001), style_defaults_only.bytes()};
}

// A motion table followed by the animations its cycles name, one of them absent.
std::vector<Bytes> kinematics_seeds() {
  std::vector<Bytes> seeds;
  for (std::uint32_t i = 0; i < 3; ++i) {
    Bytes seed = motion_table_seed(0x09000001 + i, 0x03000001);
    // The count is 2 - i % 2, giving 2, 1 and 2; the table with id 0x09000002 therefore lacks
    // animation 0x03000002, which its cycles name as first_anim + 1.
    for (std::uint32_t a = 0; a < 2 - i % 2; ++a) {
      // The step is 0.5, 1.5 and 2.5 for the three tables.
      const Bytes anim = root_motion_animation(0x03000001 + a, 0.5f + static_cast<float>(i));
      seed.insert(seed.end(), anim.begin(), anim.end());
    }
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// Ids of the resource kinds the converter decodes, as a portal DAT stores them.
Bytes portal_image(std::uint32_t block_size, std::size_t entries_per_node, bool compress) {
  DatLayout layout;
  layout.header.block_size = block_size;
  layout.max_entries_per_node = entries_per_node;
  DatBuilder dat(layout);
  for (std::uint64_t i = 1; i <= 2; ++i) {
    const std::uint32_t n = static_cast<std::uint32_t>(i);
    const Bytes gfx = gfx_obj_seed(i), setup = setup_model_seed(i), anim = animation_seed(i);
    // Geometry and animation entries are compressed exactly when `compress` is set and the motion
    // table exactly when it is not, so images built either way hold at least one compressed entry.
    dat.add_file({.id = 0x01000000 + n, .data = gfx, .compress = compress});
    dat.add_file({.id = 0x02000000 + n, .data = setup});
    dat.add_file({.id = 0x03000000 + n, .data = anim, .compress = compress});
  }
  const Bytes table = motion_table_seed(0x09000001, 0x03000001);
  dat.add_file({.id = 0x09000001, .data = table, .compress = !compress});
  const Bytes cell = env_cell_seed(5);
  dat.add_file({.id = 0x0D000001, .data = cell});
  // The directory is written once, after every file has been added, and only then are the bytes
  // taken.
  dat.write_directory();
  return dat.bytes();
}

Bytes cell_image() {
  DatBuilder dat({.header = velmora_synth::cell_header(), .max_entries_per_node = 2});
  for (std::uint64_t i = 1; i <= 3; ++i) {
    const Bytes cell = env_cell_seed(i);
    // The ids run from 0xA9B40101 to 0xA9B40103, and only the second is compressed.
    dat.add_file({.id = 0xA9B40100 + static_cast<std::uint32_t>(i), .data = cell, .compress = i == 2});
  }
  dat.write_directory();
  return dat.bytes();
}

// The convert target reads its profile from byte 0 of the image, which the DAT reader skips.
std::vector<Bytes> convert_seeds() {
  std::vector<Bytes> seeds;
  for (std::uint8_t profile = 0; profile < 4; ++profile) {
    // Profiles 0 to 3 cover 61 and 2 entries per node, each both uncompressed (0, 1) and
    // compressed (2, 3).
    Bytes image = portal_image(1024, profile % 2 == 0 ? 61 : 2, profile >= 2);
    image[0] = profile;
    seeds.push_back(std::move(image));
  }
  Bytes cells = cell_image();
  cells[0] = 3;  // boot, around the default landblock the cells belong to
  seeds.push_back(std::move(cells));
  return seeds;
}

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Archives from the writer: empty; entries stored compressed, as they are, empty and pruned in
// two namespaces; the same cut inside its entry table; and one never finished.
std::vector<Bytes> qpk_reader_seeds() {
  using velmora_dat::archive::QpkStreamWriter;
  const velmora_synth::TempDir dir;
  // Each archive is read back into memory while `dir` still exists, so the returned bytes outlive
  // the temporary files.
  const auto archive = [&](const std::string& name, bool entries, bool finish) {
    const std::string path = dir.path(name);
    auto writer = QpkStreamWriter::create(path);
    if (!writer) throw std::runtime_error(writer.error().message());
    if (entries) {
      (void)writer->add("eor/portal", 0x06000001, 6, Bytes(300, 0x41));
      (void)writer->add("eor/portal", 0x01000001, 1, Bytes{1, 2, 3, 5, 8, 13, 21});
      (void)writer->add_pruned("eor/cell", 0xA9B4FFFF, 0xFF, Bytes{9, 8, 7});
      (void)writer->add("eor/cell", 0xA9B40100, 0xFD, Bytes{});
    }
    // finish consumes the writer, so it is only reached for archives meant to be finished.
    if (finish && !std::move(*writer).finish()) throw std::runtime_error("cannot finish " + path);
    if (!finish) writer = tl::unexpected<velmora_dat::DatError>(velmora_dat::DatError::Other{"dropped"});  // closes it unfinished
    return file_bytes(path);
  };
  Bytes cut = archive("cut.qpk", true, true);
  // Dropping the last 30 bytes of a finished archive with entries gives the cut seed.
  cut.resize(cut.size() - 30);
  // Returned in this order, they are written as seed-00 (empty), seed-01 (full), seed-02 (cut) and
  // seed-03 (unfinished).
  return {archive("empty.qpk", false, true), archive("full.qpk", true, true), cut, archive("unfinished.qpk", true, false)};
}

}  // namespace

int main(int argc, char** argv) {
  // A missing or extra argument prints the usage line and exits with status 2, before anything is
  // written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const CorpusWriter corpus{fs::path(argv[1])};
  corpus.write("gfx_obj", seeds_of(gfx_obj_seed));
  corpus.write("env_cell", seeds_of(env_cell_seed));
  corpus.write("setup_model", seeds_of(setup_model_seed));
  corpus.write("animation", seeds_of(animation_seed));
  corpus.write("lrs", lrs_seeds());
  corpus.write("motion_table", motion_table_seeds());
  corpus.write("kinematics", kinematics_seeds());
  corpus.write("convert", convert_seeds());
  // dat_open and dat_inspect get the same three images: block size 64 with 61 entries per node
  // uncompressed, block size 96 with one entry per node compressed, and the cell image.
  corpus.write("dat_open", {portal_image(64, 61, false), portal_image(96, 1, true), cell_image()});
  corpus.write("qpk_reader", qpk_reader_seeds());
  corpus.write("dat_inspect", {portal_image(64, 61, false), portal_image(96, 1, true), cell_image()});
  return 0;
}
