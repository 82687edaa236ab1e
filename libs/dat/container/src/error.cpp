#include "velmora/dat/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmora_dat {

using velmora_common::binary::debug_quote;

DatError DatError::io(IoError error) {
  DatError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}
DatError DatError::bin_read(BinaryError error) {
  DatError e(Kind::BinRead);
  e.bin_ = std::move(error);
  return e;
}
DatError DatError::not_found(std::uint32_t id) {
  DatError e(Kind::NotFound);
  e.id_ = id;
  return e;
}
DatError DatError::duplicate_id(std::uint32_t id) {
  DatError e(Kind::DuplicateId);
  e.id_ = id;
  return e;
}
DatError DatError::duplicate_namespaced_id(std::string ns, std::uint32_t file_id) {
  DatError e(Kind::DuplicateNamespacedId);
  e.text_ = std::move(ns);
  e.id_ = file_id;
  return e;
}
DatError DatError::invalid_magic(std::string format) {
  DatError e(Kind::InvalidMagic);
  e.text_ = std::move(format);
  return e;
}
DatError DatError::unsupported_version(std::uint32_t version) {
  DatError e(Kind::UnsupportedVersion);
  e.id_ = version;
  return e;
}
DatError DatError::invalid_namespace(std::string reason) {
  DatError e(Kind::InvalidNamespace);
  e.text_ = std::move(reason);
  return e;
}
DatError DatError::corruption(std::string description) {
  DatError e(Kind::Corruption);
  e.text_ = std::move(description);
  return e;
}
DatError DatError::decompression_failed(std::uint32_t id) {
  DatError e(Kind::DecompressionFailed);
  e.id_ = id;
  return e;
}
DatError DatError::path_error(std::string path, IoError source) {
  DatError e(Kind::PathError);
  e.text_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}
DatError DatError::other(std::string description) {
  DatError e(Kind::Other);
  e.text_ = std::move(description);
  return e;
}

const IoError* DatError::io_error() const {
  return kind_ == Kind::Io || kind_ == Kind::PathError ? &io_ : nullptr;
}
const BinaryError* DatError::binary_error() const { return kind_ == Kind::BinRead ? &bin_ : nullptr; }

std::string DatError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("IO error: {}", io_.message());
    case Kind::BinRead: return fmt::format("Binary read error: {}", bin_.message());
    case Kind::NotFound: return fmt::format("File ID {:08X} not found in provider", id_);
    case Kind::DuplicateId: return fmt::format("Duplicate File ID {:08X} detected", id_);
    case Kind::DuplicateNamespacedId: return fmt::format("Duplicate namespaced file {}:{:08X} detected", text_, id_);
    case Kind::InvalidMagic: return fmt::format("Invalid magic for format: {}", text_);
    case Kind::UnsupportedVersion: return fmt::format("Unsupported version: {}", id_);
    case Kind::InvalidNamespace: return fmt::format("Invalid namespace: {}", text_);
    case Kind::Corruption: return fmt::format("Corruption detected: {}", text_);
    case Kind::DecompressionFailed: return fmt::format("Failed to recover compressed file {:08X}", id_);
    case Kind::PathError: return fmt::format("Failed to open file at {}: {}", text_, io_.message());
    case Kind::Other: return fmt::format("Other error: {}", text_);
  }
  return {};
}

std::string DatError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", io_.debug());
    case Kind::BinRead: return fmt::format("BinRead({})", debug_quote(bin_.message()));
    case Kind::NotFound: return fmt::format("NotFound({})", id_);
    case Kind::DuplicateId: return fmt::format("DuplicateId({})", id_);
    case Kind::DuplicateNamespacedId:
      return fmt::format("DuplicateNamespacedId {{ namespace: {}, file_id: {} }}", debug_quote(text_), id_);
    case Kind::InvalidMagic: return fmt::format("InvalidMagic({})", debug_quote(text_));
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", id_);
    case Kind::InvalidNamespace: return fmt::format("InvalidNamespace({})", debug_quote(text_));
    case Kind::Corruption: return fmt::format("Corruption({})", debug_quote(text_));
    case Kind::DecompressionFailed: return fmt::format("DecompressionFailed({})", id_);
    case Kind::PathError:
      return fmt::format("PathError {{ path: {}, source: {} }}", debug_quote(text_), io_.debug());
    case Kind::Other: return fmt::format("Other({})", debug_quote(text_));
  }
  return {};
}

}  // namespace velmora_dat
