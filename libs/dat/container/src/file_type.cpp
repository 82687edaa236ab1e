#include "velmora/dat/file_type.hpp"

#include "velmora/dat/database.hpp"

namespace velmora_dat {

DatKind dat_kind_of(std::uint32_t magic, std::uint32_t block_size, std::uint32_t dataset) {
  if (magic != kDatMagic) return DatKind::Unrecognized;
  if (block_size == 1024 && dataset == 1) return DatKind::Portal;
  if (block_size == 256 && dataset == 2) return DatKind::Cell;
  return DatKind::OtherLayout;
}

DatKind dat_kind_of(const DatHeader& h) { return dat_kind_of(h.magic, h.block_size, h.dataset); }

DatFileType DatFileType::classify_portal_prefix(std::uint8_t p) {
  const bool same_code = (p >= 0x01 && p <= 0x06) || p == 0x08 || p == 0x09 || p == 0x0A ||
                         (p >= 0x0D && p <= 0x19) || (p >= 0x20 && p <= 0x27) || (p >= 0x30 && p <= 0x34) ||
                         p == 0x38 || p == 0x39 || p == 0x40 || p == 0x41 || p == 0x42 || p == 0x78;
  if (same_code) return {p};
  if (p == 0x07) return {6};
  return {Unknown};
}

namespace {

// Cell-dataset rule on the low 16 bits; 0 when they are 0.
std::uint32_t classify_cell_low(std::uint32_t low) {
  if (low == 0xFFFE) return DatFileType::CellLandblockInfo;
  if (low == 0xFFFF) return DatFileType::CellLandblock;
  if (low >= 0x0001 && low <= 0xFFFD) return DatFileType::EnvCell;
  return DatFileType::Unknown;
}

}  // namespace

DatFileType DatFileType::from_id_in_dat(std::uint32_t id, DatKind kind) {
  if (id == 0xFFFF0001u) return {ReservedId};
  const std::uint32_t low = id & 0xFFFF;
  switch (kind) {
    case DatKind::Portal:
    case DatKind::OtherLayout: return classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
    case DatKind::Cell: return {classify_cell_low(low)};
    case DatKind::Unrecognized: {
      if (low == 0xFFFF || low == 0xFFFE) return {classify_cell_low(low)};
      const DatFileType by_prefix = classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
      if (by_prefix.code != Unknown) return by_prefix;
      return {classify_cell_low(low)};
    }
  }
  return {Unknown};
}

}  // namespace velmora_dat
