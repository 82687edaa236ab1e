// The program entry: logging, command line, banners, the conversion run and the exit status
// (0 success, help and version; 1 a failed conversion; 2 a rejected command line).
#pragma once

#include <string>
#include <vector>

#include "error.hpp"
#include "options.hpp"

namespace velmora_tools::dat2qpk {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitConversionFailed = 1;
inline constexpr int kExitUsage = 2;

// Splits the positional arguments: the last is the output, the rest are input specs.
ToolResult<Dat2QpkOptions> options_from_paths(const std::vector<std::string>& paths, ArchiveProfile profile,
                                              std::uint32_t boot_landblock);

// Runs the whole program and returns the process exit status.
int dat2qpk_main(int argc, char** argv);

}  // namespace velmora_tools::dat2qpk
