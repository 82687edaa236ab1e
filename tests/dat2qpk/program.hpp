// Runs the built dat2qpk program as a user would, in a scratch directory, through the shared
// runner: its fixed environment never passes the test's own DAT2QPK_* variables on.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/run_program.hpp"

namespace velmora_tools::testing {

using ProgramResult = velmora_test::Outcome;
using velmora_test::read_text;

struct ProgramRun {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Set on top of the runner's fixed environment.
  std::map<std::string, std::string> env;
  // Give the program a pseudo-terminal as standard error (captured into `err`).
  bool stderr_terminal = false;
};

inline ProgramResult run_dat2qpk(const ProgramRun& run) {
  return velmora_test::run_program("dat2qpk", run.args,
                                   {.cwd = run.cwd, .env = run.env, .stderr_terminal = run.stderr_terminal});
}

}  // namespace velmora_tools::testing
