// The command line as a user meets it: exit statuses, standard output and standard error of
// the built program.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program.hpp"
#include "support/run_program.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Goes to stdout as soon as a run starts, before any input is opened.
constexpr const char* kBanner = "🎨 velmora-tools: starting the glow-up...\n";
// Expected on stderr after every rejected command line.
constexpr const char* kUsageLine = "Usage: velmora-tools [OPTIONS] [NAMESPACE=]DAT ... QPK";

// Each test runs the built dat2qpk in a fresh temporary directory with no extra environment, so
// relative paths resolve inside it.
class Cli : public ::testing::Test {
 protected:
  ProgramResult run(std::vector<std::string> args) { return run_dat2qpk({std::move(args), dir_.root(), {}}); }
  velmora_synth::TempDir dir_;
};

// Help exits with 0 and writes nothing to stderr.
TEST_F(Cli, HelpListsArgumentsProfilesDefaultsAndEnvironment) {
  const ProgramResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, AllOf(StartsWith("Strips one or more game DAT files into a namespace-aware QPK archive"),
                           HasSubstr(kUsageLine), HasSubstr("[NAMESPACE=]DAT ... QPK"),
                           HasSubstr("Use `namespace=path` for any input that needs an explicit namespace"),
                           HasSubstr("--profile PROFILE [default: full]"),
                           HasSubstr("Archive profile to emit: pruned, full, micro, or boot. Defaults to full"),
                           HasSubstr("--boot-landblock BOOT_LANDBLOCK [default: 0xA9B4]"),
                           HasSubstr("Hex (`0xA9B4`, default Brindlemoor). Ignored for other profiles"),
                           HasSubstr("--checksum"), HasSubstr("damage inside an entry may go unnoticed"),
                           HasSubstr("DAT2QPK_LOG "), HasSubstr("DAT2QPK_LOG_STYLE"), HasSubstr("NO_COLOR"),
                           HasSubstr("DAT2QPK_THREADS")));
  // The values in their fixed order, a line each, with the boot profile's own help.
  EXPECT_THAT(r.out, HasSubstr("  pruned  the logic-only selection"));
  // The profile names are padded to eight columns, so each search matches only that profile's own
  // help line.
  EXPECT_LT(r.out.find("  pruned  "), r.out.find("  full    "));
  EXPECT_LT(r.out.find("  full    "), r.out.find("  micro   "));
  EXPECT_LT(r.out.find("  micro   "), r.out.find("  boot    "));
  EXPECT_THAT(r.out, HasSubstr("--boot-landblock. Phase 5.0 obj 8 — bootstrap pack for the browser's manifest-mode "
                               "resource source. See `StripperManifest::boot` for inclusion rules\n"));
}

// Each of the four programs, with both the long and the short flag. dat2qpk reports itself as
// velmora-tools.
TEST(EveryProgram, VersionPrintsItsNameAndTheProjectVersion) {
  const std::pair<const char*, const char*> programs[] = {
      {"dat2qpk", "velmora-tools 0.1.0\n"}, {"qpk", "qpk 0.1.0\n"}, {"dat", "dat 0.1.0\n"}, {"mkdat", "mkdat 0.1.0\n"}};
  for (const auto& [program, version] : programs) {
    for (const char* flag : {"--version", "-V"}) {
      const auto r = velmora_test::run_program(program, {flag});
      EXPECT_EQ(r.status, 0) << program << " " << flag;
      EXPECT_EQ(r.out, version) << program << " " << flag;
      EXPECT_EQ(r.err, "") << program << " " << flag;
    }
  }
}

// A rejected line exits with 2, writes nothing to stdout, and writes "error: ", the reason and the
// usage line to stderr.
TEST_F(Cli, RejectedCommandLinesExitWithTwoAndAUsageLine) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // "123456789" has nine hex digits, one more than a u32 holds. "0x" leaves nothing after the
  // prefix. The --level option accepts 1 to 19 only.
  const Case cases[] = {
      {{}, "paths"},
      {{"out.qpk"}, "paths: At least 2 required but received 1"},
      {{"--frobnicate", "a.dat", "out.qpk"}, "--frobnicate"},
      {{"-p", "full", "a.dat", "out.qpk"}, "-p"},
      {{"--profile", "FULL", "a.dat", "out.qpk"}, "invalid value 'FULL' [possible values: pruned, full, micro, boot]"},
      {{"--boot-landblock", "0x", "a.dat", "out.qpk"},
       R"(invalid hex u32 "0x": cannot parse integer from empty string)"},
      {{"--boot-landblock=-1", "a.dat", "out.qpk"}, R"(invalid hex u32 "-1": invalid digit found in string)"},
      {{"--boot-landblock", "123456789", "a.dat", "out.qpk"},
       R"(invalid hex u32 "123456789": number too large to fit in target type)"},
      {{"--level", "0", "a.dat", "out.qpk"}, "--level: Value 0 not in range 1 to 19"},
      {{"--level", "20", "a.dat", "out.qpk"}, "--level: Value 20 not in range 1 to 19"},
      {{"--level", "fast", "a.dat", "out.qpk"}, "--level"},
      {{"\xFF.dat", "out.qpk"}, "invalid UTF-8"},
      {{"a.dat", "out\xC3.qpk"}, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    // Windows passes arguments as UTF-16: invalid UTF-8 cannot reach a Windows program.
    if (velmora_test::windows_programs() && std::string_view(c.message) == "invalid UTF-8") continue;
    const ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_THAT(r.err, AllOf(StartsWith("error: "), HasSubstr(c.message), HasSubstr(kUsageLine)));
  }
  // Checked once after all cases, so a file left behind by any one of them fails this.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.root())) << "a rejected command line creates nothing";
}

// The failure comes after the banner and the "Opening" line; the output archive is not created.
TEST_F(Cli, MissingInputFailsWithStatusOneAfterTheBanner) {
  const ProgramResult r = run({"missing.dat", "out/archive.qpk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) + "Opening \"missing.dat\"...\n");
  EXPECT_EQ(r.err,
            "Error: DatOpen(\"missing.dat\", \"Failed to open file at missing.dat: No such file or directory\")\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path("out/archive.qpk")));
}

// "blocker" is a regular file, so creating blocker/sub fails with ENOTDIR. Only the banner reaches
// stdout, which shows the output directory is attempted before a.dat is opened.
TEST_F(Cli, OutputDirectoryThatCannotBeCreatedIsAnIoError) {
  std::ofstream(dir_.path("blocker")) << "a file, not a directory";
  const ProgramResult r = run({"a.dat", "blocker/sub/out.qpk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "Error: Io(Os { code: 20, kind: NotADirectory, message: \"Not a directory\" })\n");
}

}  // namespace
}  // namespace velmora_tools::testing
