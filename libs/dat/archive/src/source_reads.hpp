// The reads the archive's readers make through a ByteSource before handing the bytes to the
// rules (tables.hpp), which do no I/O.
#pragma once

#include <cstdint>
#include <string>

#include "velmora/dat/archive/byte_source.hpp"
#include "velmora/dat/archive/tables.hpp"

namespace velmora_dat::archive::detail {

// The pieces a long range is read in: large enough that a table takes a few requests of a
// remote source, small enough that a false length claim costs at most one piece of memory.
inline constexpr std::uint64_t kReadPiece = 16 << 20;

DatError corrupt(std::string description);

// `length` bytes from `offset`. A remote source's length is only what the server claims, so the
// buffer grows as the bytes arrive, in pieces, instead of being sized from the claim.
[[nodiscard]] DatResult<Bytes> read_bytes(const ByteSource& source, std::uint64_t offset, std::uint64_t length);
// The source's header, parsed and held to the source's length.
[[nodiscard]] TableResult<QpkHeader> read_header(const ByteSource& source);

}  // namespace velmora_dat::archive::detail
