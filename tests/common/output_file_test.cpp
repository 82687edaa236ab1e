// What the process does with SIGINT, SIGTERM and SIGHUP around a commit. Each case runs in a
// child process of its own, since the signal handlers and their state belong to the process.
#ifdef _WIN32
#include <gtest/gtest.h>

// Windows has neither these signals nor fork: Ctrl-C, Ctrl-Break and closing the console reach a
// console control handler instead, which a console-less test cannot send.
TEST(OutputFileSignals, NotOnWindows) { GTEST_SKIP() << "Windows has no POSIX signals or fork"; }
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/scratch_folder.hpp"
#include "velmora/common/output_file.hpp"
#include "velmora/common/posix_file.hpp"

namespace velmora_common {
namespace {

namespace fs = std::filesystem;

struct Ending {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;
};

// Runs `body` in a forked child, which exits 0 when the body returns.
Ending in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

class OutputFileSignals : public ScratchFolderTest {
 protected:
  // A new output with `text` written, not yet committed; the child exits 9 on a failure.
  static OutputFile written(const std::string& destination, const std::string& text) {
    auto output = OutputFile::create(destination);
    if (!output) ::_exit(9);
    const binary::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!posix::write_all(output->descriptor(), bytes)) ::_exit(9);
    return std::move(*output);
  }

  static void mark(const std::string& file) { std::ofstream(file) << "reached"; }
};

// The signal comes while the deferral lasts, from the same thread or another one; the code after
// it still runs, and the process then ends by the signal with its temporary removed.
TEST_F(OutputFileSignals, ASignalDuringADeferralIsTakenWhenItEnds) {
  const std::vector<std::pair<const char*, std::function<void()>>> senders = {
      {"this thread", [] { ::raise(SIGTERM); }},
      {"another thread", [] { std::thread([] { ::kill(::getpid(), SIGTERM); }).join(); }},
  };
  for (const auto& [name, send_signal] : senders) {
    SCOPED_TRACE(name);
    const std::function<void()>& send = send_signal;  // a lambda may not capture a structured binding
    const std::string out = path("out.bin");
    const std::string reached = path("reached");
    const Ending ending = in_child([&] {
      OutputFile output = written(out, "new");
      {
        const InterruptDeferral deferral;
        send();
        mark(reached);
      }
      ::_exit(3);  // not reached: the signal ends the process first
    });
    EXPECT_EQ(ending.signal, SIGTERM);
    EXPECT_EQ(names(), std::set<std::string>{"reached"});
    fs::remove(reached);
  }
}

// Once the last output is in place the run has succeeded, and a signal no longer says otherwise.
TEST_F(OutputFileSignals, ASignalAfterTheCommitEndsWithStatusZeroOnceTheRunHasSucceeded) {
  struct Case {
    AfterCommit after;
    Ending expected;
  };
  for (const Case& c : {Case{AfterCommit::MoreToDo, {-1, SIGINT}}, Case{AfterCommit::RunSucceeded, {0, 0}}}) {
    SCOPED_TRACE(static_cast<int>(c.after));
    const std::string out = path("out.bin");
    const Ending ending = in_child([&] {
      OutputFile output = written(out, "new");
      if (!output.commit(c.after)) ::_exit(9);
      ::raise(SIGINT);
      ::_exit(3);
    });
    EXPECT_EQ(ending.status, c.expected.status);
    EXPECT_EQ(ending.signal, c.expected.signal);
    EXPECT_EQ(names(), std::set<std::string>{"out.bin"});
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    fs::remove(out);
  }
}

}  // namespace
}  // namespace velmora_common
#endif  // _WIN32
