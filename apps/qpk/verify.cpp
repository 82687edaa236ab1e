#include "qpk/verify.hpp"

#include <fstream>

#include <fmt/format.h>

#include "qpk/names.hpp"
#include "velmora/common/input_file.hpp"
#include "velmora/common/posix_file.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

using velmora_dat::archive::QpkHeader;
using velmora_dat::archive::QpkReader;

namespace {

// Whether the file starts with a QPK header that still holds the placeholder values.
bool is_unfinished_archive(const std::string& path) {
  auto file = velmora_common::open_regular_input(path);
  velmora_dat::archive::Bytes head(QpkHeader::kSize);
  if (!file || !velmora_common::posix::read_exact_at(file->get(), head.data(), head.size(), 0)) return false;
  velmora_dat::archive::ByteCursor cursor(head);
  const QpkHeader header = QpkHeader::read(cursor);
  return header.magic == QpkHeader::kMagic && header.version == QpkHeader::kVersion && header.is_unfinished();
}

}  // namespace

tl::expected<QpkReader, std::string> open_for_check(const std::string& path) {
  // Loaded without judging the tables, so that every problem they show can be listed.
  auto reader = QpkReader::load(path);
  if (reader) return std::move(*reader);
  if (is_unfinished_archive(path))
    return tl::unexpected(
        std::string("unfinished archive: the header still holds the placeholder values written before the tables"));
  return tl::unexpected(display_label(reader.error().message()));
}

ArchiveCheck check_archive(const std::string& path, velmora_cli::ProgressBar* progress) {
  // The frames are read only when the tables are sound, as opening would have it.
  auto reader = open_for_check(path);
  if (!reader) return {{reader.error()}, {}};
  if (progress) progress->set_length(reader->entries().size());
  velmora_dat::archive::QpkVerification verification =
      progress ? reader->verify([progress] { progress->inc(); }) : reader->verify();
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
