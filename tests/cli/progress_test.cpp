#include "velmora/cli/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "velmora/synth/temp_dir.hpp"

namespace velmora_cli {
namespace {

std::string read_all(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return text;
}

// The inspectors' bars: off a terminal they count but print nothing, not even their final line,
// so that what the commands have always printed stays byte for byte the same.
TEST(ProgressBar, OffTerminalABarPrintsNothingUnlessAskedForItsFinalLine) {
  velmora_synth::TempDir dir;
  const std::string captured = dir.path("stderr");
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  {
    ProgressBar bar(0);
    bar.set_length(4);
    bar.inc(4);
    EXPECT_EQ(bar.position(), 4u);
    EXPECT_EQ(bar.length(), 4u);
    bar.finish_with_message("Done!");
  }
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(read_all(captured), "");
}

}  // namespace
}  // namespace velmora_cli
