/*
 * Tests the command line helpers that dat2qpk uses. These cover time formatting, progress bar
 * cells with and without colour, the bar's behaviour when standard error is not a terminal, how
 * colour is chosen, and parsing of the worker count. StderrToFile redirects standard error to a
 * file for one scope so the bar's output can be read back.
 */
#include "velmora/cli/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "dat2qpk/worker_pool.hpp"
#include "support/files.hpp"
#include "velmora/cli/terminal.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::dat2qpk {
namespace {

using std::chrono::seconds;
using velmora_cli::colour_wanted;
using velmora_cli::format_elapsed;
using velmora_cli::format_remaining;
using velmora_cli::ProgressBar;
using velmora_cli::render_bar_cells;

TEST(ProgressBar, ElapsedIsHoursMinutesSeconds) {
  EXPECT_EQ(format_elapsed(seconds(0)), "00:00:00");
  EXPECT_EQ(format_elapsed(seconds(3723)), "01:02:03");
  // Hours do not wrap, so 100 hours shows as three digits.
  EXPECT_EQ(format_elapsed(seconds(100 * 3600 + 59)), "100:00:59");
}

TEST(ProgressBar, RemainingUsesTheLargestWholeUnit) {
  EXPECT_EQ(format_remaining(seconds(0)), "0s");
  EXPECT_EQ(format_remaining(seconds(45)), "45s");
  EXPECT_EQ(format_remaining(seconds(59)), "59s");
  // Values are rounded down to the largest whole unit: 150 seconds is 2m and 3599 is 59m.
  EXPECT_EQ(format_remaining(seconds(60)), "1m");
  EXPECT_EQ(format_remaining(seconds(150)), "2m");
  EXPECT_EQ(format_remaining(seconds(3599)), "59m");
  EXPECT_EQ(format_remaining(seconds(3 * 3600 + 1800)), "3h");
}

TEST(ProgressBar, CellsShowDoneHeadAndRest) {
  EXPECT_EQ(render_bar_cells(0, 10, 10, false), "----------");
  EXPECT_EQ(render_bar_cells(3, 10, 10, false), "##>-------");
  EXPECT_EQ(render_bar_cells(1, 10, 10, false), ">---------");
  EXPECT_EQ(render_bar_cells(10, 10, 10, false), "##########");
  // One third of 40 cells is 13.33, so 13 cells are done. The last of them is drawn as the head
  // '>', leaving 12 '#' and 27 '-'.
  EXPECT_EQ(render_bar_cells(1, 3, 40, false), std::string(12, '#') + ">" + std::string(27, '-'));
  EXPECT_EQ(render_bar_cells(0, 0, 4, false), "####");  // nothing to do is done
  // The done part is wrapped in one colour code and the rest in another, each followed by a reset.
  EXPECT_EQ(render_bar_cells(3, 10, 10, true), "\x1b[36m##>\x1b[0m\x1b[34m-------\x1b[0m");
}

// Points standard error at a file for one scope.
class StderrToFile {
 public:
  // Standard error is saved with dup before the redirect, and buffered output is flushed so it
  // reaches the old target.
  explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // The flush comes before the restore so text written in this scope lands in the file, not on the
  // original standard error.
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(ProgressBar, OffTerminalCountsWithoutDrawingAndEndsWithThePlainMessage) {
  velmora_synth::TempDir dir;
  const std::string captured = dir.path("stderr");
  {
    const StderrToFile redirect(captured);
    ProgressBar bar(3, {.final_line_off_terminal = true});  // dat2qpk's bar
    bar.inc();
    // The sleep makes a redraw due on the next inc, so an empty capture shows that nothing is
    // drawn even then.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the redraw interval
    bar.inc(2);
    EXPECT_EQ(bar.position(), 3u);
    EXPECT_EQ(bar.length(), 3u);
    EXPECT_EQ(velmora_test::read_text(captured), "") << "nothing is drawn off a terminal";
    bar.finish_with_message("Done!");
  }
  // Off a terminal, finishing writes only the message and a newline, with no bar.
  EXPECT_EQ(velmora_test::read_text(captured), "Done!\n");
}

TEST(ColourChoice, StyleThenNoColorThenTerminal) {
  // An explicit style decides first, even over NO_COLOR. Otherwise a non-empty NO_COLOR turns
  // colour off, and the terminal decides the rest.
  EXPECT_TRUE(colour_wanted("always", "1", false));
  EXPECT_FALSE(colour_wanted("never", nullptr, true));
  EXPECT_TRUE(colour_wanted("auto", nullptr, true));
  EXPECT_FALSE(colour_wanted("auto", "1", true));
  EXPECT_TRUE(colour_wanted(nullptr, "", true));  // an empty NO_COLOR does not count
  EXPECT_FALSE(colour_wanted(nullptr, nullptr, false));
  EXPECT_TRUE(colour_wanted("sometimes", nullptr, true));  // unknown styles mean auto
}

TEST(WorkerCount, OnlyPositiveWholeNumbers) {
  EXPECT_EQ(parse_worker_count("8"), 8u);
  EXPECT_EQ(parse_worker_count("1"), 1u);
  EXPECT_EQ(parse_worker_count(nullptr), std::nullopt);
  EXPECT_EQ(parse_worker_count(""), std::nullopt);
  EXPECT_EQ(parse_worker_count("0"), std::nullopt);
  EXPECT_EQ(parse_worker_count("-2"), std::nullopt);
  EXPECT_EQ(parse_worker_count("4x"), std::nullopt);
  // Leading space, trailing text, zero, a sign and a null pointer all give no count.
  EXPECT_EQ(parse_worker_count(" 4"), std::nullopt);
}

}  // namespace
}  // namespace velmora_tools::dat2qpk
