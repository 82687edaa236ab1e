// An input that changes while the converter reads it fails the run, and the archive already at
// the output stays. The change is made from the run's own hook, once every input is open and
// before anything is read, so no timing is involved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "dat2qpk/driver.hpp"
#include "fixtures.hpp"
#include "support/files.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::testing {
namespace {

using dat2qpk::Dat2QpkOptions;
using dat2qpk::DatInputSpec;
using dat2qpk::RunHooks;
using velmora_synth::portal_header;

const Bytes kPrevious = {'Q', 'P', 'K', 0, 'o', 'l', 'd'};

std::vector<FileData> textures() {
  std::vector<FileData> files;
  for (std::uint32_t i = 0; i < 20; ++i) files.push_back({0x06000001 + i, sample_bytes(i + 1, 3000, false)});
  return files;
}

// Timestamps move in ticks of the file system's clock: a file written a moment ago may be
// rewritten within the same tick and keep its times. An input copied in an hour ago is the
// usual case, and its rewrite always shows.
void written_an_hour_ago(const std::string& file) {
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hour_ago, hour_ago};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void rewrite_in_place(const std::string& file) {
  Bytes bytes = read_bytes(file);
  for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] ^= 0x5A;
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(ChangedInput, FailsTheRunAndKeepsThePreviousArchive) {
  struct Case {
    const char* name;
    std::function<void(const std::string& input)> change;
  };
  const std::vector<Case> cases = {
      {"truncated", [](const std::string& input) { std::filesystem::resize_file(input, 0); }},
      {"rewritten, same size", rewrite_in_place},
      {"replaced by another file", [](const std::string& input) {
         velmora_test::write_bytes(input + ".new", read_bytes(input));
         std::filesystem::rename(input + ".new", input);
       }},
      {"unchanged", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const velmora_synth::TempDir dir;
    const std::string input = write_dat(dir.path("portal.dat"), portal_header(), textures());
    written_an_hour_ago(input);
    velmora_test::write_bytes(dir.path("out.qpk"), kPrevious);

    Dat2QpkOptions options;
    options.inputs.push_back(DatInputSpec{input, std::nullopt});
    options.output = dir.path("out.qpk");
    RunHooks hooks;
    if (c.change) hooks.inputs_opened = [&] { c.change(input); };
    const auto result = dat2qpk::run(options, hooks);

    if (!c.change) {
      EXPECT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(read_archive(dir.path("out.qpk")).size(), 21u);  // 20 textures and the derived asset
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "Validation(\"input changed while it was read: " + input + "\")");
    EXPECT_EQ(read_bytes(dir.path("out.qpk")), kPrevious);
    EXPECT_EQ(velmora_test::names_under(dir.root()), (std::set<std::string>{"out.qpk", "portal.dat"}));
  }
}

}  // namespace
}  // namespace velmora_tools::testing
