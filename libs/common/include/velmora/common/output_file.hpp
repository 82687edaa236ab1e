// Writing a program's output without risking what the user already has.
//
// An OutputFile is where a program writes one output path. For a path that does not exist yet or
// names a regular file, it is a new hidden temporary beside the destination, created
// exclusively; commit() syncs it to disk, renames it over the destination and syncs the folder,
// so until then an existing file is left as it was, after a power loss the path holds the old
// file or the whole new one, and a run that fails or is interrupted leaves nothing new behind:
// the destructor removes an uncommitted temporary, and so does SIGINT, SIGTERM or SIGHUP (after
// which the process ends by that signal, as it would have without the handler). A path that is
// a symbolic link is replaced where it points, so the link stays. An existing output that is not
// a regular file (/dev/null, a device) cannot be replaced by a rename and is written directly.
// create_in does the same for a file inside a folder the program holds open.
//
// Creating the first OutputFile also makes the process ignore SIGXFSZ: a file-size limit then
// fails a write with EFBIG, like a full disk, and the clean-up runs instead of the process being
// killed with its temporary left behind.
#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "velmora/common/io_error.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_common {

// The first of `inputs` that is the same file as `output` (device and inode, links followed),
// or nothing; an output that does not exist yet is no input.
std::optional<std::size_t> same_file_as_input(const std::string& output, std::span<const std::string> inputs);

// How many OutputFiles may exist at once: a signal handler removes their temporaries from storage
// set aside for this many. Creating one more fails with EMFILE.
inline constexpr std::size_t kMaxOutputsInFlight = 256;

// What a commit means for the rest of the run.
enum class AfterCommit {
  // More outputs or work follow: SIGINT, SIGTERM and SIGHUP still end the process by the signal.
  MoreToDo,
  // The program's result is now in place, so the run has succeeded: from then on those signals
  // end the process at once with status 0, after the interrupt hook.
  RunSucceeded,
};

class OutputFile {
 public:
  [[nodiscard]] static tl::expected<OutputFile, IoError> create(const std::string& path);
  // The same for the file `name` (one path component) inside `folder`, an open folder that stays
  // open until the commit: the temporary is made in that folder, and whatever `name` is there,
  // a link included, is replaced itself, never followed. The commit does not sync the folder:
  // a program that writes many files there syncs it once after the last (sync_folder).
  [[nodiscard]] static tl::expected<OutputFile, IoError> create_in(int folder, const std::string& name);

  OutputFile(OutputFile&& other) noexcept
      : file_(std::move(other.file_)),
        destination_(std::move(other.destination_)),
        folder_(other.folder_),
        slot_(other.slot_),
        synced_(other.synced_) {
    other.slot_ = -1;  // the temporary is the new object's to put in place or remove
  }
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  // An output never committed is removed.
  ~OutputFile() { discard(); }

  // The descriptor to write through.
  int descriptor() const { return file_.get(); }
  // A descriptor of the file for a writer that owns and closes what it writes through. It is a
  // duplicate: this object keeps its own to sync the file before putting it in place.
  tl::expected<UniqueFd, IoError> take_descriptor();

  // Flushes what was written to the disk (fsync). commit() does it too; calling it first lets a
  // program make its last checks after the slow part, just before the rename.
  [[nodiscard]] tl::expected<void, IoError> sync();
  // sync() for one of several threads syncing outputs at once: neither allocates nor throws,
  // and gives errno, or 0 once the file is on disk. Distinct outputs may sync on distinct threads.
  [[nodiscard]] int sync_noexcept() noexcept;

  // Puts the written file in place of the destination: syncs it, renames it over the
  // destination and syncs the folder, with SIGINT, SIGTERM and SIGHUP held back from just
  // before the rename until the commit is recorded, so that a signal either finds the old file
  // in place or is taken after the new one is (see AfterCommit). Without a call, or when it fails
  // before the rename, the destination keeps what it held and the temporary is removed. A
  // failure to sync the folder is reported although the new file is already in place: the
  // rename may not outlive a power loss. A descriptor taken by a writer must be closed first.
  [[nodiscard]] tl::expected<void, IoError> commit(AfterCommit after = AfterCommit::MoreToDo);

 private:
  // `folder` is -1 on Windows, which names every output by its whole path.
  OutputFile(UniqueFd file, std::string destination, int slot, int folder)
      : file_(std::move(file)), destination_(std::move(destination)), folder_(folder), slot_(slot) {}
  // Removes the temporary unless it was put in place; the platform's own.
  void discard() noexcept;

  UniqueFd file_;
  std::string destination_;
  int folder_;  // the open folder destination_ is relative to, or the working folder's token
  int slot_;  // the temporary's place in the interrupt clean-up list; -1 when written directly
  bool synced_ = false;
};

// While one exists, SIGINT, SIGTERM and SIGHUP wait: they are blocked on the thread that made it,
// and noted by the handler when another thread receives one. When it goes, a signal that came
// meanwhile is taken: temporaries are removed and the process ends by it (or with status 0 once
// the run has succeeded). Only one at a time, on one thread; used around the steps that make a
// temporary and put an output in place.
class InterruptDeferral {
 public:
  InterruptDeferral();
  ~InterruptDeferral();
  InterruptDeferral(const InterruptDeferral&) = delete;
  InterruptDeferral& operator=(const InterruptDeferral&) = delete;

 private:
#ifndef _WIN32
  sigset_t previous_mask_;
#endif
};

// Makes the names given in an open folder durable (fsync of the folder).
[[nodiscard]] tl::expected<void, IoError> sync_folder(int folder);

// Work a program must do on an interrupted or failed run besides removing temporaries, such as
// ending a progress bar's line. Must be async-signal-safe. Set at most once per program.
void set_interrupt_hook(void (*hook)() noexcept);

// What SIGINT, SIGTERM and SIGHUP do before ending the process, for paths that end it otherwise
// (an exception nothing caught): remove every temporary output and run the hook. Async-signal-safe.
void abandon_outputs() noexcept;

}  // namespace velmora_common
