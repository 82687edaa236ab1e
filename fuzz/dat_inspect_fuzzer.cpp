// The DAT inspector on an arbitrary image: whatever directory opens, the listing and the summary
// are computed (every chain followed), verify reads and decodes every file, and every file of a
// decoded kind is shown as text. Nothing may crash, and the summary must agree with the listing.
#include <cstdint>

#include "dat/inventory.hpp"
#include "dat/resource.hpp"
#include "dat/verify.hpp"
#include "fuzz_support.hpp"
#include "memfd_file.hpp"

using velmora_dat::DatDatabase;
using velmora_fuzz::require;
namespace dat = velmora_tools::dat;

namespace {

void show_every_resource(const DatDatabase& db, const std::vector<dat::FileRow>& rows) {
  for (const dat::FileRow& row : rows) {
    const auto kind = dat::decoded_kind(row.file_type);
    if (!kind) continue;
    auto bytes = db.get_file(row.entry.id);
    if (!bytes) continue;
    auto tree = dat::decode_to_json(*kind, *bytes, dat::ShowOptions{});
    if (tree) require(!dat::json_to_text(*tree).empty(), "a shown resource has fields");
    else require(!tree.error().empty(), "a resource that does not decode says why");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmora_fuzz::MemfdFile file("dat_inspect_fuzz");
  file.replace(data, size);
  const velmora_dat::DatResult<DatDatabase> db = DatDatabase::new_(file.path());
  if (!db) return 0;
  const std::vector<dat::FileRow> rows = dat::scan_files(*db);
  const dat::DatStats stats = dat::compute_stats(*db, rows);
  require(stats.total.files == rows.size(), "the summary counts every listed file");
  require(stats.fragmented_files + stats.unreadable_chains <= stats.total.files, "fragmented files are listed files");
  const dat::VerifyReport report = dat::verify_dat(*db);
  require(report.files == rows.size(), "verify checks every listed file");
  for (const dat::FileProblem& problem : report.problems) require(!problem.what.empty(), "a problem says what is wrong");
  show_every_resource(*db, rows);
  return 0;
}
