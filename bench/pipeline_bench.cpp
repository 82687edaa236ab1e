// The conversion's per-entry steps around the resource codecs, on mkdat's synthetic resources:
// LRS decompression, loading a DAT's directory, one entry's zstd compression, and reading the
// motion tables the kinematics gathering decodes. Rates count input bytes (entries for the
// directory).
#include <benchmark/benchmark.h>

#include <map>

#include "mkdat/plan.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/database.hpp"
#include "velmora/dat/resources/motion_table.hpp"
#include "velmora/dat/encoding.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/lrs.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace {

using velmora_common::binary::Bytes;
using velmora_tools::mkdat::Kind;

constexpr std::uint64_t kSeed = 0xBE7C4;

// Up to `limit` resources of one kind from a small planned portal DAT.
std::vector<Bytes> resources(Kind kind, std::size_t limit = 256) {
  static const velmora_tools::mkdat::DatPlan plan = velmora_tools::mkdat::plan_portal(kSeed, 64ull << 20);
  std::vector<Bytes> out;
  for (const auto& file : plan.files) {
    if (file.kind != kind || file.damaged) continue;
    out.push_back(velmora_tools::mkdat::make_file(file, kSeed, plan.refs));
    if (out.size() == limit) break;
  }
  return out;
}

std::int64_t total_size(const std::vector<Bytes>& files) {
  std::int64_t total = 0;
  for (const Bytes& f : files) total += static_cast<std::int64_t>(f.size());
  return total;
}

void BM_LrsDecompress(benchmark::State& state) {
  static const std::vector<Bytes> originals = resources(Kind::GfxObj);
  static const std::vector<Bytes> streams = [] {
    std::vector<Bytes> out;
    for (const Bytes& r : originals) out.push_back(velmora_synth::compress_lrs(r));
    return out;
  }();
  for (auto _ : state)
    for (const Bytes& stream : streams) benchmark::DoNotOptimize(velmora_dat::utils::decompress_lrs(stream));
  state.SetBytesProcessed(state.iterations() * total_size(originals));
}
BENCHMARK(BM_LrsDecompress);

// Opening a DAT of N small files: the header, then every directory node.
void BM_DirectoryLoad(benchmark::State& state) {
  velmora_synth::TempDir dir;
  const std::string path = dir.path("directory.dat");
  {
    auto builder = velmora_synth::DatBuilder::create_file(path, {.header = velmora_synth::portal_header()});
    const Bytes data(16, 0xAB);
    for (std::int64_t i = 0; i < state.range(0); ++i) builder.add_file({.id = 0x01000000u + static_cast<std::uint32_t>(i), .data = data});
    builder.write_directory();
  }
  for (auto _ : state) {
    auto dat = velmora_dat::DatDatabase::new_(path);
    benchmark::DoNotOptimize(dat);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectoryLoad)->Arg(10'000)->Arg(100'000);

// One zstd frame per entry on a reused context, as the writer and the workers make them.
void BM_EntryCompression(benchmark::State& state) {
  static const std::map<std::int64_t, std::vector<Bytes>> corpora = {
      {0, resources(Kind::GfxObj)}, {1, resources(Kind::Texture, 64)}, {2, resources(Kind::Animation)}};
  const std::vector<Bytes>& entries = corpora.at(state.range(0));
  auto ctx = velmora_dat::archive::make_compression_context();
  for (auto _ : state)
    for (const Bytes& entry : entries) benchmark::DoNotOptimize(velmora_dat::archive::compress_frame(ctx.get(), entry));
  state.SetBytesProcessed(state.iterations() * total_size(entries));
  state.SetLabel(state.range(0) == 0 ? "graphics objects" : state.range(0) == 1 ? "textures" : "animations");
}
BENCHMARK(BM_EntryCompression)->Arg(0)->Arg(1)->Arg(2);

void BM_MotionTableRead(benchmark::State& state) {
  static const std::vector<Bytes> tables = resources(Kind::MotionTable);
  for (auto _ : state)
    for (const Bytes& table : tables) benchmark::DoNotOptimize(velmora_dat::file_type::MotionTable::read(table));
  state.SetBytesProcessed(state.iterations() * total_size(tables));
}
BENCHMARK(BM_MotionTableRead);

}  // namespace
