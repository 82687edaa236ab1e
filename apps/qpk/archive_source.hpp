// Where a command's archive comes from: a file, or an http:// or https:// URL.
#pragma once

#include <memory>
#include <string>

#include "velmora/dat/archive/byte_source.hpp"

namespace velmora_tools::qpk {

// How a command reads its archive: the whole entry table and many payloads, or single entries
// found page by page.
enum class ArchiveReading { Whole, Lookup };

// The archive `name` names: a file, or the file at an http:// or https:// URL.
[[nodiscard]] velmora_dat::DatResult<std::shared_ptr<const velmora_dat::archive::ByteSource>> open_archive_source(
    const std::string& name, ArchiveReading reading = ArchiveReading::Whole);

}  // namespace velmora_tools::qpk
