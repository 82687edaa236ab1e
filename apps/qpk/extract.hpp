// Writing entries out as files: DIR/<folder name of the namespace>/<XXXXXXXX>.bin.
//
// Every path is opened relative to DIR's own descriptor, and a namespace only ever supplies one
// folder name (see folder_name), never a path: whatever bytes a label holds, nothing is written
// outside DIR. Existing files are replaced whole; a symbolic link is never followed (a folder that
// is one is refused, a file that is one is replaced).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/cli/error.hpp"
#include "velmora/cli/progress.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

// An entry whose stored bytes could not be recovered; it is skipped.
struct UnreadableEntry {
  const velmora_dat::archive::QpkEntry* entry;  // in the reader's table
  velmora_dat::DatError error;
};

struct ExtractReport {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<UnreadableEntry> failures;  // in table order
};

// Creates DIR (and its parents) when missing. A failure to create or write a file ends the run
// with its reason; a damaged entry is reported in the report and skipped. `progress`, when
// given, advances by one per entry written or skipped.
[[nodiscard]] velmora_cli::Result<ExtractReport> extract_entries(
    const velmora_dat::archive::QpkReader& reader, const std::vector<const velmora_dat::archive::QpkEntry*>& entries,
    const std::string& dir, velmora_cli::ProgressBar* progress = nullptr);

// One line naming the entry and why its bytes could not be read.
std::string entry_failure(const velmora_dat::archive::QpkEntry& entry, const velmora_dat::DatError& error);
std::string entry_failure(const UnreadableEntry& failure);

}  // namespace velmora_tools::qpk
