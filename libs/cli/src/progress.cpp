/*
 * Draws the bar from atomics shared by every thread. inc adds to the position, claims the next
 * drawing slot by compare-and-swap on a time stamp, then try-locks the shared standard-error mutex
 * and redraws. finish_with_message draws an unclipped last line, and the destructor ends only the
 * line of a drawn, unfinished bar.
 */
#include "velmora/cli/progress.hpp"

#include <array>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "velmora/cli/terminal.hpp"

namespace velmora_cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBarWidth = 40;
// About 15 redraws a second.
constexpr std::chrono::nanoseconds kRedrawInterval = std::chrono::milliseconds(66);
constexpr std::array<std::string_view, 8> kSpinner = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
// Takes the spinner's place on a finished bar.
constexpr std::string_view kSpinnerDone = " ";

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kReset = "\x1b[0m";

std::string paint(std::string_view text, std::string_view colour, bool enabled) {
  // Empty text gets no escape codes, so an empty or full bar writes no empty colour pair.
  if (!enabled || text.empty()) return std::string(text);
  return fmt::format("{}{}{}", colour, text, kReset);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Time left at the rate seen so far; 0 before the first step and once done.
std::chrono::seconds estimate_remaining(Clock::duration elapsed, std::uint64_t position, std::uint64_t length) {
  // A position of 0 would divide by zero. With 30 s elapsed at 100 of 400, per_item is 0.3 s, and
  // 300 items left give 90 s, shown as "1m".
  if (position == 0 || position >= length) return std::chrono::seconds(0);
  const double per_item = std::chrono::duration<double>(elapsed).count() / static_cast<double>(position);
  return std::chrono::seconds(static_cast<std::int64_t>(per_item * static_cast<double>(length - position)));
}

}  // namespace

std::string format_elapsed(std::chrono::seconds elapsed) {
  const auto total = elapsed.count();
  // Hours are not wrapped: 3725 s gives "01:02:05", and 100 hours widens past two digits.
  return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

std::string format_remaining(std::chrono::seconds remaining) {
  const auto secs = remaining.count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  return fmt::format("{}h", secs / 3600);
}

std::string render_bar_cells(std::uint64_t position, std::uint64_t length, std::size_t width, bool colour) {
  // An empty bar counts as complete, like a loop over nothing.
  const std::uint64_t done = length == 0 ? width : std::min<std::uint64_t>(position, length) * width / length;
  const std::size_t filled = static_cast<std::size_t>(done);
  const bool head = filled > 0 && filled < width;
  std::string finished_part(filled - (head ? 1 : 0), '#');
  if (head) finished_part += '>';
  const std::string rest(width - filled, '-');
  return paint(finished_part, kCyan, colour) + paint(rest, kBlue, colour);
}

ProgressBar::ProgressBar(std::uint64_t length, ProgressOptions options)
    : length_(length),
      draw_(stderr_is_terminal()),
      final_line_off_terminal_(options.final_line_off_terminal),
      colour_(stderr_colour_enabled(options.style_variable)),
      start_(Clock::now()) {}

ProgressBar::~ProgressBar() {
  if (!draw_ || finished_) return;
  std::lock_guard<std::mutex> lock(StderrLine::instance().mutex());
  StderrLine::instance().keep_bar_locked();
}

bool ProgressBar::claim_draw_slot() {
  const std::int64_t now = now_ns();
  std::int64_t next = next_draw_ns_.load(std::memory_order_relaxed);
  if (now < next) return false;
  // Of the threads that read the same slot, only one can move it forward. The rest skip drawing.
  return next_draw_ns_.compare_exchange_strong(next, now + kRedrawInterval.count(), std::memory_order_relaxed);
}

void ProgressBar::inc(std::uint64_t delta) {
  position_.fetch_add(delta, std::memory_order_relaxed);
  if (!draw_ || !claim_draw_slot()) return;
  // A held lock, such as a log line being written, skips this redraw; a later inc draws it.
  std::unique_lock<std::mutex> lock(StderrLine::instance().mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  StderrLine::instance().draw_bar_locked(render("", false));
}

void ProgressBar::finish_with_message(std::string_view message) {
  // Set first so the destructor adds no second line break.
  finished_ = true;
  std::lock_guard<std::mutex> lock(StderrLine::instance().mutex());
  if (!draw_) {
    if (!final_line_off_terminal_) return;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    return;
  }
  StderrLine::instance().draw_bar_locked(render(message, true), false);
  StderrLine::instance().keep_bar_locked();
}

std::string ProgressBar::render(std::string_view message, bool finished) {
  const auto elapsed = Clock::now() - start_;
  const std::uint64_t position = this->position();
  const std::uint64_t length = this->length();
  // The tick advances only on a redraw made under the standard-error lock.
  const std::string_view spinner = finished ? kSpinnerDone : kSpinner[spinner_tick_++ % kSpinner.size()];
  return fmt::format("{} [{}] [{}] {}/{} ({}) {}", paint(spinner, kGreen, colour_),
                     format_elapsed(std::chrono::duration_cast<std::chrono::seconds>(elapsed)),
                     render_bar_cells(position, length, kBarWidth, colour_), position, length,
                     format_remaining(estimate_remaining(elapsed, position, length)), message);
}

}  // namespace velmora_cli
