// Checks that keep a run from destroying a file that is not an archive, or from reporting
// success for an archive built from inputs that changed while they were read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "error.hpp"
#include "options.hpp"

namespace velmora_tools::dat2qpk {

// Refuses an existing output that is a regular file, not empty, and does not begin with the QPK
// magic: most often a DAT named last because the output path was forgotten. An output that is
// not a regular file (/dev/null) is written in place as before and is not looked at.
ToolResult<void> refuse_to_replace_other_files(const std::filesystem::path& output);

// What identifies an input's contents without reading them: the file the path names, its size,
// and when its data and its inode last changed (on Windows: its metadata, the ChangeTime).
struct FileStamp {
  std::uint64_t device = 0;  // on Windows, the volume's serial number
  std::uint64_t inode = 0;   // on Windows, the file index
  std::int64_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileStamp& a, const FileStamp& b);
};

// The inputs' stamps, taken before they are opened and compared before the archive is put in
// place. A change made within one tick of the file system's clock after the previous one leaves
// the times alone, so a rewrite of the same size then goes unnoticed.
class InputStamps {
 public:
  explicit InputStamps(const std::vector<DatInputSpec>& inputs);

  // Validation "input changed while it was read: PATH" for the first input whose stamp differs.
  ToolResult<void> check_unchanged() const;

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<std::optional<FileStamp>> stamps_;  // none when the path could not be examined
};

}  // namespace velmora_tools::dat2qpk
