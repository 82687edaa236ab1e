// The one way the suites run a built program (dat2qpk, qpk, mkdat): a fixed environment that
// passes no variable of the test's own environment on except the sanitizers' options, a time
// bound for every child, optional resource limits, and the exit, the signal and what was
// printed captured for the checks.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora_test {

struct Outcome {
  int status = -1;  // exit status, -1 when the program did not exit by itself
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool timed_out = false;
  long peak_resident_kib = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Where the program runs; empty: the test's own working folder.
  std::filesystem::path cwd{};
  // Set on top of the fixed environment (PATH, and the sanitizer options).
  std::map<std::string, std::string> env{};
  // Give the program a pseudo-terminal as standard error (captured into `err`).
  bool stderr_terminal = false;
  // A child still running after this is killed and reported as timed out.
  std::chrono::seconds timeout{120};
  // Address space granted to the child. Sanitizers reserve terabytes of shadow memory up front,
  // so sanitized builds leave this out and rely on the peak resident size alone; so do runs of
  // the Windows programs, which wine could not start under it.
  std::optional<rlim_t> address_space_limit{};
  // Largest file the child may write, as `ulimit -f` sets it: SIGXFSZ keeps its default action,
  // so a program that does not ignore it is killed when it writes past the limit.
  std::optional<rlim_t> file_size_limit{};
  // When not 0, standard error is a pipe of one page that is not read until this signal has
  // been sent, which happens once the pipe is full: the program is then stopped in the middle of
  // its run, waiting to write. The program must write more than a page to standard error.
  // Windows programs have no signals: SIGINT reaches them as Ctrl-C typed on their console (a
  // pseudo-terminal, their controlling terminal and standard input, which wine makes a console).
  int signal_when_stderr_blocks = 0;
};

// When the environment variable VELMORA_WINDOWS_BIN names the Windows build's program folder
// (build/windows/bin), the suites run the Windows programs instead, each under wine:
// `dat2qpk` becomes `wine64 VELMORA_WINDOWS_BIN/dat2qpk.exe`. Paths stay Linux paths; wine
// shows them to the program on its Z: drive. VELMORA_WINE64 names wine's loader when it is
// not /usr/bin/wine64 or /usr/lib/wine/wine64.
bool windows_programs();

// Skips the running test when the suites run the Windows programs: only for what Windows has no
// such thing as, or what wine cannot show a Windows program. `reason` says which, in a line.
#define VELMORA_SKIP_WITH_WINDOWS_PROGRAMS(reason) \
  if (::velmora_test::windows_programs()) GTEST_SKIP() << (reason)

// A pseudo-terminal reaches a Windows program as wine's own console, which prints the program's
// virtual-terminal sequences as text and redraws its screen in sequences of its own: what the
// bar wrote cannot be read back.
// A pseudo-terminal that wine makes a Windows program's console when it is the program's
// controlling terminal and standard input: Ctrl-C typed on it reaches the program's console
// control handler. Both ends are closed on exec; the caller closes them.
struct Console {
  int typed = -1;     // what is written here is typed on the console
  int terminal = -1;  // the program's side
};
Console open_console();
// In the child, between fork and exec: a session of its own, `terminal` as its controlling
// terminal and standard input. Async-signal-safe.
bool attach_console(int terminal) noexcept;
void type_ctrl_c(int typed);

// What wine gives as the exit status of a Windows program ended by Ctrl-C: the low byte of
// STATUS_CONTROL_C_EXIT (0xC000013A).
inline constexpr int kControlCExitUnderWine = 0x3A;

inline constexpr const char* kNoTerminalUnderWine =
    "wine's console does not pass a program's virtual-terminal output through to a pseudo-terminal";

// The words that start a run of `program` (a file name under VELMORA_BIN_DIR, or an absolute
// path of a tool run around one, which is run as it is): its path, or, with Windows programs,
// wine's loader and the program's .exe.
std::vector<std::string> program_command(const std::string& program);

// `program` is a file name under VELMORA_BIN_DIR, or an absolute path (a tool run around one).
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Waits for child `pid` to end and fills `outcome`'s status, signal, peak size and timed_out;
// a child still running at `deadline` is killed.
void wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline, Outcome& outcome);

// The environment every child gets: PATH, and ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS
// taken from this process with abort_on_error=1 added, so that a sanitizer report ends the
// child with SIGABRT instead of an exit status a failure case would accept; with Windows
// programs, what wine needs from this process (HOME and the WINE* variables). Then `extra`.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra);

// True in a build with AddressSanitizer or ThreadSanitizer.
bool sanitized_build();

// One run of a program given an input that is not a regular file.
struct NotRegularInputRun {
  std::string kind;  // what the input is, as the programs name it ("a FIFO")
  std::string path;
  std::vector<std::string> args;
  Outcome outcome;
};

// Runs `program` once per command and per path of not_regular_files(dir), the path put right
// after the command's first word, in `dir`. Each run is bounded by a few seconds, so a program
// that waits on the FIFO is reported as timed out instead of holding the suite.
std::vector<NotRegularInputRun> run_with_not_regular_inputs(const std::string& program,
                                                            const std::vector<std::vector<std::string>>& commands,
                                                            const std::filesystem::path& dir);

}  // namespace velmora_test

// The name the program tests have always used.
namespace velmora_qpk_test {
using velmora_test::Outcome;
using velmora_test::run_program;
using velmora_test::RunOptions;
}  // namespace velmora_qpk_test
