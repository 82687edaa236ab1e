// The program entry: logging, command line, banners, the conversion run and the exit status
// (0 success, help and version; 1 a failed conversion; 2 a rejected command line).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "options.hpp"

namespace velmora_tools::dat2qpk {

// The request from the positional arguments: every one but the last an input spec, the last
// the output.
[[nodiscard]] Dat2QpkOptions options_from_paths(std::span<const std::string> inputs, const std::string& output,
                                                ArchiveProfile profile, std::uint32_t boot_landblock);

// Runs the whole program and returns the process exit status.
int dat2qpk_main(int argc, char** argv);

}  // namespace velmora_tools::dat2qpk
