// Writing files into a folder the user named, without ever leaving it.
//
// The folder is opened once and every file is created relative to its descriptor, under a name
// that is a single path component chosen by the program. A file is written in full to a hidden
// temporary beside it and synced before it takes its name, replacing any file of that name at
// once; SIGINT, SIGTERM and SIGHUP remove the temporaries in flight and end the process by the
// signal, and a file-size limit is a write error (see velmora_common::OutputFile). The folders
// written into are synced once at the end (sync_written_folder), so that the names outlive a
// power loss. A symbolic link is never followed: a subfolder that is one is refused, and a file
// name that is one has the link replaced, so a link planted in the folder cannot send the bytes
// elsewhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "velmora/cli/error.hpp"
#include "velmora/common/output_file.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_cli {

// Creates `dir` (and its parents) when missing and opens it.
[[nodiscard]] Result<velmora_common::UniqueFd> open_output_folder(const std::string& dir);
// Creates (or opens) the subfolder `name` of `parent`, never through a symbolic link.
[[nodiscard]] Result<velmora_common::UniqueFd> open_subfolder(int parent, const std::string& name,
                                                            const std::string& shown);
// Writes files in batches, because one sync after another costs a disk round trip per file
// while syncs made at once share them: each file goes to its temporary at once, and the batch's
// temporaries are synced together, then renamed in the order written, when the batch is full
// (in files or in bytes) or when put_in_place is called. A failure is that of the first file, in
// the order written, that could not be written, synced or renamed: the files before it are put
// in place, as they would have been one by one, and every other temporary is removed; so is
// every temporary of a writer destroyed before put_in_place.
class FolderWriter {
 public:
  FolderWriter() = default;
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;

  // Writes `bytes` for the file `name` in `folder`, which stays open until the file is in place;
  // `shown` is the path used in messages.
  [[nodiscard]] Result<void> write(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                   const std::string& shown);
  // Puts every file written so far in place.
  [[nodiscard]] Result<void> put_in_place();

 private:
  struct Pending {
    velmora_common::OutputFile output;
    std::string shown;
  };

  [[nodiscard]] Result<void> fail_after_earlier(std::string failure);

  std::vector<Pending> pending_;
  std::uint64_t pending_bytes_ = 0;
};

// Syncs `folder` once the last file has been written into it; `shown` is its path in messages.
[[nodiscard]] Result<void> sync_written_folder(int folder, const std::string& shown);

// "XXXXXXXX.bin": eight upper-case hex digits.
std::string id_file_name(std::uint32_t id);

}  // namespace velmora_cli
