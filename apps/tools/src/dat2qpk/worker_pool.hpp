// The work pool's size: one worker per processor unless DAT2QPK_THREADS fixes the count.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <tbb/global_control.h>

namespace velmora_tools::dat2qpk {

// A positive decimal worker count, or nothing for an unset, empty or unusable value.
std::optional<std::size_t> parse_worker_count(const char* text);

// Runs body(i) for every i in [0, count) on the work pool and returns when all have run. The
// body must not throw.
void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

// While alive, caps the pool at the DAT2QPK_THREADS count (the calling thread included).
class WorkerLimit {
 public:
  static WorkerLimit from_env();
  WorkerLimit(WorkerLimit&&) noexcept;
  ~WorkerLimit();

 private:
  WorkerLimit() = default;
  std::unique_ptr<tbb::global_control> control_;
};

}  // namespace velmora_tools::dat2qpk
