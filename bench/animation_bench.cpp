// Throughput of the animation resource codecs over seeded synthetic corpora: the strip step's
// unpack + prune + pack of setup models, and the kinematics gathering's animation reads.
// Bytes processed count the stored input, so the reported rate is input MB/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "velmora/synth/animation_gen.hpp"

namespace {

namespace gen = velmora_synth::animation;
using gen::Limits;
using velmora_synth::Rng;

constexpr std::uint64_t kSeed = 0x5E7D0;
constexpr int kCorpusSize = 512;

// Sizes in the range of the game's multi-part creatures: tens of parts, a few placements with
// hooks, some collision shapes and lights.
constexpr Limits kSetupLimits{.max_parts = 40, .max_table_entries = 6, .max_hooks = 2, .max_frames = 0, .max_shapes = 4};
constexpr Limits kAnimationLimits{.max_parts = 40, .max_table_entries = 0, .max_hooks = 2, .max_frames = 60, .max_shapes = 0};

template <class Encode>
std::vector<velmora_common::binary::Bytes> corpus(Encode encode) {
  Rng rng(kSeed);
  std::vector<velmora_common::binary::Bytes> files;
  for (int i = 0; i < kCorpusSize; ++i) files.push_back(encode(rng));
  return files;
}

std::int64_t total_size(const std::vector<velmora_common::binary::Bytes>& files) {
  std::int64_t total = 0;
  for (const auto& file : files) total += static_cast<std::int64_t>(file.size());
  return total;
}

void SetupModelStrip(benchmark::State& state) {
  using velmora_dat::file_type::SetupModel;
  const auto files = corpus([](Rng& rng) { return *gen::random_setup_model(rng, kSetupLimits).pack(); });
  for (auto _ : state) {
    for (const auto& file : files) {
      auto model = SetupModel::unpack(file);
      model->prune();
      auto packed = model->pack();
      benchmark::DoNotOptimize(packed);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_size(files));
}
BENCHMARK(SetupModelStrip);

void AnimationRead(benchmark::State& state) {
  using velmora_dat::file_type::Animation;
  const auto files = corpus([](Rng& rng) {
    return *gen::random_animation(rng, kAnimationLimits).pack();
  });
  for (auto _ : state) {
    for (const auto& file : files) {
      auto animation = Animation::read(file);
      benchmark::DoNotOptimize(animation);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_size(files));
}
BENCHMARK(AnimationRead);

}  // namespace
