// IoError: an operating-system I/O failure, as the DAT and archive code report it.
#pragma once

#include <string>

namespace velmora_common {

// An operating-system I/O error (errno), or one of the short-transfer errors that have no
// errno ("failed to fill whole buffer", "failed to write whole buffer").
class IoError {
 public:
  static IoError from_errno(int code);
  static IoError unexpected_eof();  // "failed to fill whole buffer"
  static IoError write_zero();      // "failed to write whole buffer"
  // An input that is something else than a regular file; `what` names it ("a FIFO").
  static IoError not_regular_file(const std::string& what);

  int code() const { return code_; }     // errno, 0 for the short-transfer errors
  const std::string& kind() const { return kind_; }  // e.g. NotFound, UnexpectedEof
  // The system's text, e.g. "No such file or directory".
  const std::string& message() const { return message_; }
  // Code, kind and message: Os { code: 2, kind: NotFound, message: "No such file or directory" },
  // or Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }.
  std::string debug() const;

 private:
  IoError(int code, std::string kind, std::string message);
  int code_;
  std::string kind_;
  std::string message_;
};

}  // namespace velmora_common
