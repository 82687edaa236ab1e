#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/files.hpp"

namespace velmora_test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// argv and envp arrays, built before fork: after it, in a process that may run threads, the
// child may only make async-signal-safe calls until exec.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// NAME=<this process's value>:<forced>; options given later win, so the forced ones hold.
std::string sanitizer_options(const char* name, const char* forced) {
  const char* inherited = std::getenv(name);
  const std::string prefix = inherited != nullptr && inherited[0] != '\0' ? std::string(inherited) + ":" : "";
  return std::string(name) + "=" + prefix + forced;
}

// What the child does between fork and exec.
struct ChildSetup {
  const char* path;
  const char* cwd;  // nullptr: stay
  int out_fd;
  int err_fd;
  std::optional<rlim_t> address_space_limit;
  std::optional<rlim_t> file_size_limit;
  int console_fd;  // -1, or a pseudo-terminal to make the controlling terminal and standard input
};

constexpr int kPipePage = 4096;

bool set_limit(int resource, std::optional<rlim_t> value) {
  if (!value) return true;
  const rlimit limit{*value, *value};
  return ::setrlimit(resource, &limit) == 0;
}

[[noreturn]] void exec_child(const ChildSetup& setup, char* const* argv, char* const* envp) {
  if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) ::_exit(126);
  if (!set_limit(RLIMIT_AS, setup.address_space_limit) || !set_limit(RLIMIT_FSIZE, setup.file_size_limit))
    ::_exit(126);
  if (setup.console_fd >= 0 && !attach_console(setup.console_fd)) ::_exit(126);
  const int null_in = setup.console_fd >= 0 ? STDIN_FILENO : ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(setup.out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(setup.err_fd, STDERR_FILENO) < 0)
    ::_exit(126);
  ::execve(setup.path, argv, envp);
  ::_exit(127);
}

int open_capture(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  return fd;
}

// Reads a pseudo-terminal's or a pipe's output until the child's side closes; past the deadline
// the child is killed, which closes it.
std::string drain_terminal(int master, pid_t pid, Clock::time_point deadline, bool& timed_out) {
  std::string text;
  char buffer[4096];
  for (;;) {
    if (!timed_out && Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      timed_out = true;
    }
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;  // EIO once the child's side is closed
    }
  }
}

// Waits until the pipe holds a page less a line, so that the child's next write blocks, then
// sends the signal, or types Ctrl-C on `console` when there is one; nothing when the child ends
// first or the deadline passes.
void signal_once_blocked(pid_t pid, int pipe_read, int signal_number, int console, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    int queued = 0;
    if (::ioctl(pipe_read, FIONREAD, &queued) == 0 && queued > kPipePage - 256) {
      if (console < 0) ::kill(pid, signal_number);
      else type_ctrl_c(console);
      return;
    }
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The Windows build's program folder when the suites run its programs, else nullptr.
const char* windows_bin_dir() {
  const char* dir = std::getenv("VELMORA_WINDOWS_BIN");
  return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

std::string wine_loader() {
  if (const char* named = std::getenv("VELMORA_WINE64"); named != nullptr && named[0] != '\0') return named;
  // Debian's wine64 package keeps its loader off the PATH; the wine package adds /usr/bin/wine64.
  for (const char* candidate : {"/usr/bin/wine64", "/usr/lib/wine/wine64"})
    if (::access(candidate, X_OK) == 0) return candidate;
  throw std::runtime_error("no wine64 loader: set VELMORA_WINE64");
}

// HOME and every WINE* variable (the prefix, the debug channels, the server) of this process:
// without them each child would make a wine prefix of its own, or start from a missing one.
// And a UTF-8 locale: wine decodes the command line by the locale into the UTF-16 one a Windows
// program gets, so without it every byte outside ASCII would reach the program as '?'.
void add_wine_environment(std::vector<std::string>& env) {
  env.emplace_back("LC_ALL=C.UTF-8");
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string_view(*entry).starts_with("WINE")) env.emplace_back(*entry);
}

// Wine's client now and then finds its socket to the wine server is no socket (seen once in
// four runs of the suites, after a conversion that had succeeded) and says so on standard
// error: that line is wine's, not the program's. A run it did disturb is run again (see
// wine_disturbed), and one that stays disturbed still fails on its status or its files.
std::string without_wine_client_errors(std::string err) {
  static constexpr std::string_view kPrefix = "wine client error:";
  for (std::size_t at = err.find(kPrefix); at != std::string::npos; at = err.find(kPrefix, at)) {
    const bool line_start = at == 0 || err[at - 1] == '\n';
    const std::size_t end = err.find('\n', at);
    if (!line_start) {
      at += kPrefix.size();
      continue;
    }
    err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return err;
}

// Whether wine, not the program, ended a run: wine said so in a line of its own ("wine: …" or
// "wine client error: …", which the programs never print), or the run ended with status 1 in
// silence, which the programs never do (every failure says why), while wine failing to start a
// program does. Seen once in several whole runs of the suites.
bool wine_disturbed(const Outcome& outcome) {
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("wine: ") || line.starts_with("wine client error:")) return true;
  return outcome.status == 1 && outcome.out.empty() && outcome.err.empty();
}

}  // namespace

bool windows_programs() { return windows_bin_dir() != nullptr; }

Console open_console() {
  Console console;
  if (::openpty(&console.typed, &console.terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(console.typed, F_SETFD, FD_CLOEXEC);
  ::fcntl(console.terminal, F_SETFD, FD_CLOEXEC);
  return console;
}

bool attach_console(int terminal) noexcept {
  return ::setsid() >= 0 && ::ioctl(terminal, TIOCSCTTY, 0) == 0 && ::dup2(terminal, STDIN_FILENO) >= 0;
}

void type_ctrl_c(int typed) {
  if (::write(typed, "\x03", 1) != 1) throw std::runtime_error("cannot type Ctrl-C");
}

std::vector<std::string> program_command(const std::string& program) {
  if (program.starts_with('/')) return {program};
  if (const char* dir = windows_bin_dir()) return {wine_loader(), std::string(dir) + "/" + program + ".exe"};
  return {std::string(VELMORA_BIN_DIR) + "/" + program};
}

void wait_child(pid_t pid, Clock::time_point deadline, Outcome& outcome) {
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, outcome.timed_out ? 0 : WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("wait4 failed");
    if (!outcome.timed_out && Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      outcome.timed_out = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.peak_resident_kib = usage.ru_maxrss;
}

namespace {

// A capture folder of its own per run, removed afterwards.
class CaptureDir {
 public:
  CaptureDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~CaptureDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      sanitizer_options("ASAN_OPTIONS", "abort_on_error=1"),
      sanitizer_options("UBSAN_OPTIONS", "halt_on_error=1:abort_on_error=1:print_stacktrace=1"),
      sanitizer_options("TSAN_OPTIONS", "halt_on_error=1:abort_on_error=1"),
  };
  if (const char* leaks = std::getenv("LSAN_OPTIONS")) env.push_back(std::string("LSAN_OPTIONS=") + leaks);
  if (windows_programs()) add_wine_environment(env);
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

namespace {

Outcome run_program_once(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv_strings = program_command(program);
  const std::string path = argv_strings.front();
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = options.env;
  if (options.stderr_terminal) env.emplace("TERM", "xterm-256color");
  const CStrings argv(std::move(argv_strings));
  const CStrings envp(child_environment(env));
  const std::string cwd = options.cwd.string();

  const CaptureDir capture;
  const int out_fd = open_capture(capture / "out");
  int err_fd = -1;
  int master = -1;
  int err_pipe = -1;
  if (options.stderr_terminal) {
    if (::openpty(&master, &err_fd, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(err_fd, F_SETFD, FD_CLOEXEC);
  } else if (options.signal_when_stderr_blocks != 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(ends[1], F_SETPIPE_SZ, kPipePage);
    err_pipe = ends[0];
    err_fd = ends[1];
  } else {
    err_fd = open_capture(capture / "err");
  }
  // Wine reserves its whole address-space layout at start, and Windows has no such limit.
  const std::optional<rlim_t> limit =
      sanitized_build() || windows_programs() ? std::nullopt : options.address_space_limit;
  // Windows has no SIGINT to send: a Windows program gets Ctrl-C typed on its console instead.
  const Console wine_console = options.signal_when_stderr_blocks == SIGINT && windows_programs() ? open_console() : Console{};
  const int console = wine_console.typed, console_fd = wine_console.terminal;
  const ChildSetup setup{path.c_str(), cwd.empty() ? nullptr : cwd.c_str(), out_fd, err_fd, limit,
                         options.file_size_limit, console_fd};

  const Clock::time_point deadline = Clock::now() + options.timeout;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) exec_child(setup, argv.get(), envp.get());
  ::close(out_fd);
  ::close(err_fd);
  if (console_fd >= 0) ::close(console_fd);

  Outcome outcome;
  if (master >= 0) {
    outcome.err = drain_terminal(master, pid, deadline, outcome.timed_out);
    ::close(master);
  }
  if (err_pipe >= 0) {
    signal_once_blocked(pid, err_pipe, options.signal_when_stderr_blocks, console, deadline);
    outcome.err = drain_terminal(err_pipe, pid, deadline, outcome.timed_out);
    ::close(err_pipe);
  }
  wait_child(pid, deadline, outcome);
  if (console >= 0) ::close(console);
  outcome.out = read_text(capture / "out");
  if (master < 0 && err_pipe < 0) outcome.err = read_text(capture / "err");
  return outcome;
}

}  // namespace

Outcome run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Outcome outcome = run_program_once(program, args, options);
  // A run wine disturbed is run again, at most twice. Only a plain run: one stopped on purpose
  // or given a terminal is about how it ends, and its state is not the same the second time.
  const bool plain = !options.stderr_terminal && options.signal_when_stderr_blocks == 0;
  for (int again = 0; windows_programs() && plain && again < 2 && wine_disturbed(outcome); ++again) {
    std::cerr << "wine disturbed a run of " << program << " (status " << outcome.status << "), running it again:\n"
              << outcome.err;
    outcome = run_program_once(program, args, options);
  }
  if (windows_programs()) outcome.err = without_wine_client_errors(std::move(outcome.err));
  return outcome;
}

std::vector<NotRegularInputRun> run_with_not_regular_inputs(const std::string& program,
                                                            const std::vector<std::vector<std::string>>& commands,
                                                            const fs::path& dir) {
  std::vector<NotRegularInputRun> runs;
  for (const NotRegularFile& input : not_regular_files(dir)) {
    for (std::vector<std::string> args : commands) {
      args.insert(args.begin() + 1, input.path);
      Outcome outcome = run_program(program, args, {.cwd = dir, .timeout = std::chrono::seconds(10)});
      runs.push_back({input.kind, input.path, std::move(args), std::move(outcome)});
    }
  }
  return runs;
}

}  // namespace velmora_test
