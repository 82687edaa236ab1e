/*
 * Checks the three built-in StripperManifest presets against their exact rule lists and against
 * should_keep_entry. logic_only keeps entries by file type in any namespace. micro keeps five ids
 * from eor/portal whatever their type. boot adds two cell ids for each landblock in the 3 x 3
 * block around a given landblock. The helpers flatten a preset's rules into type codes or
 * (namespace, id) pairs, in the order rules() returns them. Each helper also checks that every
 * rule sets only the fields its kind of preset should set.
 */
#include "velmora/dat/archive/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora_dat::manifest {
namespace {

using ::testing::ElementsAreArray;

// Each rule must carry a file type and neither a namespace nor an id.
std::vector<std::uint32_t> type_codes(const StripperManifest& m) {
  std::vector<std::uint32_t> codes;
  for (const ManifestRule& r : m.rules()) {
    EXPECT_FALSE(r.ns || r.id) << "type-only rules";
    codes.push_back(r.file_type.value().code);
  }
  return codes;
}

// The (namespace, id) of each rule; every rule here must leave the type open.
std::vector<std::pair<std::string, std::uint32_t>> id_rules(const StripperManifest& m) {
  std::vector<std::pair<std::string, std::uint32_t>> rules;
  for (const ManifestRule& r : m.rules()) {
    EXPECT_FALSE(r.file_type) << "any type";
    rules.emplace_back(r.ns.value(), r.id.value());
  }
  return rules;
}

using IdRules = std::vector<std::pair<std::string, std::uint32_t>>;

// These are listed in the order the preset holds them, which is not id order; the comparisons
// check that order element by element.
const IdRules kMicro = {{"eor/portal", 0x0E000002},
                        {"eor/portal", 0x0E000007},
                        {"eor/portal", 0x0E000004},
                        {"eor/portal", 0x0E00000E},
                        {"eor/portal", 0x0E000018}};

IdRules micro_then_cells(std::initializer_list<std::uint32_t> ids) {
  IdRules rules = kMicro;
  for (std::uint32_t id : ids) rules.emplace_back("eor/cell", id);
  return rules;
}

// The codes are compared in rule order, not sorted, so reordering the preset's rules fails this
// test.
TEST(StripperManifest, LogicOnlyKeepsTwentyTwoTypesInAnyNamespace) {
  const StripperManifest m = StripperManifest::logic_only();
  EXPECT_THAT(type_codes(m), ElementsAreArray({1u,   2u,   10u, 13u, 14u, 19u, 50u, 51u, 52u, 32u, 254u,
                                               255u, 253u, 15u, 17u, 20u, 21u, 34u, 37u, 39u, 57u, 120u}));
  EXPECT_TRUE(m.should_keep_entry("eor/portal", 0x02000001, DatFileType{2}));
  EXPECT_TRUE(m.should_keep_entry("anything", 7, DatFileType{2}));
  // Any type outside the 22 is dropped, even for a namespace and id that other presets keep.
  for (std::uint32_t dropped : {0u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 0xFE01u, 0xFE02u})
    EXPECT_FALSE(m.should_keep_entry("eor/portal", 1, DatFileType{dropped})) << dropped;
}

TEST(StripperManifest, MicroKeepsFivePortalIdsFromEorPortalOnly) {
  const StripperManifest m = StripperManifest::micro();
  EXPECT_EQ(id_rules(m), kMicro);
  EXPECT_TRUE(m.should_keep_entry("eor/portal", 0x0E000002, DatFileType{14}));
  // For id rules the type is ignored, so type 0 is kept here although logic_only drops it.
  EXPECT_TRUE(m.should_keep_entry("eor/portal", 0x0E000018, DatFileType{0}));
  EXPECT_FALSE(m.should_keep_entry("eor/cell", 0x0E000002, DatFileType{14}));
  EXPECT_FALSE(m.should_keep_entry("my/portal", 0x0E000002, DatFileType{14}));
  // The namespace must match as a whole string: the prefix "eor/porta" and other namespaces ending
  // in "portal" are both refused.
  EXPECT_FALSE(m.should_keep_entry("eor/porta", 0x0E000002, DatFileType{14}));
  EXPECT_FALSE(m.should_keep_entry("eor/portal", 0x0E000003, DatFileType{14}));
}

TEST(StripperManifest, BootAddsTheThreeByThreeLandblocksInOrder) {
  const StripperManifest m = StripperManifest::boot(0xA9B4);
  // The high byte x is the outer loop and the low byte y the inner one; each landblock gives its
  // id ending FFFF, then its id ending FFFE. For 0xA9B4, x runs A8, A9, AA and y runs B3, B4, B5.
  EXPECT_EQ(id_rules(m), micro_then_cells({0xA8B3FFFF, 0xA8B3FFFE, 0xA8B4FFFF, 0xA8B4FFFE, 0xA8B5FFFF, 0xA8B5FFFE,
                                           0xA9B3FFFF, 0xA9B3FFFE, 0xA9B4FFFF, 0xA9B4FFFE, 0xA9B5FFFF, 0xA9B5FFFE,
                                           0xAAB3FFFF, 0xAAB3FFFE, 0xAAB4FFFF, 0xAAB4FFFE, 0xAAB5FFFF, 0xAAB5FFFE}));
  // 5 portal rules plus 9 landblocks times 2 ids.
  EXPECT_EQ(m.rules().size(), 23u);
  EXPECT_TRUE(m.should_keep_entry("eor/cell", 0xA9B4FFFF, DatFileType{254}));
  EXPECT_TRUE(m.should_keep_entry("eor/cell", 0xAAB5FFFE, DatFileType{255}));
  // Same landblock, but the low half 0x0100 is neither of the two kept ids.
  EXPECT_FALSE(m.should_keep_entry("eor/cell", 0xA9B40100, DatFileType{253})) << "indoor cells are not kept";
  EXPECT_FALSE(m.should_keep_entry("eor/cell", 0xA7B4FFFF, DatFileType{254})) << "outside the 3 x 3 block";
  // Cell ids are kept only under eor/cell, not under any namespace.
  EXPECT_FALSE(m.should_keep_entry("eor/portal", 0xA9B4FFFF, DatFileType{254}));
  EXPECT_TRUE(m.should_keep_entry("eor/portal", 0x0E000004, DatFileType{14}));
}

TEST(StripperManifest, BootSkipsNeighboursBeyondTheMapEdge) {
  // At 0 the -1 neighbours would wrap, so only 0 and 1 remain on each axis: four landblocks and
  // eight cell rules. At 0xFFFF only FE and FF remain.
  EXPECT_EQ(id_rules(StripperManifest::boot(0)), micro_then_cells({0x0000FFFF, 0x0000FFFE, 0x0001FFFF, 0x0001FFFE,
                                                                   0x0100FFFF, 0x0100FFFE, 0x0101FFFF, 0x0101FFFE}));
  EXPECT_EQ(id_rules(StripperManifest::boot(0xFFFF)),
            micro_then_cells(
                {0xFEFEFFFF, 0xFEFEFFFE, 0xFEFFFFFF, 0xFEFFFFFE, 0xFFFEFFFF, 0xFFFEFFFE, 0xFFFFFFFF, 0xFFFFFFFE}));
  EXPECT_EQ(id_rules(StripperManifest::boot(0x00B4)).size(), 5u + 12u) << "x = 0: one edge, six landblocks";
}

TEST(StripperManifest, BootIgnoresBitsAboveTheLandblock) {
  // Only the low 16 bits count: 0x1234A9B4 gives the same rules as 0xA9B4, and 0xFFFF0000 the same
  // as 0.
  EXPECT_EQ(StripperManifest::boot(0x1234A9B4).rules(), StripperManifest::boot(0xA9B4).rules());
  EXPECT_EQ(StripperManifest::boot(0xFFFF0000).rules(), StripperManifest::boot(0).rules());
}

}  // namespace
}  // namespace velmora_dat::manifest
