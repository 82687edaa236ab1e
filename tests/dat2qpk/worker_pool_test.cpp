// The work pool: every index once, no more workers at once than DAT2QPK_THREADS allows, waits
// that wait, and a warning for a count that cannot be used.
#include "dat2qpk/worker_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "program.hpp"
#include "support/scoped_env.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::dat2qpk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmora_test::ScopedEnv;

// Counts the runs of each index and the most bodies seen running at once. Each body sleeps a
// little, so that bodies on different workers overlap whenever the pool has more than one.
class Tracker {
 public:
  // One atomic counter per index, all starting at zero; with a count of 0 the array is empty and
  // each_ran_once returns true, so the empty case needs no special handling.
  explicit Tracker(std::size_t count) : runs_(std::make_unique<std::atomic<int>[]>(count)), count_(count) {}

  void body(std::size_t i) {
    // fetch_add returns the value before the increment, so adding 1 gives the number of bodies
    // running including this one.
    const int now = running_.fetch_add(1) + 1;
    // Raises peak_ to now only if now is larger; a failed compare_exchange_weak reloads seen, so
    // the loop ends once peak_ is at least now. Example: peak_ 1 and now 2 store 2, while peak_ 3
    // and now 2 exit at once.
    for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    runs_[i].fetch_add(1);
    // The sleep keeps each body inside the running_ window long enough for bodies on other workers
    // to be counted alongside it.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    running_.fetch_sub(1);
  }
  std::function<void(std::size_t)> as_function() {
    // The lambda captures this, so the Tracker must outlive every call the pool makes through it.
    return [this](std::size_t i) { body(i); };
  }

  bool each_ran_once() const {
    for (std::size_t i = 0; i < count_; ++i)
      if (runs_[i].load() != 1) return false;
    return true;
  }
  int total_runs() const {
    int total = 0;
    for (std::size_t i = 0; i < count_; ++i) total += runs_[i].load();
    return total;
  }
  int peak() const { return peak_.load(); }

 private:
  std::unique_ptr<std::atomic<int>[]> runs_;
  std::size_t count_;
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
};

TEST(WorkerPool, EveryIndexRunsExactlyOnce) {
  // 0 checks that an empty range runs nothing and returns, and 1 checks a single body.
  for (std::size_t count : {0u, 1u, 2u, 257u, 1000u}) {
    Tracker plain(count);
    parallel_for_each_index(count, plain.as_function());
    EXPECT_TRUE(plain.each_ran_once()) << count;
    Tracker batched(count);
    PoolBatch batch(count, batched.as_function());
    batch.wait();
    EXPECT_TRUE(batched.each_ran_once()) << count;
  }
}

TEST(WorkerPool, TheWaitAndTheDestructorReturnOnlyWhenEveryBodyHasRun) {
  constexpr std::size_t kCount = 64;
  Tracker waited(kCount);
  PoolBatch batch(kCount, waited.as_function());
  batch.wait();
  EXPECT_EQ(waited.total_runs(), static_cast<int>(kCount));
  batch.wait();  // a second wait returns at once
  Tracker dropped(kCount);
  { PoolBatch unwaited(kCount, dropped.as_function()); }
  EXPECT_EQ(dropped.total_runs(), static_cast<int>(kCount));
}

TEST(WorkerPool, NoMoreBodiesRunAtOnceThanTheThreadCountAllows) {
  for (const char* threads : {"1", "2"}) {
    const ScopedEnv env("DAT2QPK_THREADS", threads);
    const WorkerLimit limit = WorkerLimit::from_env().value();
    // Each value is a single digit, so subtracting '0' gives the number: "2" becomes 2.
    const int allowed = threads[0] - '0';
    Tracker plain(128);
    parallel_for_each_index(128, plain.as_function());
    // At most, not exactly, the allowed count, since the pool is free to run fewer bodies at once.
    EXPECT_LE(plain.peak(), allowed) << threads;
    Tracker batched(128);
    PoolBatch(128, batched.as_function()).wait();
    EXPECT_LE(batched.peak(), allowed) << threads;
  }
}

TEST(WorkerPool, AnUnusableThreadCountIsIgnoredWithAWarning) {
  velmora_synth::TempDir dir;
  // A one-file portal DAT gives the program something to convert, so each run reaches the point
  // where the variable is read.
  testing::write_dat(dir.path("portal.dat"), velmora_synth::portal_header(), {{0x0E000002, {1, 2, 3}}});
  struct Case {
    const char* value;
    bool warned;
  };
  // Zero, a negative number and a word each draw the warning; an empty value and a valid count
  // draw none.
  for (const Case& c : {Case{"0", true}, Case{"-2", true}, Case{"four", true}, Case{"", false}, Case{"3", false}}) {
    const testing::ProgramResult r =
        testing::run_dat2qpk({{"portal.dat", "out.qpk"}, dir.root(), {{"DAT2QPK_THREADS", c.value}, {"DAT2QPK_LOG", "warn"}}});
    EXPECT_EQ(r.status, 0) << c.value << ": " << r.err;
    // The warning quotes the raw value, so each case checks for its own text.
    const std::string warning = fmt::format("Ignoring DAT2QPK_THREADS=\"{}\": not a positive whole number", c.value);
    if (c.warned) {
      EXPECT_THAT(r.err, HasSubstr(warning));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("Ignoring DAT2QPK_THREADS"))) << c.value;
    }
  }
}

}  // namespace
}  // namespace velmora_tools::dat2qpk
