// DatError: the error value of the DAT container, resource and archive code.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/common/error_variant.hpp"
#include "velmora/common/io_error.hpp"

namespace velmora_dat {

using velmora_common::IoError;
using velmora_common::binary::BinaryError;

// One payload per kind of failure; each carries only what its messages need.
struct DatErrorPayloads {
  struct Io { IoError error; };
  struct BinRead { BinaryError error; };
  // A header or table record of an archive that could not be written: the system error at the
  // record's file offset.
  struct BinWrite { BinaryError error; };
  struct NotFound { std::uint32_t id; };
  struct DuplicateId { std::uint32_t id; };
  struct DuplicateNamespacedId { std::string namespace_; std::uint32_t file_id; };
  struct InvalidMagic { std::string format; };
  struct UnsupportedVersion { std::uint32_t version; };
  struct InvalidNamespace { std::string reason; };
  struct Corruption { std::string description; };
  struct DecompressionFailed { std::uint32_t id; };
  struct PathError { std::string path; IoError source; };
  // An archive read over HTTP that the server did not deliver as asked: what happened, and
  // what the server must change when it is the server's doing.
  struct Http { std::string description; };
  struct Other { std::string description; };

  using Payload = std::variant<Io, BinRead, BinWrite, NotFound, DuplicateId, DuplicateNamespacedId, InvalidMagic,
                               UnsupportedVersion, InvalidNamespace, Corruption, DecompressionFailed, PathError, Http, Other>;
};

// Built from its payload, e.g. `return tl::unexpected(DatError::NotFound{id});`.
class DatError : public velmora_common::ErrorVariant<DatErrorPayloads> {
 public:
  using ErrorVariant::ErrorVariant;

  // The display text, e.g. "File ID 0000002A not found in provider".
  std::string message() const;
  // The variant name with its payload, e.g. NotFound(42) or PathError { path: "x", source: Os {..} }.
  std::string debug() const;
};

template <class T>
using DatResult = tl::expected<T, DatError>;

}  // namespace velmora_dat
