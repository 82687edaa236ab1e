// The conversion run: output directory, manifest, inputs with their namespaces, progress bar
// and archive writer, entry processing per input, and the final totals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "options.hpp"
#include "payload.hpp"
#include "reuse.hpp"
#include "velmora/cli/progress.hpp"
#include "velmora/dat/database.hpp"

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
  velmora_cli::ProgressBar& progress;
  const velmora_dat::manifest::StripperManifest* manifest;  // absent for the full profile
  bool prune;                                                // strip rendering data
  std::atomic<std::size_t> kept{0};
  std::atomic<std::size_t> pruned{0};
  std::atomic<std::size_t> skipped{0};  // files that could not be read
  std::atomic<std::size_t> unstripped{0};  // resources stored as read, as they could not be stripped
  PayloadCompressor compressor;
  ReuseSource* reuse = nullptr;  // the earlier archive to copy unchanged entries from (--reuse)
};

// Points in a run where a test acts on it, on the driver's thread.
struct RunHooks {
  std::function<void()> inputs_opened;  // every input is open and recorded; nothing is read yet
};

// Refuses an output that is an input, or (without `force`) an existing file that is not an
// archive; creates the output's parent directory when it is missing, then converts.
[[nodiscard]] ToolResult<void> run(Dat2QpkOptions options, const RunHooks& hooks = {});

[[nodiscard]] ToolResult<void> process_inputs_with_boot_landblock(std::vector<DatInputSpec> inputs,
                                                    const std::filesystem::path& output, ArchiveProfile profile,
                                                    std::uint32_t boot_landblock,
                                                    velmora_dat::archive::FrameOptions frame = {},
                                                    const std::optional<std::filesystem::path>& reuse_from = {},
                                                    const RunHooks& hooks = {});

}  // namespace velmora_tools::dat2qpk
