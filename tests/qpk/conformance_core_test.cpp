// The shared damaged-archive cases (tests/data/qpk_conformance.json) held to the archive library
// in process: the rules on bytes (tables.hpp) and the frame checks find each case's problems as
// data, with the rule and the entry index the case pins beside each line, and problem_line
// renders them as the lines `qpk verify` prints. The web reader's tests hold its problems to the
// same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "qpk/conformance_cases.hpp"
#include "velmora/dat/archive/tables.hpp"

namespace velmora_qpk_test {
namespace {

using namespace velmora_dat::archive;
using Json = nlohmann::json;

// The case's bytes as a source, for the frame checks, which read through one.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& validator() const override { return none_; }
  velmora_dat::DatResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return tl::unexpected(velmora_dat::DatError::Other{"read past the end"});
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  Bytes bytes_;
  std::string none_;
};

// What the library finds in an archive: the refusal that stops its reading, or else every
// problem of its tables, or when they are sound, of its frames.
struct Findings {
  std::optional<Refusal> refusal;
  Problems problems;
};

struct Tables {
  QpkHeader header;
  std::vector<QpkNamespaceGroup> groups;
  std::vector<QpkEntry> records;
};

TableResult<Tables> parse_tables(ByteView bytes) {
  auto header = parse_header(bytes.first(std::min<std::size_t>(bytes.size(), QpkHeader::kSize)), bytes.size());
  if (!header) return tl::unexpected(header.error());
  const std::uint64_t table_start = header->index_offset - header->namespace_table_size;
  auto groups = parse_groups(bytes.subspan(table_start, header->namespace_table_size));
  if (!groups) return tl::unexpected(groups.error());
  auto records =
      parse_records(bytes.subspan(header->index_offset, std::size_t{header->entry_count} * kEntryRecordSize));
  if (!records) return tl::unexpected(records.error());
  return Tables{*header, std::move(*groups), std::move(*records)};
}

Findings findings_of(const Bytes& bytes) {
  auto tables = parse_tables(bytes);
  if (!tables) return {tables.error(), {}};
  Problems problems = table_problems(tables->header, tables->groups, tables->records, bytes.size());
  if (!problems.empty()) return {std::nullopt, std::move(problems)};
  auto reader = QpkReader::inspect(std::make_shared<MemorySource>(bytes));
  EXPECT_TRUE(reader) << "sound tables load";
  return {std::nullopt, reader ? reader->frame_problems() : Problems{}};
}

std::vector<std::string> lines_of(const Findings& found) {
  if (found.refusal) return {found.refusal->line()};
  std::vector<std::string> lines;
  for (const Problem& problem : found.problems) lines.push_back(problem_line(problem));
  return lines;
}

// Each problem's rule and, when it names one, its entry's index, as the cases give them.
Json rules_of(const Findings& found) {
  Json rules = Json::array();
  for (const Problem& p : found.refusal ? Problems{found.refusal->problem} : found.problems) {
    Json rule{{"rule", p.rule}};
    if (p.entry && p.entry->index) rule["entry"] = *p.entry->index;
    rules.push_back(rule);
  }
  return rules;
}

TEST(ConformanceCore, FindsEachCasesProblemsWithTheirRulesEntriesAndLines) {
  ASSERT_GE(conformance()["cases"].size(), 10u);
  for (const Json& test : conformance()["cases"]) {
    const Findings found = findings_of(archive_of(test));
    EXPECT_EQ(lines_of(found), test["problems"].get<std::vector<std::string>>()) << test["name"];
    EXPECT_EQ(rules_of(found), test["rules"]) << test["name"];
  }
}

TEST(ConformanceCore, ARefusalIsReportedAsItsErrorAndADamageAsCorruptionOfItsLine) {
  for (const Json& test : conformance()["cases"]) {
    const Findings found = findings_of(archive_of(test));
    if (!found.refusal) continue;
    const Refusal& refusal = *found.refusal;
    if (refusal.damage)
      EXPECT_EQ(refusal.error.message(), "Corruption detected: " + problem_line(refusal.problem)) << test["name"];
    else
      EXPECT_EQ(refusal.problem.rule, "header") << test["name"];
    // The reader refuses with the same error.
    auto opened = QpkReader::open(std::make_shared<MemorySource>(archive_of(test)));
    ASSERT_FALSE(opened) << test["name"];
    EXPECT_EQ(opened.error().message(), refusal.error.message()) << test["name"];
  }
}

// Read page by page, the tables show no problem the whole-table check does not: the namespace
// table's own, and each page's, named by the entries' places in the whole table.
TEST(ConformanceCore, PageWiseChecksFindOnlyWhatTheWholeTableCheckFinds) {
  std::size_t pages_with_problems = 0;
  for (const Json& test : conformance()["cases"]) {
    const Bytes bytes = archive_of(test);
    auto tables = parse_tables(bytes);
    if (!tables) continue;
    const Problems whole = table_problems(tables->header, tables->groups, tables->records, bytes.size());
    Problems paged = namespace_table_problems(tables->header, tables->groups, bytes.size());
    const std::span<const QpkEntry> records(tables->records);
    for (std::size_t base = 0; base < records.size(); base += 2) {
      const Problems page = page_problems(tables->header, tables->groups,
                                          records.subspan(base, std::min<std::size_t>(2, records.size() - base)), base);
      pages_with_problems += page.empty() ? 0 : 1;
      paged.insert(paged.end(), page.begin(), page.end());
    }
    for (const Problem& problem : paged)
      EXPECT_NE(std::find(whole.begin(), whole.end(), problem), whole.end())
          << test["name"] << ": " << problem_line(problem);
  }
  EXPECT_GT(pages_with_problems, 5u) << "the cases damage pages";
}

}  // namespace
}  // namespace velmora_qpk_test
