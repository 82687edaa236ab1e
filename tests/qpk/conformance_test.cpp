// The damaged-archive cases both readers share (tests/data/qpk_conformance.json): `qpk verify`
// must print exactly each case's problem lines, and the display form of labels must be the one
// pinned there. The web reader's tests read the same file.
#include <gtest/gtest.h>

#include <sstream>

#include "qpk/conformance_cases.hpp"
#include "qpk/names.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_qpk_test {
namespace {

using velmora_common::binary::Bytes;
using Json = nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Conformance, VerifyPrintsEachCasesProblemLines) {
  velmora_synth::TempDir dir;
  ASSERT_GE(conformance()["cases"].size(), 10u);
  for (const Json& test : conformance()["cases"]) {
    const std::string name = test["name"];
    const std::string path = dir.path("case.qpk");
    velmora_test::write_bytes(path, archive_of(test));
    const auto run = velmora_test::run_program("qpk", {"verify", path});
    std::vector<std::string> expected;
    for (const Json& problem : test["problems"]) expected.push_back(path + ": " + problem.get<std::string>());
    EXPECT_EQ(lines_of(run.err), expected) << name;
    EXPECT_EQ(run.status, expected.empty() ? 0 : 1) << name;
    EXPECT_EQ(run.out.find(path + ": OK\n") != std::string::npos, expected.empty()) << name;  // only when sound
  }
}

TEST(Conformance, LabelsShowInTheirPinnedDisplayForm) {
  ASSERT_FALSE(conformance()["labels"].empty());
  for (const Json& label : conformance()["labels"]) {
    const Bytes bytes = from_hex(label["hex"].get<std::string>());
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(velmora_tools::qpk::display_label(text), label["display"].get<std::string>()) << label["hex"];
  }
}

}  // namespace
}  // namespace velmora_qpk_test
