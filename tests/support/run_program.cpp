#include "support/run_program.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora_qpk_test {

namespace {

constexpr int kPipePage = 4096;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment_with(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), additions.begin(), additions.end());
  return env;
}

// Between fork and exec only async-signal-safe calls: the test process may have threads.
[[noreturn]] void exec_child(char** argv, char** envp, int out_fd, int err_fd, const RunOptions& options) {
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0)
    ::_exit(126);
  ::signal(SIGXFSZ, SIG_IGN);  // survives exec
  for (const auto& [resource, value] : options.limits) {
    const rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) ::_exit(126);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else return out;
  }
}

// Waits until the pipe holds a page less a line, so the next write blocks, then signals.
void signal_once_blocked(pid_t pid, int pipe_read, int signal_number) {
  for (;;) {
    int queued = 0;
    if (::ioctl(pipe_read, FIONREAD, &queued) == 0 && queued > kPipePage - 256) break;
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
      return;  // it ended before it blocked
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, signal_number);
}

}  // namespace

Outcome run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv_strings{std::string(VELMORA_BIN_DIR) + "/" + program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = environment_with(options.env);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  char capture[] = "/tmp/qpk-test-capture-XXXXXX";
  if (::mkdtemp(capture) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir(capture);
  const int out_fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_pipe[2] = {-1, -1};
  if (options.signal_when_stderr_blocks != 0) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(err_pipe[1], F_SETPIPE_SZ, kPipePage);
    ::close(err_fd);
    err_fd = err_pipe[1];
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) exec_child(argv.data(), envp.data(), out_fd, err_fd, options);
  ::close(out_fd);
  ::close(err_fd);

  std::string piped_err;
  if (options.signal_when_stderr_blocks != 0) {
    signal_once_blocked(pid, err_pipe[0], options.signal_when_stderr_blocks);
    piped_err = drain(err_pipe[0]);
    ::close(err_pipe[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                  slurp(dir / "out"), options.signal_when_stderr_blocks != 0 ? piped_err : slurp(dir / "err")};
  std::filesystem::remove_all(dir);
  return outcome;
}

}  // namespace velmora_qpk_test
