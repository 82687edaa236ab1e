// End to end through the built programs: whatever happens to a run, the user's inputs and an
// earlier output at the same path survive it, and the run ends with status 0, 1 or 2 or by the
// signal it was sent, never by an abort.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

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

using ::testing::EndsWith;
using ::testing::HasSubstr;
using velmora_test::names_under;
using velmora_test::Outcome;
using velmora_test::run_program;
using velmora_test::RunOptions;
using velmora_synth::cell_header;
using velmora_synth::portal_header;

constexpr rlim_t kMiB = 1024 * 1024;
constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kWithoutTmpfile = VELMORA_WITHOUT_TMPFILE;

// Textures of incompressible bytes: the archive is about as large as the DAT.
std::vector<FileData> textures(std::uint32_t count, std::size_t size) {
  std::vector<FileData> files;
  for (std::uint32_t i = 0; i < count; ++i) files.push_back({0x06000001 + i, sample_bytes(i + 1, size, false)});
  return files;
}

class UserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_dat(path("portal.dat"), portal_header(), textures(8, 2000));
    write_dat(path("cell.dat"), cell_header(), {{0xA9B4FFFF, sample_bytes(1, 300, true)}});
    write_file(path("out.qpk"), kPrevious);
  }

  std::string path(const std::string& name) const { return dir_.path(name); }

  static void write_file(const std::string& file, const std::string& text) {
    velmora_test::write_bytes(file, Bytes(text.begin(), text.end()));
  }
  static std::string read_file(const std::string& file) { return velmora_test::read_text(file); }

  // The earlier output is as it was, and the run left no file behind (no temporary).
  void expect_previous_output_kept(const std::set<std::string>& names_before, const std::string& output = "out.qpk") {
    EXPECT_TRUE(read_file(path(output)) == kPrevious) << output << " was changed";
    EXPECT_EQ(names_under(dir_.root()), names_before);
  }

  Outcome dat2qpk(std::vector<std::string> args, const RunOptions& options = {}) {
    for (std::string& arg : args)
      if (!arg.starts_with("/") && !arg.starts_with("-")) arg = path(arg);
    return run_program("dat2qpk", args, options);
  }

  // Begins like an archive, so the program takes it for one it may replace.
  const std::string kPrevious = std::string("QPK\0", 4) + "an archive the user made earlier";
  velmora_synth::TempDir dir_;
};

TEST_F(UserFiles, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(::symlink(path("portal.dat").c_str(), path("symbolic.qpk").c_str()), 0);
  ASSERT_EQ(::link(path("portal.dat").c_str(), path("hard.qpk").c_str()), 0);
  const Bytes portal = read_bytes(path("portal.dat"));
  for (const char* output : {"portal.dat", "symbolic.qpk", "hard.qpk"}) {
    SCOPED_TRACE(output);
    const Outcome run = dat2qpk({"cell.dat", "portal.dat", output});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, EndsWith(fmt::format("Error: Validation(\"the output \\\"{}\\\" is the same file as the input "
                                              "\\\"{}\\\"\")\n",
                                              path(output), path("portal.dat"))));
    EXPECT_EQ(read_bytes(path("portal.dat")), portal);
  }
}

// Each run fails after its output was opened; none may touch the archive already at the path.
TEST_F(UserFiles, AFailedRunLeavesThePreviousArchiveByteForByte) {
  write_dat(path("bad_portal.dat"), portal_header(), {{0x09000001, sample_bytes(1, 64, false)}});  // no motion table
  write_dat(path("big.dat"), portal_header(), textures(64, 4096));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    RunOptions options;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"asset derivation fails", {"bad_portal.dat", "out.qpk"}, {}, "Error: AssetDerivation("},
      {"file-size limit (ulimit -f)", {"big.dat", "out.qpk"}, {.file_size_limit = 64 * 1024}, "File too large"},
  };
  const std::set<std::string> before = names_under(dir_.root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (velmora_test::windows_programs() && c.options.file_size_limit) continue;  // Windows has no ulimit -f
    const Outcome run = dat2qpk(c.args, c.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    expect_previous_output_kept(before);
  }
}

TEST_F(UserFiles, MkdatKeepsTheFileAtItsOutputWhenItFails) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS("Windows has no file-size limit (ulimit -f)");
  write_file(path("old.dat"), kPrevious);
  const std::set<std::string> before = names_under(dir_.root());
  const Outcome run = run_program("mkdat", {"--scale", "1", path("old.dat")}, {.file_size_limit = 64 * 1024});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: cannot write " + path("old.dat") + ": File too large"));
  expect_previous_output_kept(before, "old.dat");
}

// The figures where the program used to abort: thread creation fails at the lowest, allocations
// above it; with enough room the run may succeed. Sanitizers reserve far more address space than
// these limits before main.
TEST_F(UserFiles, RunningOutOfAddressSpaceIsAnErrorLineNotAnAbort) {
  if (velmora_test::sanitized_build()) GTEST_SKIP() << "sanitizer runtimes need more address space than the limits";
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS("Windows has no address-space limit (setrlimit)");
  ASSERT_EQ(run_program("mkdat", {"--scale", "2", path("mkdat.dat")}).status, 0);
  const std::set<std::string> before = names_under(dir_.root());
  for (rlim_t mib : {15, 25, 30, 35}) {
    SCOPED_TRACE(mib);
    const Outcome run = dat2qpk({"mkdat.dat", "out.qpk"}, {.address_space_limit = mib * kMiB});
    EXPECT_EQ(run.signal, 0);
    if (run.status == 0) {
      write_file(path("out.qpk"), kPrevious);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, ::testing::MatchesRegex("(.*\n)?Error: [^\n]+\n"));
    expect_previous_output_kept(before);
  }
}

// The program is stopped mid-run, waiting to write a warning for one of many unreadable files,
// when the signal comes.
TEST_F(UserFiles, AnInterruptedRunLeavesThePreviousArchiveAndEndsByItsSignal) {
  std::vector<FileData> files = textures(400, 3000);
  std::set<std::uint32_t> unreadable;
  for (const FileData& file : files) unreadable.insert(file.id);
  write_dat_with_broken_chains(path("unreadable.dat"), portal_header(), files, unreadable);
  const std::set<std::string> before = names_under(dir_.root());
  // Windows has no SIGTERM or SIGHUP, and Ctrl-C ends a program with a status, not a signal.
  const bool windows = velmora_test::windows_programs();
  for (int signal_number : windows ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const Outcome run = dat2qpk({"unreadable.dat", "out.qpk"},
                                {.env = {{"DAT2QPK_LOG", "warn"}}, .signal_when_stderr_blocks = signal_number});
    EXPECT_EQ(run.signal, windows ? 0 : signal_number);
    if (windows) {
      EXPECT_EQ(run.status, velmora_test::kControlCExitUnderWine);
    }
    EXPECT_THAT(run.err, HasSubstr("Failed to read file"));
    expect_previous_output_kept(before);
  }
}

// The last path is the output, so `dat2qpk p.dat c.dat` names the cell DAT as the archive to
// write: a file that is not empty and is not an archive is refused, unless --force says so.
TEST_F(UserFiles, AnOutputThatIsNotAnArchiveIsReplacedOnlyWithForce) {
  const Bytes cell = read_bytes(path("cell.dat"));
  struct Case {
    const char* name;
    Bytes existing;
    std::vector<std::string> options;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"a DAT", cell, {}, false},
      {"shorter than the magic", Bytes{'Q', 'P'}, {}, false},
      {"a DAT, forced", cell, {"--force"}, true},
      {"an empty file", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::write_bytes(path("target.dat"), c.existing);
    const std::set<std::string> before = names_under(dir_.root());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"portal.dat", "target.dat"});
    const Outcome run = dat2qpk(args);
    if (c.replaced) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_archive(path("target.dat")).size(), 9u);  // 8 textures and the derived asset
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, EndsWith(fmt::format("Error: Validation(\"the output \\\"{}\\\" exists and is not a QPK "
                                              "archive; was the output path forgotten? The last path is always the "
                                              "output; --force replaces it anyway\")\n",
                                              path("target.dat"))));
    EXPECT_EQ(read_bytes(path("target.dat")), c.existing);
    EXPECT_EQ(names_under(dir_.root()), before);
  }
}

// The replacement takes the replaced file's mode, whatever the umask would give a new file, but
// not its setuid and setgid bits; mkdat writes its DATs the same way.
TEST_F(UserFiles, AReplacedOutputKeepsItsModeButNotSetuidOrSetgid) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS("Windows files have no permission bits, umask, setuid or setgid");
  struct Case {
    const char* name;
    mode_t before, umask, after;
  };
  const Case cases[] = {
      {"setuid and setgid on a private archive", 06640, 022, 0640},
      {"setuid on an executable one", 04755, 022, 0755},
      {"setgid alone", 02600, 022, 0600},
      {"a mode the umask would narrow", 0664, 077, 0664},
  };
  for (const Case& c : cases) {
    for (const char* program : {"dat2qpk", "mkdat"}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, program));
      const std::string output = path(program == std::string("mkdat") ? "old.dat" : "out.qpk");
      write_file(output, kPrevious);
      ASSERT_EQ(::chmod(output.c_str(), c.before), 0);
      const mode_t umask_before = ::umask(c.umask);
      const Outcome run = program == std::string("mkdat") ? run_program("mkdat", {"--scale", "1", output})
                                                          : dat2qpk({"portal.dat", "out.qpk"});
      ::umask(umask_before);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_NE(read_file(output), kPrevious);
      struct stat info;
      ASSERT_EQ(::stat(output.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.after) << fmt::format("{:o}", info.st_mode & 07777);
    }
  }
}

using Tree = std::map<std::string, Bytes>;  // relative path to content, for the files under a folder

Tree files_under(const std::filesystem::path& root) {
  Tree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) tree[std::filesystem::relative(entry.path(), root).string()] = read_bytes(entry.path());
  return tree;
}

// Temporaries are hidden files; the programs write no other.
std::vector<std::string> hidden_names_under(const std::filesystem::path& root) {
  std::vector<std::string> hidden;
  for (const std::string& name : names_under(root))
    if (std::filesystem::path(name).filename().string().starts_with(".")) hidden.push_back(name);
  return hidden;
}

// Where the file system has no unnamed temporary files (O_TMPFILE: vfat, some network file
// systems, older kernels), every program writes through a named temporary. without_tmpfile makes
// every open asking for one fail as such a file system does. Each output comes out as it does
// elsewhere, and neither a run that succeeds nor one that fails leaves a temporary behind.
TEST_F(UserFiles, WithoutUnnamedTemporariesOutputsAreTheSameAndNoTemporaryStays) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS("Windows has no unnamed temporary files (O_TMPFILE)");
  const Outcome probe = run_program(kWithoutTmpfile, {"--probe", dir_.root()});
  if (probe.status == 2) GTEST_SKIP() << "a seccomp filter cannot be installed here: " << probe.err;
  ASSERT_EQ(probe.status, 0) << "O_TMPFILE is not refused under without_tmpfile";
  const auto without_tmpfile = [&](const std::string& program, std::vector<std::string> args,
                                   const RunOptions& options = {}) {
    args.insert(args.begin(), std::string(VELMORA_BIN_DIR) + "/" + program);
    return run_program(kWithoutTmpfile, args, options);
  };

  ASSERT_EQ(dat2qpk({"portal.dat", "cell.dat", "fresh.qpk"}).status, 0);
  const Outcome converted = without_tmpfile("dat2qpk", {path("portal.dat"), path("cell.dat"), path("out.qpk")});
  ASSERT_EQ(converted.status, 0) << converted.err;
  EXPECT_EQ(read_bytes(path("out.qpk")), read_bytes(path("fresh.qpk")));
  write_dat(path("big.dat"), portal_header(), textures(64, 4096));
  const Outcome too_large =
      without_tmpfile("dat2qpk", {path("big.dat"), path("out.qpk")}, {.file_size_limit = 64 * 1024});
  EXPECT_EQ(too_large.status, 1);
  EXPECT_EQ(read_bytes(path("out.qpk")), read_bytes(path("fresh.qpk")));
  EXPECT_EQ(hidden_names_under(dir_.root()), std::vector<std::string>{});

  struct Extraction {
    std::string program;
    std::vector<std::string> args;  // the folder follows
    std::string in_the_way;         // a file in the folder that a directory keeps from being written
  };
  const Extraction extractions[] = {
      {"qpk", {"extract", path("fresh.qpk")}, "eor%2Fportal/06000003.bin"},
      {"dat", {"extract", path("portal.dat")}, "06000003.bin"},
  };
  for (const Extraction& e : extractions) {
    SCOPED_TRACE(e.program);
    const std::filesystem::path expected = path(e.program + "_expected"), written = path(e.program + "_written");
    std::vector<std::string> args = e.args;
    args.push_back(expected.string());
    ASSERT_EQ(run_program(e.program, args).status, 0);
    args.back() = written.string();
    for (int run = 0; run < 2; ++run) {  // the second replaces every file the first wrote
      const Outcome extracted = without_tmpfile(e.program, args);
      ASSERT_EQ(extracted.status, 0) << extracted.err;
      EXPECT_EQ(files_under(written), files_under(expected));
    }
    std::filesystem::remove(written / e.in_the_way);
    std::filesystem::create_directories(written / e.in_the_way / "kept");
    const Outcome blocked = without_tmpfile(e.program, args);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_THAT(blocked.err, HasSubstr(e.in_the_way.substr(e.in_the_way.find('/') + 1)));
    EXPECT_EQ(hidden_names_under(written), std::vector<std::string>{});
  }
}

// Lines of `strace -f -y` for the calls that make a replacement durable, in the order made.
std::vector<std::string> traced_calls(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& log) {
  std::vector<std::string> strace_args = {"-f", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                          "-o", log, std::string(VELMORA_BIN_DIR) + "/" + program};
  strace_args.insert(strace_args.end(), args.begin(), args.end());
  // LeakSanitizer cannot work under ptrace; the sanitized suites check leaks in every other run.
  RunOptions options;
  if (velmora_test::sanitized_build()) options.env = {{"LSAN_OPTIONS", "detect_leaks=0"}};
  const Outcome run = run_program(kStrace, strace_args, options);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream text(velmora_test::read_text(log));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// A call as `strace -f` logs it, and the line at which it returned: a call that another thread's
// calls cut into in the log ends on a "<... NAME resumed>" line of its own.
struct TracedCall {
  std::string name, args;
  std::size_t returned_at = 0;
};

std::vector<TracedCall> completed_calls(const std::vector<std::string>& lines) {
  std::vector<TracedCall> calls;
  std::map<std::string, TracedCall> unfinished;  // by thread
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // "PID call(...)", the PID padded to a width of its own.
    const std::size_t space = lines[i].find(' '), call_start = lines[i].find_first_not_of(' ', space);
    if (call_start == std::string::npos) continue;
    const std::string thread = lines[i].substr(0, space), rest = lines[i].substr(call_start);
    if (rest.starts_with("<... ")) {
      if (auto it = unfinished.find(thread); it != unfinished.end()) {
        calls.push_back({it->second.name, it->second.args, i});
        unfinished.erase(it);
      }
      continue;
    }
    const std::size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;  // "+++ exited with 0 +++"
    TracedCall call{rest.substr(0, paren), rest.substr(paren + 1), i};
    if (rest.find("<unfinished ...>") != std::string::npos)
      unfinished[thread] = call;
    else
      calls.push_back(call);
  }
  return calls;
}

// The paths a renameat call moves a file from and to, as `strace -y` gives them:
// `FD<folder>, "from", FD<folder>, "to") = 0`, each name relative to its folder unless absolute.
std::pair<std::filesystem::path, std::filesystem::path> rename_paths(const std::string& args) {
  std::vector<std::filesystem::path> paths;
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    const std::size_t folder_start = args.find('<', at) + 1, folder_end = args.find('>', folder_start);
    const std::size_t name_start = args.find('"', folder_end) + 1, name_end = args.find('"', name_start);
    paths.push_back(std::filesystem::path(args.substr(folder_start, folder_end - folder_start)) /
                    args.substr(name_start, name_end - name_start));
    at = name_end + 1;
  }
  return {paths[0], paths[1]};
}

// Every temporary renamed into the output's folder reaches the disk before its rename, and the
// renames before the program reports success: the folder is synced after the last. The
// extractions sync several files at once, on several threads.
TEST_F(UserFiles, AnOutputIsSyncedBeforeItsRenameAndItsFolderAfter) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS("Windows has no fsync, rename(2) or folder sync to trace");
  if (::access(kStrace, X_OK) != 0 || run_program(kStrace, {"-o", "/dev/null", "/bin/true"}).status != 0)
    GTEST_SKIP() << "strace is not installed or cannot trace here";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string output;  // a file put in place, under the test's folder
  };
  const std::vector<Case> cases = {
      {"dat2qpk", {path("portal.dat"), path("out.qpk")}, "out.qpk"},
      {"mkdat", {"--scale", "1", path("new.dat")}, "new.dat"},
      {"qpk", {"extract", path("out.qpk"), path("qx")}, "qx/eor%2Fportal/06000001.bin"},
      {"dat", {"extract", path("portal.dat"), path("dx")}, "dx/06000001.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::vector<TracedCall> calls = completed_calls(traced_calls(c.program, c.args, path("strace.log")));
    const std::filesystem::path output(path(c.output));
    const std::string folder = output.parent_path().string(), name = output.filename().string();
    // The lines at which a sync of `file` returned.
    const auto syncs_of = [&](const std::string& file) {
      std::vector<std::size_t> lines;
      for (const TracedCall& call : calls)
        if (call.name == "fsync" && call.args.find(fmt::format("<{}>", file)) != std::string::npos)
          lines.push_back(call.returned_at);
      return lines;
    };
    std::size_t renames = 0, last_rename = 0;
    bool output_renamed = false;
    for (const TracedCall& rename : calls) {
      if (!rename.name.starts_with("rename")) continue;
      const auto [from, to] = rename_paths(rename.args);
      if (from.parent_path() != folder) continue;
      const std::vector<std::size_t> syncs = syncs_of(from.string());
      EXPECT_TRUE(!syncs.empty() && syncs.front() < rename.returned_at) << from << " is not synced before its rename";
      output_renamed = output_renamed || to == output;
      last_rename = rename.returned_at;
      ++renames;
    }
    const std::vector<std::size_t> folder_syncs = syncs_of(folder);
    EXPECT_TRUE(output_renamed) << velmora_test::read_text(path("strace.log"));
    EXPECT_TRUE(!folder_syncs.empty() && folder_syncs.back() > last_rename) << "the folder is not synced after the last rename";
    // dat2qpk and mkdat put one file in place; the extractions every file of the DAT.
    EXPECT_EQ(renames, c.program == std::string("dat2qpk") || c.program == std::string("mkdat") ? 1u : 8u);
  }
}

// An output that is not a regular file is written in place, never replaced; a symbolic link is
// kept and the file it points to gets the archive.
TEST_F(UserFiles, OutputsThatCannotBeRenamedOverAreWrittenWhereTheyPoint) {
  // Wine shows a Linux symbolic link to a Windows program as the file it points to, not as a
  // link (a reparse point), so only the device is checked there.
  if (!velmora_test::windows_programs()) {
    ASSERT_EQ(::symlink("out.qpk", path("link.qpk").c_str()), 0);
    const Outcome through_link = dat2qpk({"portal.dat", "link.qpk"});
    EXPECT_EQ(through_link.status, 0) << through_link.err;
    struct stat link_info;
    ASSERT_EQ(::lstat(path("link.qpk").c_str(), &link_info), 0);
    EXPECT_TRUE(S_ISLNK(link_info.st_mode));
    const ArchiveContents stored = read_archive(path("out.qpk"));
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const auto& item) { return item.first.first == "eor/portal"; }),
              8);
  }

  const Outcome to_null = dat2qpk({"portal.dat", "/dev/null"});
  EXPECT_EQ(to_null.status, 0) << to_null.err;
  struct stat null_info;
  ASSERT_EQ(::stat("/dev/null", &null_info), 0);
  EXPECT_TRUE(S_ISCHR(null_info.st_mode));
}

}  // namespace
}  // namespace velmora_tools::testing
