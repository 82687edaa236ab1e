// DatError: the error value of the DAT container, resource and archive code.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/common/io_error.hpp"

namespace velmora_dat {

using velmora_common::IoError;
using velmora_common::binary::BinaryError;

class DatError {
 public:
  enum class Kind {
    Io,
    BinRead,
    NotFound,
    DuplicateId,
    DuplicateNamespacedId,
    InvalidMagic,
    UnsupportedVersion,
    InvalidNamespace,
    Corruption,
    DecompressionFailed,
    PathError,
    Other,
  };

  static DatError io(IoError error);
  static DatError bin_read(BinaryError error);
  static DatError not_found(std::uint32_t id);
  static DatError duplicate_id(std::uint32_t id);
  static DatError duplicate_namespaced_id(std::string ns, std::uint32_t file_id);
  static DatError invalid_magic(std::string format);
  static DatError unsupported_version(std::uint32_t version);
  static DatError invalid_namespace(std::string reason);
  static DatError corruption(std::string description);
  static DatError decompression_failed(std::uint32_t id);
  static DatError path_error(std::string path, IoError source);
  static DatError other(std::string description);

  Kind kind() const { return kind_; }
  std::uint32_t id() const { return id_; }          // NotFound, DuplicateId, DuplicateNamespacedId, ...
  const std::string& text() const { return text_; }  // the text payload, the namespace or the path
  const IoError* io_error() const;                   // Io and PathError
  const BinaryError* binary_error() const;           // BinRead

  // The display text, e.g. "File ID 0000002A not found in provider".
  std::string message() const;
  // The variant name with its payload, e.g. NotFound(42) or PathError { path: "x", source: Os {..} }.
  std::string debug() const;

 private:
  explicit DatError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint32_t id_ = 0;
  std::string text_;
  IoError io_ = IoError::unexpected_eof();
  BinaryError bin_ = BinaryError::unexpected_end();
};

template <class T>
using DatResult = tl::expected<T, DatError>;

}  // namespace velmora_dat
