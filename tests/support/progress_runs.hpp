// A long command run twice, standard error on a pseudo-terminal and then on a file, to hold the
// progress bar to its promise: drawn on a terminal and ending there on its final line, and
// nothing at all changed off one.
#pragma once

#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace velmora_test {

struct BarCase {
  std::string program;
  std::vector<std::string> args;
  // The bar's final message, after "N/N (0s) ".
  std::string final_message;
};

struct TerminalAndPlain {
  Outcome terminal, plain;
};

// What a terminal showed on standard error, less the bar: its drawings, the erasing of its line
// and its final line gone, and CR LF back to LF.
std::string without_bar(const std::string& terminal_err);

// Runs the case on a terminal (NO_COLOR set, so the bar has no colours), then off one, and
// checks what both runs must show: the same status and standard output, the full bar with its
// final message on the terminal, and off it the terminal's standard error less the bar, without
// a trace of the bar.
TerminalAndPlain expect_bar_only_on_terminal(const BarCase& c);

}  // namespace velmora_test
