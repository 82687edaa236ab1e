// The error of the programs' own operations: the one line that tells the user what failed.
//
// Every layer has one convention. The libraries return theirs (DatError, IoError) and dat2qpk's
// driver its ToolError, whose forms scripts read. What the programs do on top of them (parse an
// argument, write a file into a folder, open an archive for a command) returns
// tl::expected<T, Error>. No caller branches on anything but success, so an Error is its message
// and nothing else; a failure a caller must tell apart is data of its own (an entry that could
// not be read, a problem found in an archive), never parsed out of a message.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace velmora_cli {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Complete and printable, without the "Error: " the program puts before it.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <class T>
using Result = tl::expected<T, Error>;

// `return fail(...)` from a function returning a Result.
inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error(std::move(message))); }

}  // namespace velmora_cli
