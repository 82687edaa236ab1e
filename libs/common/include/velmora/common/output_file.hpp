// Writing a program's output without risking what the user already has.
//
// An OutputFile is where a program writes one output path. For a path that does not exist yet or
// names a regular file, it is a new hidden temporary beside the destination, created
// exclusively; commit() renames it over the destination, so until then an existing file is left
// as it was, and a run that fails or is interrupted leaves nothing new behind: the destructor
// removes an uncommitted temporary, and so does SIGINT, SIGTERM or SIGHUP (after which the
// process ends by that signal, as it would have without the handler). A path that is a symbolic
// link is replaced where it points, so the link stays. An existing output that is not a regular
// file (/dev/null, a device) cannot be replaced by a rename and is written directly.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "velmora/common/io_error.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_common {

// The first of `inputs` that is the same file as `output` (device and inode, links followed),
// or nothing; an output that does not exist yet is no input.
std::optional<std::size_t> same_file_as_input(const std::string& output, std::span<const std::string> inputs);

class OutputFile {
 public:
  [[nodiscard]] static tl::expected<OutputFile, IoError> create(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // The descriptor to write through; after take_descriptor() it belongs to the caller, who must
  // close it before commit().
  int descriptor() const { return file_.get(); }
  UniqueFd take_descriptor() { return std::move(file_); }

  // Puts the written file in place of the destination. Without a call, or when it fails, the
  // destination keeps what it held and the temporary is removed.
  [[nodiscard]] tl::expected<void, IoError> commit();

 private:
  OutputFile(UniqueFd file, std::string destination, int slot);
  void discard() noexcept;

  UniqueFd file_;
  std::string destination_;
  int slot_;  // the temporary's place in the interrupt clean-up list; -1 when written directly
};

// Work a program must do on an interrupted or failed run besides removing temporaries, such as
// ending a progress bar's line. Must be async-signal-safe. Set at most once per program.
void set_interrupt_hook(void (*hook)() noexcept);

// What SIGINT, SIGTERM and SIGHUP do before ending the process, for paths that end it otherwise
// (an exception nothing caught): remove every temporary output and run the hook. Async-signal-safe.
void abandon_outputs() noexcept;

}  // namespace velmora_common
