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

class FolderWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_output_folder(folder_);
    ASSERT_TRUE(opened) << opened.error();
    fd_ = std::move(*opened);
  }

  velmora_synth::TempDir dir_;
  std::string folder_ = dir_.path("out");
  velmora_common::UniqueFd fd_;
};

// A file it replaces lends its permissions, less setuid and setgid; a link it replaces is
// replaced itself, its target untouched; and only the files are left, no temporary.
TEST_F(FolderWriter, ReplacesFilesAndLinksWholeAndLeavesNoTemporary) {
  write_text(folder_ + "/A.bin", "old");
  ASSERT_EQ(::chmod((folder_ + "/A.bin").c_str(), 06640), 0);
  write_text(dir_.path("target"), "kept");
  ASSERT_EQ(::symlink(dir_.path("target").c_str(), (folder_ + "/B.bin").c_str()), 0);

  for (const char* name : {"A.bin", "B.bin", "C.bin"}) {
    auto written = write_file_in(fd_.get(), name, bytes_of(std::string("new ") + name), folder_ + "/" + name);
    ASSERT_TRUE(written) << written.error();
  }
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

// A signal while a file is being written removes its temporary and ends the process by the
// signal; the file of that name keeps what it held.
TEST_F(FolderWriter, ASignalRemovesTheTemporaryInFlight) {
  write_text(folder_ + "/A.bin", "old");
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto output = velmora_common::OutputFile::create_in(fd_.get(), "A.bin");
      if (!output || ::write(output->descriptor(), "partial", 7) != 7) ::_exit(3);
      if (names_in(folder_).size() != 2) ::_exit(4);  // the temporary is there beside the file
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
