/*
 * Tests the conversions between a raw namespace label and the forms the tools show or use: the
 * terminal display form and its parser, and the folder name under default and Windows naming. It
 * also covers parsing of hexadecimal ids, file type codes and names, and NS:ID entry references.
 * Display cases are checked in both directions, so each display form must parse back to its label.
 * Folder cases also check that no two labels in a table share one folder.
 */
#include "qpk/names.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velmora_tools::qpk {
namespace {

TEST(DisplayLabel, EscapesOnlyWhatATerminalCannotShowAndParsesBack) {
  struct Case {
    std::string label, shown;
  };
  // A backslash is doubled so it is never read as the start of an escape, and any byte outside
  // well-formed UTF-8 is shown as \x with two uppercase hex digits.
  const Case cases[] = {
      {"eor/portal", "eor/portal"},
      {"a\\b", "a\\\\b"},
      {std::string("\x1b[2Jx\x7f", 6), "\\x1B[2Jx\\x7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},           // well-formed UTF-8 stays
      {"bad\xC3", "bad\\xC3"},                  // a cut sequence does not
      {"\xE0\x80\x80", "\\xE0\\x80\\x80"},      // nor an overlong form
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},      // nor a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // nor a code point past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_label(c.label), c.shown) << c.shown;
    EXPECT_EQ(parse_display_label(c.shown), c.label) << c.shown;
  }
}

TEST(DisplayLabel, RejectsBrokenEscapesAndInvalidNamespaces) {
  // These fail in turn on a trailing backslash, an unknown escape letter, \x with one digit, and
  // \x with non-hex digits.
  for (const char* text : {"a\\", "a\\q", "a\\x4", "a\\xZZ"}) EXPECT_FALSE(parse_display_label(text)) << text;
  EXPECT_FALSE(parse_namespace(""));
  EXPECT_FALSE(parse_namespace("a\\x00b"));  // a zero byte is never part of a label
  // A 33-byte label is refused; the test does not pin the exact limit.
  EXPECT_FALSE(parse_namespace(std::string(33, 'n')));
  // parse_namespace reads the display form, so \x2F gives a real slash in the stored label.
  ASSERT_TRUE(parse_namespace("eor\\x2Fcell"));
  EXPECT_EQ(parse_namespace("eor\\x2Fcell")->label(), "eor/cell");
}

TEST(FolderName, KeepsEveryLabelInsideOneHarmlessFolderName) {
  struct Case {
    std::string label, folder;
  };
  const Case cases[] = {
      {"eor/portal", "eor%2Fportal"}, {"..", "%2E."},        {".", "%2E"},         {".hidden", "%2Ehidden"},
      {"/etc", "%2Fetc"},             {"a/../../b", "a%2F..%2F..%2Fb"}, {"100%", "100%25"}, {"a b\x01", "a%20b%01"},
      {"mods-1_x.y+z,=@~", "mods-1_x.y+z,=@~"}, {"\xC3\xA9", "%C3%A9"},
  };
  // The set's size must equal the case count, so distinct labels in the table never map to one
  // folder.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    EXPECT_EQ(folder_name(c.label), c.folder) << c.label;
    seen.insert(folder_name(c.label));
  }
  // '/' and a leading '.' are escaped, so each label is one path component and never "." or "..".
  // '%' itself becomes %25 so escapes stay unambiguous.
  EXPECT_EQ(seen.size(), std::size(cases));
}

// Windows compares names without case, drops a trailing '.' and opens a device for con, nul
// and the like: there, those are escaped too, and labels that meet on Windows stay apart.
TEST(FolderName, OnWindowsKeepsLabelsApartThatItsNamesWouldJoin) {
  struct Case {
    std::string label, folder;
  };
  // Both dots of "..", a trailing dot and uppercase letters are escaped. For device names only the
  // first letter is escaped, while "com", "lpt10" and "console" pass unchanged.
  const Case cases[] = {
      {"eor/portal", "eor%2Fportal"}, {"..", "%2E%2E"}, {".", "%2E"},         {"a.", "a%2E"},
      {"a", "a"},                     {"A", "%41"},     {"con", "%63on"},     {"nul.x", "%6Eul.x"},
      {"com1", "%63om1"},             {"com", "com"},   {"lpt10", "lpt10"},   {"console", "console"},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    EXPECT_EQ(folder_name(c.label, FolderNaming::Windows), c.folder) << c.label;
    seen.insert(folder_name(c.label, FolderNaming::Windows));
  }
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(Ids, FormatAndParseAsEightHexDigits) {
  EXPECT_EQ(format_id(0x2A), "0x0000002A");
  EXPECT_EQ(parse_id("0x0100002a"), 0x0100002Au);
  EXPECT_EQ(parse_id("FFFFFFFF"), 0xFFFFFFFFu);
  // The 0x prefix is optional and digits may be any case, but there must be one to eight hex
  // digits with no sign or space.
  for (const char* bad : {"", "0x", "123456789", "12g", "-1", " 1"}) EXPECT_FALSE(parse_id(bad)) << bad;
}

TEST(FileTypes, AcceptCodesInDecimalOrHexAndNamesInAnyCase) {
  EXPECT_EQ(file_type_name(1), "GfxObj");
  EXPECT_EQ(file_type_name(0xFFFFFF01), "MotionKinematics");
  EXPECT_EQ(file_type_name(36), "");
  EXPECT_EQ(parse_file_type("253"), 253u);
  EXPECT_EQ(parse_file_type("0xFE01"), 0xFE01u);
  EXPECT_EQ(parse_file_type("setupmodel"), 2u);
  EXPECT_EQ(parse_file_type("36"), 36u);  // unnamed codes are still codes
  // "GfxObjs" fails because names match whole, ignoring only case; 4294967296 is 2^32, one past
  // the 32-bit range.
  for (const char* bad : {"", "0x", "GfxObjs", "-1", "4294967296"}) EXPECT_FALSE(parse_file_type(bad)) << bad;
}

TEST(EntryRef, SplitsAtTheLastColon) {
  // Only the last colon splits, so "mods:extra" survives as one label.
  auto ref = parse_entry_ref("mods:extra:0x0E000002");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->ns.label(), "mods:extra");
  EXPECT_EQ(ref->id, 0x0E000002u);
  EXPECT_EQ(parse_entry_ref("eor/portal").error().message(), "'eor/portal' is not NS:ID");
  EXPECT_EQ(parse_entry_ref("eor/portal:xyz").error().message(), "'xyz' is not a hexadecimal id");
  EXPECT_EQ(parse_entry_ref(":1").error().message(), "Invalid namespace: namespace label cannot be empty");
}

}  // namespace
}  // namespace velmora_tools::qpk
