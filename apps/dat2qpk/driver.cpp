#include "driver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "entries.hpp"
#include "kinematics.hpp"
#include "velmora/common/binary.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/archive/manifest.hpp"
#include "velmora/dat/namespace.hpp"
#include "worker_pool.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_common::binary::Bytes;
using velmora_common::binary::debug_quote;
using velmora_dat::DatKind;
using velmora_dat::archive::QpkStreamWriter;
using velmora_dat::manifest::StripperManifest;

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string quoted(const std::filesystem::path& path) { return debug_quote(path.string()); }

ToolResult<void> ensure_output_directory(const std::filesystem::path& output) {
  const std::filesystem::path parent = output.parent_path();
  struct stat info;
  if (parent.empty() || ::stat(parent.c_str(), &info) == 0) return {};
  // create_directories creates with mode 0777 before the umask, like mkdir -p.
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return tl::unexpected(ToolError::io(velmora_dat::IoError::from_errno(error.value())));
  return {};
}

std::optional<StripperManifest> manifest_for(ArchiveProfile profile, std::uint32_t boot_landblock) {
  switch (profile) {
    case ArchiveProfile::Pruned: return StripperManifest::logic_only();
    case ArchiveProfile::Full: return std::nullopt;
    case ArchiveProfile::Micro: return StripperManifest::micro();
    case ArchiveProfile::Boot: return StripperManifest::boot(boot_landblock);
  }
  return std::nullopt;
}

// The last path component, ignoring trailing separators and "." components; empty when the
// path has no final name (empty, a root, or ending in "..").
std::string_view final_name(std::string_view path) {
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == ".." ? std::string_view() : name;
}

std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ToolResult<LoadedDatInput> open_input(DatInputSpec spec) {
  say("Opening {}...", quoted(spec.path));
  auto database = velmora_dat::DatDatabase::new_(spec.path.string());
  if (!database) return tl::unexpected(ToolError::dat_open(spec.path, database.error().message()));
  auto ns = resolve_namespace(spec.namespace_, spec.path, database->kind());
  if (!ns) return tl::unexpected(ns.error());
  return LoadedDatInput{std::move(spec.path), std::move(*ns), std::move(*database)};
}

void announce_namespace(const LoadedDatInput& input) {
  const velmora_dat::DatHeader& header = input.database.header();
  say("Using namespace '{}' for {} (magic=0x{:08X}, block_size={}, dataset={})", input.namespace_,
      quoted(input.path), header.magic, header.block_size, header.dataset);
}

// Opens every input in command-line order; all stay open for the rest of the run.
ToolResult<std::vector<LoadedDatInput>> load_inputs(std::vector<DatInputSpec> specs) {
  std::vector<LoadedDatInput> loaded;
  std::set<std::string> namespaces;
  for (DatInputSpec& spec : specs) {
    auto input = open_input(std::move(spec));
    if (!input) return tl::unexpected(input.error());
    if (!namespaces.insert(input->namespace_).second)
      return tl::unexpected(
          ToolError::validation(fmt::format("duplicate namespace '{}' in dat2qpk inputs", input->namespace_)));
    announce_namespace(*input);
    loaded.push_back(std::move(*input));
  }
  return loaded;
}

std::size_t count_ids(const std::vector<LoadedDatInput>& inputs) {
  std::size_t total = 0;
  for (const LoadedDatInput& input : inputs) total += input.database.entries().size();
  return total;
}

ToolError tool_error_from(const KinematicsFailure& failure) {
  if (failure.kind == KinematicsFailure::Kind::DatRead && failure.source)
    return ToolError::dat_read(failure.id, *failure.source);
  return ToolError::asset_derivation(failure.text);
}

// The asset's bytes, or why there are none.
ToolResult<Bytes> derive_kinematics_asset(const velmora_dat::DatDatabase& portal) {
  auto kinematics = gather_motion_kinematics(portal);
  if (!kinematics) return tl::unexpected(tool_error_from(kinematics.error()));
  auto bytes = serialize_motion_kinematics(*kinematics);
  if (!bytes) return tl::unexpected(tool_error_from(bytes.error()));
  return std::move(*bytes);
}

// The motion kinematics asset, derived from the first input named exactly "eor/portal" whatever
// the profile keeps of it. It reads nothing but that input, so it is derived on the pool while
// the entries are processed instead of after them, when only the derivation would be left to
// run; the archive gets it after the last entry all the same. Without a portal input there is
// no asset and nothing is said about it.
class KinematicsAsset {
 public:
  explicit KinematicsAsset(const std::vector<LoadedDatInput>& inputs)
      : portal_(std::find_if(inputs.begin(), inputs.end(),
                             [](const LoadedDatInput& input) { return is_portal_namespace(input.namespace_); })),
        has_portal_(portal_ != inputs.end()),
        derivation_(has_portal_ ? 1 : 0, [this](std::size_t) { derive(); }) {}

  // Stores the asset under "velmora/core" once it is derived; its derivation's failure, if any.
  ToolResult<void> add_to(QpkStreamWriter& writer, const std::filesystem::path& output) {
    derivation_.wait();
    if (!has_portal_) return {};
    if (exception_) std::rethrow_exception(exception_);
    if (!bytes_) return tl::unexpected(std::move(bytes_.error()));
    auto added = writer.add(kKinematicsNamespace, kKinematicsFileId, kKinematicsFileType, std::move(*bytes_));
    if (!added) return tl::unexpected(ToolError::qpk_write(output, added.error().message()));
    return {};
  }

 private:
  void derive() noexcept {
    try {
      bytes_ = derive_kinematics_asset(portal_->database);
    } catch (...) {
      exception_ = std::current_exception();  // thrown again on the driver's thread
    }
  }

  std::vector<LoadedDatInput>::const_iterator portal_;
  bool has_portal_;
  ToolResult<Bytes> bytes_;
  std::exception_ptr exception_;
  PoolBatch derivation_;  // last: it ends before what it fills goes
};

}  // namespace

std::string namespace_from_file_name(const std::filesystem::path& path) {
  const std::string_view stem = file_stem(final_name(path.native()));
  if (stem.empty() || !is_valid_utf8(stem)) return "eor/portal";
  return ascii_lower(stem).find("cell") != std::string::npos ? "eor/cell" : "eor/portal";
}

ToolResult<std::string> resolve_namespace(const std::optional<std::string>& explicit_namespace,
                                          const std::filesystem::path& path, DatKind kind) {
  if (explicit_namespace) {
    auto valid = velmora_dat::ResourceNamespace::new_(*explicit_namespace);
    if (!valid) return tl::unexpected(ToolError::validation(valid.error().message()));
    return *explicit_namespace;
  }
  if (kind == DatKind::Portal) return std::string("eor/portal");
  if (kind == DatKind::Cell) return std::string("eor/cell");
  return namespace_from_file_name(path);
}

ToolResult<void> run(Dat2QpkOptions options) {
  if (auto ready = ensure_output_directory(options.output); !ready) return ready;
  return process_inputs_with_boot_landblock(std::move(options.inputs), options.output, options.profile,
                                            options.boot_landblock, options.compression_level);
}

ToolResult<void> process_inputs_with_boot_landblock(std::vector<DatInputSpec> inputs,
                                                    const std::filesystem::path& output, ArchiveProfile profile,
                                                    std::uint32_t boot_landblock, int compression_level) {
  if (inputs.empty()) return tl::unexpected(ToolError::validation("dat2qpk requires at least one DAT input"));
  const std::optional<StripperManifest> manifest = manifest_for(profile, boot_landblock);

  auto loaded = load_inputs(std::move(inputs));
  if (!loaded) return tl::unexpected(loaded.error());
  const std::size_t total = count_ids(*loaded);

  // The bar's layout is fixed in code, so unlike a user-supplied template it cannot be
  // rejected here.
  ProgressBar progress(total);
  say("Packing {} DAT input(s) into {}", loaded->size(), quoted(output));

  auto writer = QpkStreamWriter::create(output.string());
  if (!writer) return tl::unexpected(ToolError::qpk_write(output, writer.error().message()));
  writer->set_compression_level(compression_level);

  EntryContext context{progress, manifest ? &*manifest : nullptr, profile != ArchiveProfile::Full, {}, {},
                       PayloadCompressor(compression_level)};
  const WorkerLimit worker_limit = WorkerLimit::from_env();
  KinematicsAsset kinematics(*loaded);
  for (const LoadedDatInput& input : *loaded)
    if (auto processed = process_input(input, context, *writer, output); !processed) return processed;

  if (auto added = kinematics.add_to(*writer, output); !added) return added;

  if (auto finished = std::move(*writer).finish(); !finished)
    return tl::unexpected(ToolError::qpk_write(output, finished.error().message()));

  progress.finish_with_message(fmt::format("Done! Kept {}/{} files (Pruned {}, Profile {})", context.kept.load(),
                                           total, context.pruned.load(), profile_display_name(profile)));
  return {};
}

}  // namespace velmora_tools::dat2qpk
