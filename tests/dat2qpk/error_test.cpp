/*
 * Checks the two texts each listed ToolError variant renders. message() gives a readable chain of
 * causes, while debug() gives a structured form that quotes strings with escapes and nests the
 * source error by variant name. A table pairs each error with both expected texts, and one loop
 * compares them. A second test pins the escaping of control characters and backslashes.
 */
#include "dat2qpk/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace velmora_tools::dat2qpk {
namespace {

using velmora_dat::DatError;
using velmora_dat::IoError;

// One table row: an error and the exact text each of its two forms must produce.
struct Forms {
  ToolError error;
  const char* display;
  const char* diagnostic;
};

TEST(ToolError, DisplayAndDiagnosticFormsOfEveryVariant) {
  // Worked example from the DatRead row: id 0x0100002A appears in hex in the display form but as
  // decimal 16777258 (0x01000000 + 42) in the debug form. The DatOpen row shows a path containing
  // quotes printed raw by message() and as \" by debug().
  const Forms cases[] = {
      {ToolError::DatOpen{"dir/a \"b\".dat", "Failed to open file at dir/a \"b\".dat: No such file or directory"},
       R"(Failed to open DAT database at dir/a "b".dat: Failed to open file at dir/a "b".dat: No such file or directory)",
       R"(DatOpen("dir/a \"b\".dat", "Failed to open file at dir/a \"b\".dat: No such file or directory"))"},
      {ToolError::DatRead{0x0100002A, DatError::NotFound{0x0100002A}},
       "Failed to read file 0x0100002A from DAT: File ID 0100002A not found in provider",
       "DatRead { id: 16777258, source: NotFound(16777258) }"},
      {ToolError::DatRead{7, DatError::Io{IoError::unexpected_eof()}},
       "Failed to read file 0x00000007 from DAT: IO error: failed to fill whole buffer",
       R"(DatRead { id: 7, source: Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }) })"},
      {ToolError::QpkWrite{"out/x.qpk", "Duplicate namespaced file eor/portal:00000001 detected"},
       "Failed to write QPK archive to out/x.qpk: Duplicate namespaced file eor/portal:00000001 detected",
       R"(QpkWrite("out/x.qpk", "Duplicate namespaced file eor/portal:00000001 detected"))"},
      {ToolError::Io{IoError::from_errno(EACCES)}, "Failed to create output directory: Permission denied",
       R"(Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))"},
      {ToolError::ProgressTemplate{ProgressTemplateError{"unknown key 'x'"}},
       "Progress bar error: unknown key 'x'", R"(ProgressTemplate(TemplateError { message: "unknown key 'x'" }))"},
      {ToolError::Validation{"duplicate namespace 'eor/cell' in dat2qpk inputs"},
       "Validation error: duplicate namespace 'eor/cell' in dat2qpk inputs",
       R"(Validation("duplicate namespace 'eor/cell' in dat2qpk inputs"))"},
      {ToolError::AssetDerivation{"missing animation 0x03000001 while deriving motion kinematics"},
       "Failed to derive required asset: missing animation 0x03000001 while deriving motion kinematics",
       R"(AssetDerivation("missing animation 0x03000001 while deriving motion kinematics"))"},
  };
  for (const Forms& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    // EXPECT rather than ASSERT, so one wrong row does not stop the rest from being checked.
    EXPECT_EQ(c.error.debug(), c.diagnostic);
  }
}

TEST(ToolError, DiagnosticFormEscapesControlCharactersInTexts) {
  // The C++ literal holds a real tab and newline, while the raw expected string holds the
  // two-character escapes and a doubled backslash, so debug() must escape them.
  EXPECT_EQ(ToolError(ToolError::Validation{"tab\there\nnew \\ line"}).debug(), R"(Validation("tab\there\nnew \\ line"))");
}

}  // namespace
}  // namespace velmora_tools::dat2qpk
