#include "dat/verify.hpp"

#include <optional>

#include <fmt/format.h>

#include "dat/resource.hpp"
#include "velmora/cli/codes.hpp"
#include "velmora/dat/encoding.hpp"
#include "velmora/dat/file_type.hpp"

namespace velmora_tools::dat {

using velmora_common::binary::Bytes;
using velmora_dat::DatDatabase;
using velmora_dat::DatFileEntry;
using velmora_dat::DatFileType;
using velmora_cli::fail;

namespace {

std::uint32_t declared_lrs_size(const Bytes& stored) {
  return std::uint32_t(stored[0]) | std::uint32_t(stored[1]) << 8 | std::uint32_t(stored[2]) << 16 |
         std::uint32_t(stored[3]) << 24;
}

// The bytes get_file would return, or the problem that makes them wrong. Decompression never
// fails by itself, so a stream that ends short of its declared size is caught here: the
// converter would pass the shortened bytes on.
[[nodiscard]] Result<Bytes> content_of(const DatDatabase& db, const DatFileEntry& entry) {
  auto stored = db.read_file_data(entry.offset, entry.size);
  if (!stored) return fail(fmt::format("cannot read its blocks: {}", stored.error().message()));
  if (!entry.compressed() || stored->size() < 4) return std::move(*stored);
  const std::uint32_t declared = declared_lrs_size(*stored);
  Bytes content = velmora_dat::utils::decompress_lrs(*stored);
  if (content.size() != declared)
    return fail(fmt::format("LRS stream gives {} of its declared {} bytes", content.size(), declared));
  return content;
}

// Success when the file reads as get_file reads it and, for a decoded kind, decodes.
Result<void> check_file(const DatDatabase& db, const DatFileEntry& entry, std::uint32_t file_type) {
  auto content = content_of(db, entry);
  if (!content) return tl::unexpected(std::move(content.error()));
  const std::optional<ResourceKind> kind = decoded_kind(file_type);
  if (!kind) return {};
  if (auto decoded = check_decodes(*kind, *content); !decoded)
    return fail(fmt::format("cannot decode: {}", decoded.error().message()));
  return {};
}

// Opening accepts any header, so a file that merely has a readable directory where a DAT's
// would be passes everything else; only its magic tells.
std::optional<std::string> header_problem(const DatDatabase& db) {
  const std::uint32_t magic = db.header().magic;
  if (magic == velmora_dat::kDatMagic) return std::nullopt;
  return fmt::format("header: magic is 0x{:08X}, not a DAT's 0x{:08X}", magic, velmora_dat::kDatMagic);
}

}  // namespace

VerifyReport verify_dat(const DatDatabase& db, velmora_cli::ProgressBar* progress) {
  VerifyReport report;
  report.header_problem = header_problem(db);
  for (std::uint32_t id : db.sorted_ids()) {
    const DatFileEntry& entry = db.entries().at(id);
    const std::uint32_t file_type = DatFileType::from_id_in_dat(id, db.kind()).code;
    ++report.files;
    if (auto checked = check_file(db, entry, file_type); !checked)
      report.problems.push_back({id, file_type, checked.error().message()});
    else if (decoded_kind(file_type)) ++report.decoded;
    if (progress) progress->inc();
  }
  return report;
}

std::string problem_line(const FileProblem& problem) {
  return fmt::format("0x{:08X} {}: {}", problem.id, velmora_cli::file_type_label(problem.file_type), problem.what);
}

}  // namespace velmora_tools::dat
