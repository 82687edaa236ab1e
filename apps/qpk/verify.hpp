// The archive check behind `qpk verify`: every structural rule of the format, and every entry's
// stored bytes recovered and measured against its size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/cli/progress.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

// What the check found, and how much of the stored bytes it could hold to a checksum.
struct ArchiveCheck {
  // Why the archive could not be read as far as its tables; nothing else was checked then.
  std::optional<velmora_dat::archive::Refusal> refusal;
  // The tables' problems or, when they are sound, the frames'.
  velmora_dat::archive::Problems problems;
  // Entries whose frame carries zstd's content checksum, and all entries; known only when the
  // frames were read, which needs sound tables.
  std::optional<std::uint64_t> checksummed;
  std::uint64_t entries = 0;

  bool sound() const { return !refusal && problems.empty(); }
};

// An archive whose header still holds the writer's placeholder values is reported as
// unfinished, and nothing else is checked in it. `progress`, when given, counts the entries
// whose frames have been read; its length is set once the tables are loaded.
ArchiveCheck check_archive(const std::string& path, velmora_cli::ProgressBar* progress = nullptr);
// The lines `qpk verify` prints for what the check found, one per problem, labels in their
// display form; none when the archive is sound.
std::vector<std::string> check_lines(const ArchiveCheck& check);
// check_archive's lines alone.
std::vector<std::string> verify_archive(const std::string& path);

// The archive loaded as far as its header and tables can be read, without judging the tables,
// or the line verify_archive gives for why it cannot be.
tl::expected<velmora_dat::archive::QpkReader, std::string> open_for_check(const std::string& path);
// What the check could vouch for, for standard output: the count of checksummed entries and,
// when some entries carry none, that damage inside those may go unnoticed. Nothing when the
// frames were not read.
std::vector<std::string> checksum_lines(const ArchiveCheck& check);

}  // namespace velmora_tools::qpk
