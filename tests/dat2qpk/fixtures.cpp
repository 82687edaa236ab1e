/*
 * Writes DAT files for the conversion tests with the synthetic DatBuilder and reads a QPK archive
 * back into a map keyed by namespace label and id. Every writer builds through build_dat and
 * writes the directory before saving. The broken-chain writer relinks chain blocks only after
 * that, so the directory entries still point at the original offsets. read_archive reports
 * problems through non-fatal expectations, so a failing entry is skipped while the rest are still
 * collected.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/archive/reader.hpp"
#include "velmora/synth/builder.hpp"

namespace velmora_tools::testing {

using velmora_synth::DatBuilder;
using velmora_synth::DatLayout;

namespace {

// Only the header comes from the caller; other layout fields keep their DatLayout defaults, and
// files are added in the given order.
DatBuilder build_dat(const velmora_dat::DatHeader& header, const std::vector<FileData>& files) {
  DatLayout layout;
  layout.header = header;
  DatBuilder dat(layout);
  for (const FileData& file : files) dat.add_file({.id = file.id, .data = file.data, .compress = file.compress});
  return dat;
}

}  // namespace

std::string write_dat(const std::string& path, const velmora_dat::DatHeader& header, const std::vector<FileData>& files) {
  DatBuilder dat = build_dat(header, files);
  dat.write_directory();
  dat.save(path);
  return path;
}

std::string write_dat_with_broken_chain(const std::string& path, const velmora_dat::DatHeader& header,
                                        const std::vector<FileData>& files, std::uint32_t broken_id) {
  return write_dat_with_broken_chains(path, header, files, {broken_id});
}

std::string write_dat_with_broken_chains(const std::string& path, const velmora_dat::DatHeader& header,
                                         const std::vector<FileData>& files, const std::set<std::uint32_t>& broken_ids) {
  DatBuilder dat = build_dat(header, files);
  dat.write_directory();
  for (const velmora_dat::DatFileEntry& entry : dat.entries())
    if (broken_ids.count(entry.id)) dat.set_link(dat.chain_blocks(entry.offset).front(), 0x7FFFFF00);
  dat.save(path);
  return path;
}

Bytes sample_bytes(std::uint32_t seed, std::size_t size, bool compressible) {
  Bytes out(size);
  // Unsigned arithmetic wraps mod 2^32. Compressible output ignores state: with seed 3, bytes 0–15
  // are 3, bytes 16–31 are 4, and values wrap from 15 back to 0.
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    out[i] = compressible ? static_cast<std::uint8_t>((seed + i / 16) & 0x0F) : static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}

ArchiveContents read_archive(const std::string& path) {
  using velmora_dat::archive::QpkReader;
  ArchiveContents contents;
  auto reader = QpkReader::open(path);
  EXPECT_TRUE(reader) << path << ": " << reader.error().message();
  // On open failure an empty map is returned, and the test has already failed above.
  if (!reader) return contents;
  EXPECT_TRUE(reader->validate().empty()) << path;
  for (const auto& entry : reader->entries()) {
    auto data = reader->read(entry);
    EXPECT_TRUE(data) << path << ": " << data.error().message();
    if (!data) continue;
    // A repeated (namespace, id) key overwrites the earlier entry in the map.
    contents[{std::string(entry.ns.label()), entry.id}] =
        StoredEntry{entry.file_type, entry.flags, entry.offset, std::move(*data)};
  }
  return contents;
}

}  // namespace velmora_tools::testing
