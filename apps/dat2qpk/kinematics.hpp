// Gathering for the motion kinematics asset: reads every setup model and motion table of the
// portal input, and only the animations whose root motion a cycle's velocity is computed from,
// on the work pool, then derives and serialises the asset. Every failure ends the conversion, so the first one in
// processing order is returned: setup models by ascending id, then motion tables by ascending id,
// then animations by ascending id, then the derivation.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "velmora/common/binary.hpp"
#include "velmora/dat/database.hpp"
#include "velmora/dat/file_type.hpp"
#include "velmora/dat/resources/motion_kinematics.hpp"

namespace velmora_tools::dat2qpk {

// The asset is derived from the first input with exactly this namespace; without one, none is.
inline constexpr std::string_view kPortalNamespace = "eor/portal";
// Where the asset is stored in the archive. The file type is one no DAT id classifies to.
inline constexpr std::string_view kKinematicsNamespace = "velmora/core";
inline constexpr std::uint32_t kKinematicsFileId = velmora_dat::file_type::MotionKinematics::kMagic;
inline constexpr std::uint32_t kKinematicsFileType = velmora_dat::DatFileType::MotionKinematics;

bool is_portal_namespace(std::string_view label);

// A file that cannot be read is a DatRead error, one that cannot be decoded an AssetDerivation.
[[nodiscard]] ToolResult<velmora_dat::file_type::MotionKinematics> gather_motion_kinematics(const velmora_dat::DatDatabase& portal);

// The asset's bytes as stored in the archive.
[[nodiscard]] ToolResult<velmora_common::binary::Bytes> serialize_motion_kinematics(
    const velmora_dat::file_type::MotionKinematics& kinematics);

}  // namespace velmora_tools::dat2qpk
