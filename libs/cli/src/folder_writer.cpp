#include "velmora/cli/folder_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "velmora/common/output_file.hpp"
#include "velmora/common/posix_file.hpp"

namespace velmora_cli {

using velmora_common::UniqueFd;

namespace {

std::string system_error(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::string io_failure(const std::string& what, const velmora_common::IoError& error) {
  return fmt::format("{}: {}", what, error.message());
}

// A batch is put in place once it holds this many files or bytes: enough files that their syncs
// overlap, few enough bytes that what waits for its sync stays small when files are large.
constexpr std::size_t kBatchFiles = 128;
constexpr std::uint64_t kBatchBytes = std::uint64_t{32} << 20;
static_assert(kBatchFiles <= velmora_common::kMaxOutputsInFlight, "a signal must find every temporary of a batch");

// The file system commits syncs that are waiting at the same time together, so threads syncing
// at once take little more time than one sync. They wait on the disk, not the processor, so
// their number does not follow the core count; on ext4 a batch took least time with about a
// quarter of its files syncing at once. (Starting every file's writeback first, then syncing
// one after another, saved next to nothing there.)
constexpr std::size_t kSyncThreads = 32;

// Runs task(0) to task(count - 1) on up to kSyncThreads threads, the caller's included. A thread
// the system refuses leaves its share to the others. `task` must not throw.
void run_at_once(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t started = 1; started < std::min(count, kSyncThreads); ++started) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

}  // namespace

[[nodiscard]] Result<UniqueFd> open_output_folder(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail(fmt::format("cannot create {}: {}", dir, error.message()));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error("cannot open " + dir));
  return fd;
}

[[nodiscard]] Result<UniqueFd> open_subfolder(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
    return fail(system_error("cannot create " + shown));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error("cannot open folder " + shown));
  return fd;
}

Result<void> FolderWriter::write(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                                    const std::string& shown) {
  auto output = velmora_common::OutputFile::create_in(folder, name);
  if (!output) return fail_after_earlier(io_failure("cannot create " + shown, output.error()));
  if (auto written = velmora_common::posix::write_all(output->descriptor(), bytes); !written)
    return fail_after_earlier(io_failure("cannot write " + shown, written.error()));
  pending_.push_back({std::move(*output), shown});
  pending_bytes_ += bytes.size();
  if (pending_.size() < kBatchFiles && pending_bytes_ < kBatchBytes) return {};
  return put_in_place();
}

// The files written before the failing one are put in place, as they would have been had each
// been synced and renamed before the next was written; a failure among them comes first.
Result<void> FolderWriter::fail_after_earlier(std::string failure) {
  if (auto placed = put_in_place(); !placed) return placed;
  return fail(std::move(failure));
}

// The syncs run at once, the renames in order: a file takes its name only after it is on disk,
// and a file that fails to sync or rename stops the batch there. The batch leaves pending_ first,
// so that whatever stops it, its temporaries left are removed with it.
Result<void> FolderWriter::put_in_place() {
  std::vector<Pending> batch = std::exchange(pending_, {});
  pending_bytes_ = 0;
  std::vector<int> sync_errors(batch.size());
  run_at_once(batch.size(), [&](std::size_t i) { sync_errors[i] = batch[i].output.sync_noexcept(); });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (sync_errors[i] != 0)
      return fail(io_failure("cannot create " + batch[i].shown, velmora_common::IoError::from_errno(sync_errors[i])));
    if (auto placed = batch[i].output.commit(); !placed)
      return fail(io_failure("cannot create " + batch[i].shown, placed.error()));
  }
  return {};
}

[[nodiscard]] Result<void> sync_written_folder(int folder, const std::string& shown) {
  if (auto synced = velmora_common::sync_folder(folder); !synced)
    return fail(io_failure("cannot sync " + shown, synced.error()));
  return {};
}

std::string id_file_name(std::uint32_t id) { return fmt::format("{:08X}.bin", id); }

}  // namespace velmora_cli
