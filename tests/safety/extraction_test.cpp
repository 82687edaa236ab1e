// qpk extract and dat extract write each file through a synced temporary renamed into place:
// after a run that succeeds, fails or is interrupted, every file in the folder is a whole one and
// no temporary is left.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dat2qpk/fixtures.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::testing {
namespace {

namespace fs = std::filesystem;
using velmora_test::Outcome;
using velmora_test::run_program;
using velmora_test::RunOptions;

std::string file_name(std::uint32_t id) { return fmt::format("{:08X}.bin", id); }

// Where each program puts a file, relative to its folder, and what it must hold.
using ExpectedFiles = std::map<std::string, Bytes>;

struct Extraction {
  std::string program;
  std::vector<std::string> args;  // the folder is added last
  ExpectedFiles files;
};

class Extract : public ::testing::Test {
 protected:
  // A DAT of textures and its archive; the entries of `sizes` noise, so stored as they are.
  void make_inputs(const std::vector<std::size_t>& sizes) {
    std::vector<FileData> files;
    for (std::uint32_t i = 0; i < sizes.size(); ++i) files.push_back({0x06000001 + i, sample_bytes(i + 1, sizes[i], false)});
    write_dat(path("portal.dat"), velmora_synth::portal_header(), files);
    const Outcome converted = run_program("dat2qpk", {"x/tex=" + path("portal.dat"), path("portal.qpk")});
    ASSERT_EQ(converted.status, 0) << converted.err;
    for (const FileData& f : files) {
      dat_files_[file_name(f.id)] = f.data;
      qpk_files_["x%2Ftex/" + file_name(f.id)] = f.data;
    }
  }

  std::vector<Extraction> extractions() const {
    return {{"qpk", {"extract", path("portal.qpk")}, qpk_files_}, {"dat", {"extract", path("portal.dat")}, dat_files_}};
  }

  std::string path(const std::string& name) const { return dir_.path(name); }

  // Every file under `folder` is one of `expected`, whole, and nothing else is there: no
  // temporary, whatever its name. Returns how many files there are.
  static std::size_t expect_only_whole_files(const fs::path& folder, const ExpectedFiles& expected) {
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_directory()) continue;
      const std::string name = fs::relative(entry.path(), folder).string();
      const auto it = expected.find(name);
      if (it == expected.end()) {
        ADD_FAILURE() << "left behind: " << name;
        continue;
      }
      EXPECT_EQ(velmora_test::read_bytes(entry.path()), it->second) << name << " is not whole";
      ++files;
    }
    return files;
  }

  velmora_synth::TempDir dir_;
  ExpectedFiles dat_files_, qpk_files_;
};

TEST_F(Extract, ASuccessfulRunLeavesEveryFileAndNoTemporary) {
  make_inputs({100, 0, 5000, 3000});
  for (const Extraction& e : extractions()) {
    std::vector<std::string> args = e.args;
    args.push_back(path(e.program + "-out"));
    const Outcome run = run_program(e.program, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(expect_only_whole_files(path(e.program + "-out"), e.files), e.files.size());
  }
}

// A file-size limit (ulimit -f) fails the write of the first file above it: SIGXFSZ is ignored,
// so the program reports it and ends with status 1; the files before it stay, whole.
TEST_F(Extract, AFileSizeLimitIsAnErrorAndLeavesNoTemporary) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS("Windows has no file-size limit (ulimit -f)");
  make_inputs({2000, 2000, 9000, 2000});
  for (const Extraction& e : extractions()) {
    const std::string out = path(e.program + "-out");
    std::vector<std::string> args = e.args;
    args.push_back(out);
    const Outcome run = run_program(e.program, args, {.file_size_limit = 6000});
    const std::string big = e.program == "qpk" ? "x%2Ftex/06000003.bin" : "06000003.bin";
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, fmt::format("Error: cannot write {}/{}: File too large\n", out, big));
    EXPECT_EQ(expect_only_whole_files(out, e.files), 2u);
  }
}

// A child of our own, so that the test can watch its folder while it runs; with `console`, a
// Windows program's console to type Ctrl-C on.
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& log,
            int console = -1) {
  std::vector<std::string> words = velmora_test::program_command(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> env = velmora_test::child_environment({});
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  for (std::string& v : env) envp.push_back(v.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (console >= 0 && !velmora_test::attach_console(console)) ::_exit(126);
    if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

// Whether a file of the run is in place and another is still a temporary: a batch is in flight
// after one was put in place.
bool batch_in_flight(const fs::path& folder) {
  bool placed = false, temporary = false;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    placed = placed || it->path().extension() == ".bin";
    temporary = temporary || it->path().filename().string().find(".bin.tmp-") != std::string::npos;
  }
  return placed && temporary;
}

bool has_ended(pid_t pid) {
  siginfo_t ended{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid;
}

// SIGTERM (Ctrl-C typed on the console of a Windows program, which has no signals) once a file
// is in place and a batch of others is in flight: the run ends by it with every temporary
// removed. Should the run have ended before the signal came, it must have succeeded; either way
// only whole files are left.
TEST_F(Extract, SigtermLeavesWholeFilesAndNoTemporary) {
  make_inputs(std::vector<std::size_t>(2000, 1500));
  const bool windows = velmora_test::windows_programs();
  for (const Extraction& e : extractions()) {
    SCOPED_TRACE(e.program);
    const std::string out = path(e.program + "-out");
    std::vector<std::string> args = e.args;
    args.push_back(out);
    const velmora_test::Console console = windows ? velmora_test::open_console() : velmora_test::Console{};
    const pid_t pid = start(e.program, args, path(e.program + ".log"), console.terminal);
    if (windows) ::close(console.terminal);
    ASSERT_GT(pid, 0);
    while (!batch_in_flight(out) && !has_ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (windows) {
      velmora_test::type_ctrl_c(console.typed);
    } else {
      ::kill(pid, SIGTERM);
    }
    Outcome outcome;
    velmora_test::wait_child(pid, std::chrono::steady_clock::now() + std::chrono::minutes(5), outcome);
    if (windows) ::close(console.typed);
    const bool interrupted = windows ? outcome.status == velmora_test::kControlCExitUnderWine : outcome.signal == SIGTERM;
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_TRUE(interrupted || outcome.status == 0) << velmora_test::read_text(path(e.program + ".log"));
    const std::size_t files = expect_only_whole_files(out, e.files);
    EXPECT_GE(files, 1u);
    if (!interrupted) {
      EXPECT_EQ(files, e.files.size());
    }
  }
}

}  // namespace
}  // namespace velmora_tools::testing
