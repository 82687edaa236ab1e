#include "mkdat/writer.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <thread>
#else
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#endif

#include "velmora/common/output_file.hpp"
#include "velmora/synth/builder.hpp"

namespace velmora_tools::mkdat {

namespace {

constexpr std::size_t kBatch = 256;

tl::unexpected<velmora_cli::Error> failure(const std::string& what, const velmora_common::IoError& error) {
  return velmora_cli::fail(what + ": " + error.message());
}

struct Batch {
  std::size_t first = 0;
  std::vector<Bytes> bytes;
};

Batch make_batch(std::size_t first, const DatPlan& plan, std::uint64_t seed) {
  Batch batch{first, {}};
  const std::size_t end = std::min(first + kBatch, plan.files.size());
  for (std::size_t i = first; i < end; ++i) batch.bytes.push_back(make_file(plan.files[i], seed, plan.refs));
  return batch;
}

#ifdef _WIN32
// Windows has no oneTBB here: one batch per processor is made on plain threads at a time, and
// the batches are handed on in order.
template <class Consume>
void make_batches_in_order(const DatPlan& plan, std::uint64_t seed, Consume consume) {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t next = 0; next < plan.files.size(); next += workers * kBatch) {
    std::vector<Batch> batches(std::min(workers, (plan.files.size() - next + kBatch - 1) / kBatch));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < batches.size(); ++k)
      threads.emplace_back([&, k] { batches[k] = make_batch(next + k * kBatch, plan, seed); });
    for (std::thread& thread : threads) thread.join();
    for (const Batch& batch : batches) consume(batch);
  }
}
#else
// Batches are made in parallel and handed on in order, a few in flight at a time.
template <class Consume>
void make_batches_in_order(const DatPlan& plan, std::uint64_t seed, Consume consume) {
  std::size_t next = 0;
  const auto tokens = static_cast<std::size_t>(2 * tbb::this_task_arena::max_concurrency() + 1);
  tbb::parallel_pipeline(tokens,
                         tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                                             [&](tbb::flow_control& control) {
                                                               if (next >= plan.files.size()) control.stop();
                                                               const std::size_t first = next;
                                                               next = std::min(next + kBatch, plan.files.size());
                                                               return first;
                                                             }) &
                             tbb::make_filter<std::size_t, Batch>(
                                 tbb::filter_mode::parallel,
                                 [&](std::size_t first) { return make_batch(first, plan, seed); }) &
                             tbb::make_filter<Batch, void>(tbb::filter_mode::serial_in_order, consume));
}
#endif

// The files added to `builder` in plan order, counted.
DatReport add_files(velmora_synth::DatBuilder& builder, const DatPlan& plan, std::uint64_t seed,
                    velmora_cli::ProgressBar* progress) {
  DatReport report;
  make_batches_in_order(plan, seed, [&](const Batch& batch) {
    for (std::size_t k = 0; k < batch.bytes.size(); ++k) {
      const PlannedFile& file = plan.files[batch.first + k];
      builder.add_file({.id = file.id, .data = batch.bytes[k], .compress = file.lrs, .scatter = file.scattered});
      ++report.files;
      DatReport::KindTotals& totals = report.per_kind[file.kind];
      ++totals.files;
      totals.bytes += batch.bytes[k].size();
      report.lrs += file.lrs ? 1 : 0;
      report.damaged += file.damaged ? 1 : 0;
      report.scattered += file.scattered ? 1 : 0;
    }
    if (progress) progress->inc(batch.bytes.size());
  });
  builder.write_directory();
  report.bytes = builder.length();
  builder.close();
  return report;
}

}  // namespace

velmora_cli::Result<DatReport> write_dat(const std::string& path, const velmora_dat::DatHeader& header,
                                         const DatPlan& plan, std::uint64_t seed, std::uint32_t fragment_percent,
                                         velmora_cli::ProgressBar* progress) {
  // Written beside the destination and put in place once complete: a failed or interrupted run
  // leaves any earlier file at `path` as it was.
  auto target = velmora_common::OutputFile::create(path);
  if (!target) return failure("cannot create " + path, target.error());
  auto descriptor = target->take_descriptor();
  if (!descriptor) return failure("cannot create " + path, descriptor.error());
  DatReport report;
  // The builder, a library for tests as much as for this program, reports a failed write by
  // throwing; here it becomes the error this function returns.
  try {
    auto builder = velmora_synth::DatBuilder::create_file(
        std::move(*descriptor), path, {.header = header, .scatter_percent = fragment_percent, .scatter_seed = seed});
    report = add_files(builder, plan, seed, progress);
  } catch (const std::system_error& error) {
    return velmora_cli::fail(error.what());
  }
  if (auto placed = target->commit(); !placed) return failure("cannot write " + path, placed.error());
  return report;
}

}  // namespace velmora_tools::mkdat
