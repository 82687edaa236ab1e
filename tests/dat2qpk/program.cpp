/*
 * Runs the built dat2qpk binary in a forked child. The child gets the run's arguments, a fixed
 * environment plus run.env, the run's working directory, /dev/null as standard input and a
 * temporary file as standard output. Standard error goes to a second file, or to a pseudo-terminal
 * when stderr_terminal is set. The parent drains the terminal if there is one, waits for the exit
 * status, then reads the captured text and removes the capture directory.
 */
#include "program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora_tools::testing {

namespace {

// The pointers point into `strings`, which must outlive the returned vector. The trailing null is
// the terminator execve requires.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment_of(const ProgramRun& run) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  // TERM is set only when standard error is a pseudo-terminal, and entries from run.env follow the
  // fixed ones.
  if (run.stderr_terminal) env.push_back("TERM=xterm-256color");
  for (const auto& [key, value] : run.env) env.push_back(key + "=" + value);
  return env;
}

// Reads everything from a pseudo-terminal master until the child side is closed.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;  // EIO once the child has closed its side
    }
  }
}

[[noreturn]] void exec_child(const ProgramRun& run, int out_fd, int err_fd) {
  std::vector<std::string> args = {VELMORA_BIN_DIR "/dat2qpk"};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<std::string> env = environment_of(run);
  // _exit with 126 when chdir fails and 127 when execve fails lets the parent tell these apart
  // through the exit status, without running the parent's exit handlers in the child.
  if (::chdir(run.cwd.c_str()) != 0) ::_exit(126);
  const int null_in = ::open("/dev/null", O_RDONLY);
  ::dup2(null_in, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  ::execve(args[0].c_str(), c_strings(args).data(), c_strings(env).data());
  ::_exit(127);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  // A child ended by a signal has no exit code and is reported as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramResult run_dat2qpk(const ProgramRun& run) {
  // The capture directory is named by process id, so runs from one test process reuse it, and
  // O_TRUNC clears earlier output.
  const std::filesystem::path capture = std::filesystem::temp_directory_path() / ("dat2qpk-capture-" + std::to_string(::getpid()));
  std::filesystem::create_directories(capture);
  const std::string out_path = (capture / "out").string();
  const std::string err_path = (capture / "err").string();
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int master = -1;
  if (run.stderr_terminal) {
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::close(err_fd);
    // The pseudo-terminal's slave side replaces the file as the child's standard error. Only the
    // master is kept for reading.
    err_fd = slave;
  }
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(run, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  ProgramResult result;
  // The parent has already closed its own copy of the slave, so reading the master stops once the
  // child's side closes. It drains before waitpid so a child blocked on a full terminal can still
  // finish.
  if (master >= 0) {
    result.err = drain(master);
    ::close(master);
  }
  result.status = wait_status(pid);
  result.out = read_text(out_path);
  // With a pseudo-terminal, standard error was already taken from the master and the err file
  // stays empty.
  if (master < 0) result.err = read_text(err_path);
  std::filesystem::remove_all(capture);
  return result;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmora_tools::testing
