/*
 * Runs the qpk command line. One CLI11 app holds seven subcommands whose options all write into a
 * single shared Arguments. After parsing, guarded_main runs the one subcommand that was parsed.
 * Most commands open the archive through open_archive, which goes from byte source to QpkReader.
 * They print a table or JSON, and report failures on lines that name the archive. Each status
 * passes through finish_output, except diff's: run_diff calls finish_output itself and maps the
 * result to its own status set. qpk_main installs the interrupt hook and runs everything under
 * run_guarded.
 */
#include "qpk/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "qpk/archive_source.hpp"
#include "qpk/diff.hpp"
#include "qpk/extract.hpp"
#include "qpk/inventory.hpp"
#include "qpk/names.hpp"
#include "qpk/serve.hpp"
#include "qpk/verify.hpp"
#include "velmora/cli/command_line.hpp"
#include "velmora/cli/output.hpp"
#include "velmora/cli/progress.hpp"
#include "velmora/cli/terminal.hpp"
#include "velmora/common/fatal.hpp"
#include "velmora/common/output_file.hpp"
#include "velmora/dat/archive/http_source.hpp"
#include "velmora/dat/archive/lookup.hpp"

namespace velmora_tools::qpk {

namespace {

using velmora_cli::Error;
using velmora_cli::error_line;
using velmora_cli::failed;
using velmora_cli::finish_output;
using velmora_cli::kFailure;
using velmora_cli::kSuccess;

// The usage line that set_usage_failure shows when the command line is rejected.
constexpr const char* kUsage = "qpk <ls|stat|cat|extract|verify|serve|diff> ARCHIVE ...";

// Shared by the --namespace option of ls, extract and diff. The value is validated by
// parse_validator with parse_namespace.
constexpr const char* kNamespaceHelp =
    "Only entries of this namespace. Labels are written in their display form: a backslash as \\\\ and "
    "control or invalid UTF-8 bytes as \\xNN, as ls prints them";

// Built by string-literal concatenation, so on Windows the extra sentence about case and device
// names is spliced into the middle. The help text therefore differs by platform.
constexpr const char* kExtractFooter =
    "Each namespace becomes one folder under DIR, named after its label: letters, digits and - _ . + , = @ ~ "
    "are kept, every other byte and a leading '.' are written %NN (two hex digits), so 'eor/portal' becomes "
    "'eor%2Fportal'. A label can never name a path outside DIR ('/', '..', control bytes and all), and two "
    "labels never share a folder. "
#ifdef _WIN32
    "On Windows, which compares names without case, upper-case letters, a trailing '.' and the first letter of "
    "a device name (con, prn, aux, nul, com1-9, lpt1-9) are written %NN too. "
#endif
    "Files are named by id: XXXXXXXX.bin, eight upper-case hex digits. Existing files are overwritten; symbolic "
    "links are not followed.";

// States the exit statuses that run_diff returns: without --exit-code, trouble is kFailure; with
// it, trouble is kUsageError and a difference is kFailure.
constexpr const char* kDiffFooter =
    "Entries are matched by namespace and id. One is changed when its bytes (decompressed), its pruned flag or its "
    "type code differ; re-stored when only how it is stored differs (as is on one side and compressed on the "
    "other, another compression level, a checksum); unchanged when its stored bytes are identical too. Re-stored "
    "entries are no difference, for --exit-code either. Entries whose flags, sizes and stored bytes are identical "
    "are unchanged without being decompressed; when their stored bytes differ, the compressed side or sides are "
    "decompressed and compared. BYTES_DELTA and STORED_DELTA are new minus old. "
    "Both archives' tables are checked as verify checks them, and every frame diff decompresses; other entries' "
    "frames are not decoded (run verify for that). Exit status: 0 whether or not they differ, 1 for a damaged or "
    "unreadable archive, 2 for a rejected command line; with --exit-code, 0 same, 1 different, 2 damaged, "
    "unreadable or rejected.";
// Help text for verify. The checksum counts it mentions are the lines that checksum_lines yields,
// which run_verify prints to standard output.
constexpr const char* kVerifyFooter =
    "When the tables are sound, standard output also says \"N entries carry a checksum\": zstd's content checksum "
    "in their frames, so damage that changes their bytes is reported. An entry without one is held to its "
    "frame's structure and its size only, so damage inside it may go unnoticed; one more line counts such "
    "entries. dat2qpk --checksum writes archives whose every entry carries a checksum.";

// One instance serves every subcommand, and require_subcommand(1) means only one runs. Fields are
// reused across commands: `archive` is OLD for diff, and `target` takes a different meaning per
// command.
struct Arguments {
  std::string archive;
  std::string target;  // NS:ID for cat, DIR for extract, NEW for diff
  // Empty means no namespace filter; filter_of tests for that.
  std::string ns;
  // Empty means no type filter. Otherwise this holds text that type_validator has already
  // accepted.
  std::string type;
  bool json = false;
  bool json_lines = false;
  // Picks changes_table or changes_json over the summary in run_diff.
  bool list = false;       // diff: a row per entry that is not unchanged instead of the summary
  bool exit_code = false;  // diff: 1 when the archives differ
  ServeOptions serve;
};

// A check that accepts what `parse` accepts and rejects with its reason.
template <class Parse>
CLI::Validator parse_validator(const char* name, Parse parse) {
  // CLI11 takes an empty string as acceptance and any other string as the rejection message. The
  // parsed value is thrown away here, and filter_of or run_cat parses the same text again later.
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        auto parsed = parse(value);
        return parsed ? std::string() : parsed.error().message();
      },
      "", name);
}

// Uses its own message that quotes the value, rather than the parse error, unlike parse_validator.
CLI::Validator type_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return parse_file_type(value) ? std::string() : fmt::format("'{}' is not a type code or name", value);
      },
      "", "type");
}

// The archive's reading failed: the line names the archive.
Error archive_failure(const std::string& path, const velmora_dat::DatError& error) {
  // The error text goes through display_label, so bytes that came from the archive are printed in
  // display form, as ls prints labels.
  return Error(fmt::format("{}: {}", path, display_label(error.message())));
}

// Opens with the default Whole reading. and_then chains the two steps, so a failure to open the
// source and a failure to open the table both arrive as one DatError, reported with the path.
velmora_cli::Result<QpkReader> open_archive(const std::string& path) {
  auto reader = open_archive_source(path).and_then(
      [](std::shared_ptr<const velmora_dat::archive::ByteSource> source) { return QpkReader::open(std::move(source)); });
  if (!reader) return tl::unexpected(archive_failure(path, reader.error()));
  return std::move(*reader);
}

EntryFilter filter_of(const Arguments& args) {
  EntryFilter filter;
  // The dereference is unchecked. It depends on parse_validator having already accepted this same
  // text during command-line parsing.
  if (!args.ns.empty()) filter.ns = *parse_namespace(args.ns);
  if (!args.type.empty()) filter.file_type = *parse_file_type(args.type);
  return filter;
}

// A table on standard output, or the same as JSON with --json.
template <class Report, class ToJson, class ToTable>
void print_report(const Arguments& args, const Report& report, ToJson to_json, ToTable to_table) {
  // Indented two spaces. The table form is printed without an added newline, so to_table must end
  // its own lines.
  if (args.json) fmt::print("{}\n", to_json(report).dump(2));  // labels are in display form: valid UTF-8
  else fmt::print("{}", to_table(report));
}

int run_ls(const Arguments& args) {
  auto reader = open_archive(args.archive);
  if (!reader) return failed(reader.error());
  // listing_form chooses between table, JSON and JSON lines from the two flags.
  print_listing(select_entries(*reader, filter_of(args)), velmora_cli::listing_form(args.json, args.json_lines));
  return kSuccess;
}

int run_stat(const Arguments& args) {
  auto reader = open_archive(args.archive);
  if (!reader) return failed(reader.error());
  print_report(args, compute_stats(*reader), stats_json, stats_table);
  return kSuccess;
}

// cat's last steps, whichever way `entry` was found (null: it was not).
template <class Read>
int print_entry(const Arguments& args, const EntryRef& ref, const QpkEntry* entry, Read read) {
  // A null entry means the lookup found nothing. The message shows the namespace in display form
  // and the id via format_id.
  if (entry == nullptr)
    return failed(Error(fmt::format("{}: no entry {}:{}", args.archive, display_label(ref.ns.label()), format_id(ref.id))));
  auto bytes = read(*entry);
  if (!bytes) return failed(Error(fmt::format("{}: {}", args.archive, entry_failure(*entry, bytes.error()))));
  // Checked only once the bytes have been read, so a missing or unreadable entry is reported ahead
  // of any refusal to write binary output.
  if (auto allowed = velmora_cli::binary_output_allowed(); !allowed) return failed(allowed.error());
  std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  return kSuccess;
}

// A file's whole table is read, as every command reads it. A URL's table is searched a page at a
// time, so one entry of a large pack costs a few requests, not the table.
int run_cat(const Arguments& args) {
  // Unchecked dereference, relying on the ENTRY validator, which runs parse_entry_ref on the same
  // text.
  const EntryRef ref = *parse_entry_ref(args.target);
  if (!velmora_dat::archive::is_url(args.archive)) {
    auto reader = open_archive(args.archive);
    if (!reader) return failed(reader.error());
    return print_entry(args, ref, reader->find(ref.ns.label(), ref.id), [&](const QpkEntry& e) { return reader->read(e); });
  }
  // Lookup reading opens an HTTP source with no read-ahead window, where Whole would use an 8 MiB
  // one, because only a few pages of the table are fetched.
  auto lookup =
      open_archive_source(args.archive, ArchiveReading::Lookup).and_then(velmora_dat::archive::QpkLookup::open);
  // find gives an optional inside the result. A failed request is an error, while an absent entry
  // is an empty optional that reaches print_entry as null.
  auto entry = lookup.and_then([&](const velmora_dat::archive::QpkLookup& l) { return l.find(ref.ns, ref.id); });
  if (!entry) return failed(archive_failure(args.archive, entry.error()));
  // Turns the empty optional into nullptr, or else points at the found entry held in `entry`.
  // `lookup` stays alive for the read lambda.
  return print_entry(args, ref, *entry ? &**entry : nullptr, [&](const QpkEntry& e) { return lookup->read(e); });
}

// A failed extraction leaves its bar where it stopped, on a line of its own above the error.
velmora_cli::Result<ExtractReport> extract_with_progress(const QpkReader& reader, const Arguments& args) {
  // Only the namespace part of the filter applies, since extract has no --type option. The bar's
  // length is the number of selected entries.
  const std::vector<const QpkEntry*> entries = select_entries(reader, filter_of(args));
  velmora_cli::ProgressBar progress(entries.size());
  auto report = extract_entries(reader, entries, args.target, &progress);
  // The summary replaces the bar only on success; on failure the bar stays where it stopped.
  if (report)
    progress.finish_with_message(fmt::format("Done! Extracted {}/{} entries (Unreadable {})", report->files,
                                             entries.size(), report->failures.size()));
  return report;
}

int run_extract(const Arguments& args) {
  auto reader = open_archive(args.archive);
  if (!reader) return failed(reader.error());
  auto report = extract_with_progress(*reader, args);
  if (!report) return failed(report.error());
  // Unreadable entries do not stop extraction. Each gets its own standard-error line, and any of
  // them makes the status kFailure even though the summary line still prints.
  for (const UnreadableEntry& failure : report->failures)
    error_line(fmt::format("{}: {}", args.archive, entry_failure(failure)));
  fmt::print("Extracted {} entries ({} bytes) to {}\n", report->files, report->bytes, args.target);
  return report->failures.empty() ? kSuccess : kFailure;
}

// The bar counts entries once the tables are loaded and sound; it has nothing to say otherwise.
ArchiveCheck checked_with_progress(const std::string& archive) {
  // Created with no length, since the entry count is only known once check_archive has read the
  // tables.
  velmora_cli::ProgressBar progress(0);
  ArchiveCheck check = check_archive(archive, &progress);
  // Only when check.checksummed is set does the bar get its closing message. Its position counts
  // the entries actually verified, which can be fewer than check.entries.
  if (check.checksummed)
    progress.finish_with_message(
        fmt::format("Done! Verified {}/{} entries (Problems {})", progress.position(), check.entries, check.problems.size()));
  return check;
}

// Problems go to standard error; what the check could vouch for goes to standard output, after
// the OK of a sound archive and beside the problems of a damaged one.
int run_verify(const Arguments& args) {
  const ArchiveCheck check = checked_with_progress(args.archive);
  // Every problem line is prefixed with the archive name, as the line below also is.
  for (const std::string& problem : check_lines(check)) fmt::print(stderr, "{}: {}\n", args.archive, problem);
  if (check.sound()) fmt::print("{}: OK\n", args.archive);
  // Printed whether or not the archive is sound, so a damaged archive still reports its checksum
  // counts.
  for (const std::string& line : checksum_lines(check)) fmt::print("{}: {}\n", args.archive, line);
  return check.sound() ? kSuccess : kFailure;
}

// The bar is done, or left where it stopped, before anything is printed.
tl::expected<ArchiveDiff, ArchiveProblems> diff_with_progress(const Arguments& args) {
  velmora_cli::ProgressBar progress(0);
  auto diff = diff_archives(args.archive, args.target, filter_of(args), &progress);
  // Both counts come from the bar after diff_archives has run, so no separate total is kept here.
  if (diff) progress.finish_with_message(fmt::format("Done! Compared {}/{} entries", progress.position(), progress.length()));
  return diff;
}

// With --exit-code the statuses are diff's and cmp's: 0 same, 1 different, 2 trouble.
int run_diff(const Arguments& args) {
  // With --exit-code, 1 means "different", so every failure moves to kUsageError; without it,
  // failures stay at kFailure.
  const int trouble = args.exit_code ? velmora_cli::kUsageError : kFailure;
  try {
    auto diff = diff_with_progress(args);
    if (!diff) {
      for (const ArchiveProblem& problem : diff.error()) fmt::print(stderr, "{}\n", problem.line());
      return trouble;
    }
    if (args.list) print_report(args, diff->changes, changes_json, changes_table);
    else print_report(args, *diff, diff_json, diff_table);
    // guarded_main returns run_diff's status directly, so finish_output runs here. Its failure is
    // mapped to `trouble` rather than to a bare kFailure.
    if (finish_output(kSuccess) != kSuccess) return trouble;
    // Example: with --exit-code and one changed entry, totals.same() is false and the status is
    // kFailure. Without the flag the status is kSuccess either way.
    return args.exit_code && !diff->totals.same() ? kFailure : kSuccess;
  } catch (...) {
    // Not left to qpk_main's guard, which ends with status 1: with --exit-code that status says
    // "different", so a failure that escapes (memory running out on large archives) must end
    // with 2. It is reported as the guard reports it.
    velmora_common::report_escaped(std::current_exception());
    return trouble;
  }
}

// Names https only when the HTTP reader was built with https support.
std::string archive_help() {
  return velmora_dat::archive::reads_https() ? "The QPK archive: a file, or an http:// or https:// URL"
                                             : "The QPK archive: a file, or an http:// URL";
}

// Every subcommand made here gets a required ARCHIVE positional. diff is built separately because
// it takes OLD and NEW in its place.
CLI::App* add_command(CLI::App& app, const char* name, const char* description, Arguments& args) {
  CLI::App* command = app.add_subcommand(name, description);
  command->add_option("ARCHIVE", args.archive, archive_help())->required()->type_name("PATH|URL");
  return command;
}

// A value sent back verbatim in a response header: printable ASCII only, so it cannot end the
// header or start another.
std::string header_value_check(const std::string& value) {
  // Accepts bytes 0x20 to 0x7e. Where char is signed, bytes of 0x80 and up are negative and fail
  // the first test; where it is unsigned they fail the second, so non-ASCII is rejected either
  // way.
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  // An empty origin is rejected too, so the header is never sent without a value.
  return !value.empty() && printable ? std::string() : std::string("must be non-empty printable ASCII");
}

// serve hands the archive's file to its own HTTP server.
CLI::Validator file_only_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // URLs are rejected by the same is_url test that open_archive_source uses to pick an HTTP
        // source.
        return velmora_dat::archive::is_url(value) ? "serve serves a file; a URL is served by its own server already"
                                                   : std::string();
      },
      "", "file");
}

void add_namespace_option(CLI::App* command, Arguments& args) {
  command->add_option("--namespace", args.ns, kNamespaceHelp)
      ->type_name("NS")
      ->check(parse_validator("namespace", parse_namespace));
}

void add_type_option(CLI::App* command, Arguments& args) {
  command->add_option("--type", args.type, "Only entries of this type: a code in decimal or 0x-hex, or a name ls shows")
      ->type_name("CODE")
      ->check(type_validator());
}

void add_json_flag(CLI::App* command, Arguments& args, const char* what) {
  command->add_flag("--json", args.json, fmt::format("Write {} as JSON instead of a table", what));
}

int guarded_main(int argc, char** argv) {
  CLI::App app("Inspects QPK archives: lists, summarises, prints, extracts, checks and compares their entries", "qpk");
  // Exactly one subcommand must be given, so the dispatch below ever picks one branch.
  app.require_subcommand(1);
  velmora_cli::set_usage_failure(app, "qpk", kUsage);
  velmora_cli::set_version_flag(app, "qpk");
  velmora_cli::add_help_all_flag(app);
  app.footer("Exit status: 0 on success, 1 when the archive, an entry or an output fails (or verify finds a "
             "problem), 2 when the command line is rejected.");
  Arguments args;

  CLI::App* ls = add_command(app, "ls", "A row per entry in table order: namespace, id, type code and name, size, "
                                        "stored size, ratio (stored / size), flags", args);
  add_namespace_option(ls, args);
  add_type_option(ls, args);
  add_json_flag(ls, args, "the rows");
  velmora_cli::add_json_lines_flag(*ls, args.json_lines);

  CLI::App* stat = add_command(app, "stat", "Entries, bytes, stored bytes, ratio and pruned entries per namespace "
                                            "and type, with namespace and archive totals", args);
  add_json_flag(stat, args, "the statistics");

  CLI::App* cat = add_command(app, "cat", "Writes one entry's bytes (decompressed) to standard output", args);
  cat->add_option("ENTRY", args.target, "NS:ID: the namespace in display form, a colon, the id in hex (0x optional)")
      ->required()
      ->type_name("NS:ID")
      ->check(parse_validator("entry", parse_entry_ref));

  CLI::App* extract = add_command(app, "extract", "Writes every entry to DIR/<namespace folder>/<XXXXXXXX>.bin", args);
  extract->add_option("DIR", args.target, "Folder to write into; created when missing")->required()->type_name("DIR");
  add_namespace_option(extract, args);
  extract->footer(kExtractFooter);

  CLI::App* verify = add_command(app, "verify", "Checks every structural rule of the format and recovers every entry; "
                                                "prints one line per problem on standard error", args);
  verify->footer(kVerifyFooter);

  CLI::App* serve = add_command(app, "serve", "Serves the explorer page at / and the archive at /<its file name> "
                                              "(with Range requests) until Ctrl-C; prints the URL", args);
  // Replaces the shared ARCHIVE help and type name for serve and adds the file-only check.
  serve->get_option("ARCHIVE")->description("The QPK archive file")->type_name("PATH")->check(file_only_validator());
  serve->add_option("--host", args.serve.host, "Address to listen on")->type_name("HOST")->capture_default_str();
  // CLI::Range keeps the port within 0 to 65535, so 65536 is rejected at parse time.
  serve->add_option("--port", args.serve.port, "Port to listen on; 0 picks a free one")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  serve->add_option("--allow-origin", args.serve.allow_origin,
                    "Lets pages of ORIGIN ('https://example.org', or * for any) read the archive: sends "
                    "Access-Control-Allow-Origin and answers the browser's preflight. Off by default")
      ->type_name("ORIGIN")
      ->check(header_value_check);
  serve->footer("Only the page's own files, /qpk-serve.json (which names the archive for the page) and the archive "
                "are served; no request path is ever used as a file name.");

  CLI::App* diff = app.add_subcommand("diff", "Compares two archives: entries added, removed, changed, re-stored and "
                                              "unchanged, with byte deltas, per namespace and type");
  diff->add_option("OLD", args.archive, "The archive to compare against: a file or a URL")->required()->type_name("PATH|URL");
  diff->add_option("NEW", args.target, "The archive to compare: a file or a URL")->required()->type_name("PATH|URL");
  diff->add_flag("--list", args.list, "A row per added, removed, changed or re-stored entry instead of the summary");
  add_namespace_option(diff, args);
  add_type_option(diff, args);
  add_json_flag(diff, args, "the summary or the list");
  diff->add_flag("--exit-code", args.exit_code, "Exit with 1 when the archives differ, 0 when they are the same, 2 for "
                                                "a damaged archive or any other failure");
  diff->footer(kDiffFooter);

  // A status here means the run ends at parsing, and it is returned without any command running.
  if (const std::optional<int> status = velmora_cli::parse_command_line(app, argc, argv)) return *status;
  // Stays kFailure only if none of the branches below matches.
  int status = kFailure;
  if (ls->parsed()) status = run_ls(args);
  else if (stat->parsed()) status = run_stat(args);
  else if (cat->parsed()) status = run_cat(args);
  else if (extract->parsed()) status = run_extract(args);
  else if (verify->parsed()) status = run_verify(args);
  else if (diff->parsed()) return run_diff(args);
  else if (serve->parsed()) {
    // ServeOptions carries its own copy of the archive path, filled from the shared positional
    // here.
    args.serve.archive = args.archive;
    status = serve_archive(args.serve);
  }
  return finish_output(status);
}

}  // namespace

// Whatever escapes a command, such as running out of memory on a large archive, ends it with
// one "Error: ..." line and status 1.
int qpk_main(int argc, char** argv) {
  // Set before any command runs, so an interrupt during a progress bar ends the bar's line first.
  velmora_common::set_interrupt_hook(velmora_cli::end_bar_line_on_interrupt);
  return velmora_common::run_guarded([&] { return guarded_main(argc, argv); });
}

}  // namespace velmora_tools::qpk
