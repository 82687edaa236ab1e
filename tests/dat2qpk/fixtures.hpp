// DAT inputs for the conversion tests, written with the DAT builder, and the archive read back
// into a plain map for comparisons.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "velmora/common/binary.hpp"
#include "velmora/dat/database.hpp"

namespace velmora_tools::testing {

using velmora_common::binary::Bytes;
using velmora_test::read_bytes;

struct FileData {
  std::uint32_t id = 0;
  Bytes data;
  bool compress = false;
};

// Writes a DAT with `header`'s kind fields and the given files; returns the path.
std::string write_dat(const std::string& path, const velmora_dat::DatHeader& header, const std::vector<FileData>& files);

// The same, with the block chain of `broken_id` pointing past the end of the file after its
// first block, so get_file fails for it (the file must span more than one block).
std::string write_dat_with_broken_chain(const std::string& path, const velmora_dat::DatHeader& header,
                                        const std::vector<FileData>& files, std::uint32_t broken_id);

// Deterministic bytes: compressible when `compressible`, else noise.
Bytes sample_bytes(std::uint32_t seed, std::size_t size, bool compressible);

struct StoredEntry {
  std::uint32_t file_type = 0;
  std::uint8_t flags = 0;
  std::uint64_t offset = 0;
  Bytes data;  // decompressed
};
using ArchiveKey = std::pair<std::string, std::uint32_t>;  // (namespace, id)
using ArchiveContents = std::map<ArchiveKey, StoredEntry>;

// Opens and validates the archive and reads every entry back; fails the test on any error.
ArchiveContents read_archive(const std::string& path);

// Every file of a DAT as get_file returns it, keyed by (namespace, id).
void add_dat_files(ArchiveContents& into, const std::string& ns, const std::string& dat_path);

}  // namespace velmora_tools::testing
