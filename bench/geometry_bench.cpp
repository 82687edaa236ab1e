// Throughput of the strip step on generated geometry resources: unpack, prune and pack, in
// bytes of input per second.
#include <benchmark/benchmark.h>

#include "velmora/synth/geometry_gen.hpp"

namespace {

using velmora_common::binary::Bytes;
using velmora_dat::file_type::EnvCell;
using velmora_dat::file_type::GfxObj;
using velmora_synth::GeometryGenerator;
using velmora_synth::typical_shape;

constexpr std::size_t kCorpusSize = 256;

// The stored entries with their summed size, so rates count input bytes.
struct Corpus {
  std::vector<Bytes> entries;
  std::int64_t total_bytes = 0;
};

template <class Make>
Corpus make_corpus(Make make) {
  Corpus corpus;
  // A fixed seed gives every run the same corpus.
  GeometryGenerator generator(0x5EED, typical_shape());
  for (std::size_t i = 0; i < kCorpusSize; ++i) {
    corpus.entries.push_back(*make(generator).pack());
    corpus.total_bytes += static_cast<std::int64_t>(corpus.entries.back().size());
  }
  return corpus;
}

template <class Resource>
void strip_all(benchmark::State& state, const Corpus& corpus) {
  for (auto _ : state) {
    for (const Bytes& entry : corpus.entries) {
      auto resource = Resource::unpack(entry);
      resource->prune();
      auto packed = resource->pack();
      benchmark::DoNotOptimize(packed);
    }
  }
  // For example, 10 iterations over a 1 MB corpus report 10 MB processed.
  state.SetBytesProcessed(state.iterations() * corpus.total_bytes);
  // A 512,000-byte corpus gives 512000 / 256 = 2000.
  state.counters["avg_entry_bytes"] = static_cast<double>(corpus.total_bytes) / kCorpusSize;
}

void BM_GfxObjStrip(benchmark::State& state) {
  // Static, so the corpus is built once, on the first call, outside the timed loop.
  static const Corpus corpus = make_corpus([](GeometryGenerator& g) { return g.gfx_obj(); });
  strip_all<GfxObj>(state, corpus);
}
BENCHMARK(BM_GfxObjStrip);

void BM_EnvCellStrip(benchmark::State& state) {
  static const Corpus corpus = make_corpus([](GeometryGenerator& g) { return g.env_cell(); });
  strip_all<EnvCell>(state, corpus);
}
BENCHMARK(BM_EnvCellStrip);

}  // namespace
