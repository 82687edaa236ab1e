// `qpk diff`: what was added, removed, changed and re-stored between two archives, entry by entry
// and per namespace and type.
//
// Entries are matched by (namespace, id). A matched entry is changed when its resource (the
// bytes once decompressed), its pruned flag or its type code differs; it is re-stored when only
// how it is stored differs (as is on one side and a frame on the other, or another frame: another
// level, a checksum), and unchanged when its stored bytes are identical too. Only a change makes
// the archives differ. Finding that out reads as little as it can: entries whose flags, sizes
// and stored bytes are identical are unchanged without decoding anything, two entries stored as
// is are compared as they are, and only pairs with a frame whose stored bytes differ are
// decompressed (the compressed side or sides) and compared.
//
// Damage: both archives must pass every check of their tables that needs no payload read
// (QpkReader::table_problems, which opening also refuses), and every frame diff decodes must be sound. Frames of entries it
// never decodes are not checked; `qpk verify` does that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "qpk/inventory.hpp"
#include "velmora/cli/progress.hpp"

namespace velmora_tools::qpk {

enum class ChangeKind { Added, Removed, Changed, ReStored };

struct EntryChange {
  ChangeKind kind;
  const QpkEntry* old_entry;  // null when added
  const QpkEntry* new_entry;  // null when removed
};

struct DiffCounts {
  std::uint64_t added = 0, removed = 0, changed = 0, unchanged = 0;
  std::uint64_t re_stored = 0;  // the same resource, stored otherwise: not a difference
  Totals old_side, new_side;  // each side's entries and bytes

  void add(const DiffCounts& other);
  bool same() const { return added == 0 && removed == 0 && changed == 0; }
};

struct TypeDiff {
  std::uint32_t file_type;
  DiffCounts totals;
};

struct NamespaceDiff {
  ResourceNamespace ns;
  DiffCounts totals;
  std::vector<TypeDiff> types;  // ascending code
};

// What is wrong with one of the two archives; any problem stops the comparison.
struct ArchiveProblem {
  std::string path;  // the archive, as it was named
  std::string text;  // printable: the line `qpk verify` gives for it, without the path
  // "PATH: what is wrong", as `qpk verify` prints it.
  std::string line() const;
};
using ArchiveProblems = std::vector<ArchiveProblem>;

struct ArchiveDiff {
  std::string old_path, new_path;
  // Both readers stay open: the changes point into their entry tables.
  QpkReader old_archive, new_archive;
  std::vector<EntryChange> changes;        // by (namespace, id)
  std::vector<NamespaceDiff> namespaces;   // ascending namespace
  DiffCounts totals;
};

// The comparison of the entries `filter` selects in each archive, or every problem found when
// either archive is damaged or cannot be read. `progress`, when given, counts the entries settled (matched or not) out of
// all the selected entries of both archives, matched pairs counting once; its length is set once
// the tables are matched.
tl::expected<ArchiveDiff, ArchiveProblems> diff_archives(const std::string& old_path, const std::string& new_path,
                                                        const EntryFilter& filter,
                                                        velmora_cli::ProgressBar* progress = nullptr);

// A row per namespace and type with the counts and the byte deltas (new minus old), then the
// namespace's total, then the archives'.
std::string diff_table(const ArchiveDiff& diff);
nlohmann::ordered_json diff_json(const ArchiveDiff& diff);

// A row per added, removed, changed or re-stored entry.
std::string changes_table(const std::vector<EntryChange>& changes);
nlohmann::ordered_json changes_json(const std::vector<EntryChange>& changes);

}  // namespace velmora_tools::qpk
