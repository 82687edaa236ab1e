#include "qpk/verify.hpp"

#include <fstream>

#include <fmt/format.h>

#include "qpk/names.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

using velmora_dat::archive::QpkHeader;
using velmora_dat::archive::QpkReader;

namespace {

// Whether the file starts with a QPK header that still holds the placeholder values.
bool is_unfinished_archive(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  velmora_dat::archive::Bytes head(QpkHeader::kSize);
  if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) return false;
  velmora_dat::archive::ByteCursor cursor(head);
  const QpkHeader header = QpkHeader::read(cursor);
  return header.magic == QpkHeader::kMagic && header.version == QpkHeader::kVersion && header.is_unfinished();
}

}  // namespace

ArchiveCheck check_archive(const std::string& path) {
  // Loaded without judging the tables, so that every problem they show can be listed; the
  // frames are read only when the tables are sound, as opening would have it.
  auto reader = QpkReader::load(path);
  if (!reader) {
    if (is_unfinished_archive(path))
      return {{"unfinished archive: the header still holds the placeholder values written before the tables"}, {}};
    return {{display_label(reader.error().message())}, {}};
  }
  velmora_dat::archive::QpkVerification verification = reader->verify();
  for (std::string& problem : verification.problems) problem = display_label(problem);
  return {std::move(verification.problems), verification.checksummed, reader->entries().size()};
}

std::vector<std::string> verify_archive(const std::string& path) { return check_archive(path).problems; }

std::vector<std::string> checksum_lines(const ArchiveCheck& check) {
  if (!check.checksummed) return {};
  std::vector<std::string> lines{fmt::format("{} entries carry a checksum", *check.checksummed)};
  if (const std::uint64_t unprotected = check.entries - *check.checksummed; unprotected > 0)
    lines.push_back(fmt::format("{} entries carry none: damage inside them may go unnoticed; dat2qpk --checksum "
                                "protects them",
                                unprotected));
  return lines;
}

}  // namespace velmora_tools::qpk
