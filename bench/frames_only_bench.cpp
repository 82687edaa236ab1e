// What the archive's compression alone costs on a whole DAT: every entry of the DAT named by
// DAT2QPK_BENCH_DAT is read into memory first (not timed), then each iteration compresses all of
// them into one level-3 frame per entry, as the converter does, on 1 or 2 threads. Its wall time is the floor under a full-profile conversion of that DAT on as many
// threads: scripts/bench sets it, wall and CPU time, beside `zstd -T2` on the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/database.hpp"

namespace {

using velmora_common::binary::Bytes;

struct LoadedEntries {
  std::vector<Bytes> files;
  std::size_t bytes = 0;
  std::string error;
};

const LoadedEntries& entries_of_bench_dat() {
  static const LoadedEntries loaded = [] {
    LoadedEntries out;
    const char* path = std::getenv("DAT2QPK_BENCH_DAT");
    if (path == nullptr) {
      out.error = "set DAT2QPK_BENCH_DAT to a DAT file";
      return out;
    }
    auto db = velmora_dat::DatDatabase::new_(path);
    if (!db) {
      out.error = db.error().message();
      return out;
    }
    for (std::uint32_t id : db->sorted_ids()) {
      if (auto file = db->get_file(id)) {
        out.bytes += file->size();
        out.files.push_back(std::move(*file));
      }
    }
    return out;
  }();
  return loaded;
}

// Thread `index` of `threads` compresses every threads-th entry from its index, so each gets a
// like mix of small and large entries. Returns the stored bytes, so nothing is optimised away.
std::size_t compress_share(const LoadedEntries& loaded, std::size_t index, std::size_t threads) {
  auto ctx = velmora_dat::archive::make_compression_context();
  Bytes scratch;
  std::size_t stored = 0;
  for (std::size_t i = index; i < loaded.files.size(); i += threads) {
    auto frame = velmora_dat::archive::compress_frame(ctx.get(), loaded.files[i], scratch);
    stored += frame ? frame->size() : loaded.files[i].size();
  }
  return stored;
}

void BM_FramesOnly(benchmark::State& state) {
  const LoadedEntries& loaded = entries_of_bench_dat();
  if (!loaded.error.empty()) {
    state.SkipWithError(loaded.error.c_str());
    return;
  }
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::size_t> stored(threads);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] { stored[t] = compress_share(loaded, t, threads); });
    for (std::thread& thread : pool) thread.join();
    benchmark::DoNotOptimize(stored.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * loaded.bytes));
  state.counters["entries"] = static_cast<double>(loaded.files.size());
}
BENCHMARK(BM_FramesOnly)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime()  // every thread's CPU time, comparable with a whole process's
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

}  // namespace
