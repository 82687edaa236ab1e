#include "dat2qpk/progress.hpp"

#include <gtest/gtest.h>

#include "dat2qpk/terminal.hpp"
#include "dat2qpk/worker_pool.hpp"

namespace velmora_tools::dat2qpk {
namespace {

using std::chrono::seconds;

TEST(ProgressBar, ElapsedIsHoursMinutesSeconds) {
  EXPECT_EQ(format_elapsed(seconds(0)), "00:00:00");
  EXPECT_EQ(format_elapsed(seconds(3723)), "01:02:03");
  EXPECT_EQ(format_elapsed(seconds(100 * 3600 + 59)), "100:00:59");
}

TEST(ProgressBar, RemainingUsesTheLargestWholeUnit) {
  EXPECT_EQ(format_remaining(seconds(0)), "0s");
  EXPECT_EQ(format_remaining(seconds(45)), "45s");
  EXPECT_EQ(format_remaining(seconds(59)), "59s");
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
  EXPECT_EQ(render_bar_cells(1, 3, 40, false), std::string(12, '#') + ">" + std::string(27, '-'));
  EXPECT_EQ(render_bar_cells(0, 0, 4, false), "####");  // nothing to do is done
  EXPECT_EQ(render_bar_cells(3, 10, 10, true), "\x1b[36m##>\x1b[0m\x1b[34m-------\x1b[0m");
}

TEST(ProgressBar, OffTerminalCountsWithoutDrawing) {
  if (stderr_is_terminal()) GTEST_SKIP() << "needs standard error redirected, as under ctest";
  ProgressBar bar(3);
  bar.inc();
  bar.inc(2);
  EXPECT_EQ(bar.position(), 3u);
  EXPECT_EQ(bar.length(), 3u);
}

TEST(ColourChoice, StyleThenNoColorThenTerminal) {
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
  EXPECT_EQ(parse_worker_count(" 4"), std::nullopt);
}

}  // namespace
}  // namespace velmora_tools::dat2qpk
