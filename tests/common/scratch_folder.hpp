// A fresh folder of its own for each test of the output files, removed afterwards.
#pragma once

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace velmora_common {

class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmora-output-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // The names in the folder: what a run left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }

  std::filesystem::path dir_;
};

}  // namespace velmora_common
