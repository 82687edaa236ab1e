#include "velmora/cli/output.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace velmora_cli {

void error_line(const std::string& message) { fmt::print(stderr, "Error: {}\n", message); }

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    error_line("cannot write to standard output");
    return kFailure;
  }
  return status;
}

bool refuse_binary_on_terminal() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  error_line("standard output is a terminal; redirect it to a file or a pipe to receive binary data");
  return true;
}

}  // namespace velmora_cli
