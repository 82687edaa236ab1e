// Standard output and the exit statuses of the inspecting programs.
#pragma once

#include <string>
#include <string_view>

#include "velmora/cli/error.hpp"

namespace velmora_cli {

inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsageError = 2;

// "Error: <message>" on standard error.
void error_line(const std::string& message);
// The same for a command that cannot go on: returns kFailure, its status.
int failed(const Error& error);

// `text` on standard output, as is; finish_output() reports a failure to write it.
void write_out(std::string_view text);

// Standard output is where the results go: a failure to write them is the command's failure.
// Returns `status`, or kFailure (with an error line) when standard output could not be written.
int finish_output(int status);

// Raw bytes on a terminal garble it and can drive its control sequences: an error when standard
// output is a terminal, and the caller writes nothing.
[[nodiscard]] Result<void> binary_output_allowed();

}  // namespace velmora_cli
