#include "velmora/cli/command_line.hpp"

#include <fmt/format.h>

#include "velmora/cli/output.hpp"

namespace velmora_cli {

std::string usage_failure_text(const CLI::Error& error, std::string_view usage, std::string_view help_hint) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try {}.\n", error.what(), usage, help_hint);
}

void set_usage_failure(CLI::App& app, std::string program, std::string usage) {
  app.failure_message([program = std::move(program), usage = std::move(usage)](const CLI::App*, const CLI::Error& error) {
    return usage_failure_text(error, usage, fmt::format("'{} --help' or '{} COMMAND --help'", program, program));
  });
}

void add_json_lines_flag(CLI::App& command, bool& json_lines) {
  CLI::Option* json = command.get_option("--json");
  command.add_flag("--jsonl", json_lines, "Write the rows as JSON lines: one compact object per line")->excludes(json);
}

void set_version_flag(CLI::App& app, std::string_view name) {
  app.set_version_flag("-V,--version", fmt::format("{} {}", name, VELMORA_VERSION), "Print version");
}

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kSuccess : kUsageError;
  }
  return std::nullopt;
}

}  // namespace velmora_cli
