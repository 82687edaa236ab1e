/*
 * Runs index-parallel batches, either on oneTBB or, under ThreadSanitizer, on plain threads, and
 * turns DAT2QPK_THREADS into a worker count. Each path calls parse_worker_count. PoolBatch starts
 * a whole parallel_for_each_index in the background, as a thread or a task_group task. Its wait
 * and destructor join that work. WorkerLimit caps oneTBB through a global_control it holds while
 * alive; plain threads read the variable again on every call instead.
 */
#include "worker_pool.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_THREAD_SANITIZER 1
#endif
#endif

// ThreadSanitizer cannot see the hand-offs inside the system's uninstrumented oneTBB: under it,
// batches run on plain threads. The Windows build has no oneTBB at all and runs them on a pool
// of its own (worker_pool_windows.cpp).
#if defined(VELMORA_THREAD_SANITIZER) || defined(_WIN32)
#define VELMORA_PLAIN_THREADS 1
#endif
#ifndef VELMORA_PLAIN_THREADS
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#endif

#include <fmt/format.h>

#include "velmora/common/binary.hpp"

namespace velmora_tools::dat2qpk {

// from_chars reads plain decimal digits: "8" gives 8; "", " 8", "+8", "-1", "8x", "0" and values
// past size_t give nothing.
std::optional<std::size_t> parse_worker_count(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  std::size_t count = 0;
  const auto [stop, error] = std::from_chars(text, end, count);
  if (error != std::errc() || stop != end || count == 0) return std::nullopt;
  return count;
}

#if defined(_WIN32)
// In worker_pool_windows.cpp.
#elif defined(VELMORA_PLAIN_THREADS)
// Under ThreadSanitizer, what it reports are then races in this program's own code: the per-id
// work, the counters, the bar and the readers.
void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  // hardware_concurrency may return 0, so the fallback is at least one worker.
  const std::size_t workers =
      parse_worker_count(std::getenv("DAT2QPK_THREADS")).value_or(std::max(1u, std::thread::hardware_concurrency()));
  // Each fetch_add hands one index to exactly one thread; the counter passing count ends every
  // loop.
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  };
  std::vector<std::thread> helpers;
  // The calling thread is one worker, and there are never more threads than indices: count 3 with
  // 8 workers starts 2 helpers, and count 0 or 1 starts none.
  for (std::size_t t = 1; t < std::min(workers, count); ++t) helpers.emplace_back(drain);
  drain();
  for (std::thread& helper : helpers) helper.join();
}

struct PoolBatch::Running {
  std::thread thread;
};

PoolBatch::PoolBatch(std::size_t count, std::function<void(std::size_t)> body)
    : running_(std::make_unique<Running>()) {
  // The body is moved into the thread's lambda, so it lives as long as the thread; the constructor
  // returns while the thread runs the whole loop.
  running_->thread = std::thread([count, body = std::move(body)] { parallel_for_each_index(count, body); });
}

void PoolBatch::wait() {
  // The joinable check makes a second wait, such as the destructor's after an explicit call, do
  // nothing.
  if (running_->thread.joinable()) running_->thread.join();
}
#else
void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  // blocked_range lets oneTBB split [0, count) into chunks for its workers; each chunk runs its
  // indices in order.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
  });
}

struct PoolBatch::Running {
  tbb::task_group group;
  // Set after the first wait so the destructor's wait returns at once.
  bool waited = false;
};

PoolBatch::PoolBatch(std::size_t count, std::function<void(std::size_t)> body)
    : running_(std::make_unique<Running>()) {
  running_->group.run([count, body = std::move(body)] { parallel_for_each_index(count, body); });
}

void PoolBatch::wait() {
  if (running_->waited) return;
  running_->group.wait();
  running_->waited = true;
}
#endif

#ifndef _WIN32
// Waiting here means no body is still running once the objects it refers to are destroyed.
PoolBatch::~PoolBatch() { wait(); }
#endif

velmora_cli::Result<WorkerLimit> WorkerLimit::from_env() {
  WorkerLimit limit;
  const char* text = std::getenv("DAT2QPK_THREADS");
  const std::optional<std::size_t> count = parse_worker_count(text);
  if (count) {
#ifndef VELMORA_PLAIN_THREADS  // plain threads read the count themselves
    // The shared_ptr<void> still destroys it as a global_control, because make_shared records the
    // deleter, and that lifts the cap.
    limit.control_ = std::make_shared<tbb::global_control>(tbb::global_control::max_allowed_parallelism, *count);
#endif
  } else if (text != nullptr && text[0] != '\0') {
    // Only a non-empty value that fails to parse is an error, "0" included; unset or empty gives
    // the uncapped default.
    return velmora_cli::fail(
        fmt::format("DAT2QPK_THREADS={}: not a positive whole number", velmora_common::binary::debug_quote(text)));
  }
  return limit;
}

WorkerLimit::WorkerLimit(WorkerLimit&&) noexcept = default;
WorkerLimit::~WorkerLimit() = default;

}  // namespace velmora_tools::dat2qpk
