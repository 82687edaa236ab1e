/*
 * Maps errno values and a few fixed conditions to IoError values, each holding a code, a kind name
 * and a message, and prints them in a Rust-like debug form.
 */
#include "velmora/common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "velmora/common/error_variant.hpp"

namespace velmora_common {

namespace {

const char* errno_kind(int code) {
  // EACCES and EPERM share one kind. Any value that is not listed is Uncategorized.
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINTR: return "Interrupted";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EINVAL: return "InvalidInput";
    case ENAMETOOLONG: return "InvalidFilename";
    case EFBIG: return "FileTooLarge";
    default: return "Uncategorized";
  }
}

}  // namespace

IoError::IoError(int code, std::string kind, std::string message)
    : code_(code), kind_(std::move(kind)), message_(std::move(message)) {}

IoError IoError::from_errno(int code) { return IoError(code, errno_kind(code), std::strerror(code)); }
// These errors do not come from errno, so their code is 0.
IoError IoError::unexpected_eof() { return IoError(0, "UnexpectedEof", "failed to fill whole buffer"); }
IoError IoError::write_zero() { return IoError(0, "WriteZero", "failed to write whole buffer"); }
IoError IoError::not_regular_file(const std::string& what) {
  return IoError(0, "InvalidInput", "not a regular file but " + what);
}

std::string IoError::debug() const {
  // A nonzero code prints as Os { code: 2, kind: NotFound, message: "..." }. With code 0 the code
  // field is dropped and the name is Error.
  if (code_ != 0)
    return debug_struct("Os", {{"code", std::to_string(code_)}, {"kind", kind_}, {"message", debug_value(message_)}});
  return debug_struct("Error", {{"kind", kind_}, {"message", debug_value(message_)}});
}

}  // namespace velmora_common
