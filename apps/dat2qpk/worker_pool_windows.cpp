// The Windows work pool. Its threads are started once and live until the process ends, for a
// reason beyond speed: with MinGW-w64's static runtime, the destructor of a thread_local object
// runs after the thread's storage for it has been freed, so a thread that ends would free the
// per-thread zstd contexts and buffers (payload.cpp, entries.cpp, reuse.cpp) twice. Threads that
// never end are stopped by ExitProcess without running those destructors, and the main thread's
// run normally.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "worker_pool.hpp"

namespace velmora_tools::dat2qpk {

namespace {

// One batch: body(i) for every i in [0, count), taken one index at a time by whoever is free.
struct Job {
  Job(std::size_t n, std::function<void(std::size_t)> f) : count(n), body(std::move(f)) {}
  const std::size_t count;
  const std::function<void(std::size_t)> body;
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;  // under the pool's mutex
};

class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool();  // never destroyed: see the top of this file
    return *pool;
  }

  void post(const std::shared_ptr<Job>& job) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
    }
    work_.notify_all();
  }

  // The calling thread takes part, then waits until every index has run.
  void finish(Job& job) {
    run_indices(job);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return job.finished == job.count; });
  }

 private:
  Pool() {
    const std::size_t threads =
        parse_worker_count(std::getenv("DAT2QPK_THREADS")).value_or(std::max(1u, std::thread::hardware_concurrency()));
    for (std::size_t t = 1; t < threads; ++t) std::thread([this] { serve(); }).detach();
  }

  void run_indices(Job& job) {
    std::size_t ran = 0;
    for (std::size_t i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1), ++ran) job.body(i);
    if (ran == 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    job.finished += ran;
    if (job.finished == job.count) done_.notify_all();
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        // Every index of the front job is taken (or about to be): later workers go to the next.
        if (job->next.load() >= job->count) {
          queue_.pop_front();
          continue;
        }
      }
      run_indices(*job);
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> queue_;
};

}  // namespace

void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  const auto job = std::make_shared<Job>(count, body);
  Pool::instance().post(job);
  Pool::instance().finish(*job);
}

struct PoolBatch::Running {
  std::shared_ptr<Job> job;
  bool waited = false;
};

PoolBatch::PoolBatch(std::size_t count, std::function<void(std::size_t)> body)
    : running_(std::make_unique<Running>()) {
  running_->job = std::make_shared<Job>(count, std::move(body));
  if (count > 0) Pool::instance().post(running_->job);
}

void PoolBatch::wait() {
  if (running_->waited) return;
  if (running_->job->count > 0) Pool::instance().finish(*running_->job);
  running_->waited = true;
}

PoolBatch::~PoolBatch() { wait(); }

}  // namespace velmora_tools::dat2qpk
