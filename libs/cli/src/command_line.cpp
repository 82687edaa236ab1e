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

namespace {

class CommandsHelpFormatter final : public CLI::Formatter {
 public:
  std::string make_expanded(const CLI::App* command) const override {
    std::string out = fmt::format("\n{}:\n  {}\n\n", command->get_name(), command->get_description());
    for (bool positional : {true, false})
      for (const CLI::Option* option : shown_options(command, positional)) out += make_option(option, positional);
    if (const std::string notes = own_footer(command); !notes.empty()) out += fmt::format("\n  {}\n", notes);
    return out;
  }

 private:
  // A command's notes; the program's own, which every command repeats, close the whole help.
  static std::string own_footer(const CLI::App* command) {
    const std::string footer = command->get_footer();
    return command->get_parent() != nullptr && footer == command->get_parent()->get_footer() ? "" : footer;
  }

  // What the command's own --help lists: not the help flag, nor options hidden from help.
  static std::vector<const CLI::Option*> shown_options(const CLI::App* command, bool positional) {
    return command->get_options([&](const CLI::Option* option) {
      return option->get_positional() == positional && !option->get_group().empty() &&
             option != command->get_help_ptr() && option != command->get_help_all_ptr();
    });
  }
};

}  // namespace

void add_help_all_flag(CLI::App& app) {
  app.formatter(std::make_shared<CommandsHelpFormatter>());
  app.set_help_all_flag("--help-all", "Print this help and every command's arguments, options and notes, then exit");
}

void add_json_lines_flag(CLI::App& command, bool& json_lines) {
  CLI::Option* json = command.get_option("--json");
  command.add_flag("--jsonl", json_lines, "Write the rows as JSON lines: one compact object per line")->excludes(json);
}

void set_version_flag(CLI::App& app, std::string_view name) {
  app.set_version_flag("-V,--version", fmt::format("{} {}", name, VELMORA_VERSION), "Print version");
}

namespace {

// CLI11 built for Windows also takes /name as an option, and so reads a root-relative path such
// as /data/portal.dat as an unknown option: options are -x and --name on every system.
void only_dash_options(CLI::App& app) {
  app.allow_windows_style_options(false);
  for (CLI::App* command : app.get_subcommands({})) only_dash_options(*command);
}

}  // namespace

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  only_dash_options(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kSuccess : kUsageError;
  }
  return std::nullopt;
}

}  // namespace velmora_cli
