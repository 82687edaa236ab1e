// The listing and the statistics of an archive's entries, as text tables and as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qpk/names.hpp"
#include "velmora/cli/columns.hpp"
#include "velmora/cli/text_table.hpp"

#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

using velmora_dat::ResourceNamespace;
using velmora_dat::archive::QpkEntry;
using velmora_dat::archive::QpkReader;

struct EntryFilter {
  std::optional<ResourceNamespace> ns;
  std::optional<std::uint32_t> file_type;

  bool matches(const QpkEntry& entry) const;
};

// The entries the filter selects, in table order.
std::vector<const QpkEntry*> select_entries(const QpkReader& reader, const EntryFilter& filter);

// One row per entry: namespace, id, type code and name, size, stored size, ratio, flags.
// A row per entry on standard output, as a table, JSON or JSON lines.
void print_listing(const std::vector<const QpkEntry*>& entries, velmora_cli::ListingForm form);

struct Totals {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;   // resource bytes before compression
  std::uint64_t stored = 0;  // bytes in the archive
  std::uint64_t pruned = 0;  // entries stripped of rendering data

  void add(const QpkEntry& entry);
  void add(const Totals& other);
};

struct TypeStats {
  std::uint32_t file_type;
  Totals totals;
};

struct NamespaceStats {
  ResourceNamespace ns;
  Totals totals;
  std::vector<TypeStats> types;  // ascending code
};

struct ArchiveStats {
  std::vector<NamespaceStats> namespaces;  // ascending namespace
  Totals totals;
  std::uint64_t file_length = 0;
};

ArchiveStats compute_stats(const QpkReader& reader);
std::string stats_table(const ArchiveStats& stats);
nlohmann::ordered_json stats_json(const ArchiveStats& stats);

// The type's name, or "-" when its code names nothing.
std::string type_name_text(std::uint32_t code);

// A row per namespace and type, then the namespace's own total, then the archive's. The first
// columns are NAMESPACE, TYPE and NAME; `columns` and `cells` (of a group's `totals`) give the
// rest. Each of `namespaces` has `ns`, `totals` and `types`, each type `file_type` and `totals`.
template <class Namespaces, class Totals, class Cells>
std::string namespace_type_table(std::vector<std::pair<std::string, velmora_cli::TextTable::Align>> columns,
                                 const Namespaces& namespaces, const Totals& archive_totals, Cells cells) {
  using Align = velmora_cli::TextTable::Align;
  columns.insert(columns.begin(), {{"NAMESPACE", Align::Left}, {"TYPE", Align::Right}, {"NAME", Align::Left}});
  velmora_cli::TextTable table(std::move(columns));
  const auto add = [&](std::string ns, std::string type, std::string name, const auto& totals) {
    std::vector<std::string> row{std::move(ns), std::move(type), std::move(name)};
    for (std::string& cell : cells(totals)) row.push_back(std::move(cell));
    table.add_row(std::move(row));
  };
  for (const auto& group : namespaces) {
    const std::string label = display_label(group.ns.label());
    for (const auto& type : group.types)
      add(label, std::to_string(type.file_type), type_name_text(type.file_type), type.totals);
    add(label, "*", "(namespace total)", group.totals);
  }
  add("*", "*", "(archive total)", archive_totals);
  return table.render();
}

// Flags as every listing spells them.
using velmora_dat::archive::flags_text;

// Stored bytes per resource byte, or nothing for an empty resource.
std::optional<double> ratio(std::uint64_t stored, std::uint64_t bytes);

}  // namespace velmora_tools::qpk
