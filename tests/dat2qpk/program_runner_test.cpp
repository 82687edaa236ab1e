// The shared program runner's own promises: sanitizer reports cannot turn into an ordinary exit
// status, the test's own settings do not leak into the child, and a child that never ends is
// stopped.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

// Sets a variable for one scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProgramRunner, KeepsSanitizerOptionsWithAbortOnErrorAndNothingElseOfTheTestsEnvironment) {
  const ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0");
  const ScopedEnv ubsan("UBSAN_OPTIONS", "print_stacktrace=1");
  const ScopedEnv threads("DAT2QPK_THREADS", "3");
  const std::vector<std::string> env = child_environment({{"DAT2QPK_LOG", "warn"}});
  // Later options win, so the forced abort overrides the inherited 0.
  EXPECT_THAT(env, Contains("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:abort_on_error=1"));
  EXPECT_THAT(env, Contains("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1:print_stacktrace=1"));
  EXPECT_THAT(env, Contains("DAT2QPK_LOG=warn"));
  EXPECT_THAT(env, Not(Contains(StartsWith("DAT2QPK_THREADS="))));
  EXPECT_THAT(env, Not(Contains(StartsWith("HOME="))));
}

TEST(ProgramRunner, AChildPastItsTimeoutIsKilledAndReported) {
  // Opening a FIFO for reading blocks until a writer comes, and none ever does.
  velmora_synth::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.path("portal.dat").c_str(), 0600), 0);
  RunOptions options;
  options.cwd = dir.root();
  options.timeout = std::chrono::seconds(1);
  const Outcome run = run_program("dat2qpk", {"portal.dat", "out.qpk"}, options);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(run.status, -1);
}

}  // namespace
}  // namespace velmora_test
