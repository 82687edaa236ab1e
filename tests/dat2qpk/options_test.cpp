/*
 * Tests the parsing of dat2qpk's command line values. It covers how an input argument splits into
 * an optional namespace and a path, hex parsing of the boot landblock with its error messages, the
 * profile names in both directions, and UTF-8 checking. It also checks how options_from_paths
 * combines parsed inputs, output, profile and boot landblock.
 */
#include "dat2qpk/options.hpp"

#include <gtest/gtest.h>

#include "dat2qpk/cli.hpp"

namespace velmora_tools::dat2qpk {
namespace {

TEST(InputArg, SplitsAtTheFirstEqualsSignOnlyWithTextOnBothSides) {
  struct Case {
    const char* text;
    std::optional<std::string> ns;
    std::string path;
  };
  // The split happens only when the first '=' has text on both sides. Otherwise the whole text is
  // the path and there is no namespace, as with "=x.dat", "x=" and "=".
  const Case cases[] = {
      {"eor/portal=client_portal.dat", "eor/portal", "client_portal.dat"},
      {"a=b=c", "a", "b=c"},
      {"eor/cell=c=1.dat", "eor/cell", "c=1.dat"},
      {"=x.dat", std::nullopt, "=x.dat"},
      {"x=", std::nullopt, "x="},
      {"=", std::nullopt, "="},
      {"plain.dat", std::nullopt, "plain.dat"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const InputArg arg = InputArg::parse(c.text);
    EXPECT_EQ(arg.namespace_, c.ns) << c.text;
    EXPECT_EQ(arg.path, c.path) << c.text;
  }
}

TEST(BootLandblock, ParsesHexWithOptionalPrefixAndPlus) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  // An optional 0x or 0X comes first, then an optional '+', then hex digits of either case.
  // Leading zeros beyond eight digits are allowed as long as the value fits in 32 bits, as
  // "00000000A9B4" shows.
  const Case cases[] = {
      {"a9b4", 0xA9B4},          {"0xa9b4", 0xA9B4},    {"0XA9B4", 0xA9B4},      {"+A9B4", 0xA9B4},
      {"0x+a9b4", 0xA9B4},       {"0", 0},              {"FFFFFFFF", 0xFFFFFFFF}, {"0x12345678", 0x12345678},
      {"00000000A9B4", 0xA9B4},  {"0x1A9B4", 0x1A9B4},
  };
  for (const Case& c : cases) {
    auto parsed = parse_boot_landblock(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(BootLandblock, RejectsWithTheArgumentQuotedAndTheReason) {
  struct Case {
    const char* text;
    const char* message;
  };
  // After the prefix and one '+' are removed, nothing left gives the empty-string error. A second
  // sign, a '-', a space or an '_' is an invalid digit, and a ninth significant digit overflows.
  const Case cases[] = {
      {"0x", R"(invalid hex u32 "0x": cannot parse integer from empty string)"},
      {"", R"(invalid hex u32 "": cannot parse integer from empty string)"},
      {"-1", R"(invalid hex u32 "-1": invalid digit found in string)"},
      {"+", R"(invalid hex u32 "+": invalid digit found in string)"},
      {"0x-1", R"(invalid hex u32 "0x-1": invalid digit found in string)"},
      {"a9 b4", R"(invalid hex u32 "a9 b4": invalid digit found in string)"},
      {"0xg", R"(invalid hex u32 "0xg": invalid digit found in string)"},
      {"++1", R"(invalid hex u32 "++1": invalid digit found in string)"},
      {"100000000", R"(invalid hex u32 "100000000": number too large to fit in target type)"},
      // Digits are taken in order: the overflow comes before the bad digit.
      {"FFFFFFFFFZ", R"(invalid hex u32 "FFFFFFFFFZ": number too large to fit in target type)"},
      {"Z00000000", R"(invalid hex u32 "Z00000000": invalid digit found in string)"},
      {"0x1_0", R"(invalid hex u32 "0x1_0": invalid digit found in string)"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_boot_landblock(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(ArchiveProfile, CommandLineValuesAndDisplayNamesRoundTrip) {
  EXPECT_EQ(profile_from_cli_value("pruned"), ArchiveProfile::Pruned);
  EXPECT_EQ(profile_from_cli_value("full"), ArchiveProfile::Full);
  EXPECT_EQ(profile_from_cli_value("micro"), ArchiveProfile::Micro);
  EXPECT_EQ(profile_from_cli_value("boot"), ArchiveProfile::Boot);
  // Matching is exact and lower-case only: "FULL" and the empty string give no profile.
  EXPECT_EQ(profile_from_cli_value("FULL"), std::nullopt);
  EXPECT_EQ(profile_from_cli_value(""), std::nullopt);
  EXPECT_EQ(profile_display_name(ArchiveProfile::Pruned), "Pruned");
  EXPECT_EQ(profile_display_name(ArchiveProfile::Boot), "Boot");
}

TEST(Utf8, AcceptsWellFormedAndRejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("eor/portal"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x9C\xA8 \xF0\x9F\x8E\xA8"));
  EXPECT_FALSE(is_valid_utf8("\xFF.dat"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(OptionsFromPaths, LastPathIsTheOutputAndTheRestAreInputSpecs) {
  const std::vector<std::string> inputs{"a.dat", "eor/cell=c=1.dat"};
  // Each input string goes through InputArg::parse, so "eor/cell=c=1.dat" splits at its first '='
  // into namespace and path. The output path is kept as given.
  auto options = options_from_paths(inputs, "out.qpk", ArchiveProfile::Micro, 7);
  EXPECT_EQ(options.output, "out.qpk");
  ASSERT_EQ(options.inputs.size(), 2u);
  EXPECT_EQ(options.inputs[0].path, "a.dat");
  EXPECT_EQ(options.inputs[0].namespace_, std::nullopt);
  EXPECT_EQ(options.inputs[1].path, "c=1.dat");
  EXPECT_EQ(options.inputs[1].namespace_, "eor/cell");
  EXPECT_EQ(options.profile, ArchiveProfile::Micro);
  EXPECT_EQ(options.boot_landblock, 7u);
}

}  // namespace
}  // namespace velmora_tools::dat2qpk
