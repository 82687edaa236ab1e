#include "qpk/verify.hpp"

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

std::vector<std::string> verify_archive(const std::string& path) {
  // The frames are read only when the tables are sound, as opening would have it.
  auto reader = open_for_check(path);
  if (!reader) return {reader.error()};
  std::vector<std::string> problems = reader->validate();
  for (std::string& problem : problems) problem = display_label(problem);
  return problems;
}

}  // namespace velmora_tools::qpk
