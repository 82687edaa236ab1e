// Moving one input's files into the archive: ids in ascending order, batches of 256 read,
// stripped and compressed in parallel, results added to the writer in id order on the calling
// thread while the pool works on the next batch. At most two batches of file bytes are in
// memory at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "driver.hpp"
#include "velmora/common/binary.hpp"

namespace velmora_dat::archive {
class QpkStreamWriter;
}

namespace velmora_tools::dat2qpk {

inline constexpr std::size_t kBatchSize = 256;

struct ProcessedEntry {
  velmora_common::binary::Bytes data;
  std::uint32_t file_id = 0;
  std::uint32_t file_type = 0;
  bool pruned = false;
};

// Adds every kept file of `input` to `writer`; the writer's first failure ends it.
velmora_dat::DatResult<void> process_input(const LoadedDatInput& input, EntryContext& context,
                                           velmora_dat::archive::QpkStreamWriter& writer);

// One file: classify, filter, read, strip. Nothing when the manifest drops the id or the file
// cannot be read (logged at warn level). Safe on any worker thread; never throws.
std::optional<ProcessedEntry> process_id(const LoadedDatInput& input, EntryContext& context, std::uint32_t id) noexcept;

}  // namespace velmora_tools::dat2qpk
