// The shared program runner's own promises: sanitizer reports cannot turn into an ordinary exit
// status, the test's own settings do not leak into the child, and a child that never ends is
// stopped.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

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
  if (windows_programs()) {
    // Wine's own settings pass, so every run shares one prefix and one wine server.
    const ScopedEnv wine("WINEDEBUG", "-all");
    EXPECT_THAT(child_environment({}), Contains("WINEDEBUG=-all"));
  } else {
    EXPECT_THAT(env, Not(Contains(StartsWith("HOME="))));
  }
}

TEST(ProgramRunner, AChildPastItsTimeoutIsKilledAndReported) {
  // A server runs until it is stopped, and nothing here stops it.
  velmora_synth::TempDir dir;
  auto writer = velmora_dat::archive::QpkStreamWriter::create(dir.path("empty.qpk"));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(std::move(*writer).finish());
  RunOptions options;
  options.cwd = dir.root();
  options.timeout = std::chrono::seconds(1);
  const Outcome run = run_program("qpk", {"serve", "empty.qpk", "--port", "0"}, options);
  if (windows_programs() && run.err.find("not available in this build") != std::string::npos)
    GTEST_SKIP() << "this Windows build has no qpk serve to run until stopped";
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(run.status, -1);
}

}  // namespace
}  // namespace velmora_test
