#include "velmora/dat/file_type.hpp"

#include <array>

#include "velmora/dat/database.hpp"

namespace velmora_dat {

DatKind dat_kind_of(std::uint32_t magic, std::uint32_t block_size, std::uint32_t dataset) {
  if (magic != kDatMagic) return DatKind::Unrecognized;
  if (block_size == 1024 && dataset == 1) return DatKind::Portal;
  if (block_size == 256 && dataset == 2) return DatKind::Cell;
  return DatKind::OtherLayout;
}

DatKind dat_kind_of(const DatHeader& h) { return dat_kind_of(h.magic, h.block_size, h.dataset); }

namespace {

constexpr KnownFileType portal(std::uint32_t code, std::string_view name = {}) { return {code, name, true}; }
constexpr KnownFileType other(std::uint32_t code, std::string_view name) { return {code, name, false}; }

constexpr std::array kKnownFileTypes{
    other(DatFileType::Unknown, "Unknown"),
    portal(DatFileType::GfxObj, "GfxObj"),
    portal(DatFileType::SetupModel, "SetupModel"),
    portal(3, "Animation"),
    portal(4, "Palette"),
    portal(5, "SurfaceTexture"),
    portal(6, "Texture"),
    portal(8, "Surface"),
    portal(DatFileType::MotionTable, "MotionTable"),
    portal(10, "Wave"),
    portal(DatFileType::PortalEnvCell, "PortalEnvCell"),
    portal(14, "Table"),
    portal(15, "PaletteSet"),
    portal(16, "Clothing"),
    portal(17, "DegradeInfo"),
    portal(18, "Scene"),
    portal(19, "Region"),
    portal(20, "KeyMap"),
    portal(21, "RenderTexture"),
    portal(22, "RenderMaterial"),
    portal(23, "MaterialModifier"),
    portal(24, "MaterialInstance"),
    portal(25, "RenderMesh"),
    portal(32, "SoundTable"),
    portal(33, "UiLayout"),
    portal(34, "EnumMapper"),
    portal(35, "StringTable"),
    portal(36),
    portal(37, "DidMapper"),
    portal(38, "ActionMap"),
    portal(39, "DualDidMapper"),
    portal(48, "CombatTable"),
    portal(49, "String"),
    portal(50, "ParticleEmitter"),
    portal(51, "PhysicsScript"),
    portal(52, "PhysicsScriptTable"),
    portal(56),
    portal(57, "MasterProperty"),
    portal(64, "Font"),
    portal(65, "StringState"),
    portal(66),
    portal(120, "DbProperties"),
    other(DatFileType::EnvCell, "EnvCell"),
    other(DatFileType::CellLandblock, "CellLandblock"),
    other(DatFileType::CellLandblockInfo, "CellLandblockInfo"),
    other(DatFileType::ReservedId, "ReservedId"),
    other(DatFileType::MotionKinematics, "MotionKinematics"),
};

// Indexed by an id's top byte: whether it classifies to the code of the same value.
constexpr std::array<bool, 256> kSameCodePrefixes = [] {
  std::array<bool, 256> same{};
  for (const KnownFileType& type : kKnownFileTypes)
    if (type.portal_prefix) same[type.code] = true;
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

std::span<const KnownFileType> known_file_types() { return kKnownFileTypes; }

std::string_view file_type_name(std::uint32_t code) {
  for (const KnownFileType& type : kKnownFileTypes)
    if (type.code == code) return type.name;
  return {};
}

DatFileType DatFileType::classify_portal_prefix(std::uint8_t p) {
  if (kSameCodePrefixes[p]) return {p};
  if (p == 0x07) return {6};
  return {Unknown};
}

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
