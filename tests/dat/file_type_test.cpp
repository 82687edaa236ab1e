/*
 * Checks how a DAT id maps to a file type code, which depends on the DatKind taken from the
 * header's magic, block size and dataset. Portal and OtherLayout DATs use the id's top byte
 * through a prefix table, and Cell DATs use the low 16 bits. Unrecognized DATs try the landblock
 * low bits first, then the prefix table, then the cell range. The id 0xFFFF0001 is ReservedId
 * under every kind tested.
 */
#include "velmora/dat/file_type.hpp"

#include <gtest/gtest.h>

#include <set>

#include "velmora/dat/database.hpp"

namespace velmora_dat {
namespace {

// Returns the bare numeric code so it can be compared with both named constants and plain numbers.
std::uint32_t type_of(std::uint32_t id, DatKind kind) { return DatFileType::from_id_in_dat(id, kind).code; }

// With magic 0x5442, only (1024, dataset 1) gives Portal and only (256, dataset 2) gives Cell;
// every other pairing gives OtherLayout. Any other magic gives Unrecognized whatever the sizes
// are.
TEST(DatKind, FollowsMagicBlockSizeAndDataset) {
  EXPECT_EQ(dat_kind_of(0x5442, 1024, 1), DatKind::Portal);
  EXPECT_EQ(dat_kind_of(0x5442, 256, 2), DatKind::Cell);
  EXPECT_EQ(dat_kind_of(0x5442, 1024, 2), DatKind::OtherLayout);
  EXPECT_EQ(dat_kind_of(0x5442, 256, 1), DatKind::OtherLayout);
  EXPECT_EQ(dat_kind_of(0x5442, 512, 1), DatKind::OtherLayout);
  EXPECT_EQ(dat_kind_of(0x4254, 1024, 1), DatKind::Unrecognized);
  DatHeader h;
  h.magic = 0x5442;
  h.block_size = 256;
  h.dataset = 2;
  EXPECT_EQ(dat_kind_of(h), DatKind::Cell);
}

TEST(DatFileType, PortalPrefixTable) {
  // Listed prefixes map to their own value, 0x07 maps to 6, and every other prefix maps to code 0.
  const std::set<int> same_code = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0D, 0x0E, 0x0F, 0x10,
                                   0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23,
                                   0x24, 0x25, 0x26, 0x27, 0x30, 0x31, 0x32, 0x33, 0x34, 0x38, 0x39, 0x40, 0x41,
                                   0x42, 0x78};
  // Covers all 256 prefixes; a failure prints the offending prefix in hex.
  for (int p = 0; p <= 0xFF; ++p) {
    const std::uint32_t expected = p == 0x07 ? 6u : same_code.count(p) ? std::uint32_t(p) : 0u;
    EXPECT_EQ(DatFileType::classify_portal_prefix(std::uint8_t(p)).code, expected) << std::hex << p;
  }
}

TEST(DatFileType, PortalAndOtherLayoutClassifyByTopByteAlone) {
  for (DatKind kind : {DatKind::Portal, DatKind::OtherLayout}) {
    EXPECT_EQ(type_of(0x01000123, kind), DatFileType::GfxObj);
    EXPECT_EQ(type_of(0x0200FFFF, kind), DatFileType::SetupModel);
    EXPECT_EQ(type_of(0x07000001, kind), 6u);
    EXPECT_EQ(type_of(0x0B000123, kind), DatFileType::Unknown);
    EXPECT_EQ(type_of(0x0D00FFFE, kind), DatFileType::PortalEnvCell);
    // Only the exact id 0xFFFF0001 is reserved. 0xFFFF0002 falls through to prefix 0xFF, which is
    // not in the table.
    EXPECT_EQ(type_of(0xFFFF0001, kind), DatFileType::ReservedId);
    EXPECT_EQ(type_of(0xFFFF0002, kind), DatFileType::Unknown);
  }
}

TEST(DatFileType, CellClassifiesByLowSixteenBits) {
  // The high bits differ from case to case and never change the result.
  for (std::uint32_t high : {0x00000000u, 0xA9B40000u, 0x01000000u}) {
    EXPECT_EQ(type_of(high | 0xFFFF, DatKind::Cell), DatFileType::CellLandblock);
    EXPECT_EQ(type_of(high | 0xFFFE, DatKind::Cell), DatFileType::CellLandblockInfo);
    EXPECT_EQ(type_of(high | 0x0001, DatKind::Cell), DatFileType::EnvCell);
    EXPECT_EQ(type_of(high | 0xFFFD, DatKind::Cell), DatFileType::EnvCell);
    EXPECT_EQ(type_of(high | 0x0000, DatKind::Cell), DatFileType::Unknown);
  }
  // The reserved check runs before the low bits, which would otherwise read 0x0001 as an EnvCell.
  EXPECT_EQ(type_of(0xFFFF0001, DatKind::Cell), DatFileType::ReservedId);
}

TEST(DatFileType, UnrecognizedTriesLandblockThenPrefixThenCellRange) {
  const DatKind u = DatKind::Unrecognized;
  // 0x0100FFFF has prefix 0x01, which would be GfxObj, but its low bits 0xFFFF are tried first.
  EXPECT_EQ(type_of(0x0100FFFF, u), DatFileType::CellLandblock) << "landblock bits win over the prefix";
  EXPECT_EQ(type_of(0x0200FFFE, u), DatFileType::CellLandblockInfo);
  EXPECT_EQ(type_of(0x01000123, u), DatFileType::GfxObj);
  // Prefix 0x0B is unlisted, so the nonzero low bits 0x0123 pick EnvCell. With low bits 0 (next
  // line) nothing matches.
  EXPECT_EQ(type_of(0x0B000123, u), DatFileType::EnvCell);
  EXPECT_EQ(type_of(0x0B000000, u), DatFileType::Unknown);
  // Prefix 0x07 gives 6 before the cell range is reached.
  EXPECT_EQ(type_of(0x07000000, u), 6u);
  EXPECT_EQ(type_of(0xFFFF0001, u), DatFileType::ReservedId);
}

}  // namespace
}  // namespace velmora_dat
