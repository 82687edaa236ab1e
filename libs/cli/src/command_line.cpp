#include "velmora/cli/command_line.hpp"

#include <fmt/format.h>

#include "velmora/cli/output.hpp"

namespace velmora_cli {

void set_usage_failure(CLI::App& app, std::string program, std::string usage) {
  app.failure_message([program = std::move(program), usage = std::move(usage)](const CLI::App*, const CLI::Error& error) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '{} --help' or '{} COMMAND --help'.\n",
                       error.what(), usage, program, program);
  });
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
