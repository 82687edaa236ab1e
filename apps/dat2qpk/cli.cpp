/*
 * Defines the command line with CLI11, checks each value as it is parsed, then turns the parsed
 * values into a conversion request and runs it between two banners. dat2qpk_main installs an
 * interrupt hook and runs guarded_main under run_guarded. guarded_main sets up logging, defines
 * and parses the command, and maps the outcome to an exit status. A status from parse_command_line
 * ends the run before convert, so convert only sees values the validators have accepted.
 */
#include "cli.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "driver.hpp"
#include "velmora/cli/command_line.hpp"
#include "velmora/cli/output.hpp"
#include "velmora/common/fatal.hpp"
#include "velmora/common/output_file.hpp"
#include "logging.hpp"
#include "velmora/cli/terminal.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::dat2qpk {

namespace {

constexpr const char* kCommandName = "velmora-tools";
constexpr const char* kAbout = "Strips one or more game DAT files into a namespace-aware QPK archive";
constexpr const char* kUsage = "velmora-tools [OPTIONS] [NAMESPACE=]DAT ... QPK";

constexpr const char* kPathsHelp =
    "Input DAT specs followed by the output QPK path. The last positional argument is always the output "
    "path. Use `namespace=path` for any input that needs an explicit namespace";
constexpr const char* kBootLandblockHelp =
    "Boot landblock when `--profile boot`. Hex (`0xA9B4`, default Brindlemoor). Ignored for other profiles";

constexpr const char* kChecksumHelp =
    "Store every entry as a zstd frame with a content checksum, even where the frame is no smaller than the "
    "entry, so that qpk verify and every reader report any damage that changes an entry's bytes. Without it, "
    "damage inside an entry may go unnoticed";

constexpr const char* kFooter =
    "Environment:\n"
    "  DAT2QPK_LOG        Log filter in spdlog level syntax: a level (trace, debug, info, warn, err,\n"
    "                     critical, off) and/or target=level pairs separated by commas, e.g.\n"
    "                     \"warn\" or \"velmora_tools::dat2qpk=warn\". Default: errors only.\n"
    "  DAT2QPK_LOG_STYLE  Colour of log output: auto (default), always or never. Under auto,\n"
    "                     a non-empty NO_COLOR turns colour off.\n"
    "  DAT2QPK_THREADS    Number of worker threads. Default: one per processor.";

std::vector<std::string_view> profile_values() {
  std::vector<std::string_view> values;
  for (const ProfileRow& row : profile_rows()) values.push_back(row.cli_value);
  return values;
}

// "a, b, c, or d".
std::string spoken_list(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Only the last separator gets "or": for a, b, c the loop adds ", " before b and ", or "
    // before c, giving "a, b, or c"; two words give "a, or b", one word stands alone and an empty
    // list gives "".
    if (i > 0) out += i + 1 == words.size() ? ", or " : ", ";
    out += words[i];
  }
  return out;
}

// --profile's help: the sentence naming the values, then a line per value, in the order the
// values are listed: the value, then what it holds and its own help. Each line reads as a tagged
// paragraph of its own where the help is made a man page (help2man), so the list stays a list.
std::string profile_values_help() {
  std::string help = fmt::format("Archive profile to emit: {}. Defaults to {}", spoken_list(profile_values()),
                                 profile_row(ArchiveProfile::Full).cli_value);
  // The longest value sets the column width, so every summary starts in the same column whatever
  // the values are.
  std::size_t width = 0;
  for (const ProfileRow& row : profile_rows()) width = std::max(width, row.cli_value.size());
  for (const ProfileRow& row : profile_rows()) {
    help += fmt::format("\n  {:<{}}  {}", row.cli_value, width, row.summary);
    // A row with empty help ends at its summary.
    if (!row.help.empty()) help += fmt::format(". {}", row.help);
  }
  return help;
}

// CLI11 takes an empty string as acceptance and any other string as the error it reports for the
// option.
CLI::Validator profile_validator() {
  return CLI::Validator(
      [](const std::string& value) -> std::string {
        if (profile_from_cli_value(value)) return {};
        // The message lists every profile value, in the same order as the help.
        return fmt::format("invalid value '{}' [possible values: {}]", value, fmt::join(profile_values(), ", "));
      },
      "", "profile");
}

CLI::Validator landblock_validator() {
  return CLI::Validator(
      [](const std::string& value) -> std::string {
        // The message is the parser's own, and convert runs this same parse again, relying on it
        // having succeeded here.
        auto parsed = parse_boot_landblock(value);
        return parsed ? std::string() : parsed.error().message();
      },
      "", "boot landblock");
}

CLI::Validator utf8_validator() {
  return CLI::Validator(
      [](const std::string& value) -> std::string {
        return is_valid_utf8(value) ? std::string() : "invalid UTF-8 was detected in one or more arguments";
      },
      "", "utf8");
}

// Help in the usual layout of this tool: a fixed usage line, positionals by value name, and
// defaults as "[default: x]".
class HelpFormatter final : public CLI::Formatter {
 public:
  // The usage line ignores the app and its name and is always the fixed kUsage text.
  std::string make_usage(const CLI::App*, std::string) const override { return fmt::format("Usage: {}\n", kUsage); }
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    // A positional is shown by its type name, so "paths" appears as "[NAMESPACE=]DAT ... QPK".
    return is_positional ? opt->get_type_name() : CLI::Formatter::make_option_name(opt, false);
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    // Positionals get no suffix, since their name is already their type name.
    if (opt->get_positional()) return {};
    std::string out = " " + opt->get_type_name();
    // Only options given a default string show "[default: x]"; the flags have none.
    if (!opt->get_default_str().empty()) out += fmt::format(" [default: {}]", opt->get_default_str());
    return out;
  }
};

std::string failure_message(const CLI::App*, const CLI::Error& error) {
  return velmora_cli::usage_failure_text(error, kUsage, "'--help'");
}

// These defaults must match the default_str text in define_command, or the help would show a value
// other than the one used.
struct ParsedArgs {
  std::vector<std::string> paths;
  std::string profile = "full";
  std::string boot_landblock = "0xA9B4";
  int level = 3;
  bool force = false;
  bool checksum = false;
  std::string reuse;
};

void define_command(CLI::App& app, ParsedArgs& args) {
  velmora_cli::set_version_flag(app, kCommandName);
  app.set_help_flag("-h,--help", "Print help");
  app.formatter(std::make_shared<HelpFormatter>());
  app.footer(kFooter);
  app.failure_message(failure_message);
  // At least two paths with no upper bound: one or more inputs, then the output.
  app.add_option("paths", args.paths, kPathsHelp)
      ->required()
      ->expected(2, CLI::detail::expected_max_vector_size)
      ->type_name("[NAMESPACE=]DAT ... QPK")
      ->check(utf8_validator());
  app.add_option("--profile", args.profile, profile_values_help())
      ->type_name("PROFILE")
      ->default_str("full")
      ->check(profile_validator());
  app.add_option("--boot-landblock", args.boot_landblock, kBootLandblockHelp)
      ->type_name("BOOT_LANDBLOCK")
      ->default_str("0xA9B4")
      ->check(landblock_validator());
  app.add_option("--level", args.level,
                 "zstd compression level of the entries, 1 (fastest) to 19 (smallest); every level reads back the same")
      ->type_name("N")
      ->default_str("3")
      ->check(CLI::Range(1, 19));
  app.add_flag("--force", args.force,
               "Replace the output even when it exists and is not a QPK archive; without it such a file is refused, "
               "since it is most often an input named last by mistake");
  app.add_flag("--checksum", args.checksum, kChecksumHelp);
  // An empty string stands for "not given"; convert only sets reuse_from when it is non-empty.
  app.add_option("--reuse", args.reuse,
                 "An earlier archive of these inputs, written with the same --level and --checksum: entries whose "
                 "bytes are unchanged are copied from it instead of compressed again. The archive comes out the same "
                 "as without it. It may be the output itself")
      ->type_name("OLD.qpk")
      ->check(utf8_validator());
}

void print_error(const ToolError& error) { velmora_cli::write_stderr_line(fmt::format("Error: {}", error.debug())); }

[[nodiscard]] ToolResult<void> convert(const ParsedArgs& args) {
  // Both dereferences rely on the value having passed its validator or being one of the ParsedArgs
  // defaults, which must parse too.
  const ArchiveProfile profile = *profile_from_cli_value(args.profile);
  const std::uint32_t boot_landblock = *parse_boot_landblock(args.boot_landblock);
  // The parser takes at least two paths: the inputs and the output.
  const std::span<const std::string> inputs(args.paths.data(), args.paths.size() - 1);
  // For paths a.dat, x=b.dat, out.qpk the span holds the first two as inputs and out.qpk becomes
  // the output.
  Dat2QpkOptions options = options_from_paths(inputs, args.paths.back(), profile, boot_landblock);
  options.compression_level = args.level;
  options.force = args.force;
  options.checksum = args.checksum;
  if (!args.reuse.empty()) options.reuse_from = velmora_common::path_from_utf8(args.reuse);
  // Each banner is flushed at once so it reaches stdout before anything the run writes afterwards.
  fmt::print("🎨 velmora-tools: starting the glow-up...\n");
  std::fflush(stdout);
  // A failed run returns its error straight away, so the completion banner is never printed.
  if (auto done = run(std::move(options)); !done) return done;
  fmt::print("✨ Glow-up complete!\n");
  std::fflush(stdout);
  return {};
}

}  // namespace

Dat2QpkOptions options_from_paths(std::span<const std::string> inputs, const std::string& output,
                                  ArchiveProfile profile, std::uint32_t boot_landblock) {
  Dat2QpkOptions options;
  options.output = velmora_common::path_from_utf8(output);
  // Each spec is split by InputArg::parse and then turned into a DatInputSpec, keeping
  // command-line order.
  for (const std::string& input : inputs) options.inputs.push_back(DatInputSpec::from(InputArg::parse(input)));
  options.profile = profile;
  options.boot_landblock = boot_landblock;
  return options;
}

namespace {

int guarded_main(int argc, char** argv) {
  // Logging is set up before parsing, so anything logged from then on goes through the configured
  // filter.
  init_logging();
  CLI::App app(kAbout, kCommandName);
  ParsedArgs args;
  define_command(app, args);
  // A status here, for help, version or a rejected command line, becomes the exit status and
  // nothing is converted.
  if (auto status = velmora_cli::parse_command_line(app, argc, argv)) return *status;
  if (auto done = convert(args); !done) {
    // The error goes to stderr in its debug form after "Error: ", and the exit status is kFailure.
    print_error(done.error());
    return velmora_cli::kFailure;
  }
  return velmora_cli::kSuccess;
}

}  // namespace

int dat2qpk_main(int argc, char** argv) {
  // The hook is installed before the guarded run starts, so an interrupt at any point during it
  // goes through it.
  velmora_common::set_interrupt_hook(velmora_cli::end_bar_line_on_interrupt);
  return velmora_common::run_guarded([&] { return guarded_main(argc, argv); });
}

}  // namespace velmora_tools::dat2qpk
