// Reading and writing whole files, and listing folders, for every suite.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "velmora/common/binary.hpp"

namespace velmora_test {

using velmora_common::binary::Bytes;

// The whole file; empty when it cannot be opened.
std::string read_text(const std::filesystem::path& path);
Bytes read_bytes(const std::filesystem::path& path);

// Replaces the file's content; throws when the file cannot be written.
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);

// Every file, folder and link under `dir` (links not followed), as paths relative to it.
std::set<std::string> names_under(const std::filesystem::path& dir);

// A path that is not a regular file, and what it is as the programs name it ("a FIFO").
struct NotRegularFile {
  std::string kind;
  std::string path;
};

// A FIFO with no writer, a socket (not when the suites run the Windows programs) and a folder,
// made under `dir`, and /dev/zero: what a program must refuse as an input. Opened the ordinary way, the FIFO blocks for ever and /dev/zero
// reads without end.
std::vector<NotRegularFile> not_regular_files(const std::filesystem::path& dir);

}  // namespace velmora_test
