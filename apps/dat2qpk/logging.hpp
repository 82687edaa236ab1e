// Log records go to standard error, one line each with time, level, target (the logger's name,
// the emitting module's path) and message. By default only errors pass; DAT2QPK_LOG takes
// spdlog level directives ("warn", "velmora_tools::dat2qpk=debug,off") and DAT2QPK_LOG_STYLE
// (auto, always, never) with NO_COLOR decides colours.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace velmora_tools::dat2qpk {

inline constexpr std::string_view kToolTarget = "velmora_tools::dat2qpk";
inline constexpr std::string_view kArchiveTarget = "velmora_dat::archive";
// Forces the colours of the records and the progress bar on or off.
inline constexpr const char* kLogStyleVariable = "DAT2QPK_LOG_STYLE";

// Registers the stderr loggers of every target and applies DAT2QPK_LOG. Safe to call again.
void init_logging();

// The logger of target velmora_tools::dat2qpk (initialising logging on first use).
spdlog::logger& tool_logger();

}  // namespace velmora_tools::dat2qpk
