#include "velmora/cli/folder_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "velmora/common/output_file.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_cli {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class WritingIntoAFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_output_folder(folder_);
    ASSERT_TRUE(opened) << opened.error().message();
    fd_ = std::move(*opened);
  }

  velmora_synth::TempDir dir_;
  std::string folder_ = dir_.path("out");
  velmora_common::UniqueFd fd_;
};

// A file it replaces lends its permissions, less setuid and setgid; a link it replaces is
// replaced itself, its target untouched; and only the files are left, no temporary.
TEST_F(WritingIntoAFolder, ReplacesFilesAndLinksWholeAndLeavesNoTemporary) {
  write_text(folder_ + "/A.bin", "old");
  ASSERT_EQ(::chmod((folder_ + "/A.bin").c_str(), 06640), 0);
  write_text(dir_.path("target"), "kept");
  ASSERT_EQ(::symlink(dir_.path("target").c_str(), (folder_ + "/B.bin").c_str()), 0);

  FolderWriter writer;
  for (const char* name : {"A.bin", "B.bin", "C.bin"}) {
    auto written = writer.write(fd_.get(), name, bytes_of(std::string("new ") + name), folder_ + "/" + name);
    ASSERT_TRUE(written) << written.error().message();
  }
  ASSERT_TRUE(writer.put_in_place());
  ASSERT_TRUE(sync_written_folder(fd_.get(), folder_));

  EXPECT_EQ(names_in(folder_), (std::set<std::string>{"A.bin", "B.bin", "C.bin"}));
  EXPECT_EQ(read_all(folder_ + "/A.bin"), "new A.bin");
  struct stat info {};
  ASSERT_EQ(::lstat((folder_ + "/A.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(::lstat((folder_ + "/B.bin").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(read_all(dir_.path("target")), "kept");
}

// More files than a signal handler can track at once: the writer puts batches in place as it
// goes, so each file is written, whole.
TEST_F(WritingIntoAFolder, WritesMoreFilesThanCanBeInFlight) {
  const std::size_t count = 2 * velmora_common::kMaxOutputsInFlight + 1;
  FolderWriter writer;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = std::to_string(i) + ".bin";
    auto written = writer.write(fd_.get(), name, bytes_of(name), folder_ + "/" + name);
    ASSERT_TRUE(written) << written.error().message();
  }
  ASSERT_TRUE(writer.put_in_place());
  EXPECT_EQ(names_in(folder_).size(), count);
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_EQ(read_all(folder_ + "/" + std::to_string(i) + ".bin"), std::to_string(i) + ".bin");
}

// A file of a batch that cannot take its name (a folder is in the way) is the error: the files
// before it are put in place, and its temporary and those of the files after it are removed. A
// writer dropped before its files are in place removes their temporaries too.
TEST_F(WritingIntoAFolder, AFailureInABatchLeavesTheFilesBeforeItAndNoTemporary) {
  fs::create_directories(folder_ + "/C.bin/kept");
  {
    FolderWriter writer;
    for (const char* name : {"A.bin", "B.bin", "C.bin", "D.bin", "E.bin"})
      ASSERT_TRUE(writer.write(fd_.get(), name, bytes_of(name), folder_ + "/" + name));
    EXPECT_EQ(names_in(folder_).size(), 6u);  // five temporaries waiting, beside the folder
    const auto placed = writer.put_in_place();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().message(), "cannot create " + folder_ + "/C.bin: Is a directory");
  }
  EXPECT_EQ(names_in(folder_), (std::set<std::string>{"A.bin", "B.bin", "C.bin"}));
  EXPECT_EQ(read_all(folder_ + "/B.bin"), "B.bin");
  EXPECT_TRUE(fs::is_directory(folder_ + "/C.bin/kept"));

  {
    FolderWriter dropped;
    ASSERT_TRUE(dropped.write(fd_.get(), "F.bin", bytes_of("F"), folder_ + "/F.bin"));
    EXPECT_EQ(names_in(folder_).size(), 4u);
  }
  EXPECT_EQ(names_in(folder_), (std::set<std::string>{"A.bin", "B.bin", "C.bin"}));
}

// A signal while a batch waits to be put in place removes all its temporaries and ends the
// process by the signal; the file of a name already there keeps what it held.
TEST_F(WritingIntoAFolder, ASignalRemovesEveryTemporaryInFlight) {
  write_text(folder_ + "/A.bin", "old");
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FolderWriter writer;
      for (const char* name : {"A.bin", "B.bin", "C.bin"})
        if (!writer.write(fd_.get(), name, bytes_of("partial"), folder_ + "/" + name)) ::_exit(3);
      if (names_in(folder_).size() != 4) ::_exit(4);  // the temporaries are there beside the file
      ::raise(signal_number);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"A.bin"});
    EXPECT_EQ(read_all(folder_ + "/A.bin"), "old");
  }
}

}  // namespace
}  // namespace velmora_cli
