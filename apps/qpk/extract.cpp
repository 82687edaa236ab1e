#include "qpk/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "qpk/names.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_tools::qpk {

using velmora_dat::ResourceNamespace;
using velmora_dat::archive::QpkEntry;
using velmora_dat::archive::QpkReader;
using velmora_common::UniqueFd;

namespace {

std::string system_error(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The namespace folders under DIR, opened once each.
class FolderSet {
 public:
  explicit FolderSet(UniqueFd root, std::string root_path) : root_(std::move(root)), root_path_(std::move(root_path)) {}

  tl::expected<int, std::string> folder(const ResourceNamespace& ns) {
    if (auto it = open_.find(ns); it != open_.end()) return it->second.get();
    const std::string name = folder_name(ns.label());
    const std::string shown = (std::filesystem::path(root_path_) / name).string();
    if (::mkdirat(root_.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return tl::unexpected(system_error("cannot create " + shown));
    UniqueFd fd(::openat(root_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return tl::unexpected(system_error("cannot open folder " + shown));
    return open_.emplace(ns, std::move(fd)).first->second.get();
  }

 private:
  UniqueFd root_;
  std::string root_path_;
  std::map<ResourceNamespace, UniqueFd> open_;
};

tl::expected<void, std::string> write_file(int folder, const std::string& name, const velmora_dat::archive::Bytes& bytes,
                                           const std::string& shown) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(system_error("cannot create " + shown));
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const std::string reason = system_error("cannot write " + shown);
    ::close(fd);
    return tl::unexpected(reason);
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return tl::unexpected(system_error("cannot write " + shown));
  return {};
}

tl::expected<UniqueFd, std::string> open_root(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return tl::unexpected(fmt::format("cannot create {}: {}", dir, error.message()));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(system_error("cannot open " + dir));
  return fd;
}

}  // namespace

std::string entry_failure(const QpkEntry& entry, const velmora_dat::DatError& error) {
  // The reader's corruption reports name the entry already.
  if (const auto* corruption = error.as<velmora_dat::DatError::Corruption>()) return display_label(corruption->description);
  return fmt::format("entry {}:{}: {}", display_label(entry.ns.label()), format_id(entry.id), display_label(error.message()));
}

std::string entry_file_name(std::uint32_t id) { return fmt::format("{:08X}.bin", id); }

tl::expected<ExtractReport, std::string> extract_entries(const QpkReader& reader, const std::vector<const QpkEntry*>& entries,
                                                         const std::string& dir) {
  auto root = open_root(dir);
  if (!root) return tl::unexpected(root.error());
  FolderSet folders(std::move(*root), dir);
  ExtractReport report;
  for (const QpkEntry* entry : entries) {
    auto bytes = reader.read(*entry);
    if (!bytes) {
      report.failures.push_back(entry_failure(*entry, bytes.error()));
      continue;
    }
    auto folder = folders.folder(entry->ns);
    if (!folder) return tl::unexpected(folder.error());
    const std::string name = entry_file_name(entry->id);
    const std::string shown = (std::filesystem::path(dir) / folder_name(entry->ns.label()) / name).string();
    if (auto written = write_file(*folder, name, *bytes, shown); !written) return tl::unexpected(written.error());
    ++report.files;
    report.bytes += bytes->size();
  }
  return report;
}

}  // namespace velmora_tools::qpk
