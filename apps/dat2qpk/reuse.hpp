// Re-packing by copying (--reuse OLD): for every entry whose bytes to store equal those of the
// same namespace and id in an earlier archive, the earlier archive's stored bytes are copied
// instead of compressing again.
//
// The new archive must be byte for byte what a run without the option writes. A copied frame
// is the same frame only if the earlier archive was compressed at this run's level by this
// compressor, which no frame records: so before the main pass a few of its unchanged entries are
// compressed again and compared. Each entry is then copied only in the form this run stores it
// (with --checksum, a frame carrying a checksum; without, a frame only when it is shorter than
// the data), and is decompressed and compared with the bytes it stands for, so a damaged frame is
// compressed afresh instead of copied.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "payload.hpp"
#include "velmora/cli/error.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::dat2qpk {

// The bytes this run would store for (namespace, id) before compression, or nothing when the
// inputs have no such file or it cannot be read.
using CurrentBytes =
    std::function<std::optional<velmora_common::binary::Bytes>(std::string_view ns, std::uint32_t id)>;

class ReuseSource {
 public:
  // Opens `old` for a run that compresses with `frame`. An archive that cannot be opened or
  // whose tables are damaged makes a source that copies nothing; check_frames says why.
  ReuseSource(std::filesystem::path old, velmora_dat::archive::FrameOptions frame);

  // Before the main pass: compresses again a few of OLD's entries that `current` still has
  // unchanged and compares the frames. An error when OLD cannot serve at all (it could not be
  // opened, or its frames differ from this run's): nothing is copied, and the caller, which goes
  // on compressing everything afresh, says why. When no unchanged entry is found, nothing would
  // be copied anyway and nothing is.
  [[nodiscard]] velmora_cli::Result<void> check_frames(const CurrentBytes& current);

  // The payload to store for (ns, id): OLD's stored bytes when they hold exactly `data` and are
  // what this run would store for it, else nothing. Any thread.
  std::optional<velmora_dat::archive::StoredPayload> payload_for(std::string_view ns, std::uint32_t id,
                                                                 velmora_common::binary::ByteView data) noexcept;

  // The first damaged entry of OLD met (by check_frames or payload_for), once: later calls give
  // nothing. What it could not give was compressed afresh. Not while payload_for runs.
  std::optional<velmora_cli::Error> take_damage();

  // How many payloads came from OLD's bytes.
  std::size_t reused() const { return reused_.load(std::memory_order_relaxed); }
  const std::filesystem::path& path() const { return path_; }
  // Closes OLD once the new archive is written: Windows refuses to replace a file that is still
  // open, and OLD may be the output itself. Nothing is copied after this.
  void close() {
    reader_.reset();
    copying_ = false;
  }

 private:
  enum class FrameCheck { Same, Changed, Different };
  FrameCheck check_one(const velmora_dat::archive::QpkEntry& entry, const CurrentBytes& current);
  // OLD's stored bytes and the resource they hold, in this thread's buffers until its next read.
  struct Stored {
    velmora_common::binary::ByteView bytes;
    velmora_common::binary::ByteView resource;  // `bytes` decompressed, or `bytes` for an entry stored as is
  };
  // Nothing when the entry is damaged, which is noted for take_damage.
  std::optional<Stored> read_entry(const velmora_dat::archive::QpkEntry& entry);
  void note_damage(const velmora_dat::archive::QpkEntry& entry, const std::string& reason);
  // OLD's stored bytes as a payload, or nothing when this run would store `data` otherwise.
  std::optional<velmora_dat::archive::StoredPayload> as_this_run_stores(const velmora_dat::archive::QpkEntry& entry,
                                                                        velmora_common::binary::ByteView stored,
                                                                        velmora_common::binary::ByteView data) const;

  std::filesystem::path path_;
  velmora_dat::archive::FrameOptions frame_;
  PayloadCompressor compressor_;
  std::optional<velmora_dat::archive::QpkReader> reader_;
  std::optional<velmora_cli::Error> unopened_;  // why OLD could not be opened
  bool copying_ = false;
  std::atomic<std::size_t> reused_{0};
  std::atomic<bool> damage_met_{false};
  std::optional<velmora_cli::Error> damage_;  // written once, by the thread that set damage_met_
};

}  // namespace velmora_tools::dat2qpk
