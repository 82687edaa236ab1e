#include "driver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "entries.hpp"
#include "input_namespace.hpp"
#include "kinematics.hpp"
#include "safeguards.hpp"
#include "logging.hpp"
#include "velmora/cli/terminal.hpp"
#include "velmora/common/binary.hpp"
#include "velmora/common/output_file.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/archive/manifest.hpp"
#include "worker_pool.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_cli::write_stderr_line;
using velmora_cli::write_warning_line;
using velmora_common::binary::Bytes;
using velmora_common::binary::debug_quote;
using velmora_dat::archive::FrameOptions;
using velmora_dat::archive::QpkStreamWriter;
using velmora_dat::archive::StoredPayload;
using velmora_dat::manifest::StripperManifest;

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string quoted(const std::filesystem::path& path) { return debug_quote(velmora_common::utf8_of(path)); }

// Every failure of the archive writer names the archive it was writing.
ToolError archive_error(const std::filesystem::path& output, const velmora_dat::DatError& error) {
  return ToolError::QpkWrite{velmora_common::utf8_of(output), error.message()};
}

[[nodiscard]] ToolResult<void> ensure_output_directory(const std::filesystem::path& output) {
  const std::filesystem::path parent = output.parent_path();
  struct stat info;
  if (parent.empty() || ::stat(velmora_common::utf8_of(parent).c_str(), &info) == 0) return {};
  // create_directories creates with mode 0777 before the umask, like mkdir -p.
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return tl::unexpected(ToolError::Io{velmora_dat::IoError::from_errno(error.value())});
  return {};
}

// Writing the archive over one of the inputs would destroy the input before it is read.
[[nodiscard]] ToolResult<void> refuse_output_over_input(const Dat2QpkOptions& options) {
  std::vector<std::string> inputs;
  for (const DatInputSpec& spec : options.inputs) inputs.push_back(velmora_common::utf8_of(spec.path));
  const auto same = velmora_common::same_file_as_input(velmora_common::utf8_of(options.output), inputs);
  if (!same) return {};
  return tl::unexpected(ToolError::Validation{fmt::format("the output {} is the same file as the input {}",
                                                          quoted(options.output), quoted(options.inputs[*same].path))});
}


[[nodiscard]] ToolResult<LoadedDatInput> open_input(DatInputSpec spec) {
  say("Opening {}...", quoted(spec.path));
  auto database = velmora_dat::DatDatabase::new_(velmora_common::utf8_of(spec.path));
  if (!database) return tl::unexpected(ToolError::DatOpen{velmora_common::utf8_of(spec.path), database.error().message()});
  auto ns = resolve_namespace(spec.namespace_, spec.path, database->kind());
  if (!ns) return tl::unexpected(ns.error());
  return LoadedDatInput{std::move(spec.path), std::move(*ns), std::move(*database)};
}

void announce_namespace(const LoadedDatInput& input) {
  const velmora_dat::DatHeader& header = input.database.header();
  say("Using namespace '{}' for {} (magic=0x{:08X}, block_size={}, dataset={})", input.namespace_,
      quoted(input.path), header.magic, header.block_size, header.dataset);
}

// Any header is read as a DAT's, but one without the DAT magic is most likely not a DAT at all;
// if its directory happens to load, the user should still hear that.
void warn_unless_dat_magic(const LoadedDatInput& input) {
  const std::uint32_t magic = input.database.header().magic;
  if (magic == velmora_dat::kDatMagic) return;
  write_warning_line(fmt::format("{} has magic 0x{:08X}, not a DAT's 0x{:08X}; it is read as a DAT all the same",
                                 quoted(input.path), magic, velmora_dat::kDatMagic));
}

// Opens every input in command-line order; all stay open for the rest of the run.
[[nodiscard]] ToolResult<std::vector<LoadedDatInput>> load_inputs(std::vector<DatInputSpec> specs) {
  std::vector<LoadedDatInput> loaded;
  std::set<std::string> namespaces;
  for (DatInputSpec& spec : specs) {
    auto input = open_input(std::move(spec));
    if (!input) return tl::unexpected(input.error());
    if (!namespaces.insert(input->namespace_).second)
      return tl::unexpected(
          ToolError::Validation{fmt::format("duplicate namespace '{}' in dat2qpk inputs", input->namespace_)});
    announce_namespace(*input);
    warn_unless_dat_magic(*input);
    loaded.push_back(std::move(*input));
  }
  return loaded;
}

std::size_t count_ids(const std::vector<LoadedDatInput>& inputs) {
  std::size_t total = 0;
  for (const LoadedDatInput& input : inputs) total += input.database.entries().size();
  return total;
}

// The asset's bytes, or why there are none.
[[nodiscard]] ToolResult<Bytes> derive_kinematics_asset(const velmora_dat::DatDatabase& portal) {
  auto kinematics = gather_motion_kinematics(portal);
  if (!kinematics) return tl::unexpected(std::move(kinematics.error()));
  return serialize_motion_kinematics(*kinematics);
}

// The motion kinematics asset, derived from the first input named exactly "eor/portal" whatever
// the profile keeps of it. It reads nothing but that input, so it is derived and compressed on
// the pool while the entries are processed instead of after them, when only its derivation and
// its compression (most of a second at the highest levels, for a few MB) would be left to run;
// the archive gets it after the last entry all the same. Without a portal input there is no
// asset and nothing is said about it.
class KinematicsAsset {
 public:
  KinematicsAsset(const std::vector<LoadedDatInput>& inputs, FrameOptions frame)
      : portal_(std::find_if(inputs.begin(), inputs.end(),
                             [](const LoadedDatInput& input) { return is_portal_namespace(input.namespace_); })),
        has_portal_(portal_ != inputs.end()),
        compressor_(frame),
        derivation_(has_portal_ ? 1 : 0, [this](std::size_t) { derive(); }) {}

  // Stores the asset under "velmora/core" once it is derived; its derivation's failure, if any.
  [[nodiscard]] ToolResult<void> add_to(QpkStreamWriter& writer, const std::filesystem::path& output) {
    derivation_.wait();
    if (!has_portal_) return {};
    if (exception_) std::rethrow_exception(exception_);
    ToolResult<StoredPayload>& payload = *payload_;  // set when no exception was
    if (!payload) return tl::unexpected(std::move(payload.error()));
    auto added = writer.write_stored(kKinematicsNamespace, kKinematicsFileId, kKinematicsFileType,
                                     std::move(*payload), false);
    if (!added) return tl::unexpected(archive_error(output, added.error()));
    return {};
  }

 private:
  void derive() noexcept {
    try {
      payload_ = derive_kinematics_asset(portal_->database).map([this](Bytes bytes) {
        return compressor_.prepare(std::move(bytes));
      });
    } catch (...) {
      // Nothing may leave a body run on the pool. Carried over and thrown again on the driver's
      // thread, a failure here (memory running out) ends the run as it would have there.
      exception_ = std::current_exception();
    }
  }

  std::vector<LoadedDatInput>::const_iterator portal_;
  bool has_portal_;
  PayloadCompressor compressor_;
  std::optional<ToolResult<StoredPayload>> payload_;
  std::exception_ptr exception_;
  PoolBatch derivation_;  // last: it ends before what it fills goes
};

// The worker count the environment sets. One that is not a count is logged at warn level and
// every processor is used.
WorkerLimit worker_limit_from_env() {
  auto limit = WorkerLimit::from_env();
  if (limit) return std::move(*limit);
  tool_logger().warn("Ignoring {}; using every processor", limit.error().message());
  return WorkerLimit();
}

// What this run stores for an entry before compression, looked up by namespace and id.
CurrentBytes current_bytes(const std::vector<LoadedDatInput>& inputs, bool prune) {
  return [&inputs, prune](std::string_view ns, std::uint32_t id) -> std::optional<Bytes> {
    for (const LoadedDatInput& input : inputs)
      if (input.namespace_ == ns) return bytes_to_store(input, prune, id);
    return std::nullopt;
  };
}

// Every input's entries, input after input; the writer's first failure ends it.
[[nodiscard]] ToolResult<void> process_inputs(const std::vector<LoadedDatInput>& inputs, EntryContext& context,
                                              QpkStreamWriter& writer, const std::filesystem::path& output) {
  for (const LoadedDatInput& input : inputs)
    if (auto processed = process_input(input, context, writer); !processed)
      return tl::unexpected(archive_error(output, processed.error()));
  return {};
}

// A damaged earlier archive does not stop the run: what it cannot give is compressed afresh,
// and the first damage met is said once.
void warn_of_damage(ReuseSource& reuse) {
  if (const std::optional<velmora_cli::Error> damage = reuse.take_damage()) write_warning_line(damage->message());
}

// Skipped files and resources stored unstripped are logged one by one at warn level, which is
// off by default; these lines say that something was left out or kept as read whatever the
// filter.
void report_shortfalls(const EntryContext& context) {
  if (const std::size_t skipped = context.skipped.load(); skipped != 0)
    write_warning_line(fmt::format(
        "{} file(s) could not be read and were skipped; run with DAT2QPK_LOG=warn to list them", skipped));
  if (const std::size_t unstripped = context.unstripped.load(); unstripped != 0)
    write_warning_line(fmt::format("{} resource(s) could not be stripped and were stored as read; run with "
                                   "DAT2QPK_LOG=warn to list them",
                                   unstripped));
}

}  // namespace

ToolResult<void> run(Dat2QpkOptions options, const RunHooks& hooks) {
  if (auto refused = refuse_output_over_input(options); !refused) return refused;
  if (!options.force)
    if (auto refused = refuse_to_replace_other_files(options.output); !refused) return refused;
  if (auto ready = ensure_output_directory(options.output); !ready) return ready;
  return process_inputs_with_boot_landblock(std::move(options.inputs), options.output, options.profile,
                                            options.boot_landblock, {options.compression_level, options.checksum},
                                            options.reuse_from, hooks);
}

[[nodiscard]] ToolResult<void> process_inputs_with_boot_landblock(std::vector<DatInputSpec> inputs,
                                                    const std::filesystem::path& output, ArchiveProfile profile,
                                                    std::uint32_t boot_landblock, FrameOptions frame,
                                                    const std::optional<std::filesystem::path>& reuse_from,
                                                    const RunHooks& hooks) {
  const std::optional<StripperManifest> manifest = manifest_for(profile, boot_landblock);

  const InputStamps stamps(inputs);
  auto loaded = load_inputs(std::move(inputs));
  if (!loaded) return tl::unexpected(loaded.error());
  if (hooks.inputs_opened) hooks.inputs_opened();
  const std::size_t total = count_ids(*loaded);
  const bool prune = profile_row(profile).strips;
  // Opened before the output's temporary exists, and read while the new archive is written
  // beside it: OLD may be the output itself, replaced only once the new archive is finished.
  std::optional<ReuseSource> reuse;
  if (reuse_from) {
    reuse.emplace(*reuse_from, frame);
    const velmora_cli::Result<void> usable = reuse->check_frames(current_bytes(*loaded, prune));
    warn_of_damage(*reuse);  // met while the frames were checked, so said first
    if (!usable) write_warning_line(usable.error().message());
  }

  // The bar's layout is fixed in code, so unlike a user-supplied template it cannot be
  // rejected here.
  velmora_cli::ProgressBar progress(total, {.style_variable = kLogStyleVariable, .final_line_off_terminal = true});
  say("Packing {} DAT input(s) into {}", loaded->size(), quoted(output));

  // The archive goes to a temporary that replaces the output only once it is finished, so a
  // failed or interrupted run leaves whatever the output held before.
  auto target = velmora_common::OutputFile::create(velmora_common::utf8_of(output));
  if (!target) return tl::unexpected(archive_error(output, velmora_dat::DatError::Io{target.error()}));
  auto descriptor = target->take_descriptor();
  if (!descriptor) return tl::unexpected(archive_error(output, velmora_dat::DatError::Io{descriptor.error()}));
  auto writer = QpkStreamWriter::create(std::move(*descriptor), {.level = frame.level, .checksum = frame.checksum});
  if (!writer) return tl::unexpected(archive_error(output, writer.error()));

  EntryContext context{progress, manifest ? &*manifest : nullptr, prune, {}, {}, {}, {},
                       PayloadCompressor(frame), reuse ? &*reuse : nullptr};
  const WorkerLimit worker_limit = worker_limit_from_env();
  KinematicsAsset kinematics(*loaded, frame);
  const ToolResult<void> processed = process_inputs(*loaded, context, *writer, output);
  if (reuse) warn_of_damage(*reuse);
  if (!processed) return processed;

  if (auto added = kinematics.add_to(*writer, output); !added) return added;

  if (auto finished = std::move(*writer).finish(); !finished)
    return tl::unexpected(archive_error(output, finished.error()));
  if (reuse) reuse->close();
  // The inputs are compared after the slow sync, as close to the rename as can be.
  if (auto synced = target->sync(); !synced)
    return tl::unexpected(archive_error(output, velmora_dat::DatError::Io{synced.error()}));
  if (auto unchanged = stamps.check_unchanged(); !unchanged) return unchanged;
  if (auto placed = target->commit(velmora_common::AfterCommit::RunSucceeded); !placed)
    return tl::unexpected(archive_error(output, velmora_dat::DatError::Io{placed.error()}));

  progress.finish_with_message(fmt::format("Done! Kept {}/{} files (Pruned {}, Profile {})", context.kept.load(),
                                           total, context.pruned.load(), profile_display_name(profile)));
  if (reuse)
    write_stderr_line(fmt::format("Reused {} of {} entries from {}", reuse->reused(), context.kept.load(),
                                  quoted(reuse->path())));
  report_shortfalls(context);
  return {};
}

}  // namespace velmora_tools::dat2qpk
