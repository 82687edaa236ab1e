// Standard error is shared by the progress bar and the log records. Both write through this
// coordinator so that a record never lands in the middle of a drawn bar: a log write first
// erases the bar's line, and the bar redraws itself on its next tick.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

namespace velmora_cli {

class StderrLine {
 public:
  static StderrLine& instance();

  // Held while writing anything to standard error. The bar only ever try-locks it, so worker
  // threads never wait for a log record.
  std::mutex& mutex() { return mutex_; }

  // Callers hold mutex(). Erases the bar's line if one is on screen.
  void clear_bar_locked();
  // Callers hold mutex(). Replaces the line with `line` (no line break) and notes a bar is shown.
  // A line that will be redrawn is clipped at the terminal's edge: wrapped onto a second row it
  // could not be erased by the next redraw. A final line may wrap so that none of it is lost.
  void draw_bar_locked(std::string_view line, bool clip = true);
  // Callers hold mutex(). Ends a drawn bar's line so later output starts on a fresh line.
  void keep_bar_locked();
  // The same from a signal handler or a dying process, which can take no lock: a bar cut off
  // mid-line is ended so the shell's prompt starts on a line of its own. Async-signal-safe.
  void end_bar_line_on_exit() noexcept;

 private:
  std::mutex mutex_;
  std::atomic<bool> bar_on_screen_{false};  // atomic: read by end_bar_line_on_exit
};

// Writes `line` and a line break to standard error as one whole line: the bar, if drawn, is
// erased first and redraws itself below on its next tick.
void write_stderr_line(std::string_view line);
// The same for a warning: "Warning: " and `text`, whatever the log filter.
void write_warning_line(std::string_view text);

bool stderr_is_terminal();

// Whether standard error gets ANSI colours, from the program's style value (auto, always,
// never; unset or anything else counts as auto), NO_COLOR (a non-empty value turns colour off
// under auto) and whether standard error is a colour-capable terminal.
bool colour_wanted(const char* style, const char* no_color, bool colour_terminal);
// The same decision from this process's environment; `style_variable` names the program's
// style variable (dat2qpk's DAT2QPK_LOG_STYLE), or is null when it has none.
bool stderr_colour_enabled(const char* style_variable);

// For velmora_common::set_interrupt_hook: a bar cut off by a signal has its line ended.
void end_bar_line_on_interrupt() noexcept;

}  // namespace velmora_cli
