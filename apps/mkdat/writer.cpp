#include "mkdat/writer.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "velmora/common/output_file.hpp"
#include "velmora/synth/builder.hpp"

namespace velmora_tools::mkdat {

namespace {

constexpr std::size_t kBatch = 256;

[[noreturn]] void fail(const std::string& what, const velmora_common::IoError& error) {
  throw std::system_error(error.code(), std::generic_category(), what);
}

struct Batch {
  std::size_t first = 0;
  std::vector<Bytes> bytes;
};

}  // namespace

DatReport write_dat(const std::string& path, const velmora_dat::DatHeader& header, const DatPlan& plan,
                    std::uint64_t seed, std::uint32_t fragment_percent, velmora_cli::ProgressBar* progress) {
  // Written beside the destination and put in place once complete: a failed or interrupted run
  // leaves any earlier file at `path` as it was.
  auto target = velmora_common::OutputFile::create(path);
  if (!target) fail("cannot create " + path, target.error());
  auto descriptor = target->take_descriptor();
  if (!descriptor) fail("cannot create " + path, descriptor.error());
  auto builder = velmora_synth::DatBuilder::create_file(
      std::move(*descriptor), path, {.header = header, .scatter_percent = fragment_percent, .scatter_seed = seed});
  DatReport report;
  std::size_t next = 0;
  const auto tokens = static_cast<std::size_t>(2 * tbb::this_task_arena::max_concurrency() + 1);
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, Batch>(tbb::filter_mode::serial_in_order,
                                    [&](tbb::flow_control& control) {
                                      if (next >= plan.files.size()) control.stop();
                                      Batch batch{next, {}};
                                      next = std::min(next + kBatch, plan.files.size());
                                      return batch;
                                    }) &
          tbb::make_filter<Batch, Batch>(tbb::filter_mode::parallel,
                                         [&](Batch batch) {
                                           const std::size_t end = std::min(batch.first + kBatch, plan.files.size());
                                           for (std::size_t i = batch.first; i < end; ++i)
                                             batch.bytes.push_back(make_file(plan.files[i], seed, plan.refs));
                                           return batch;
                                         }) &
          tbb::make_filter<Batch, void>(tbb::filter_mode::serial_in_order, [&](const Batch& batch) {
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
          }));
  builder.write_directory();
  report.bytes = builder.length();
  builder.close();
  if (auto placed = target->commit(); !placed) fail("cannot write " + path, placed.error());
  return report;
}

}  // namespace velmora_tools::mkdat
