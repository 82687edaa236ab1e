// The progress bar of the long commands, on standard error:
//   ⠂ [00:01:07] [##############>-------------------------] 1200/3400 (1m) message
// a green spinner, the elapsed time, 40 cells (done part cyan "#" with a ">" head while partly
// filled, the rest blue "-"), position/length, the estimated time remaining and a message.
//
// inc() may be called from any thread and never blocks: the position is an atomic counter and
// a redraw (at most about 15 a second) is done only by the thread that wins an atomic race for
// the next drawing slot and then try-locks standard error. When standard error is not a
// terminal nothing is drawn, and finishing prints nothing either unless the program asks for
// its final message as one plain line (dat2qpk's summary, which predates the other bars).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora_cli {

struct ProgressOptions {
  // The environment variable whose value (auto, always, never) forces colour on or off, when
  // the program has one; see colour_wanted.
  const char* style_variable = nullptr;
  // Off a terminal, print the final message as one plain line instead of nothing.
  bool final_line_off_terminal = false;
};

class ProgressBar {
 public:
  explicit ProgressBar(std::uint64_t length, ProgressOptions options = {});
  // An unfinished bar is left on screen where it stopped, its line ended.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void inc(std::uint64_t delta = 1);
  std::uint64_t position() const { return position_.load(std::memory_order_relaxed); }
  std::uint64_t length() const { return length_.load(std::memory_order_relaxed); }
  // For work whose size is known only once it has begun (an archive's entries, once loaded).
  void set_length(std::uint64_t length) { length_.store(length, std::memory_order_relaxed); }

  // Draws the final state with `message` and ends the line.
  void finish_with_message(std::string_view message);

 private:
  std::string render(std::string_view message, bool finished);
  bool claim_draw_slot();

  std::atomic<std::uint64_t> length_;
  const bool draw_;
  const bool final_line_off_terminal_;
  const bool colour_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> position_{0};
  std::atomic<std::int64_t> next_draw_ns_{0};
  std::uint32_t spinner_tick_ = 0;  // advanced only while drawing, under the stderr lock
  bool finished_ = false;
};

// Pieces of the bar line, exposed for tests.
std::string format_elapsed(std::chrono::seconds elapsed);    // "01:02:03"
std::string format_remaining(std::chrono::seconds remaining);  // "45s", "2m", "3h"
// The 40 cells (or `width`): "#" x done, ">" head while partly filled, "-" for the rest,
// with the done part and the rest each wrapped in their colour when `colour` is set.
std::string render_bar_cells(std::uint64_t position, std::uint64_t length, std::size_t width, bool colour);

}  // namespace velmora_cli
