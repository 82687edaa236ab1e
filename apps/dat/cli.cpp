/*
 * Parses the dat command line with CLI11 into one shared Arguments value and runs the single
 * subcommand that was parsed. stat, ls, cat, extract, verify and show each open the DAT first,
 * while decode reads a standalone file instead. All subcommands bind to the same Arguments fields,
 * so target holds an ID, a folder or a file depending on which subcommand ran. Each run_ function
 * reports errors through failed and returns an exit status, which dat_main hands to finish_output.
 * The ID and type arguments are validated during parsing, which is why the run functions
 * dereference parse_id and parse_file_type without checking.
 */
#include "dat/cli.hpp"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "dat/inventory.hpp"
#include "dat/resource.hpp"
#include "dat/verify.hpp"
#include "velmora/cli/codes.hpp"
#include "velmora/cli/folder_writer.hpp"
#include "velmora/cli/command_line.hpp"
#include "velmora/cli/output.hpp"
#include "velmora/cli/progress.hpp"
#include "velmora/cli/terminal.hpp"
#include "velmora/common/output_file.hpp"
#include "velmora/common/input_file.hpp"
#include "velmora/common/posix_file.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::dat {

namespace {

using velmora_cli::Error;
using velmora_cli::error_line;
using velmora_cli::fail;
using velmora_cli::failed;
using velmora_cli::kFailure;
using velmora_cli::kSuccess;
using velmora_common::binary::Bytes;
using velmora_dat::DatFileType;

// Given to set_usage_failure for use when the command line is rejected; it names all seven
// subcommands.
constexpr const char* kUsage = "dat <stat|ls|cat|extract|verify|show> DAT ... | dat decode TYPE FILE";
// Used twice: in the help for decode's TYPE argument and in the message when decode refuses a
// type.
constexpr const char* kDecodedTypes = "GfxObj, SetupModel, Animation, MotionTable, PortalEnvCell, EnvCell or MotionKinematics";

// One value shared by every subcommand's options; only the fields the parsed subcommand binds get
// filled, and the rest keep their defaults.
struct Arguments {
  std::string dat;
  std::string target;  // ID for cat and show, DIR for extract, FILE for decode
  // Holds --type for ls and extract, or TYPE for decode; when empty, no type filter applies.
  std::string type;
  // Starts at ShowOptions' own default, so the default that capture_default_str shows in help is
  // the depth actually used when --bsp-depth is absent.
  std::uint32_t bsp_depth = ShowOptions{}.bsp_depth;
  bool json = false;
  // Bound only by ls, through add_json_lines_flag.
  bool json_lines = false;
};

// Turns a predicate into a CLI11 validator. An empty returned string means the value is accepted;
// anything else is the error text, for example "'0xZZ' is not a hexadecimal id". The empty
// description adds nothing to the help.
CLI::Validator text_validator(const char* name, const char* what, bool (*accepts)(const std::string&)) {
  return CLI::Validator(
      [what, accepts](std::string& value) -> std::string {
        return accepts(value) ? std::string() : fmt::format("'{}' is not {}", value, what);
      },
      "", name);
}

// With no --type this gives no filter. Otherwise it gives the parsed code, which exists because
// the option's validator already accepted the text.
std::optional<std::uint32_t> type_filter(const Arguments& args) {
  if (args.type.empty()) return std::nullopt;
  return velmora_cli::parse_file_type(args.type);
}

Result<DatDatabase> open_dat(const std::string& path) {
  auto db = DatDatabase::new_(path);
  // Puts the DAT path in front of the open error so the message names the file.
  if (!db) return fail(fmt::format("{}: {}", path, db.error().message()));
  return std::move(*db);
}

void print_json(const nlohmann::ordered_json& value) {
  // Replacement keeps the output valid UTF-8 whatever bytes a damaged file put in a text.
  velmora_cli::write_out(velmora_cli::json_text(value, 2) + "\n");
}

int run_stat(const Arguments& args) {
  auto db = open_dat(args.dat);
  if (!db) return failed(db.error());
  // Scans every file with no type filter, so the totals cover the whole DAT.
  const DatStats stats = compute_stats(*db, scan_files(*db));
  if (args.json) print_json(stats_json(stats));
  else fmt::print("{}", stats_text(stats));
  return kSuccess;
}

int run_ls(const Arguments& args) {
  auto db = open_dat(args.dat);
  if (!db) return failed(db.error());
  // The listing form is picked from --json and --json-lines.
  const std::vector<FileRow> rows = scan_files(*db, type_filter(args));
  print_listing(rows, velmora_cli::listing_form(args.json, args.json_lines));
  return kSuccess;
}

// The line that says why the file `id` could not be read.
std::string unreadable_line(const Arguments& args, std::uint32_t id, const velmora_dat::DatError& error) {
  // The id is padded to eight upper-case hex digits, so id 10 reads "file 0x0000000A".
  return fmt::format("{}: file 0x{:08X}: {}", args.dat, id, error.message());
}

// The file's bytes as get_file gives them.
Result<Bytes> fetch(const DatDatabase& db, const Arguments& args, std::uint32_t id) {
  auto bytes = db.get_file(id);
  if (!bytes) return fail(unreadable_line(args, id, bytes.error()));
  return std::move(*bytes);
}

int run_cat(const Arguments& args) {
  auto db = open_dat(args.dat);
  if (!db) return failed(db.error());
  // Dereferenced unchecked because the ID validator already rejected anything parse_id cannot
  // parse.
  auto bytes = fetch(*db, args, *velmora_cli::parse_id(args.target));
  if (!bytes) return failed(bytes.error());
  // Checked only after the file is read, so a bad or unreadable id is still reported when standard
  // output is a terminal.
  if (auto allowed = velmora_cli::binary_output_allowed(); !allowed) return failed(allowed.error());
  // Writes the raw bytes with no trailing newline.
  std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  return kSuccess;
}

// The ids extract writes, in ascending order: every one, or those of the --type.
std::vector<std::uint32_t> ids_to_extract(const DatDatabase& db, const Arguments& args) {
  const std::optional<std::uint32_t> only = type_filter(args);
  // The type filter is applied to ascending ids, so the files are extracted in id order.
  std::vector<std::uint32_t> ids = db.sorted_ids();
  if (only)
    std::erase_if(ids, [&](std::uint32_t id) { return DatFileType::from_id_in_dat(id, db.kind()).code != *only; });
  return ids;
}

// files and bytes count what was written; failures counts ids whose bytes could not be read.
struct ExtractCounts {
  std::uint64_t files = 0, bytes = 0, failures = 0;
};

// Writes the files, or gives the error that stopped it; a damaged file is reported and skipped,
// as the others are still worth having. The files before it are put in place first: should one
// of them fail, that failure is the one reported, as it comes first.
Result<ExtractCounts> extract_files(const DatDatabase& db, const Arguments& args, const std::vector<std::uint32_t>& ids,
                                    int folder, velmora_cli::ProgressBar& progress) {
  ExtractCounts counts;
  velmora_cli::FolderWriter writer;
  for (std::uint32_t id : ids) {
    if (auto bytes = db.get_file(id); !bytes) {
      if (auto placed = writer.put_in_place(); !placed) return tl::unexpected(std::move(placed.error()));
      error_line(unreadable_line(args, id, bytes.error()));
      ++counts.failures;
    } else {
      const std::string name = velmora_cli::id_file_name(id);
      // Builds the path shown in messages by joining target and name as paths, and converts the
      // result back to UTF-8.
      const std::string shown = velmora_common::utf8_of(velmora_common::path_from_utf8(args.target) / name);
      if (auto written = writer.write(folder, name, *bytes, shown); !written)
        return tl::unexpected(std::move(written.error()));
      ++counts.files;
      counts.bytes += bytes->size();
    }
    // Advances for written and skipped ids alike, so a full run reaches ids.size().
    progress.inc();
  }
  // Places the files written since the last unreadable id, or all of them if no id failed.
  if (auto placed = writer.put_in_place(); !placed) return tl::unexpected(std::move(placed.error()));
  if (auto synced = velmora_cli::sync_written_folder(folder, args.target); !synced)
    return tl::unexpected(std::move(synced.error()));
  return counts;
}

// A failed extraction leaves its bar where it stopped, on a line of its own above the error.
Result<ExtractCounts> extract_with_progress(const DatDatabase& db, const Arguments& args, int folder) {
  const std::vector<std::uint32_t> ids = ids_to_extract(db, args);
  velmora_cli::ProgressBar progress(ids.size());
  auto counts = extract_files(db, args, ids, folder, progress);
  if (counts)
    progress.finish_with_message(
        fmt::format("Done! Extracted {}/{} files (Unreadable {})", counts->files, ids.size(), counts->failures));
  return counts;
}

int run_extract(const Arguments& args) {
  auto db = open_dat(args.dat);
  if (!db) return failed(db.error());
  // The folder is opened before any id is scanned, so an unusable DIR fails before the progress
  // bar appears.
  auto folder = velmora_cli::open_output_folder(args.target);
  if (!folder) return failed(folder.error());
  auto counts = extract_with_progress(*db, args, folder->get());
  if (!counts) return failed(counts.error());
  fmt::print("Extracted {} files ({} bytes) to {}\n", counts->files, counts->bytes, args.target);
  // Files were written, but any unreadable id still makes the status 1, as the extract footer
  // states.
  return counts->failures == 0 ? kSuccess : kFailure;
}

VerifyReport verified_with_progress(const DatDatabase& db) {
  // Sized by every directory entry, because verify takes no --type.
  velmora_cli::ProgressBar progress(db.entries().size());
  VerifyReport report = verify_dat(db, &progress);
  progress.finish_with_message(
      fmt::format("Done! Verified {}/{} files (Problems {})", report.files, db.entries().size(), report.problem_count()));
  return report;
}

int run_verify(const Arguments& args) {
  auto db = open_dat(args.dat);
  if (!db) return failed(db.error());
  const VerifyReport report = verified_with_progress(*db);
  // The header problem comes before the per-file lines, as the verify footer describes.
  if (report.header_problem) fmt::print(stderr, "{}\n", *report.header_problem);
  for (const FileProblem& problem : report.problems) fmt::print(stderr, "{}\n", problem_line(problem));
  const std::string summary = fmt::format("{}: {} files, {} resources decoded, {} problems", args.dat, report.files,
                                          report.decoded, report.problem_count());
  // A clean summary goes to standard output with status 0. Otherwise the summary goes to standard
  // error after the problem lines, with status 1.
  if (report.problem_count() == 0) {
    fmt::print("{}\n", summary);
    return kSuccess;
  }
  fmt::print(stderr, "{}\n", summary);
  return kFailure;
}

// Prints the resource as text or JSON, or says why it does not decode as `type`.
int print_decoded(const Arguments& args, ResourceKind kind, ByteView bytes, const std::string& what, std::uint32_t type) {
  // bsp_depth limits how many BSP levels are expanded before deeper subtrees become node counts.
  auto tree = decode_to_json(kind, bytes, ShowOptions{args.bsp_depth});
  if (!tree)
    return failed(Error(
        fmt::format("{} does not decode as {}: {}", what, velmora_cli::file_type_label(type), tree.error().message())));
  if (args.json) print_json(*tree);
  else fmt::print("{}", json_to_text(*tree));
  return kSuccess;
}

int run_show(const Arguments& args) {
  auto db = open_dat(args.dat);
  if (!db) return failed(db.error());
  // Safe to dereference, as in run_cat, because the ID validator ran during parsing.
  const std::uint32_t id = *velmora_cli::parse_id(args.target);
  auto bytes = fetch(*db, args, id);
  if (!bytes) return failed(bytes.error());
  // The type comes from the id and the DAT's kind, not from the bytes.
  const std::uint32_t type = DatFileType::from_id_in_dat(id, db->kind()).code;
  const std::optional<ResourceKind> kind = decoded_kind(type);
  // Refused before any decoding is tried: a type with no ResourceKind has no decoder.
  if (!kind)
    return failed(Error(fmt::format("{}: file 0x{:08X} is a {} file; show decodes GfxObj, SetupModel, EnvCell, "
                                    "PortalEnvCell, Animation and MotionTable files",
                                    args.dat, id, velmora_cli::file_type_label(type))));
  return print_decoded(args, *kind, *bytes, fmt::format("{}: file 0x{:08X}", args.dat, id), type);
}

// The most bytes a resource can have: a DAT's directory and an archive's entry table both record
// a file's size in 32 bits. A larger file holds no resource `dat cat` or `qpk cat` wrote, and
// reading it would only use up memory.
constexpr std::uint64_t kMaxResourceBytes = std::numeric_limits<std::uint32_t>::max();

// The bytes of a resource file. Only a regular file is read, and only as many bytes as it had
// when opened: a device or a FIFO has no end to read up to.
Result<Bytes> read_resource_file(const std::string& path) {
  // Every refusal starts with the path, for example "x.bin: cannot read: ...".
  const auto refused = [&](const std::string& why) -> Result<Bytes> { return fail(fmt::format("{}: {}", path, why)); };
  const auto unreadable = [&](const velmora_common::IoError& error) { return refused("cannot read: " + error.message()); };
  auto file = velmora_common::open_regular_input(path);
  if (!file) return unreadable(file.error());
  auto length = velmora_common::posix::file_length(file->get());
  if (!length) return unreadable(length.error());
  // Exactly 4294967295 bytes is still read; 4294967296 bytes is refused before any allocation.
  if (*length > kMaxResourceBytes)
    return refused(fmt::format("{} bytes, more than a resource can hold ({} bytes)", *length, kMaxResourceBytes));
  // After the check above, the length is at most 2^32−1, which a 32-bit or wider size_t holds.
  Bytes bytes(static_cast<std::size_t>(*length));
  // Reads exactly the length measured at open, starting at offset 0, so bytes added later are not
  // read.
  if (auto read = velmora_common::posix::read_exact_at(file->get(), bytes.data(), bytes.size(), 0); !read)
    return unreadable(read.error());
  return bytes;
}

// Raw resource bytes, as `qpk cat` or `dat cat` write them, decoded as the given type.
int run_decode(const Arguments& args) {
  // Dereferenced unchecked because TYPE's validator already accepted the text.
  const std::uint32_t type = *velmora_cli::parse_file_type(args.type);
  const std::optional<ResourceKind> kind = decoded_kind(type);
  // A known type with no decoder is refused with the list of types that do decode.
  if (!kind)
    return failed(
        Error(fmt::format("type {} does not decode; decode takes {}", velmora_cli::file_type_label(type), kDecodedTypes)));
  auto bytes = read_resource_file(args.target);
  if (!bytes) return failed(bytes.error());
  return print_decoded(args, *kind, *bytes, args.target, type);
}

// Every subcommand made here takes the DAT path as its first positional argument, bound to the
// shared args.dat; decode is added separately because it takes no DAT.
CLI::App* add_command(CLI::App& app, const char* name, const char* description, Arguments& args) {
  CLI::App* command = app.add_subcommand(name, description);
  command->add_option("DAT", args.dat, "The DAT file")->required()->type_name("PATH");
  return command;
}

// The same validator runs in ls, extract and decode through the type option, and here through
// parse_id. A value it rejects makes the command line fail with status 2, according to the footer.
void add_id(CLI::App* command, Arguments& args) {
  command->add_option("ID", args.target, "The file id in hex, 0x optional")
      ->required()
      ->type_name("ID")
      ->check(text_validator("id", "a hexadecimal id", [](const std::string& v) { return velmora_cli::parse_id(v).has_value(); }));
}

// Accepts a decimal code, a 0x-hex code or a type name.
void add_type(CLI::App* command, Arguments& args) {
  command->add_option("--type", args.type, "Only files of this type: a code in decimal or 0x-hex, or a name ls shows")
      ->type_name("CODE")
      ->check(text_validator("type", "a type code or name",
                             [](const std::string& v) { return velmora_cli::parse_file_type(v).has_value(); }));
}

void add_json_flag(CLI::App* command, Arguments& args, const char* what) {
  command->add_flag("--json", args.json, fmt::format("Write {} as JSON instead of text", what));
}

void add_bsp_depth(CLI::App* command, Arguments& args) {
  // Values outside 0 to kMaxBspDepth are rejected during parsing.
  command->add_option("--bsp-depth", args.bsp_depth, "BSP tree levels shown; deeper nodes are summarised by count")
      ->type_name("N")
      ->check(CLI::Range(std::uint32_t{0}, ShowOptions::kMaxBspDepth))
      ->capture_default_str();
}

}  // namespace

int dat_main(int argc, char** argv) {
  // Installed before any subcommand can draw a progress bar.
  velmora_common::set_interrupt_hook(velmora_cli::end_bar_line_on_interrupt);
  CLI::App app("Inspects DAT files: summarises, lists, prints, extracts, checks and decodes their files", "dat");
  // Exactly one subcommand must be given, so exactly one of the parsed() branches below runs.
  app.require_subcommand(1);
  velmora_cli::set_usage_failure(app, "dat", kUsage);
  velmora_cli::set_version_flag(app, "dat");
  velmora_cli::add_help_all_flag(app);
  app.footer("Exit status: 0 on success, 1 when the DAT, a file or an output fails (or verify finds a problem), 2 "
             "when the command line is rejected.");
  Arguments args;

  CLI::App* stat = add_command(app, "stat", "The header, the kind the converter sees, the directory's shape, files "
                                            "and bytes per type, LRS-compressed files and fragmentation", args);
  add_json_flag(stat, args, "the summary");

  CLI::App* ls = add_command(app, "ls", "A row per file in id order: id, type code and name, size, stored size, "
                                        "LRS flag, first block's offset, number of blocks", args);
  add_type(ls, args);
  add_json_flag(ls, args, "the rows");
  velmora_cli::add_json_lines_flag(*ls, args.json_lines);

  CLI::App* cat = add_command(app, "cat", "Writes one file's bytes (LRS-decompressed) to standard output, which "
                                          "must not be a terminal", args);
  add_id(cat, args);

  CLI::App* extract = add_command(app, "extract", "Writes every file as DIR/XXXXXXXX.bin", args);
  extract->add_option("DIR", args.target, "Folder to write into; created when missing")->required()->type_name("DIR");
  add_type(extract, args);
  extract->footer("Files are named by id, eight upper-case hex digits. Existing files are overwritten; symbolic "
                  "links are not followed. A file that cannot be read is reported and skipped (exit status 1).");

  CLI::App* verify = add_command(app, "verify", "Reads every file's chain and decodes every graphics object, setup "
                                                "model, indoor cell, animation and motion table as the converter "
                                                "does; one line per problem on standard error", args);
  verify->footer("Problem lines read '0xXXXXXXXX TYPE: what is wrong', after one for a header whose magic is not a "
                 "DAT's; a summary line follows. Run it when the converter reports skipped files or resources "
                 "stored unstripped.");

  CLI::App* show = add_command(app, "show", "Decodes one graphics object, setup model, indoor cell, animation or "
                                            "motion table and prints its fields", args);
  add_id(show, args);
  add_json_flag(show, args, "the resource");
  add_bsp_depth(show, args);

  CLI::App* decode = app.add_subcommand("decode", "Decodes raw resource bytes from a file (as qpk cat or dat cat write "
                                                  "them) as the given type and prints their fields");
  decode->add_option("TYPE", args.type, fmt::format("The type: {}, by name or code", kDecodedTypes))
      ->required()
      ->type_name("TYPE")
      ->check(text_validator("type", "a type code or name",
                             [](const std::string& v) { return velmora_cli::parse_file_type(v).has_value(); }));
  decode->add_option("FILE", args.target, "The file holding the resource's bytes")->required()->type_name("PATH");
  add_json_flag(decode, args, "the resource");
  add_bsp_depth(decode, args);

  // A status here ends the run before any subcommand runs.
  if (const std::optional<int> status = velmora_cli::parse_command_line(app, argc, argv)) return *status;
  // Kept only if no branch below matches.
  int status = kFailure;
  if (stat->parsed()) status = run_stat(args);
  else if (ls->parsed()) status = run_ls(args);
  else if (cat->parsed()) status = run_cat(args);
  else if (extract->parsed()) status = run_extract(args);
  else if (verify->parsed()) status = run_verify(args);
  else if (show->parsed()) status = run_show(args);
  else if (decode->parsed()) status = run_decode(args);
  return velmora_cli::finish_output(status);
}

}  // namespace velmora_tools::dat
