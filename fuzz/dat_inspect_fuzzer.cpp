// The DAT inspector on an arbitrary image, as `dat stat`, `ls`, `verify` and `show` run it:
// whatever directory opens, the listing and the summary are computed (every chain followed) and
// rendered as text and JSON, verify reads and decodes every file and prints its problem lines,
// and every file of a decoded kind is shown as text and, to the deepest BSP level `show`
// accepts, as JSON. Nothing may crash, and the summary must agree with the listing.
#include <algorithm>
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

// As the inspector prints JSON: a damaged file's text may hold any bytes, so invalid UTF-8 is
// replaced rather than thrown on.
void require_printable_json(const nlohmann::ordered_json& value) {
  const std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  require(!text.empty(), "JSON output is never empty");
}

void check_listing_and_summary(const DatDatabase& db, const std::vector<dat::FileRow>& rows) {
  const dat::DatStats stats = dat::compute_stats(db, rows);
  require(stats.total.files == rows.size(), "the summary counts every listed file");
  require(stats.fragmented_files + stats.unreadable_chains <= stats.total.files, "fragmented files are listed files");
  require(!dat::stats_text(stats).empty(), "stat prints a summary");
  require_printable_json(dat::stats_json(stats));
  require(!dat::listing_table(rows).empty(), "ls prints a table");
  require_printable_json(dat::listing_json(rows));
  // ls --type: exactly the rows of one type, here the first file's.
  if (!rows.empty()) {
    const std::uint32_t type = rows.front().file_type;
    const auto of_type = std::count_if(rows.begin(), rows.end(), [&](const dat::FileRow& r) { return r.file_type == type; });
    require(dat::scan_files(db, type).size() == static_cast<std::size_t>(of_type), "ls --type lists the files of that type");
  }
}

void check_verify(const DatDatabase& db, const std::vector<dat::FileRow>& rows) {
  const dat::VerifyReport report = dat::verify_dat(db);
  require(report.files == rows.size(), "verify checks every listed file");
  require(report.decoded <= report.files, "decoded resources are listed files");
  for (const dat::FileProblem& problem : report.problems) {
    require(!problem.what.empty(), "a problem says what is wrong");
    require(!dat::problem_line(problem).empty(), "a problem prints as a line");
  }
}

void show_every_resource(const DatDatabase& db, const std::vector<dat::FileRow>& rows) {
  for (const dat::FileRow& row : rows) {
    const auto kind = dat::decoded_kind(row.file_type);
    if (!kind) continue;
    auto bytes = db.get_file(row.entry.id);
    if (!bytes) continue;
    auto tree = dat::decode_to_json(*kind, *bytes, dat::ShowOptions{});
    require(tree.has_value() == dat::check_decodes(*kind, *bytes).has_value(), "show decodes what verify decodes");
    if (!tree) {
      require(!tree.error().message().empty(), "a resource that does not decode says why");
      continue;
    }
    require(!dat::json_to_text(*tree).empty(), "a shown resource has fields");
    // The deepest trees `show` may be asked for, as JSON.
    auto deepest = dat::decode_to_json(*kind, *bytes, dat::ShowOptions{dat::ShowOptions::kMaxBspDepth});
    require(deepest.has_value(), "a resource that decodes decodes at any depth");
    require_printable_json(*deepest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmora_fuzz::MemfdFile file("dat_inspect_fuzz");
  file.replace(data, size);
  const velmora_dat::DatResult<DatDatabase> db = DatDatabase::new_(file.path());
  if (!db) return 0;
  const std::vector<dat::FileRow> rows = dat::scan_files(*db);
  check_listing_and_summary(*db, rows);
  check_verify(*db, rows);
  show_every_resource(*db, rows);
  return 0;
}
