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

std::vector<std::string> verify_archive(const std::string& path) {
  auto reader = QpkReader::open(path);
  if (!reader) {
    if (is_unfinished_archive(path))
      return {"unfinished archive: the header still holds the placeholder values written before the tables"};
    return {display_label(reader.error().message())};
  }
  // The reader decompresses every compressed entry and checks its size; an entry stored as is
  // must have a stored size equal to its size.
  std::vector<std::string> problems = reader->validate();
  for (std::string& problem : problems) problem = display_label(problem);
  return problems;
}

}  // namespace velmora_tools::qpk
