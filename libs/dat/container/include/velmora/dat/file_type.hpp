// DatKind (the kind of DAT an id comes from) and DatFileType (the 32-bit type code of an id).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora_dat {

struct DatHeader;

enum class DatKind : std::uint8_t { Portal = 0, Cell = 1, OtherLayout = 2, Unrecognized = 3 };

inline constexpr std::uint32_t kDatMagic = 0x5442;

DatKind dat_kind_of(std::uint32_t magic, std::uint32_t block_size, std::uint32_t dataset);
DatKind dat_kind_of(const DatHeader& header);

// A file-type code. Codes that name no resource of their own are kept by number.
struct DatFileType {
  std::uint32_t code = 0;

  static constexpr std::uint32_t Unknown = 0;
  static constexpr std::uint32_t GfxObj = 1;
  static constexpr std::uint32_t SetupModel = 2;
  static constexpr std::uint32_t MotionTable = 9;
  static constexpr std::uint32_t PortalEnvCell = 13;  // portal prefix 0x0D, stripped like EnvCell
  static constexpr std::uint32_t EnvCell = 253;
  static constexpr std::uint32_t CellLandblock = 254;
  static constexpr std::uint32_t CellLandblockInfo = 255;
  static constexpr std::uint32_t ReservedId = 0xFE01;
  // Not a file type: the stored form of "any type" in manifest rules.
  static constexpr std::uint32_t AnyType = 0xFE02;
  // Not a file type of any DAT id: the archive type of the derived motion kinematics asset.
  static constexpr std::uint32_t MotionKinematics = 0xFFFFFF01;

  static DatFileType from_id_in_dat(std::uint32_t id, DatKind kind);
  static DatFileType classify_portal_prefix(std::uint8_t prefix);

  friend bool operator==(DatFileType, DatFileType) = default;
};

// A type code the system knows, with the game's customary name for it ("" when its resource is
// not known here). `portal_prefix`: the code is also the top byte of the portal ids it classifies.
struct KnownFileType {
  std::uint32_t code;
  std::string_view name;
  bool portal_prefix;
};

// Every known code, ascending: the one table behind the portal classification and the names.
std::span<const KnownFileType> known_file_types();
// The name of a type code; "" for codes that name nothing.
std::string_view file_type_name(std::uint32_t code);

}  // namespace velmora_dat
