#include "entries.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <span>
#include <vector>

#include "logging.hpp"
#include "reuse.hpp"
#include "strip.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/archive/manifest.hpp"
#include "velmora/dat/file_type.hpp"
#include "worker_pool.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_dat::DatError;
using velmora_dat::DatFileType;
using velmora_dat::archive::QpkStreamWriter;
using velmora_dat::archive::StoredPayload;
using velmora_common::binary::ByteView;

// A processed entry with its payload compressed, ready for the writer.
struct PreparedEntry {
  StoredPayload payload;
  std::uint32_t file_id;
  std::uint32_t file_type;
  bool pruned;
  std::optional<velmora_cli::Error> strip_failure;  // why a resource of a stripped kind is stored as read
};

void warn_unreadable(std::uint32_t id, const DatError& error) {
  spdlog::logger& logger = tool_logger();
  // Formatting costs more than the check, and warnings are off by default.
  if (logger.should_log(spdlog::level::warn)) logger.warn(ToolError(ToolError::DatRead{id, error}).message());
}

void warn_unstripped(std::uint32_t id, const velmora_cli::Error& reason) {
  spdlog::logger& logger = tool_logger();
  if (logger.should_log(spdlog::level::warn))
    logger.warn("Failed to strip file 0x{:08X}, stored as read: {}", id, reason.message());
}

// Reads the file into this thread's buffer, which every file it reads reuses. A failure (a
// thrown allocation error included) is reported as a DatError so that the worker never throws
// into the pool.
velmora_dat::DatResult<ByteView> read_file(const velmora_dat::DatDatabase& database, std::uint32_t id) noexcept {
  try {
    thread_local Bytes buffer;
    return database.get_file(id, buffer);
  } catch (const std::exception& e) {
    return tl::unexpected(DatError::Other{e.what()});
  }
}

// The earlier archive's payload for these bytes when --reuse gives one.
std::optional<StoredPayload> copied_payload(EntryContext& context, const std::string& ns, std::uint32_t id,
                                            ByteView data) {
  if (context.reuse == nullptr) return std::nullopt;
  return context.reuse->payload_for(ns, id, data);
}

// The payload of a file read as `bytes`: stripped first when the profile prunes, then copied
// from the earlier archive when it holds the same bytes, else compressed.
PreparedEntry prepare_payload(EntryContext& context, const std::string& ns, ByteView bytes, std::uint32_t id,
                              DatFileType file_type) {
  // A type that is never stripped is stored as read, straight from the read buffer.
  if (!context.prune || !velmora_dat::is_strippable(file_type.code)) {
    std::optional<StoredPayload> copied = copied_payload(context, ns, id, bytes);
    return PreparedEntry{copied ? std::move(*copied) : context.compressor.prepare(bytes), id, file_type.code, false,
                         {}};
  }
  StripResult stripped = strip_resource_copy(file_type.code, bytes);
  std::optional<StoredPayload> copied = copied_payload(context, ns, id, stripped.data);
  return PreparedEntry{copied ? std::move(*copied) : context.compressor.prepare(std::move(stripped.data)), id,
                       file_type.code, stripped.pruned, std::move(stripped.failure)};
}

// One file: classify, filter, read, strip, compress. Nothing when the manifest drops the id or
// the file cannot be read (logged at warn level); memory running out counts as the latter. A
// resource that cannot be stripped is kept as read and logged at warn level too.
std::optional<PreparedEntry> prepare(const LoadedDatInput& input, EntryContext& context, std::uint32_t id) noexcept {
  const DatFileType file_type = DatFileType::from_id_in_dat(id, input.database.kind());
  if (context.manifest != nullptr && !context.manifest->should_keep_entry(input.namespace_, id, file_type)) {
    context.progress.inc();
    return std::nullopt;
  }
  velmora_dat::DatResult<PreparedEntry> entry = read_file(input.database, id).and_then(
      [&](ByteView bytes) noexcept -> velmora_dat::DatResult<PreparedEntry> {
        try {
          return prepare_payload(context, input.namespace_, bytes, id, file_type);
        } catch (const std::exception& e) {
          return tl::unexpected(DatError::Other{e.what()});
        }
      });
  context.progress.inc();
  if (!entry) {
    warn_unreadable(id, entry.error());
    context.skipped.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (entry->pruned) context.pruned.fetch_add(1, std::memory_order_relaxed);
  if (entry->strip_failure) {
    warn_unstripped(id, *entry->strip_failure);
    context.unstripped.fetch_add(1, std::memory_order_relaxed);
  }
  context.kept.fetch_add(1, std::memory_order_relaxed);
  return std::move(*entry);
}

using BatchResults = std::vector<std::optional<PreparedEntry>>;

// The parallel phase of one batch, started on the pool: one result slot per id, so the results
// come back in the batch's id order whatever order the workers finish in.
class BatchInProgress {
 public:
  BatchInProgress(const LoadedDatInput& input, EntryContext& context, std::span<const std::uint32_t> batch)
      : slots_(batch.size()),
        work_(batch.size(), [this, &input, &context, batch](std::size_t i) {
          slots_[i] = prepare(input, context, batch[i]);
        }) {}

  BatchResults results() && {
    work_.wait();
    return std::move(slots_);
  }

 private:
  BatchResults slots_;  // declared first: the work, which fills it, ends before it goes
  PoolBatch work_;
};

// Adds a batch's entries in id order, with the compression already done; the first failure
// ends it.
velmora_dat::DatResult<void> write_batch(QpkStreamWriter& writer, const std::string& ns, BatchResults results) {
  for (std::optional<PreparedEntry>& slot : results) {
    if (!slot) continue;
    PreparedEntry& entry = *slot;
    auto added = writer.write_stored(ns, entry.file_id, entry.file_type, std::move(entry.payload), entry.pruned);
    if (!added) return added;
  }
  return {};
}

}  // namespace

std::optional<Bytes> bytes_to_store(const LoadedDatInput& input, bool prune, std::uint32_t id) {
  if (!input.database.entries().contains(id)) return std::nullopt;
  auto bytes = input.database.get_file(id);
  if (!bytes) return std::nullopt;
  if (!prune) return std::move(*bytes);
  return strip_resource(DatFileType::from_id_in_dat(id, input.database.kind()).code, std::move(*bytes)).data;
}

// Two batches are always under way: while the calling thread waits for the older one, the pool
// can go on with the newer instead of idling at the older one's last entries, and while it
// writes the older one, the pool works on the newer. Only then is the next batch started, so
// at most two batches are in memory.
velmora_dat::DatResult<void> process_input(const LoadedDatInput& input, EntryContext& context,
                                           QpkStreamWriter& writer) {
  const std::vector<std::uint32_t> ids = input.database.sorted_ids();
  const std::span<const std::uint32_t> all(ids);
  std::size_t next = 0;
  std::deque<BatchInProgress> under_way;
  const auto start_next = [&] {
    if (next >= all.size()) return;
    under_way.emplace_back(input, context, all.subspan(next, std::min(kBatchSize, all.size() - next)));
    next += kBatchSize;
  };
  start_next();
  start_next();
  while (!under_way.empty()) {
    BatchResults ready = std::move(under_way.front()).results();
    under_way.pop_front();
    if (auto written = write_batch(writer, input.namespace_, std::move(ready)); !written) return written;
    start_next();
  }
  return {};
}

}  // namespace velmora_tools::dat2qpk
