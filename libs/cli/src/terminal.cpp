/*
 * Keeps a one-line progress bar on standard error from colliding with ordinary output, and decides
 * whether standard error output should be coloured. One process-wide StderrLine holds a mutex and
 * a flag saying whether a bar is on screen; its _locked methods expect the caller to already hold
 * that mutex. write_stderr_line takes the lock and erases any bar before writing, so the bar
 * disappears until it is next drawn. The interrupt path takes no lock and uses only an atomic
 * exchange and a raw write.
 */
#include "velmora/cli/terminal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/details/os.h>

#include "velmora/common/windows_posix.hpp"

namespace velmora_cli {

namespace {

// Carriage return, then erase the whole line.
constexpr std::string_view kEraseLine = "\r\x1b[2K";
// Auto-wrap off and on again around a bar line that will be redrawn.
constexpr std::string_view kWrapOff = "\x1b[?7l";
constexpr std::string_view kWrapOn = "\x1b[?7h";

void write_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

void write_stderr_line(std::string_view line) {
  // Flush standard output first so its buffered text appears before this line when both streams
  // share a terminal.
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(StderrLine::instance().mutex());
  StderrLine::instance().clear_bar_locked();
  write_stderr(line);
  write_stderr("\n");
  std::fflush(stderr);
}

void write_warning_line(std::string_view text) { write_stderr_line(fmt::format("Warning: {}", text)); }

StderrLine& StderrLine::instance() {
  static StderrLine line;
  return line;
}

void StderrLine::clear_bar_locked() {
  if (!bar_on_screen_) return;
  write_stderr(kEraseLine);
  std::fflush(stderr);
  bar_on_screen_ = false;
}

void StderrLine::draw_bar_locked(std::string_view line, bool clip) {
  write_stderr(kEraseLine);
  if (clip) write_stderr(kWrapOff);
  write_stderr(line);
  if (clip) write_stderr(kWrapOn);
  std::fflush(stderr);
  bar_on_screen_ = true;
}

// Ends the bar's line with a newline, so the bar stays visible and later output starts below it.
void StderrLine::keep_bar_locked() {
  if (!bar_on_screen_) return;
  write_stderr("\n");
  std::fflush(stderr);
  bar_on_screen_ = false;
}

void StderrLine::end_bar_line_on_exit() noexcept {
  // The exchange clears the flag and reports whether a bar was drawn in one step, so the closing
  // newline is written at most once.
  if (!bar_on_screen_.exchange(false)) return;
  // Auto-wrap back on too, in case the bar was cut off between turning it off and on.
  constexpr std::string_view kEnd = "\x1b[?7h\n";
  (void)!::write(STDERR_FILENO, kEnd.data(), kEnd.size());
}

#ifdef _WIN32
bool stderr_is_terminal() { return velmora_common::windows::stderr_is_vt_console(); }
#else
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }
#endif

// The style wins over NO_COLOR: style "always" with NO_COLOR "1" gives true. Otherwise a non-empty
// NO_COLOR gives false, and with neither set the terminal decides.
bool colour_wanted(const char* style, const char* no_color, bool colour_terminal) {
  if (style != nullptr && std::strcmp(style, "always") == 0) return true;
  if (style != nullptr && std::strcmp(style, "never") == 0) return false;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return colour_terminal;
}

bool stderr_colour_enabled(const char* style_variable) {
  // A null style_variable means no style variable is read.
  const char* style = style_variable != nullptr ? std::getenv(style_variable) : nullptr;
  return colour_wanted(style, std::getenv("NO_COLOR"), stderr_is_terminal() && spdlog::details::os::is_color_terminal());
}

void end_bar_line_on_interrupt() noexcept { StderrLine::instance().end_bar_line_on_exit(); }

}  // namespace velmora_cli
