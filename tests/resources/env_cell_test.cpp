// Indoor cells: layout, optional sections driven by the stored flags, stripping the render
// list, and errors of short input and of lists too long for their count fields.
#include "velmora/dat/resources/env_cell.hpp"

#include <gtest/gtest.h>

#include "resources/byte_builder.hpp"
#include "resources/env_cell_fixture.hpp"
#include "support/truncation.hpp"

namespace {

using velmora_common::binary::Bytes;
using velmora_dat::file_type::CellPortal;
using velmora_dat::file_type::EnvCell;
using velmora_dat::file_type::Stab;
using velmora_test::ByteBuilder;
using velmora_test::prefix;
using velmora_test::env_cell::cell_bytes;
using velmora_test::env_cell::CellLayout;

// Records a failure with the error message, then moves out the cell or returns a default one so
// the caller's checks still run.
EnvCell unpack(const Bytes& data) {
  auto cell = EnvCell::unpack(data);
  EXPECT_TRUE(cell.has_value()) << cell.error().message();
  return cell ? std::move(*cell) : EnvCell{};
}

Bytes pack(const EnvCell& cell) {
  auto packed = cell.pack();
  EXPECT_TRUE(packed.has_value()) << packed.error().message();
  return packed ? *packed : Bytes{};
}

// Flags 0 leave out the stab section and the trailer, so the result is only the fixed part: header
// and counts, references and frame.
TEST(EnvCell, SmallestCellIs48Bytes) {
  const Bytes data = cell_bytes({});
  ASSERT_EQ(data.size(), 48u);
  const EnvCell cell = unpack(data);
  EXPECT_EQ(cell.id, 0xA9B40100u);
  EXPECT_EQ(cell.extra_word, 0x12345678u);
  EXPECT_EQ(cell.ref_a, 0xAAAA);
  EXPECT_FALSE(cell.trailer_word.has_value());
  EXPECT_EQ(pack(cell), data);
}

TEST(EnvCell, EveryListAndSectionRoundTrips) {
  // 0x0A sets both section bits. 0xFFFFFFFF fills the one-byte counts to 255 and uses 300 cells to
  // need the 16-bit count. 0xF5 sets many bits but neither 0x2 nor 0x8.
  const std::vector<CellLayout> layouts = {
      {0x0A, 3, 2, 2, 1}, {0x02, 0, 0, 0, 0}, {0x08, 1, 0, 0, 0}, {0xFFFFFFFF, 255, 255, 300, 3}, {0xF5, 0, 1, 0, 0}};
  for (const CellLayout& layout : layouts) {
    SCOPED_TRACE(layout.flags);
    const Bytes data = cell_bytes(layout);
    const EnvCell cell = unpack(data);
    EXPECT_EQ(cell.render_list.size(), layout.render);
    EXPECT_EQ(cell.portals.size(), layout.portals);
    EXPECT_EQ(cell.cell_list.size(), layout.cells);
    EXPECT_EQ(cell.stabs.size(), layout.stabs);
    EXPECT_EQ(cell.trailer_word.has_value(), (layout.flags & 0x8) != 0);
    EXPECT_EQ(pack(cell), data);
  }
  const EnvCell cell = unpack(cell_bytes({0x0A, 3, 2, 2, 1}));
  // Portal 1 ends in 1 because the fixture writes each portal's index as its last word.
  EXPECT_EQ(cell.portals[1], (CellPortal{1, 2, 3, 1}));
  EXPECT_EQ(cell.stabs[0].stab_id, 0x02000000u);
  EXPECT_EQ(cell.cell_list, (std::vector<std::uint16_t>{0x0200, 0x0201}));
  EXPECT_EQ(cell.trailer_word, 0xCAFEF00Du);
}

TEST(EnvCell, PruningDropsOnlyTheRenderList) {
  const Bytes data = cell_bytes({0x0A, 3, 2, 2, 1});
  EnvCell cell = unpack(data);
  cell.prune();
  Bytes expected = data;
  // Byte 12 is the render count. With three render entries, bytes 16 to 22 are their three 16-bit
  // words, which pruning removes.
  expected[12] = 0;
  expected.erase(expected.begin() + 16, expected.begin() + 22);
  EXPECT_EQ(pack(cell), expected);
  EXPECT_EQ(data.size() - expected.size(), 6u);
}

// The stored flags, not whether stabs or a trailer are present, decide what pack writes.
TEST(EnvCell, StoredFlagsDecideTheOptionalSections) {
  EnvCell cell = unpack(cell_bytes({}));
  cell.stabs.push_back(Stab{7, {}});
  cell.trailer_word = 9;
  EXPECT_EQ(pack(cell).size(), 48u) << "without the flag bits neither section is written";
  cell.flags = 0x2;
  cell.stabs.clear();
  EXPECT_EQ(pack(cell), cell_bytes({0x2, 0, 0, 0, 0})) << "a zero stab count is still written";
  cell.flags = 0x8;
  cell.trailer_word.reset();
  EXPECT_EQ(pack(cell).size(), 48u) << "an absent trailer is not invented";
}

// The three extra bytes after the trailer are accepted by unpack and not kept, so packing gives
// exactly the unpadded cell.
TEST(EnvCell, TrailingBytesAreDropped) {
  const Bytes data = cell_bytes({0x8, 1, 1, 1, 0});
  const Bytes padded = ByteBuilder().append(data).raw({1, 2, 3}).bytes();
  EXPECT_EQ(pack(unpack(padded)), data);
}

TEST(EnvCell, ShortInputFailsWithTheRecordContext) {
  const Bytes whole = cell_bytes({0x0A, 1, 1, 0, 1});
  // 16 header, 2 render, 4 refs, 28 frame (offset 22), 8 portal (offset 50), 4 count, 32 stab
  // (offset 62), 4 trailer (offset 94).
  struct Case {
    std::size_t cut;
    std::vector<std::string> context;
  };
  // Cuts inside the header counts (13), the render list (17) or the stab count (60) carry no
  // record context. Cut 70 lands at origin y because origin x fills bytes 66 to 70. Cut 93 lands
  // in z because the stab's orientation w, x, y, z occupy bytes 78 to 94.
  const std::vector<Case> cases = {
      {13, {}},
      {17, {}},
      {36, {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {51, {"While parsing field 'flags' in CellPortal"}},
      {53, {"While parsing field 'polygon_id' in CellPortal"}},
      {55, {"While parsing field 'other_cell_id' in CellPortal"}},
      {57, {"While parsing field 'other_portal_id' in CellPortal"}},
      {60, {}},
      {65, {"While parsing field 'stab_id' in Stab"}},
      {70, {"While parsing field 'y' in Vector3", "While parsing field 'origin' in Frame",
            "While parsing field 'position' in Stab"}},
      {93, {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame",
            "While parsing field 'position' in Stab"}},
      {94, {}},  // cut right before the mandatory trailer
  };
  // 98 = 48 + 2 render + 8 portal + 4 stab count + 32 stab + 4 trailer.
  ASSERT_EQ(whole.size(), 98u);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cut);
    const auto result = EnvCell::unpack(prefix(whole, tc.cut));
    ASSERT_FALSE(result.has_value());
    velmora_test::expect_end_of_data(result.error(), tc.context);
  }
  velmora_test::expect_every_prefix_fails(
      whole, [](const Bytes& cut) { return velmora_test::failure_of(EnvCell::unpack(cut)); });

  const Bytes huge_stab_count = ByteBuilder().append(cell_bytes({0x2, 0, 0, 0, 0})).bytes();
  Bytes corrupt = huge_stab_count;
  // Bytes 48 to 51 are the stab count right after the fixed 48 bytes. The failure comes from
  // reading the first stab id, not from comparing the count with the remaining size.
  corrupt[48] = corrupt[49] = corrupt[50] = corrupt[51] = 0xFF;
  const auto huge = EnvCell::unpack(corrupt);
  ASSERT_FALSE(huge.has_value());
  velmora_test::expect_end_of_data(huge.error(), {"While parsing field 'stab_id' in Stab"});
}

TEST(EnvCell, ListsTooLongForTheirCountFieldsFailToPack) {
  struct Case {
    const char* what;
    void (*grow)(EnvCell&);
    const char* message;
  };
  // The offsets name the count fields that cannot hold the length: 0xC is the render count byte,
  // 0xD the portal count byte, 0xE the 16-bit cell count.
  const std::vector<Case> cases = {
      {"render list", [](EnvCell& c) { c.render_list.resize(256); },
       "out of range integral type conversion attempted at 0xC"},
      {"portals", [](EnvCell& c) { c.portals.resize(256); }, "out of range integral type conversion attempted at 0xD"},
      {"cell list", [](EnvCell& c) { c.cell_list.resize(65536); },
       "out of range integral type conversion attempted at 0xE"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EnvCell cell;
    tc.grow(cell);
    const auto result = cell.pack();
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().is_unexpected_end());
    EXPECT_EQ(result.error().message(), tc.message);
  }
  // 255, 255 and 65535 still fit, so packing fails only above each count field's maximum.
  EnvCell at_limit;
  at_limit.render_list.resize(255);
  at_limit.portals.resize(255);
  at_limit.cell_list.resize(65535);
  EXPECT_TRUE(at_limit.pack().has_value());
}

}  // namespace
