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

// Adds every kept file of `input` to `writer`; the writer's first failure ends it.
velmora_dat::DatResult<void> process_input(const LoadedDatInput& input, EntryContext& context,
                                           velmora_dat::archive::QpkStreamWriter& writer);

// What the archive stores for `id` before compression: the file as read, stripped when `prune`;
// nothing when the input has no such file or it cannot be read.
std::optional<velmora_common::binary::Bytes> bytes_to_store(const LoadedDatInput& input, bool prune, std::uint32_t id);

}  // namespace velmora_tools::dat2qpk
