// What a DAT holds: a row per file (its entry, type and block chain) and the summary of them all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/cli/columns.hpp"

#include "velmora/dat/database.hpp"

namespace velmora_tools::dat {

using velmora_dat::DatDatabase;
using velmora_dat::DatFileEntry;

struct FileRow {
  DatFileEntry entry;
  std::uint32_t file_type = 0;
  // The bytes get_file gives: the stored size, or an LRS stream's declared size. Nothing when
  // the stream's first bytes cannot be read.
  std::optional<std::uint32_t> size;
  // Nothing when the chain cannot be followed.
  std::optional<std::uint32_t> blocks;
  bool consecutive = true;  // every link points to the very next block
};

// A row per file in ascending id order, optionally of one type only.
std::vector<FileRow> scan_files(const DatDatabase& db, std::optional<std::uint32_t> only_type = std::nullopt);

// A row per file on standard output, as a table, JSON or JSON lines.
void print_listing(const std::vector<FileRow>& rows, velmora_cli::ListingForm form);
// The same rows as the table and as the JSON array.
[[nodiscard]] std::string listing_table(const std::vector<FileRow>& rows);
[[nodiscard]] nlohmann::ordered_json listing_json(const std::vector<FileRow>& rows);

struct TypeTotals {
  std::uint64_t files = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t lrs_files = 0;

  void add(const FileRow& row);
};

struct DatStats {
  velmora_dat::DatHeader header;
  velmora_dat::DatKind kind{};
  std::uint64_t file_length = 0;
  velmora_dat::DirectoryShape directory;
  std::map<std::uint32_t, TypeTotals> types;
  TypeTotals total;
  std::uint64_t fragmented_files = 0;  // a chain of blocks that are not consecutive
  std::uint64_t unreadable_chains = 0;
};

DatStats compute_stats(const DatDatabase& db, const std::vector<FileRow>& rows);
std::string stats_text(const DatStats& stats);
nlohmann::ordered_json stats_json(const DatStats& stats);

// "portal", "cell" or "other", as the converter tells them apart.
const char* kind_name(velmora_dat::DatKind kind);

}  // namespace velmora_tools::dat
