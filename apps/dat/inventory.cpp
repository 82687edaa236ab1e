/*
 * Builds the rows and the summary that dat ls and dat stat print. scan_files walks the directory
 * in ascending id order and turns each entry into a FileRow: its type comes from the id and the
 * DAT kind, its content size is read from an LRS stream's first four bytes when the file is
 * compressed, and its block chain gives a length and a contiguity flag. compute_stats folds those
 * rows into per-type and overall totals, which stats_text and stats_json render as text with a
 * table or as JSON. The listing columns are defined once, so the table, JSON and JSON-lines forms
 * share names and values.
 */
#include "dat/inventory.hpp"

#include <fmt/format.h>

#include "velmora/cli/codes.hpp"
#include "velmora/cli/columns.hpp"
#include "velmora/cli/text_table.hpp"

namespace velmora_tools::dat {

using velmora_cli::TextTable;
using velmora_dat::DatFileType;
using velmora_dat::DatKind;
using Align = TextTable::Align;
using json = nlohmann::ordered_json;

namespace {

// An LRS stream starts with the size it decompresses to.
std::optional<std::uint32_t> content_size(const DatDatabase& db, const DatFileEntry& entry) {
  // An uncompressed file's stored size is its content size.
  if (!entry.compressed()) return entry.size;
  if (entry.size < 4) return entry.size;  // too short to be a stream: returned as stored
  // Reads only the four bytes at the entry's offset, not the whole stream.
  auto head = db.read_file_data(entry.offset, 4);
  // An unreadable head leaves the size empty, which the listing shows as "-" or null.
  if (!head) return std::nullopt;
  const auto& b = *head;
  // Little-endian: the bytes 00 10 00 00 give 0x1000, that is 4096.
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

FileRow scan_file(const DatDatabase& db, const DatFileEntry& entry) {
  FileRow row;
  row.entry = entry;
  row.file_type = DatFileType::from_id_in_dat(entry.id, db.kind()).code;
  row.size = content_size(db, entry);
  // If the chain cannot be followed, blocks stays empty and consecutive stays true. compute_stats
  // counts such a row as unreadable, not as fragmented.
  auto blocks = db.chain_blocks(entry.offset, entry.size);
  if (!blocks) return row;
  row.blocks = static_cast<std::uint32_t>(blocks->size());
  // Widened to 64 bits so that adding block_size to a block offset near 2^32 does not wrap.
  const std::uint64_t block_size = db.header().block_size;
  for (std::size_t k = 1; k < blocks->size(); ++k)
    if (std::uint64_t((*blocks)[k]) != (*blocks)[k - 1] + block_size) row.consecutive = false;
  return row;
}

// "-" in text and null in JSON both mean the value is unknown.
std::string optional_text(const std::optional<std::uint32_t>& value) { return value ? std::to_string(*value) : "-"; }
json optional_json(const std::optional<std::uint32_t>& value) { return value ? json(*value) : json(nullptr); }

std::string type_name_text(std::uint32_t code) {
  const std::string_view name = velmora_cli::file_type_name(code);
  // A code with no known name shows as "-" in text; the JSON column keeps the empty name.
  return name.empty() ? "-" : std::string(name);
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  // A zero whole gives "-" instead of dividing by zero; 3 of 40 gives "7.5%".
  return whole == 0 ? "-" : fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string version_string_text(const std::array<std::uint8_t, 16>& bytes) {
  std::string hex;
  // Each of the 16 bytes becomes two upper-case hex digits, 32 characters in all.
  for (std::uint8_t b : bytes) hex += fmt::format("{:02X}", b);
  return hex;
}

// Shared by stats_text and stats_json, so both list the same header fields in the same order.
std::vector<std::pair<const char*, std::uint32_t>> header_fields(const velmora_dat::DatHeader& h) {
  return {{"magic", h.magic},
          {"block_size", h.block_size},
          {"file_size", h.file_size},
          {"dataset", h.dataset},
          {"subset", h.subset},
          {"free_head", h.free_head},
          {"free_tail", h.free_tail},
          {"free_count", h.free_count},
          {"root_offset", h.root_offset},
          {"new_lru", h.new_lru},
          {"old_lru", h.old_lru},
          {"use_lru", h.use_lru},
          {"master_map_id", h.master_map_id},
          {"engine_version", h.engine_version},
          {"game_version", h.game_version},
          {"version_minor", h.version_minor}};
}

json totals_json(const TypeTotals& t) {
  return {{"files", t.files}, {"stored_bytes", t.stored_bytes}, {"lrs_files", t.lrs_files}};
}

std::vector<std::string> totals_cells(const TypeTotals& t) {
  return {std::to_string(t.files), std::to_string(t.stored_bytes), std::to_string(t.lrs_files)};
}

}  // namespace

const char* kind_name(DatKind kind) {
  switch (kind) {
    case DatKind::Portal: return "portal";
    case DatKind::Cell: return "cell";
    default: return "other";
  }
}

std::vector<FileRow> scan_files(const DatDatabase& db, std::optional<std::uint32_t> only_type) {
  std::vector<FileRow> rows;
  for (std::uint32_t id : db.sorted_ids()) {
    const DatFileEntry& entry = db.entries().at(id);
    // Filtered before scan_file, so only the chains of matching files are read.
    if (only_type && DatFileType::from_id_in_dat(id, db.kind()).code != *only_type) continue;
    rows.push_back(scan_file(db, entry));
  }
  return rows;
}

namespace {

using velmora_cli::Column;
using velmora_cli::format_id;

// `dat ls`'s columns, text and JSON alike.
const std::vector<Column<FileRow>>& listing_columns() {
  // Built once and reused. Columns with an empty header and no text function, such as the decimal
  // id, bit_flags and consecutive, supply only a JSON value.
  static const std::vector<Column<FileRow>> columns = {
      {"", Align::Left, "id", {}, [](const FileRow& r) { return json(r.entry.id); }},
      {"ID", Align::Left, "id_hex", [](const FileRow& r) { return format_id(r.entry.id); },
       [](const FileRow& r) { return json(format_id(r.entry.id)); }},
      {"TYPE", Align::Right, "type", [](const FileRow& r) { return std::to_string(r.file_type); },
       [](const FileRow& r) { return json(r.file_type); }},
      {"NAME", Align::Left, "type_name", [](const FileRow& r) { return type_name_text(r.file_type); },
       [](const FileRow& r) { return json(velmora_cli::file_type_name(r.file_type)); }},
      {"SIZE", Align::Right, "size", [](const FileRow& r) { return optional_text(r.size); },
       [](const FileRow& r) { return optional_json(r.size); }},
      {"STORED", Align::Right, "stored_size", [](const FileRow& r) { return std::to_string(r.entry.size); },
       [](const FileRow& r) { return json(r.entry.size); }},
      {"LRS", Align::Left, "lrs", [](const FileRow& r) { return std::string(r.entry.compressed() ? "yes" : "no"); },
       [](const FileRow& r) { return json(r.entry.compressed()); }},
      {"", Align::Left, "bit_flags", {}, [](const FileRow& r) { return json(r.entry.bit_flags); }},
      {"OFFSET", Align::Left, "offset", [](const FileRow& r) { return fmt::format("0x{:08X}", r.entry.offset); },
       [](const FileRow& r) { return json(r.entry.offset); }},
      {"BLOCKS", Align::Right, "blocks", [](const FileRow& r) { return optional_text(r.blocks); },
       [](const FileRow& r) { return optional_json(r.blocks); }},
      {"", Align::Left, "consecutive", {},
       [](const FileRow& r) { return r.blocks ? json(r.consecutive) : json(nullptr); }},
  };
  return columns;
}

}  // namespace

void print_listing(const std::vector<FileRow>& rows, velmora_cli::ListingForm form) {
  velmora_cli::print_listing<FileRow>(listing_columns(), rows, form);
}

std::string listing_table(const std::vector<FileRow>& rows) {
  return velmora_cli::render_table<FileRow>(listing_columns(), rows);
}

json listing_json(const std::vector<FileRow>& rows) { return velmora_cli::json_rows<FileRow>(listing_columns(), rows); }

void TypeTotals::add(const FileRow& row) {
  ++files;
  stored_bytes += row.entry.size;
  if (row.entry.compressed()) ++lrs_files;
}

DatStats compute_stats(const DatDatabase& db, const std::vector<FileRow>& rows) {
  DatStats stats;
  stats.header = db.header();
  stats.kind = db.kind();
  stats.file_length = db.file_length();
  stats.directory = db.directory_shape();
  for (const FileRow& row : rows) {
    // The map keeps the types in ascending code order, which the table and the JSON array follow.
    stats.types[row.file_type].add(row);
    stats.total.add(row);
    // The two counts never overlap: an unreadable chain is never checked for fragmentation.
    if (!row.blocks) ++stats.unreadable_chains;
    else if (!row.consecutive) ++stats.fragmented_files;
  }
  return stats;
}

std::string stats_text(const DatStats& s) {
  std::string out = "header:\n";
  // Each field is printed in decimal and in hex, for example "block_size      1024 (0x00000400)".
  for (const auto& [name, value] : header_fields(s.header)) out += fmt::format("  {:<15} {} (0x{:08X})\n", name, value, value);
  out += fmt::format("  {:<15} {}\n", "version_string", version_string_text(s.header.version_string));
  out += fmt::format("kind: {}\n", kind_name(s.kind));
  out += fmt::format("block size: {}\nfile size: {} bytes\nfree list: {} blocks\n", s.header.block_size, s.file_length,
                     s.header.free_count);
  out += fmt::format("directory: depth {}, {} nodes\n", s.directory.depth, s.directory.nodes);
  out += fmt::format("files: {} ({} stored bytes, {} LRS-compressed)\n", s.total.files, s.total.stored_bytes,
                     s.total.lrs_files);
  // Only files whose chains were followed can count as fragmented. With 100 files, 4 unreadable
  // and 12 fragmented, the line reads "12 of 96 files (12.5%)".
  const std::uint64_t chained = s.total.files - s.unreadable_chains;
  out += fmt::format("fragmented: {} of {} files ({})\n", s.fragmented_files, chained, percent(s.fragmented_files, chained));
  if (s.unreadable_chains > 0) out += fmt::format("unreadable chains: {} files\n", s.unreadable_chains);
  TextTable table({{"TYPE", Align::Right}, {"NAME", Align::Left}, {"FILES", Align::Right}, {"BYTES", Align::Right},
                   {"LRS", Align::Right}});
  for (const auto& [code, totals] : s.types) {
    std::vector<std::string> row{std::to_string(code), type_name_text(code)};
    for (std::string& cell : totals_cells(totals)) row.push_back(std::move(cell));
    table.add_row(std::move(row));
  }
  // The total row is marked "*" so it cannot be mistaken for a type code.
  std::vector<std::string> total_row{"*", "(total)"};
  for (std::string& cell : totals_cells(s.total)) total_row.push_back(std::move(cell));
  table.add_row(std::move(total_row));
  return out + table.render();
}

json stats_json(const DatStats& s) {
  json header = json::object();
  for (const auto& [name, value] : header_fields(s.header)) header[name] = value;
  header["version_string"] = version_string_text(s.header.version_string);
  json types = json::array();
  for (const auto& [code, totals] : s.types) {
    json row = {{"type", code}, {"type_name", velmora_cli::file_type_name(code)}};
    row.update(totals_json(totals));
    types.push_back(std::move(row));
  }
  const std::uint64_t chained = s.total.files - s.unreadable_chains;
  // A fraction from 0 to 1, unlike the text's percentage; it is 0 when no chain was followed.
  const double share = chained == 0 ? 0.0 : static_cast<double>(s.fragmented_files) / static_cast<double>(chained);
  return {{"header", std::move(header)},
          {"kind", kind_name(s.kind)},
          {"block_size", s.header.block_size},
          {"file_bytes", s.file_length},
          {"free_list_length", s.header.free_count},
          {"directory", {{"depth", s.directory.depth}, {"nodes", s.directory.nodes}}},
          {"total", totals_json(s.total)},
          {"types", std::move(types)},
          {"fragmentation", {{"fragmented_files", s.fragmented_files}, {"files_with_blocks", chained}, {"share", share},
                             {"unreadable_chains", s.unreadable_chains}}}};
}

}  // namespace velmora_tools::dat
