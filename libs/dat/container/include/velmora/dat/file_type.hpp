// DatKind (the kind of DAT an id comes from) and DatFileType (the 32-bit type code of an id),
// with the one table of file types every other part of the system reads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora_dat {

struct DatHeader;

enum class DatKind : std::uint8_t { Portal = 0, Cell = 1, OtherLayout = 2, Unrecognized = 3 };

inline constexpr std::uint32_t kDatMagic = 0x5442;

[[nodiscard]] DatKind dat_kind_of(std::uint32_t magic, std::uint32_t block_size, std::uint32_t dataset);
[[nodiscard]] DatKind dat_kind_of(const DatHeader& header);

// The resource format that decodes a type's files; None for types read only as bytes.
enum class ResourceKind : std::uint8_t { None, GfxObj, SetupModel, EnvCell, Animation, MotionTable, MotionKinematics };

// Where a code comes from: the top byte of portal ids (the code equals the prefix), the low
// bits of cell ids, the archive alone (the derived asset), or a rule of its own.
enum class TypeOrigin : std::uint8_t { Special, PortalPrefix, Cell, Derived };

// The table of file types, one row per code, ascending:
//   NAMED(name, code, resource kind, strippable, origin) for codes with a name of their own,
//   UNNAMED(code, origin) for codes known only by number.
// `name` is both the text shown for the code and the name of its constant in DatFileType.
// Adding a resource type is its codec plus one row here; the web reader's copy
// (web/file_types.js) is generated from this table.
#define VELMORA_DAT_FILE_TYPES(NAMED, UNNAMED)                            \
  NAMED(Unknown, 0, None, false, Special)                                 \
  NAMED(GfxObj, 1, GfxObj, true, PortalPrefix)                            \
  NAMED(SetupModel, 2, SetupModel, true, PortalPrefix)                    \
  NAMED(Animation, 3, Animation, false, PortalPrefix)                     \
  NAMED(Palette, 4, None, false, PortalPrefix)                            \
  NAMED(SurfaceTexture, 5, None, false, PortalPrefix)                     \
  NAMED(Texture, 6, None, false, PortalPrefix)                            \
  NAMED(Surface, 8, None, false, PortalPrefix)                            \
  NAMED(MotionTable, 9, MotionTable, false, PortalPrefix)                 \
  NAMED(Wave, 10, None, false, PortalPrefix)                              \
  NAMED(PortalEnvCell, 13, EnvCell, true, PortalPrefix)                   \
  NAMED(Table, 14, None, false, PortalPrefix)                             \
  NAMED(PaletteSet, 15, None, false, PortalPrefix)                        \
  NAMED(Clothing, 16, None, false, PortalPrefix)                          \
  NAMED(DegradeInfo, 17, None, false, PortalPrefix)                       \
  NAMED(Scene, 18, None, false, PortalPrefix)                             \
  NAMED(Region, 19, None, false, PortalPrefix)                            \
  NAMED(KeyMap, 20, None, false, PortalPrefix)                            \
  NAMED(RenderTexture, 21, None, false, PortalPrefix)                     \
  NAMED(RenderMaterial, 22, None, false, PortalPrefix)                    \
  NAMED(MaterialModifier, 23, None, false, PortalPrefix)                  \
  NAMED(MaterialInstance, 24, None, false, PortalPrefix)                  \
  NAMED(RenderMesh, 25, None, false, PortalPrefix)                        \
  NAMED(SoundTable, 32, None, false, PortalPrefix)                        \
  NAMED(UiLayout, 33, None, false, PortalPrefix)                          \
  NAMED(EnumMapper, 34, None, false, PortalPrefix)                        \
  NAMED(StringTable, 35, None, false, PortalPrefix)                       \
  UNNAMED(36, PortalPrefix)                                               \
  NAMED(DidMapper, 37, None, false, PortalPrefix)                         \
  NAMED(ActionMap, 38, None, false, PortalPrefix)                         \
  NAMED(DualDidMapper, 39, None, false, PortalPrefix)                     \
  NAMED(CombatTable, 48, None, false, PortalPrefix)                       \
  NAMED(String, 49, None, false, PortalPrefix)                            \
  NAMED(ParticleEmitter, 50, None, false, PortalPrefix)                   \
  NAMED(PhysicsScript, 51, None, false, PortalPrefix)                     \
  NAMED(PhysicsScriptTable, 52, None, false, PortalPrefix)                \
  UNNAMED(56, PortalPrefix)                                               \
  NAMED(MasterProperty, 57, None, false, PortalPrefix)                    \
  NAMED(Font, 64, None, false, PortalPrefix)                              \
  NAMED(StringState, 65, None, false, PortalPrefix)                       \
  UNNAMED(66, PortalPrefix)                                               \
  NAMED(DbProperties, 120, None, false, PortalPrefix)                     \
  NAMED(EnvCell, 253, EnvCell, true, Cell)                                \
  NAMED(CellLandblock, 254, None, false, Cell)                            \
  NAMED(CellLandblockInfo, 255, None, false, Cell)                        \
  NAMED(ReservedId, 0xFE01, None, false, Special)                         \
  NAMED(MotionKinematics, 0xFFFFFF01, MotionKinematics, false, Derived)

// One row of the table.
struct FileTypeRow {
  std::uint32_t code;
  std::string_view name;  // "" for codes known only by number
  ResourceKind kind;
  bool strippable;  // stored stripped of rendering data by the stripping profiles
  TypeOrigin origin;
};

// A file-type code. Each named row of the table is a constant here.
struct DatFileType {
  std::uint32_t code = 0;

#define VELMORA_DAT_NAMED_CODE(name, value, kind, strippable, origin) static constexpr std::uint32_t name = value;
#define VELMORA_DAT_NO_CONSTANT(value, origin)
  VELMORA_DAT_FILE_TYPES(VELMORA_DAT_NAMED_CODE, VELMORA_DAT_NO_CONSTANT)
#undef VELMORA_DAT_NAMED_CODE
#undef VELMORA_DAT_NO_CONSTANT

  // Not a file type: the stored form of "any type" in manifest rules.
  static constexpr std::uint32_t AnyType = 0xFE02;

  [[nodiscard]] static DatFileType from_id_in_dat(std::uint32_t id, DatKind kind);
  [[nodiscard]] static DatFileType classify_portal_prefix(std::uint8_t prefix);

  friend bool operator==(DatFileType, DatFileType) = default;
};

// Every row, ascending by code.
[[nodiscard]] std::span<const FileTypeRow> known_file_types();
// The row of a code, or null for a code the table does not list.
[[nodiscard]] const FileTypeRow* file_type_row(std::uint32_t code);
// The name of a type code; "" for codes that name nothing.
[[nodiscard]] std::string_view file_type_name(std::uint32_t code);
// The format that decodes files of a type; None for unlisted codes.
[[nodiscard]] ResourceKind resource_kind_of(std::uint32_t code);
// Whether the stripping profiles store files of this type stripped.
[[nodiscard]] bool is_strippable(std::uint32_t code);

}  // namespace velmora_dat
