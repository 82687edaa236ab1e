// Runs the built dat2qpk program as a user would, in a scratch directory, and captures its
// exit status, standard output and standard error.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmora_tools::testing {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct ProgramRun {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Set on top of a clean environment (PATH only); the dat2qpk variables are never inherited.
  std::map<std::string, std::string> env;
  // Give the program a pseudo-terminal as standard error (captured into `err`).
  bool stderr_terminal = false;
};

ProgramResult run_dat2qpk(const ProgramRun& run);

std::string read_text(const std::filesystem::path& path);

}  // namespace velmora_tools::testing
