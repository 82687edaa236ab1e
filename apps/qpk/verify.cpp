#include "qpk/verify.hpp"

#include <fmt/format.h>

#include "qpk/archive_source.hpp"
#include "qpk/names.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

using velmora_dat::archive::QpkReader;

namespace {

// Whether the reader refused the archive for still holding the writer's placeholder values.
bool is_unfinished_archive(const velmora_dat::DatError& error) {
  const auto* corruption = error.as<velmora_dat::DatError::Corruption>();
  return corruption != nullptr && corruption->description == velmora_dat::archive::kUnfinishedArchive;
}

}  // namespace

tl::expected<QpkReader, std::string> open_for_check(const std::string& path) {
  auto source = open_archive_source(path);
  if (!source) return tl::unexpected(display_label(source.error().message()));
  // Loaded without judging the tables, so that every problem they show can be listed.
  auto reader = QpkReader::load(*source);
  if (reader) return std::move(*reader);
  if (is_unfinished_archive(reader.error()))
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
