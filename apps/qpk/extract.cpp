/*
 * Writes selected archive entries out as files, one folder per namespace under DIR.
 * extract_entries opens DIR and streams each entry's stored bytes through a StoredBytesBatch. For
 * each entry, extract_entry decodes the bytes, opens the namespace folder through FolderSet on
 * first use, and hands the file to FolderWriter. An entry that cannot be read or decoded is
 * recorded in the report and skipped, while a failure to write stops the batch. Only after every
 * entry has been written does the writer put the files in place, and then every namespace folder
 * and DIR itself are synced.
 */
#include "qpk/extract.hpp"

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "qpk/names.hpp"
#include "velmora/cli/folder_writer.hpp"
#include "velmora/common/unique_fd.hpp"
#include "velmora/dat/archive/entry_decoder.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::qpk {

using velmora_dat::ResourceNamespace;
using velmora_dat::DatResult;
using velmora_dat::archive::ByteView;
using velmora_dat::archive::EntryDecoder;
using velmora_dat::archive::QpkEntry;
using velmora_dat::archive::QpkReader;
using velmora_dat::archive::StoredBytesBatch;
using velmora_cli::Result;
using velmora_common::UniqueFd;

namespace {

// The namespace folders under DIR, opened once each.
class FolderSet {
 public:
  // Owns DIR's descriptor; root_path_ is used only to build the paths that messages show.
  explicit FolderSet(UniqueFd root, std::string root_path) : root_(std::move(root)), root_path_(std::move(root_path)) {}

  [[nodiscard]] Result<int> folder(const ResourceNamespace& ns) {
    // Each namespace folder is opened once; the int returned is borrowed from the UniqueFd kept in
    // open_, so it stays valid only while this FolderSet lives.
    if (auto it = open_.find(ns); it != open_.end()) return it->second.get();
    const std::string name = folder_name(ns.label());
    // The folder is opened relative to DIR's descriptor, by the single name folder_name gives.
    auto fd = velmora_cli::open_subfolder(root_.get(), name, shown(ns));
    if (!fd) return tl::unexpected(fd.error());
    return open_.emplace(ns, std::move(*fd)).first->second.get();
  }

  // The namespace's folder as messages name it.
  std::string shown(const ResourceNamespace& ns) const {
    return velmora_common::utf8_of(velmora_common::path_from_utf8(root_path_) / velmora_common::path_from_utf8(folder_name(ns.label())));
  }

  // Every namespace folder written into, then DIR, which holds their names.
  [[nodiscard]] Result<void> sync_all() const {
    // Namespace folders are synced before DIR, so their entries are durable before the directory
    // naming them is; the first failure stops the loop and is returned.
    for (const auto& [ns, fd] : open_)
      if (auto synced = velmora_cli::sync_written_folder(fd.get(), shown(ns)); !synced) return synced;
    return velmora_cli::sync_written_folder(root_.get(), root_path_);
  }

 private:
  UniqueFd root_;
  std::string root_path_;
  // Keyed by namespace in std::map order, which is also the order sync_all visits them.
  std::map<ResourceNamespace, UniqueFd> open_;
};

// Writes one entry's file, or notes in the report why its bytes could not be read; an error is
// a failure to write, which ends the extraction.
[[nodiscard]] Result<void> extract_entry(const QpkEntry& entry, DatResult<ByteView> stored, FolderSet& folders,
                                         velmora_cli::FolderWriter& writer, ExtractReport& report) {
  // Decoding runs only when the stored bytes were read, so a read failure and a decode failure
  // both arrive here as one error.
  auto bytes = stored.and_then([&](ByteView frame) { return EntryDecoder::for_this_thread().resource(entry, frame); });
  if (!bytes) {
    // Returning success keeps the batch going; the entry's pointer and named error go into the
    // report, in the order entries arrive.
    report.failures.push_back({&entry, velmora_dat::archive::name_entry(entry, std::move(bytes.error()))});
    return {};
  }
  auto folder = folders.folder(entry.ns);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  const std::string name = velmora_cli::id_file_name(entry.id);
  const std::string shown = velmora_common::utf8_of(velmora_common::path_from_utf8(folders.shown(entry.ns)) / name);
  if (auto written = writer.write(*folder, name, *bytes, shown); !written) return written;
  // Counts cover only files actually written, never skipped entries.
  ++report.files;
  report.bytes += bytes->size();
  return {};
}

}  // namespace

std::string entry_failure(const QpkEntry& entry, const velmora_dat::DatError& error) {
  // The reader's corruption reports name the entry already.
  if (const auto* corruption = error.as<velmora_dat::DatError::Corruption>()) return display_label(corruption->description);
  return fmt::format("entry {}:{}: {}", display_label(entry.ns.label()), format_id(entry.id), display_label(error.message()));
}

std::string entry_failure(const UnreadableEntry& failure) { return entry_failure(*failure.entry, failure.error); }

Result<ExtractReport> extract_entries(const QpkReader& reader, const std::vector<const QpkEntry*>& entries,
                                      const std::string& dir, velmora_cli::ProgressBar* progress) {
  auto root = velmora_cli::open_output_folder(dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  FolderSet folders(std::move(*root), dir);
  // Locals are destroyed in reverse order, so the writer is torn down before the folders whose
  // descriptors it writes into.
  velmora_cli::FolderWriter writer;  // after the folders it writes into, so that it goes first
  ExtractReport report;
  Result<void> written;
  // The callback's false result asks for_each to stop, so `written` ends up holding either the
  // first failure or the last success.
  StoredBytesBatch().for_each(reader.source(), entries, [&](std::size_t k, DatResult<ByteView> stored) {
    written = extract_entry(*entries[k], std::move(stored), folders, writer, report);
    // A skipped entry also returns success here, so progress advances for it as well.
    if (progress && written) progress->inc();
    return written.has_value();
  });
  if (!written) return tl::unexpected(std::move(written.error()));
  // Files are put in place only once every write has succeeded; the folders are synced afterwards
  // so that the placed names are durable too.
  if (auto placed = writer.put_in_place(); !placed) return tl::unexpected(std::move(placed.error()));
  if (auto synced = folders.sync_all(); !synced) return tl::unexpected(std::move(synced.error()));
  return report;
}

}  // namespace velmora_tools::qpk
