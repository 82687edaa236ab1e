#include "support/progress_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velmora_test {

namespace {

// The completed bar: 40 cells of '#' and position/length, then the message. The pseudo-terminal
// turns the line break into CR LF.
std::string finished_bar(const std::string& final_message) {
  return fmt::format("] [{}] {}\r\n", std::string(40, '#'), final_message);
}

}  // namespace

std::string without_bar(const std::string& terminal_err) {
  // A redrawn bar sits between auto-wrap off and on; each drawing and each line written over
  // the bar starts by erasing the line; the final bar is the line that ends in "Done!...".
  static const std::regex drawn("\x1b\\[\\?7l[^\x1b]*\x1b\\[\\?7h");
  static const std::regex erase("\r\x1b\\[2K");
  static const std::regex final_line("[^\n]*\\] \\[#{40}\\] [^\n]*Done![^\n]*\r\n");
  std::string text = std::regex_replace(terminal_err, drawn, "");
  text = std::regex_replace(text, erase, "");
  text = std::regex_replace(text, final_line, "");
  return std::regex_replace(text, std::regex("\r\n"), "\n");
}

TerminalAndPlain expect_bar_only_on_terminal(const BarCase& c) {
  const std::string shown = fmt::format("{} {}", c.program, fmt::join(c.args, " "));
  TerminalAndPlain runs{run_program(c.program, c.args, {.env = {{"NO_COLOR", "1"}}, .stderr_terminal = true}),
                        run_program(c.program, c.args)};
  EXPECT_EQ(runs.terminal.status, runs.plain.status) << shown << "\n" << runs.terminal.err;
  EXPECT_EQ(runs.terminal.out, runs.plain.out) << shown;
  EXPECT_THAT(runs.terminal.err, ::testing::HasSubstr(finished_bar(c.final_message))) << shown;
  EXPECT_EQ(without_bar(runs.terminal.err), runs.plain.err) << shown;
  for (const std::string* text : {&runs.plain.out, &runs.plain.err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(text->find("Done!"), std::string::npos) << shown;
  }
  return runs;
}

}  // namespace velmora_test
