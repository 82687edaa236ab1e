// verify, extract and diff draw the converter's progress bar on a terminal and change nothing
// off one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/progress_runs.hpp"
#include "velmora/dat/archive/reader.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_qpk_test {
namespace {

using velmora_dat::archive::QpkReader;
using velmora_test::BarCase;
using velmora_test::expect_bar_only_on_terminal;

// Suite fixture: mkdat writes two .dat files, then dat2qpk turns them into a full archive and,
// with the pruned profile, a second one. All tests share these files in one TempDir, which is
// created by SetUpTestSuite and deleted by TearDownTestSuite.
class QpkProgress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velmora_synth::TempDir();
    const std::string portal = dir_->path("portal.dat"), cell = dir_->path("cell.dat");
    ASSERT_EQ(run_program("mkdat", {"--scale", "1", portal, cell}).status, 0);
    ASSERT_EQ(run_program("dat2qpk", {portal, cell, full()}).status, 0);
    ASSERT_EQ(run_program("dat2qpk", {"--profile", "pruned", portal, cell, pruned()}).status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string full() { return dir_->path("full.qpk"); }
  static std::string pruned() { return dir_->path("pruned.qpk"); }

  // Collects the (namespace label, id) pairs of an archive as a set. An empty ns keeps every
  // namespace.
  static std::set<std::tuple<std::string, std::uint32_t>> keys(const std::string& archive, const std::string& ns = "") {
    std::set<std::tuple<std::string, std::uint32_t>> out;
    const QpkReader reader = QpkReader::open(archive).value();
    for (const auto& e : reader.entries())
      if (ns.empty() || std::string(e.ns.label()) == ns) out.emplace(std::string(e.ns.label()), e.id);
    return out;
  }

  // The union counts a key found in either archive once, which is the row count diff is expected
  // to compare.
  static std::size_t matched_rows(const std::string& ns = "") {
    auto rows = keys(full(), ns);
    rows.merge(keys(pruned(), ns));
    return rows.size();
  }

  static inline velmora_synth::TempDir* dir_ = nullptr;
};

// For example, done(3, "x") gives "3/3 (0s) Done! x", the bar's final line.
std::string done(std::size_t n, const std::string& what) { return fmt::format("{0}/{0} (0s) Done! {1}", n, what); }

TEST_F(QpkProgress, TheLongCommandsDrawTheBarOnATerminalOnly) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS(velmora_test::kNoTerminalUnderWine);
  const std::size_t entries = keys(full()).size(), cells = keys(full(), "eor/cell").size();
  const BarCase cases[] = {
      {"qpk", {"verify", full()}, done(entries, fmt::format("Verified {0}/{0} entries (Problems 0)", entries))},
      {"qpk", {"extract", full(), dir_->path("all")}, done(entries, fmt::format("Extracted {0}/{0} entries (Unreadable 0)", entries))},
      {"qpk", {"extract", "--namespace", "eor/cell", full(), dir_->path("cells")},
       done(cells, fmt::format("Extracted {0}/{0} entries (Unreadable 0)", cells))},
      {"qpk", {"diff", full(), pruned()}, done(matched_rows(), fmt::format("Compared {0}/{0} entries", matched_rows()))},
      {"qpk", {"diff", "--list", "--namespace", "eor/cell", full(), pruned()},
       done(matched_rows("eor/cell"), fmt::format("Compared {0}/{0} entries", matched_rows("eor/cell")))},
  };
  for (const BarCase& c : cases) {
    // The helper checks the bar itself; the run without a terminal must then exit 0 with nothing
    // on stderr.
    const auto runs = expect_bar_only_on_terminal(c);
    EXPECT_EQ(runs.plain.status, 0) << runs.plain.err;
    EXPECT_EQ(runs.plain.err, "");
  }
}

// A damaged frame: the bar counts the problem, and the problem lines follow it.
TEST_F(QpkProgress, VerifyEndsTheBarBeforeTheProblemLines) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS(velmora_test::kNoTerminalUnderWine);
  const std::string damaged = dir_->path("damaged.qpk");
  velmora_common::binary::Bytes bytes = velmora_test::read_bytes(full());
  const QpkReader reader = QpkReader::open(full()).value();
  const std::size_t entries = reader.entries().size();
  // Damages only the first compressed entry of at least 16 stored bytes, filling everything after
  // its first four bytes with 0xFF. The break keeps the count at exactly one problem.
  for (const auto& e : reader.entries()) {
    if (!e.compressed() || e.stored_size < 16) continue;
    for (std::size_t i = 4; i < e.stored_size; ++i) bytes[e.offset + i] = 0xFF;
    break;
  }
  velmora_test::write_bytes(damaged, bytes);
  const auto runs = expect_bar_only_on_terminal(
      {"qpk", {"verify", damaged}, done(entries, fmt::format("Verified {0}/{0} entries (Problems 1)", entries))});
  // A found problem makes verify exit 1, and the problem lines on stderr begin with the archive
  // path and ": entry ".
  EXPECT_EQ(runs.plain.status, 1);
  EXPECT_THAT(runs.plain.err, ::testing::StartsWith(damaged + ": entry "));
}

}  // namespace
}  // namespace velmora_qpk_test
