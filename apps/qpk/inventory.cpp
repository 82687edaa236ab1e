/*
 * Builds the listing and the statistics of an archive's entries, as text tables and as JSON.
 * select_entries filters the reader's table through an EntryFilter into entry pointers kept in
 * table order. print_listing renders those pointers through one shared column list that serves
 * both text and JSON. compute_stats groups entries by namespace and then by type code in ordered
 * maps, so both come out ascending. It sums Totals at the type, namespace and archive levels, and
 * stats_table and stats_json render the same ArchiveStats. A ratio is stored bytes over resource
 * bytes and has no value for zero resource bytes.
 */
#include "qpk/inventory.hpp"

#include <map>

#include <fmt/format.h>

#include "qpk/names.hpp"
#include "velmora/cli/columns.hpp"
#include "velmora/cli/text_table.hpp"

namespace velmora_tools::qpk {

using velmora_cli::TextTable;
using Align = TextTable::Align;
// Keys keep the order they are added in, so the JSON reads like the table.
using json = nlohmann::ordered_json;

namespace {

// Three decimals: stored 250 over 1000 bytes gives "0.250"; zero bytes gives "-".
std::string ratio_text(std::uint64_t stored, std::uint64_t bytes) {
  const auto r = ratio(stored, bytes);
  return r ? fmt::format("{:.3f}", *r) : "-";
}

json ratio_json(std::uint64_t stored, std::uint64_t bytes) {
  const auto r = ratio(stored, bytes);
  // JSON gets null where the table shows "-".
  return r ? json(*r) : json(nullptr);
}

// ordered_json keeps these keys in this order.
json totals_json(const Totals& t) {
  return {{"entries", t.entries},
          {"bytes", t.bytes},
          {"stored_bytes", t.stored},
          {"ratio", ratio_json(t.stored, t.bytes)},
          {"pruned_entries", t.pruned}};
}

// The cells follow stats_table's columns: ENTRIES, BYTES, STORED, RATIO, PRUNED.
std::vector<std::string> totals_cells(const Totals& t) {
  return {std::to_string(t.entries), std::to_string(t.bytes), std::to_string(t.stored), ratio_text(t.stored, t.bytes),
          std::to_string(t.pruned)};
}

}  // namespace

std::string type_name_text(std::uint32_t code) {
  const std::string_view name = file_type_name(code);
  // An empty name from file_type_name shows as "-".
  return name.empty() ? "-" : std::string(name);
}

std::optional<double> ratio(std::uint64_t stored, std::uint64_t bytes) {
  // The ratio exceeds 1 when the stored form is larger than the resource.
  if (bytes == 0) return std::nullopt;
  return static_cast<double>(stored) / static_cast<double>(bytes);
}

bool EntryFilter::matches(const QpkEntry& entry) const {
  // An unset field matches everything; when both are set, both must match.
  return (!ns || entry.ns == *ns) && (!file_type || entry.file_type == *file_type);
}

std::vector<const QpkEntry*> select_entries(const QpkReader& reader, const EntryFilter& filter) {
  std::vector<const QpkEntry*> selected;
  for (const QpkEntry& entry : reader.entries())
    if (filter.matches(entry)) selected.push_back(&entry);
  return selected;
}

namespace {

using Entry = const QpkEntry*;
using velmora_cli::Column;

// `qpk ls`'s columns, text and JSON alike.
const std::vector<Column<Entry>>& listing_columns() {
  // Built once, on first use. Columns with an empty header and no text formatter supply JSON's raw
  // id, offset, and compressed and pruned flags.
  static const std::vector<Column<Entry>> columns = {
      {"NAMESPACE", Align::Left, "namespace", [](Entry e) { return display_label(e->ns.label()); },
       [](Entry e) { return json(display_label(e->ns.label())); }},
      {"", Align::Left, "id", {}, [](Entry e) { return json(e->id); }},
      {"ID", Align::Left, "id_hex", [](Entry e) { return format_id(e->id); },
       [](Entry e) { return json(format_id(e->id)); }},
      {"TYPE", Align::Right, "type", [](Entry e) { return std::to_string(e->file_type); },
       [](Entry e) { return json(e->file_type); }},
      {"NAME", Align::Left, "type_name", [](Entry e) { return type_name_text(e->file_type); },
       [](Entry e) { return json(file_type_name(e->file_type)); }},
      {"SIZE", Align::Right, "size", [](Entry e) { return std::to_string(e->size); },
       [](Entry e) { return json(e->size); }},
      {"STORED", Align::Right, "stored_size", [](Entry e) { return std::to_string(e->stored_size); },
       [](Entry e) { return json(e->stored_size); }},
      {"RATIO", Align::Right, "ratio", [](Entry e) { return ratio_text(e->stored_size, e->size); },
       [](Entry e) { return ratio_json(e->stored_size, e->size); }},
      {"", Align::Left, "offset", {}, [](Entry e) { return json(e->offset); }},
      {"FLAGS", Align::Left, "flags", [](Entry e) { return flags_text(e->flags); },
       [](Entry e) { return json(e->flags); }},
      {"", Align::Left, "compressed", {}, [](Entry e) { return json(e->compressed()); }},
      {"", Align::Left, "pruned", {}, [](Entry e) { return json(e->pruned()); }},
  };
  return columns;
}

}  // namespace

void print_listing(const std::vector<const QpkEntry*>& entries, velmora_cli::ListingForm form) {
  velmora_cli::print_listing<Entry>(listing_columns(), entries, form);
}

void Totals::add(const QpkEntry& entry) {
  ++entries;
  bytes += entry.size;
  stored += entry.stored_size;
  // pruned counts entries, not bytes.
  if (entry.pruned()) ++pruned;
}

void Totals::add(const Totals& other) {
  entries += other.entries;
  bytes += other.bytes;
  stored += other.stored;
  pruned += other.pruned;
}

ArchiveStats compute_stats(const QpkReader& reader) {
  // operator[] creates a zeroed Totals for a new namespace or type; the map order sets the output
  // order.
  std::map<ResourceNamespace, std::map<std::uint32_t, Totals>> grouped;
  ArchiveStats stats;
  for (const QpkEntry& entry : reader.entries()) {
    // Each entry is added to its group and to the archive total, so the namespace totals together
    // equal the archive total.
    grouped[entry.ns][entry.file_type].add(entry);
    stats.totals.add(entry);
  }
  for (const auto& [ns, types] : grouped) {
    // The namespace total starts empty and is built from its type totals below.
    NamespaceStats& group = stats.namespaces.emplace_back(NamespaceStats{ns, {}, {}});
    for (const auto& [code, totals] : types) {
      group.types.push_back({code, totals});
      group.totals.add(totals);
    }
  }
  // file_length is reported as the reader gives it, separately from the summed stored bytes.
  stats.file_length = reader.file_length();
  return stats;
}

std::string stats_table(const ArchiveStats& stats) {
  // namespace_type_table puts NAMESPACE, TYPE and NAME in front of these columns.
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
      // The raw name is used here, not type_name_text, so an unnamed type does not get "-".
      row["type_name"] = file_type_name(type.file_type);
      types.push_back(std::move(row));
    }
    namespaces.push_back({{"namespace", display_label(group.ns.label())},
                          {"total", totals_json(group.totals)},
                          {"types", std::move(types)}});
  }
  // The top-level keys appear in this order: namespaces, total, file_bytes.
  return {{"namespaces", std::move(namespaces)}, {"total", totals_json(stats.totals)}, {"file_bytes", stats.file_length}};
}

}  // namespace velmora_tools::qpk
