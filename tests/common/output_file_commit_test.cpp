// OutputFile's replace-or-keep promise and same_file_as_input, on every platform: the Windows
// build runs these under wine against its MoveFileExW and file-index forms.
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/scratch_folder.hpp"
#include "velmora/common/output_file.hpp"
#include "velmora/common/posix_file.hpp"

namespace velmora_common {
namespace {

namespace fs = std::filesystem;

// Helpers write and read destinations directly as bytes; put writes through the output's own
// descriptor so that nothing reaches the destination name before a commit.
class OutputFileCommit : public ScratchFolderTest {
 protected:
  static void write_text(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  static std::string read_text(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void put(OutputFile& output, const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    ASSERT_TRUE(posix::write_all(output.descriptor(), {bytes, text.size()}).has_value());
  }
};

TEST_F(OutputFileCommit, ACommitReplacesTheFileWholeAndLeavesNothingElse) {
  write_text(path("out.qpk"), "old");
  auto output = OutputFile::create(path("out.qpk"));
  ASSERT_TRUE(output.has_value());
  put(*output, "new\ncontent\n");  // line breaks stay as written
  // Until the commit the written bytes sit only in the temporary, so the destination still reads
  // "old".
  EXPECT_EQ(read_text(path("out.qpk")), "old") << "replaced before the commit";
  ASSERT_TRUE(output->commit().has_value());
  EXPECT_EQ(read_text(path("out.qpk")), "new\ncontent\n");
  EXPECT_EQ(names(), std::set<std::string>{"out.qpk"});
}

TEST_F(OutputFileCommit, WithoutACommitTheOldFileStaysAndTheTemporaryGoes) {
  write_text(path("out.qpk"), "old");
  {
    auto output = OutputFile::create(path("out.qpk"));
    ASSERT_TRUE(output.has_value());
    put(*output, "half written");
    EXPECT_EQ(names().size(), 2u) << "the temporary sits beside the destination";
  }
  EXPECT_EQ(read_text(path("out.qpk")), "old");
  EXPECT_EQ(names(), std::set<std::string>{"out.qpk"});
}

TEST_F(OutputFileCommit, ADescriptorTakenByAWriterWritesTheSameFile) {
  auto output = OutputFile::create(path("new.qpk"));
  ASSERT_TRUE(output.has_value());
  {
    // The taken descriptor is released at the end of this block, yet the commit still publishes
    // what was written through it.
    auto taken = output->take_descriptor();
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(posix::write_all(taken->get(), {reinterpret_cast<const std::uint8_t*>("abc"), 3}).has_value());
  }
  ASSERT_TRUE(output->commit().has_value());
  EXPECT_EQ(read_text(path("new.qpk")), "abc");
}

TEST_F(OutputFileCommit, SameFileAsInputFindsAnotherNameOfTheSameFileOnly) {
  write_text(path("portal.dat"), "portal");
  write_text(path("cell.dat"), "cell");
  fs::create_hard_link(path("portal.dat"), path("linked.qpk"));
  write_text(path("copy.qpk"), "portal");
  const std::vector<std::string> inputs = {path("cell.dat"), path("portal.dat")};
  // linked.qpk is a hard link to portal.dat, so it matches index 1, the position of portal.dat in
  // inputs.
  EXPECT_EQ(same_file_as_input(path("linked.qpk"), inputs), std::optional<std::size_t>(1));
  // A path that is itself an input matches its own index.
  EXPECT_EQ(same_file_as_input(path("cell.dat"), inputs), std::optional<std::size_t>(0));
  EXPECT_EQ(same_file_as_input(path("copy.qpk"), inputs), std::nullopt) << "equal bytes are not the same file";
  EXPECT_EQ(same_file_as_input(path("missing.qpk"), inputs), std::nullopt);
}

}  // namespace
}  // namespace velmora_common
