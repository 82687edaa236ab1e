#include <gtest/gtest.h>

#include "dat2qpk/input_namespace.hpp"

namespace velmora_tools::dat2qpk {
namespace {

using velmora_dat::DatKind;

TEST(ResolveNamespace, ExplicitThenDatKindThenFileName) {
  struct Case {
    std::optional<std::string> explicit_namespace;
    const char* path;
    DatKind kind;
    const char* expected;
  };
  const Case cases[] = {
      // An explicit label wins, unchanged, over the header and the name.
      {"Mods/Extra Pack", "client_cell_1.dat", DatKind::Portal, "Mods/Extra Pack"},
      {"eor/portal", "cell.dat", DatKind::Cell, "eor/portal"},
      // A recognised header decides whatever the name says.
      {std::nullopt, "client_cell_1.dat", DatKind::Portal, "eor/portal"},
      {std::nullopt, "portal.dat", DatKind::Cell, "eor/cell"},
      // Otherwise the file stem, ASCII lower-cased, decides.
      {std::nullopt, "client_cell_1.dat", DatKind::OtherLayout, "eor/cell"},
      {std::nullopt, "CELL.dat", DatKind::Unrecognized, "eor/cell"},
      {std::nullopt, "dir/client_Cell.dat", DatKind::Unrecognized, "eor/cell"},
      {std::nullopt, "portal.dat", DatKind::Unrecognized, "eor/portal"},
      {std::nullopt, "cell.portal.dat", DatKind::Unrecognized, "eor/cell"},
      {std::nullopt, "portal.cell", DatKind::Unrecognized, "eor/portal"},  // the extension is not the stem
      {std::nullopt, ".cell", DatKind::Unrecognized, "eor/cell"},          // a leading dot is part of the stem
      {std::nullopt, "cells/portal.dat", DatKind::Unrecognized, "eor/portal"},
      {std::nullopt, "data/cell/", DatKind::Unrecognized, "eor/cell"},  // trailing separators are ignored
      {std::nullopt, "data/cell/..", DatKind::Unrecognized, "eor/portal"},  // no final name
      {std::nullopt, "/", DatKind::Unrecognized, "eor/portal"},
      {std::nullopt, "", DatKind::Unrecognized, "eor/portal"},
      {std::nullopt, "\xFF" "cell.dat", DatKind::Unrecognized, "eor/portal"},  // stem not UTF-8
      {std::nullopt, "C\xC3\x89LL.dat", DatKind::Unrecognized, "eor/portal"},  // only ASCII is lower-cased
  };
  for (const Case& c : cases) {
    auto ns = resolve_namespace(c.explicit_namespace, c.path, c.kind);
    ASSERT_TRUE(ns) << c.path << ": " << ns.error().debug();
    EXPECT_EQ(*ns, c.expected) << c.path;
  }
}

TEST(ResolveNamespace, InvalidExplicitLabelsAreValidationErrors) {
  struct Case {
    std::string label;
    const char* diagnostic;
  };
  const Case cases[] = {
      {std::string(33, 'n'),
       R"(Validation("Invalid namespace: namespace label 'nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn' exceeds 32 bytes"))"},
      {"", R"(Validation("Invalid namespace: namespace label cannot be empty"))"},
      {std::string("a\0b", 3), R"(Validation("Invalid namespace: namespace label 'a\0b' contains a NUL byte"))"},
  };
  for (const Case& c : cases) {
    auto ns = resolve_namespace(c.label, "portal.dat", DatKind::Portal);
    ASSERT_FALSE(ns);
    EXPECT_EQ(ns.error().debug(), c.diagnostic);
  }
  // 32 bytes is the longest label accepted.
  EXPECT_TRUE(resolve_namespace(std::string(32, 'n'), "a.dat", DatKind::Portal));
}

}  // namespace
}  // namespace velmora_tools::dat2qpk
