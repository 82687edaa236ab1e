// The conversion run: output directory, manifest, inputs with their namespaces, progress bar
// and archive writer, entry processing per input, and the final totals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "options.hpp"
#include "payload.hpp"
#include "progress.hpp"
#include "velmora/dat/database.hpp"
#include "velmora/dat/file_type.hpp"

namespace velmora_dat::manifest {
class StripperManifest;
}

namespace velmora_tools::dat2qpk {

// One opened input; all of them stay open for the whole run.
struct LoadedDatInput {
  std::filesystem::path path;
  std::string namespace_;
  velmora_dat::DatDatabase database;
};

// What entry processing shares across worker threads: read-only apart from the counters, the
// progress bar, which take concurrent increments, and the compressor's per-thread contexts.
struct EntryContext {
  ProgressBar& progress;
  const velmora_dat::manifest::StripperManifest* manifest;  // absent for the full profile
  bool prune;                                                // strip rendering data
  std::atomic<std::size_t> kept{0};
  std::atomic<std::size_t> pruned{0};
  PayloadCompressor compressor;
};

// Creates the output's parent directory when it is missing, then converts.
ToolResult<void> run(Dat2QpkOptions options);

ToolResult<void> process_inputs_with_boot_landblock(std::vector<DatInputSpec> inputs,
                                                    const std::filesystem::path& output, ArchiveProfile profile,
                                                    std::uint32_t boot_landblock,
                                                    int compression_level = velmora_dat::archive::kCompressionLevel);

// The namespace of one input: the explicit one if it is a valid label (Validation error if
// not), else by the DAT's kind (eor/portal, eor/cell), else from the file name.
ToolResult<std::string> resolve_namespace(const std::optional<std::string>& explicit_namespace,
                                          const std::filesystem::path& path, velmora_dat::DatKind kind);

// "eor/cell" when the file stem, lower-cased, contains "cell"; "eor/portal" otherwise,
// including paths without a final name or with a stem that is not UTF-8.
std::string namespace_from_file_name(const std::filesystem::path& path);

}  // namespace velmora_tools::dat2qpk
