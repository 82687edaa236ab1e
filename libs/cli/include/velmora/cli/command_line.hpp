// The command-line conventions of the inspecting programs, on CLI11: a rejected command line
// prints the reason, the usage line and where to find help, and exits with status 2.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace velmora_cli {

// `program` names the program in the help hint; `usage` is its one-line usage.
void set_usage_failure(CLI::App& app, std::string program, std::string usage);

// Nothing when the command line was accepted and the command should run; otherwise the exit
// status: 0 after --help, 2 for a rejected command line (CLI11's own codes are 105 and up).
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv);

}  // namespace velmora_cli
