/*
 * Parses mkdat's command line and writes a synthetic portal DAT and, optionally, a cell DAT.
 * guarded_main declares the options with CLI11 and hands the filled Arguments to generate.
 * generate refuses a cell path that lands on the portal file before anything is written, then
 * plans and writes the portal DAT. It then plans the cell DAT at half the byte budget against the
 * portal plan's references. write_planned applies the optional patch, then scattering, then writes
 * with a progress bar and prints the report lines.
 */
#include "mkdat/cli.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "mkdat/patch.hpp"
#include "mkdat/writer.hpp"
#include "velmora/cli/command_line.hpp"
#include "velmora/cli/output.hpp"
#include "velmora/cli/progress.hpp"
#include "velmora/cli/terminal.hpp"
#include "velmora/common/binary.hpp"
#include "velmora/common/fatal.hpp"
#include "velmora/common/output_file.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::mkdat {

namespace {

using velmora_cli::kSuccess;
// Repeated in every parse error message by failure_message; bracketed parts are optional, and
// CELL_DAT may be left off.
constexpr const char* kUsage =
    "mkdat [--seed N] [--scale MB] [--fragment PERCENT] [--mix standard|graphics] [--patch PERCENT [--patch-seed N]] "
    "PORTAL_DAT [CELL_DAT]";
// A DAT's offsets are 32-bit: stay clear of 4 GiB with room for the directory.
constexpr std::uint64_t kMaxScale = 3800;
// Scales and reported sizes are in MiB: --scale 8 plans 8,388,608 bytes for the portal DAT.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Printed by --help after the option list.
constexpr const char* kFooter =
    "The portal DAT holds, by share of its bytes: textures 34%, graphics objects (physics and drawing BSP trees) "
    "20%, animations (two in three with root frames) 12%, sounds 10%, setup models (placements, hooks, lights) 5%, "
    "indoor cells with static objects 4%, motion tables whose cycles name those animations 3%, palettes, surfaces, "
    "surface textures and other tables the rest, plus the small profile's game tables and the iteration record. "
    "The cell DAT holds landblocks, landblock infos and indoor cells with static objects, for the landblocks "
    "around the map's edges and in rings around 0xA9B4. One file in twenty is stored LRS-compressed; a few "
    "graphics objects and indoor cells are cut short, as damaged files to be stored as read. With --fragment, that "
    "share of files has its blocks scattered through the file, as in a DAT patched for years; the others are stored "
    "in one run of blocks each. With --patch, mkdat writes the patched twin of the DATs it would make with the same "
    "seed, scale and fragment share: about that share of files rewritten with new content of the same kind (every "
    "one then differs from the original), about a tenth of that share removed, and a tenth of that share added as "
    "new files at fresh ids, all drawn from --patch-seed; setup models, motion tables, animations, landblock records and the fixed game "
    "tables are never removed. A line per DAT gives how many files were rewritten, added and removed. With --mix "
    "graphics, graphics objects are about a third of the portal DAT's files and its largest share of bytes, and the "
    "other kinds shrink in proportion. The same seed, scale, fragment share, mix and patch give the same bytes; "
    "--patch 0 gives the unpatched DAT.";

// Filled by CLI11 in guarded_main; these defaults match the options' default_val.
struct Arguments {
  std::uint64_t seed = 1;
  std::uint64_t scale = 8;
  std::uint32_t fragment = 0;
  // Empty unless --patch is given; --patch 0 still sets it, so patch_plan runs with a zero share.
  std::optional<std::uint32_t> patch;
  std::uint64_t patch_seed = 1;
  // Set from the --mix string after parsing, not by CLI11 directly.
  Mix mix = Mix::Standard;
  std::string portal;
  // Empty means that only the portal DAT is written.
  std::string cell;
  bool verbose = false;
};

// Replaces CLI11's failure text with "error: WHAT", then the usage and the --help hint, each after
// a blank line.
std::string failure_message(const CLI::App*, const CLI::Error& error) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", error.what(), kUsage);
}

void print_report(const std::string& path, const DatReport& report, bool verbose) {
  // Sizes in MiB with one decimal: 13,107,200 bytes print as 12.5 MB.
  fmt::print("{}: {} files, {:.1f} MB ({} LRS-compressed, {} cut short", path, report.files,
             static_cast<double>(report.bytes) / kMiB, report.lrs, report.damaged);
  // The scattered count appears only when it is nonzero.
  if (report.scattered > 0) fmt::print(", {} scattered", report.scattered);
  fmt::print(")\n");
  if (!verbose) return;
  // One indented line per kind in report.per_kind's order, only with --verbose.
  for (const auto& [kind, totals] : report.per_kind)
    fmt::print("  {:>8} {:<20} {:>10.1f} MB\n", totals.files, kind_name(kind), static_cast<double>(totals.bytes) / kMiB);
}

// The bar counts files; it ends once the DAT is in place. A failure leaves it where it stopped.
velmora_cli::Result<DatReport> written_with_progress(const std::string& path, const velmora_dat::DatHeader& header,
                                                     const DatPlan& plan, const Arguments& args) {
  // The bar's total is the planned file count; write_dat advances it through the pointer it is
  // given.
  velmora_cli::ProgressBar progress(plan.files.size());
  auto report = write_dat(path, header, plan, args.seed, args.fragment, &progress);
  // On failure the bar stays unfinished, so the later Error line follows what it last showed.
  if (report)
    progress.finish_with_message(fmt::format("Done! Wrote {}/{} files to {}", report->files, plan.files.size(), path));
  return report;
}

// Patches (when asked), scatters and writes one planned DAT, then reports it.
velmora_cli::Result<void> write_planned(const std::string& path, const velmora_dat::DatHeader& header, DatPlan plan,
                                        const Arguments& args) {
  // The patch comes before scattering, so the fragment share is applied to the patched set of
  // files.
  std::optional<PatchReport> patched;
  if (args.patch) patched = patch_plan(plan, args.seed, args.patch_seed, *args.patch);
  scatter_files(plan, args.seed, args.fragment);
  auto written = written_with_progress(path, header, plan, args);
  // A failed write returns before any report line for that DAT.
  if (!written) return tl::unexpected(std::move(written.error()));
  print_report(path, *written, args.verbose);
  if (patched)
    fmt::print("{}: patched: {} rewritten, {} added, {} removed\n", path, patched->rewritten, patched->added,
               patched->removed);
  return {};
}

// "Error: ..." as the guard of mkdat_main words what escapes it, after what was printed so far.
int failed_after_output(const velmora_cli::Error& error) {
  // Used once output has begun, so the message follows the bar and report lines instead of going
  // through CLI11.
  velmora_cli::write_stderr_line(fmt::format("Error: {}", error.message()));
  return velmora_cli::kFailure;
}

// Where writing `path` lands: the end of its chain of symbolic links, which need not exist yet,
// with its folders resolved. Bounded as the kernel bounds the links it follows.
std::filesystem::path landing_place(std::filesystem::path path) {
  // A chain a -> b -> c stops at c, or after this many hops in a loop of links.
  constexpr int kMaxLinkHops = 40;
  std::error_code error;
  // is_symlink is false for a path that does not exist, which ends the walk at a file not yet
  // created.
  for (int hop = 0; hop < kMaxLinkHops && std::filesystem::is_symlink(path, error); ++hop) {
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) break;
    // A relative target is taken from the link's folder: out/a.dat -> b.dat gives out/b.dat.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  // weakly_canonical resolves the existing leading folders and keeps the rest lexical; on error,
  // the lexically normal path is still fit to compare.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

// Both DATs written to one file would leave only the cell DAT in it: the same path twice, a
// link to the other path, or a second name (hard link) of the same file.
bool one_file_named_twice(const std::string& portal, const std::string& cell) {
  // The portal is passed as the only input; a found match means the cell path names the same file,
  // as a hard link does.
  const std::string inputs[] = {portal};
  // Landing places are compared as well, for a cell path that does not exist yet but leads to the
  // portal's place.
  return velmora_common::same_file_as_input(cell, inputs).has_value() || landing_place(velmora_common::path_from_utf8(portal)) == landing_place(velmora_common::path_from_utf8(cell));
}

int generate(const Arguments& args) {
  // Checked before anything is written, so a refused run leaves both paths untouched.
  if (!args.cell.empty() && one_file_named_twice(args.portal, args.cell)) {
    velmora_cli::error_line(fmt::format("the cell DAT {} is the same file as the portal DAT {}",
                                        velmora_common::binary::debug_quote(args.cell),
                                        velmora_common::binary::debug_quote(args.portal)));
    return velmora_cli::kFailure;
  }
  DatPlan portal = plan_portal(args.seed, args.scale * kMiB, args.mix);
  // Copied before the plan is moved into write_planned and patched, so the cell DAT refers to the
  // unpatched portal ids.
  const References refs = portal.refs;  // what the cell DAT's objects name: the unpatched portal ids
  if (auto written = write_planned(args.portal, velmora_synth::portal_header(), std::move(portal), args); !written)
    return failed_after_output(written.error());
  if (args.cell.empty()) return kSuccess;
  // The cell DAT gets half the byte budget: --scale 8 gives 4,194,304 bytes.
  auto written = write_planned(args.cell, velmora_synth::cell_header(), plan_cell(args.seed, args.scale * kMiB / 2, refs), args);
  return written ? kSuccess : failed_after_output(written.error());
}

int guarded_main(int argc, char** argv) {
  CLI::App app("Writes a synthetic portal DAT and, when CELL_DAT is given, a cell DAT with a realistic mix of "
               "resources",
               "mkdat");
  velmora_cli::set_version_flag(app, "mkdat");
  app.failure_message(failure_message);
  app.footer(kFooter);
  Arguments args;
  app.add_option("PORTAL_DAT", args.portal, "Portal DAT to write")->required()->type_name("PATH");
  app.add_option("CELL_DAT", args.cell, "Cell DAT to write, about half the portal DAT's size")->type_name("PATH");
  app.add_option("--seed", args.seed, "Seed of every random choice")->type_name("N")->default_val(1);
  app.add_option("--scale", args.scale, "Approximate size of the portal DAT in MB (MiB)")
      ->type_name("MB")
      ->default_val(8)
      ->check(CLI::Range(std::uint64_t{1}, kMaxScale));
  app.add_option("--fragment", args.fragment, "Share of files, in percent, whose blocks are scattered through the file")
      ->type_name("PERCENT")
      ->default_val(0)
      ->check(CLI::Range(std::uint32_t{0}, std::uint32_t{100}));
  // There is no default_val, so args.patch stays empty unless --patch is given.
  CLI::Option* patch = app.add_option("--patch", args.patch,
                                      "Write the patched twin: about this share of files, in percent, rewritten; "
                                      "about a tenth of it removed, a tenth of it added")
                           ->type_name("PERCENT")
                           ->check(CLI::Range(std::uint32_t{0}, std::uint32_t{100}));
  app.add_option("--patch-seed", args.patch_seed, "Seed of the patch's choices and new content")
      ->type_name("N")
      ->default_val(1)
      ->needs(patch);
  std::string mix = "standard";
  app.add_option("--mix", mix, "Mix of the portal DAT: standard, or graphics (a third of the files graphics objects)")
      ->type_name("MIX")
      ->default_val("standard")
      ->check(CLI::IsMember({"standard", "graphics"}));
  app.add_flag("-v,--verbose", args.verbose, "Also print the files and bytes of each kind");
  // A returned status, for help, the version or a parse error, ends the run before anything is
  // written.
  if (auto status = velmora_cli::parse_command_line(app, argc, argv)) return *status;
  // IsMember leaves only two spellings, so anything but "graphics" is standard.
  args.mix = mix == "graphics" ? Mix::Graphics : Mix::Standard;
  return generate(args);
}

}  // namespace

// Any failure, thrown by the builder or by running out of memory, ends the run with one
// "Error: ..." line and status 1.
int mkdat_main(int argc, char** argv) {
  // Installed before any progress bar is drawn.
  velmora_common::set_interrupt_hook(velmora_cli::end_bar_line_on_interrupt);
  return velmora_common::run_guarded([&] { return guarded_main(argc, argv); });
}

}  // namespace velmora_tools::mkdat
