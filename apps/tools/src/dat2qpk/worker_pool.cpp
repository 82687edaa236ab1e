/*
 * Reads DAT2QPK_THREADS and, for a positive decimal count, caps TBB's parallelism through a
 * global_control owned by the returned WorkerLimit; a non-empty unusable value is logged and
 * ignored, leaving the pool uncapped.
 */
#include "worker_pool.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "logging.hpp"
#include "velmora/common/binary.hpp"

namespace velmora_tools::dat2qpk {

std::optional<std::size_t> parse_worker_count(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  std::size_t count = 0;
  const auto [stop, error] = std::from_chars(text, end, count);
  // from_chars takes no sign or leading space and reports overflow as an error; stop != end
  // rejects trailing text, so "8 ", "-2" and "0" all give nothing.
  if (error != std::errc() || stop != end || count == 0) return std::nullopt;
  return count;
}

WorkerLimit WorkerLimit::from_env() {
  WorkerLimit limit;
  const char* text = std::getenv("DAT2QPK_THREADS");
  const std::optional<std::size_t> count = parse_worker_count(text);
  if (count) {
    // The cap holds only while control_ lives, so the caller keeps the limit alive through the
    // parallel work.
    limit.control_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, *count);
  } else if (text != nullptr && text[0] != '\0') {
    tool_logger().warn("Ignoring DAT2QPK_THREADS={}: not a positive whole number; using every processor",
                       velmora_common::binary::debug_quote(text));
  }
  return limit;
}

WorkerLimit::WorkerLimit(WorkerLimit&&) noexcept = default;
WorkerLimit::~WorkerLimit() = default;

}  // namespace velmora_tools::dat2qpk
