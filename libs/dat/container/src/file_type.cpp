/*
 * Classifies dat archives and the file ids inside them. A header's magic, block size and dataset
 * pick a DatKind. The file-type table, generated from the VELMORA_DAT_FILE_TYPES row list, answers
 * name, resource kind and strippability per code by binary search. An id maps to a type code by
 * its top byte in portal-like archives, or by its low 16 bits in cell archives.
 */
#include "velmora/dat/file_type.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "velmora/dat/database.hpp"

namespace velmora_dat {

DatKind dat_kind_of(std::uint32_t magic, std::uint32_t block_size, std::uint32_t dataset) {
  // Magic is checked first, so a wrong magic gives Unrecognized whatever the other two fields
  // hold.
  if (magic != kDatMagic) return DatKind::Unrecognized;
  if (block_size == 1024 && dataset == 1) return DatKind::Portal;
  if (block_size == 256 && dataset == 2) return DatKind::Cell;
  // A correct magic with any other pair, such as block size 1024 with dataset 2, is classified
  // like a portal archive by from_id_in_dat.
  return DatKind::OtherLayout;
}

DatKind dat_kind_of(const DatHeader& h) { return dat_kind_of(h.magic, h.block_size, h.dataset); }

namespace {

#define VELMORA_DAT_ROW(name, value, kind, strippable, origin) \
  FileTypeRow{value, #name, ResourceKind::kind, strippable, TypeOrigin::origin},
#define VELMORA_DAT_UNNAMED_ROW(value, origin) FileTypeRow{value, {}, ResourceKind::None, false, TypeOrigin::origin},
constexpr FileTypeRow kFileTypes[] = {VELMORA_DAT_FILE_TYPES(VELMORA_DAT_ROW, VELMORA_DAT_UNNAMED_ROW)};
#undef VELMORA_DAT_ROW
#undef VELMORA_DAT_UNNAMED_ROW

constexpr bool ascending_codes() {
  for (std::size_t i = 1; i < std::size(kFileTypes); ++i)
    if (kFileTypes[i - 1].code >= kFileTypes[i].code) return false;
  return true;
}
// The lower_bound in file_type_row relies on this order, so a duplicated or misplaced row fails
// the build here.
static_assert(ascending_codes(), "the file-type table lists each code once, ascending");

// Indexed by an id's top byte: whether it classifies to the code of the same value.
constexpr std::array<bool, 256> kSameCodePrefixes = [] {
  // Only rows of origin PortalPrefix set their byte; every other index stays false.
  std::array<bool, 256> same{};
  for (const FileTypeRow& type : kFileTypes)
    if (type.origin == TypeOrigin::PortalPrefix) same[type.code] = true;
  return same;
}();

// Cell-dataset rule on the low 16 bits; 0 when they are 0.
std::uint32_t classify_cell_low(std::uint32_t low) {
  if (low == 0xFFFE) return DatFileType::CellLandblockInfo;
  if (low == 0xFFFF) return DatFileType::CellLandblock;
  if (low >= 0x0001 && low <= 0xFFFD) return DatFileType::EnvCell;
  return DatFileType::Unknown;
}

}  // namespace

std::span<const FileTypeRow> known_file_types() { return kFileTypes; }

const FileTypeRow* file_type_row(std::uint32_t code) {
  const auto* row = std::lower_bound(std::begin(kFileTypes), std::end(kFileTypes), code,
                                     [](const FileTypeRow& r, std::uint32_t c) { return r.code < c; });
  // lower_bound yields the first row not below code, so the equality check turns a near miss into
  // nullptr.
  return row != std::end(kFileTypes) && row->code == code ? row : nullptr;
}

std::string_view file_type_name(std::uint32_t code) {
  const FileTypeRow* row = file_type_row(code);
  return row ? row->name : std::string_view{};
}

ResourceKind resource_kind_of(std::uint32_t code) {
  const FileTypeRow* row = file_type_row(code);
  return row ? row->kind : ResourceKind::None;
}

bool is_strippable(std::uint32_t code) {
  const FileTypeRow* row = file_type_row(code);
  return row && row->strippable;
}

DatFileType DatFileType::classify_portal_prefix(std::uint8_t p) {
  if (kSameCodePrefixes[p]) return {p};
  if (p == 0x07) return {Texture};  // the second texture prefix
  return {Unknown};
}

DatFileType DatFileType::from_id_in_dat(std::uint32_t id, DatKind kind) {
  // This is checked before the kind, so this id is ReservedId in every kind of archive.
  if (id == 0xFFFF0001u) return {ReservedId};
  const std::uint32_t low = id & 0xFFFF;
  switch (kind) {
    case DatKind::Portal:
    case DatKind::OtherLayout: return classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
    case DatKind::Cell: return {classify_cell_low(low)};
    case DatKind::Unrecognized: {
      // With no known layout, the two landblock low words win over the prefix, then a listed
      // prefix, then the cell rule. So id 0x1234ABCD, whose top byte 0x12 is neither a
      // PortalPrefix code nor 0x07, comes out EnvCell.
      if (low == 0xFFFF || low == 0xFFFE) return {classify_cell_low(low)};
      const DatFileType by_prefix = classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
      if (by_prefix.code != Unknown) return by_prefix;
      return {classify_cell_low(low)};
    }
  }
  return {Unknown};
}

}  // namespace velmora_dat
