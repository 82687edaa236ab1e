#include "velmora/cli/output.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "velmora/cli/terminal.hpp"

namespace velmora_cli {

// A drawn progress bar is erased first and redraws itself below. Standard output is not flushed
// here, unlike write_stderr_line, so that off a terminal the two streams interleave as they
// always have.
void error_line(const std::string& message) {
  std::lock_guard<std::mutex> lock(StderrLine::instance().mutex());
  StderrLine::instance().clear_bar_locked();
  fmt::print(stderr, "Error: {}\n", message);
}

int failed(const Error& error) {
  error_line(error.message());
  return kFailure;
}

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    error_line("cannot write to standard output");
    return kFailure;
  }
  return status;
}

Result<void> binary_output_allowed() {
  if (::isatty(STDOUT_FILENO) == 0) return {};
  return fail("standard output is a terminal; redirect it to a file or a pipe to receive binary data");
}

}  // namespace velmora_cli
