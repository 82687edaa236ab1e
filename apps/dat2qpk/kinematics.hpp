// Gathering for the motion kinematics asset: reads every setup model and motion table of the
// portal input, and only the animations whose root motion a cycle's velocity is computed from,
// on the work pool, then derives and serialises the asset. Every failure ends the conversion, so the first one in
// processing order is returned: setup models by ascending id, then motion tables by ascending id,
// then animations by ascending id, then the derivation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/dat/database.hpp"
#include "velmora/dat/error.hpp"
#include "velmora/dat/resources/motion_kinematics.hpp"

namespace velmora_tools::dat2qpk {

// The asset is derived from the first input with exactly this namespace; without one, none is.
inline constexpr std::string_view kPortalNamespace = "eor/portal";
// Where the asset is stored in the archive. The file type is one no DAT id classifies to.
inline constexpr std::string_view kKinematicsNamespace = "velmora/core";
inline constexpr std::uint32_t kKinematicsFileId = velmora_dat::file_type::MotionKinematics::kMagic;
inline constexpr std::uint32_t kKinematicsFileType = 0xFFFFFF01;

bool is_portal_namespace(std::string_view label);

struct KinematicsFailure {
  enum class Kind { DatRead, AssetDerivation };

  Kind kind = Kind::AssetDerivation;
  std::uint32_t id = 0;                          // DatRead: the file that could not be read
  std::optional<velmora_dat::DatError> source;   // DatRead: why
  std::string text;                              // AssetDerivation: the complete message

  static KinematicsFailure dat_read(std::uint32_t id, velmora_dat::DatError source);
  static KinematicsFailure asset_derivation(std::string text);
};

tl::expected<velmora_dat::file_type::MotionKinematics, KinematicsFailure> gather_motion_kinematics(
    const velmora_dat::DatDatabase& portal);

// The asset's bytes as stored in the archive.
tl::expected<velmora_common::binary::Bytes, KinematicsFailure> serialize_motion_kinematics(
    const velmora_dat::file_type::MotionKinematics& kinematics);

}  // namespace velmora_tools::dat2qpk
