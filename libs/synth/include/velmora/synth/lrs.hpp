// A small LRS compressor, the inverse of velmora_dat::utils::decompress_lrs.
#pragma once

#include "velmora/common/binary.hpp"

namespace velmora_synth {

using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;

// The size prefix, then groups of a flag byte and eight tokens. Greedy: at each position the
// longest match (2 to 17 bytes, up to 4,095 bytes back, possibly overlapping the bytes it
// produces) becomes a back-reference, anything shorter a literal. No end marker is written: the
// decoder stops at the declared size.
Bytes compress_lrs(ByteView data);

}  // namespace velmora_synth
