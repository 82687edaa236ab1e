/*
 * Checks an archive's tables and frames and turns the results into printable lines. inspect loads
 * the archive without rejecting bad tables. check_archive then runs the reader's verification,
 * with optional progress, and collects either the refusal or the problems together with checksum
 * counts. check_lines and checksum_lines render these, passing label text through display_label.
 */
#include "qpk/verify.hpp"

#include <fmt/format.h>

#include "qpk/archive_source.hpp"
#include "qpk/names.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

using velmora_dat::archive::Problem;
using velmora_dat::archive::QpkReader;
using velmora_dat::archive::Refusal;

namespace {

// The archive loaded without judging its tables, so that every problem they show can be listed.
tl::expected<QpkReader, Refusal> inspect(const std::string& path) {
  auto source = open_archive_source(path);
  // A failure to open the file is wrapped as a Refusal, so callers see one error type for both
  // unreadable and malformed archives.
  if (!source) return tl::unexpected(velmora_dat::archive::read_failure(std::move(source.error())));
  return QpkReader::inspect(std::move(*source));
}

}  // namespace

tl::expected<QpkReader, std::string> open_for_check(const std::string& path) {
  return inspect(path).map_error([](const Refusal& refusal) { return display_label(refusal.line()); });
}

ArchiveCheck check_archive(const std::string& path, velmora_cli::ProgressBar* progress) {
  // The frames are read only when the tables are sound, as opening would have it.
  auto reader = inspect(path);
  // On a refusal the problem list is empty and the checksum count is unset, so checksum_lines
  // prints nothing.
  if (!reader) return {std::move(reader.error()), {}, {}};
  // The bar's length is one step per entry; verify's callback advances it.
  if (progress) progress->set_length(reader->entries().size());
  velmora_dat::archive::QpkVerification verification =
      progress ? reader->verify([progress] { progress->inc(); }) : reader->verify();
  return {std::nullopt, std::move(verification.problems), verification.checksummed, reader->entries().size()};
}

std::vector<std::string> check_lines(const ArchiveCheck& check) {
  if (check.refusal) return {display_label(check.refusal->line())};
  std::vector<std::string> lines;
  lines.reserve(check.problems.size());
  for (const Problem& problem : check.problems) lines.push_back(display_label(problem_line(problem)));
  return lines;
}

std::vector<std::string> verify_archive(const std::string& path) { return check_lines(check_archive(path)); }

std::vector<std::string> checksum_lines(const ArchiveCheck& check) {
  if (!check.checksummed) return {};
  std::vector<std::string> lines{fmt::format("{} entries carry a checksum", *check.checksummed)};
  // With 10 entries and 7 checksummed, this gives the count line and a second line for the 3
  // without a checksum.
  if (const std::uint64_t unprotected = check.entries - *check.checksummed; unprotected > 0)
    lines.push_back(fmt::format("{} entries carry none: damage inside them may go unnoticed; dat2qpk --checksum "
                                "protects them",
                                unprotected));
  return lines;
}

}  // namespace velmora_tools::qpk
