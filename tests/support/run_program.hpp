// Runs one of the built programs (qpk, mkdat, dat2qpk) with arguments and captures what it printed.
#pragma once

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora_qpk_test {

struct Outcome {
  int status = -1;  // exit status, -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

struct RunOptions {
  // NAME=value entries added to the inherited environment.
  std::vector<std::string> env{};
  // Resource limits set in the program's process. SIGXFSZ is ignored there, so going past
  // RLIMIT_FSIZE makes a write fail (EFBIG) as on a full disk instead of killing the program.
  std::vector<std::pair<int, rlim_t>> limits{};
  // When not 0, standard error is a pipe of one page that is not read until this signal has been
  // sent, which happens once the pipe is full: the program is then stopped in the middle of its
  // run, waiting to write. The program must write more than a page to standard error.
  int signal_when_stderr_blocks = 0;
};

// `program` is a file name under VELMORA_BIN_DIR.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace velmora_qpk_test
