#include "qpk/inventory.hpp"

#include <map>

#include <fmt/format.h>

#include "qpk/names.hpp"
#include "velmora/cli/text_table.hpp"

namespace velmora_tools::qpk {

using velmora_dat::archive::kFlagCompressed;
using velmora_dat::archive::kFlagPruned;
using velmora_cli::TextTable;
using Align = TextTable::Align;
// Keys keep the order they are added in, so the JSON reads like the table.
using json = nlohmann::ordered_json;

namespace {

std::string ratio_text(std::uint64_t stored, std::uint64_t bytes) {
  const auto r = ratio(stored, bytes);
  return r ? fmt::format("{:.3f}", *r) : "-";
}

json ratio_json(std::uint64_t stored, std::uint64_t bytes) {
  const auto r = ratio(stored, bytes);
  return r ? json(*r) : json(nullptr);
}

json totals_json(const Totals& t) {
  return {{"entries", t.entries},
          {"bytes", t.bytes},
          {"stored_bytes", t.stored},
          {"ratio", ratio_json(t.stored, t.bytes)},
          {"pruned_entries", t.pruned}};
}

std::vector<std::string> totals_cells(const Totals& t) {
  return {std::to_string(t.entries), std::to_string(t.bytes), std::to_string(t.stored), ratio_text(t.stored, t.bytes),
          std::to_string(t.pruned)};
}

}  // namespace

std::string flags_text(std::uint8_t flags) {
  std::vector<std::string> words;
  if (flags & kFlagCompressed) words.push_back("compressed");
  if (flags & kFlagPruned) words.push_back("pruned");
  if (const std::uint8_t unknown = flags & ~(kFlagCompressed | kFlagPruned)) words.push_back(fmt::format("0x{:02X}", unknown));
  return words.empty() ? "-" : fmt::format("{}", fmt::join(words, ","));
}

std::string type_name_text(std::uint32_t code) {
  const std::string_view name = file_type_name(code);
  return name.empty() ? "-" : std::string(name);
}

std::optional<double> ratio(std::uint64_t stored, std::uint64_t bytes) {
  if (bytes == 0) return std::nullopt;
  return static_cast<double>(stored) / static_cast<double>(bytes);
}

bool EntryFilter::matches(const QpkEntry& entry) const {
  return (!ns || entry.ns == *ns) && (!file_type || entry.file_type == *file_type);
}

std::vector<const QpkEntry*> select_entries(const QpkReader& reader, const EntryFilter& filter) {
  std::vector<const QpkEntry*> selected;
  for (const QpkEntry& entry : reader.entries())
    if (filter.matches(entry)) selected.push_back(&entry);
  return selected;
}

std::string listing_table(const std::vector<const QpkEntry*>& entries) {
  TextTable table({{"NAMESPACE", Align::Left},
                   {"ID", Align::Left},
                   {"TYPE", Align::Right},
                   {"NAME", Align::Left},
                   {"SIZE", Align::Right},
                   {"STORED", Align::Right},
                   {"RATIO", Align::Right},
                   {"FLAGS", Align::Left}});
  for (const QpkEntry* e : entries) {
    table.add_row({display_label(e->ns.label()), format_id(e->id), std::to_string(e->file_type),
                   type_name_text(e->file_type), std::to_string(e->size), std::to_string(e->stored_size),
                   ratio_text(e->stored_size, e->size), flags_text(e->flags)});
  }
  return table.render();
}

json listing_json(const std::vector<const QpkEntry*>& entries) {
  json rows = json::array();
  for (const QpkEntry* e : entries) {
    rows.push_back({{"namespace", display_label(e->ns.label())},
                    {"id", e->id},
                    {"id_hex", format_id(e->id)},
                    {"type", e->file_type},
                    {"type_name", file_type_name(e->file_type)},
                    {"size", e->size},
                    {"stored_size", e->stored_size},
                    {"ratio", ratio_json(e->stored_size, e->size)},
                    {"offset", e->offset},
                    {"flags", e->flags},
                    {"compressed", (e->flags & kFlagCompressed) != 0},
                    {"pruned", (e->flags & kFlagPruned) != 0}});
  }
  return rows;
}

void Totals::add(const QpkEntry& entry) {
  ++entries;
  bytes += entry.size;
  stored += entry.stored_size;
  if (entry.flags & kFlagPruned) ++pruned;
}

void Totals::add(const Totals& other) {
  entries += other.entries;
  bytes += other.bytes;
  stored += other.stored;
  pruned += other.pruned;
}

ArchiveStats compute_stats(const QpkReader& reader) {
  std::map<ResourceNamespace, std::map<std::uint32_t, Totals>> grouped;
  ArchiveStats stats;
  for (const QpkEntry& entry : reader.entries()) {
    grouped[entry.ns][entry.file_type].add(entry);
    stats.totals.add(entry);
  }
  for (const auto& [ns, types] : grouped) {
    NamespaceStats& group = stats.namespaces.emplace_back(NamespaceStats{ns, {}, {}});
    for (const auto& [code, totals] : types) {
      group.types.push_back({code, totals});
      group.totals.add(totals);
    }
  }
  stats.file_length = reader.file_length();
  return stats;
}

std::string stats_table(const ArchiveStats& stats) {
  return namespace_type_table({{"ENTRIES", Align::Right},
                               {"BYTES", Align::Right},
                               {"STORED", Align::Right},
                               {"RATIO", Align::Right},
                               {"PRUNED", Align::Right}},
                              stats.namespaces, stats.totals, totals_cells) +
         fmt::format("archive file: {} bytes\n", stats.file_length);
}

json stats_json(const ArchiveStats& stats) {
  json namespaces = json::array();
  for (const NamespaceStats& group : stats.namespaces) {
    json types = json::array();
    for (const TypeStats& type : group.types) {
      json row = totals_json(type.totals);
      row["type"] = type.file_type;
      row["type_name"] = file_type_name(type.file_type);
      types.push_back(std::move(row));
    }
    namespaces.push_back({{"namespace", display_label(group.ns.label())},
                          {"total", totals_json(group.totals)},
                          {"types", std::move(types)}});
  }
  return {{"namespaces", std::move(namespaces)}, {"total", totals_json(stats.totals)}, {"file_bytes", stats.file_length}};
}

}  // namespace velmora_tools::qpk
