// The work pool's size: one worker per processor unless DAT2QPK_THREADS fixes the count.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "velmora/cli/error.hpp"

namespace velmora_tools::dat2qpk {

// A positive decimal worker count, or nothing for an unset, empty or unusable value.
std::optional<std::size_t> parse_worker_count(const char* text);

// Runs body(i) for every i in [0, count) on the work pool and returns when all have run. The
// body must not throw.
void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

// A batch running on the work pool while the calling thread does something else: body(i) runs
// for every i in [0, count). wait() returns when all have run, the calling thread taking part in
// what is left; the destructor waits too, so no body outlives what it refers to. The body must
// not throw.
class PoolBatch {
 public:
  PoolBatch(std::size_t count, std::function<void(std::size_t)> body);
  PoolBatch(const PoolBatch&) = delete;
  PoolBatch& operator=(const PoolBatch&) = delete;
  ~PoolBatch();
  void wait();

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

// While alive, caps the pool at the DAT2QPK_THREADS count (the calling thread included).
class WorkerLimit {
 public:
  // The count the environment sets; no cap when the variable is unset or empty. A value that is
  // not a positive whole number is an error, which the caller reports before going on uncapped.
  static velmora_cli::Result<WorkerLimit> from_env();
  WorkerLimit() = default;  // no cap: one worker per processor
  WorkerLimit(WorkerLimit&&) noexcept;
  ~WorkerLimit();

 private:
  std::shared_ptr<void> control_;  // oneTBB's global_control where batches run on oneTBB
};

}  // namespace velmora_tools::dat2qpk
