// The command-line conventions of the inspecting programs, on CLI11: a rejected command line
// prints the reason, the usage line and where to find help, and exits with status 2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace velmora_cli {

// `program` names the program in the help hint; `usage` is its one-line usage.
void set_usage_failure(CLI::App& app, std::string program, std::string usage);
// A rejected command line as every program prints it: the reason, the usage line and
// `help_hint`, where to find help.
[[nodiscard]] std::string usage_failure_text(const CLI::Error& error, std::string_view usage,
                                             std::string_view help_hint);

// --help-all: the help with every command's own arguments, options and notes, which a program
// with commands otherwise shows only per command (COMMAND --help). Its man page is made from
// this, so each command is laid out as a block help2man turns into a sub-section: "NAME:", then
// its description, its arguments and options and its notes, indented. Call it before adding
// the commands, which take the layout from `app`.
void add_help_all_flag(CLI::App& app);

// --jsonl beside the command's --json flag (the two exclude each other): the rows as one
// compact JSON object per line.
void add_json_lines_flag(CLI::App& command, bool& json_lines);

// -V/--version, printing "<name> <the project's version>" and ending with status 0.
void set_version_flag(CLI::App& app, std::string_view name);

// Nothing when the command line was accepted and the command should run; otherwise the exit
// status: 0 after --help and --version, 2 for a rejected command line (CLI11's own codes are
// 105 and up).
[[nodiscard]] std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv);

}  // namespace velmora_cli
