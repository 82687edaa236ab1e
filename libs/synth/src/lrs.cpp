/*
 * Compresses a byte string into a 4-byte little-endian length followed by groups, each group being
 * one flag byte and up to eight tokens; a token is either a literal byte or a two-byte
 * back-reference. MatchFinder keeps, for every position already passed, a chain of earlier
 * positions that start with the same two bytes. compress_lrs asks it for the longest match at the
 * current position and hands the result to TokenWriter. It then indexes every position it
 * consumed, so that later searches can reach them. Matching is greedy: any match of two or more
 * bytes is taken at once, with no look-ahead.
 */
#include "velmora/synth/lrs.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velmora_synth {

namespace {

// These ranges are what a back-reference's 12 distance bits and 4 length bits can hold: 4095 is
// the largest 12-bit value, and lengths 2 to 17 are stored as 0 to 15.
constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kMinMatch = 2;
constexpr std::size_t kMaxMatch = 17;
// Candidates examined per position: enough for test data and generated files, cheap enough
// for gigabytes.
constexpr int kMaxCandidates = 32;
constexpr std::int64_t kNone = -1;

struct Match {
  std::size_t distance = 0;
  std::size_t length = 0;
};

// Every earlier position indexed by the two bytes that start there: the head of each list in
// `head`, older positions through `previous`.
class MatchFinder {
 public:
  // head_ has one slot for each of the 65536 two-byte keys, and previous_ has one slot per input
  // position; both start at kNone, meaning an empty chain.
  explicit MatchFinder(ByteView data) : data_(data), head_(1 << 16, kNone), previous_(data.size(), kNone) {}

  Match longest_at(std::size_t pos) const {
    Match best;
    if (pos + kMinMatch > data_.size()) return best;
    const std::size_t limit = std::min(kMaxMatch, data_.size() - pos);
    // The key is the two bytes themselves, not a hash, so every candidate already matches at least
    // kMinMatch bytes; limit is at least 2 after the check above.
    std::int64_t candidate = head_[key(pos)];
    for (int tries = 0; candidate != kNone && tries < kMaxCandidates; ++tries) {
      const std::size_t from = static_cast<std::size_t>(candidate);
      // A chain runs from the newest position to the oldest, so once one candidate is too far
      // away, every later candidate is too.
      if (pos - from > kMaxDistance) break;
      const std::size_t length = common_length(from, pos, limit);
      if (length > best.length) best = {pos - from, length};
      if (length == limit) break;
      candidate = previous_[from];
    }
    return best;
  }

  void index(std::size_t pos) {
    // The last byte has no second byte to form a key, so it is never indexed.
    if (pos + kMinMatch > data_.size()) return;
    previous_[pos] = head_[key(pos)];
    head_[key(pos)] = static_cast<std::int64_t>(pos);
  }

 private:
  std::size_t key(std::size_t pos) const { return data_[pos] | std::size_t(data_[pos + 1]) << 8; }
  std::size_t common_length(std::size_t from, std::size_t pos, std::size_t limit) const {
    std::size_t n = 0;
    while (n < limit && data_[from + n] == data_[pos + n]) ++n;
    return n;
  }

  ByteView data_;
  std::vector<std::int64_t> head_;
  std::vector<std::int64_t> previous_;
};

// Appends tokens, opening a new flag byte before every eighth.
class TokenWriter {
 public:
  explicit TokenWriter(Bytes& out) : out_(out) {}

  void literal(std::uint8_t byte) {
    next_flag(false);
    out_.push_back(byte);
  }
  void back_reference(Match m) {
    next_flag(true);
    out_.push_back(static_cast<std::uint8_t>(m.distance & 0xFF));
    // Example: distance 0x123 and length 5 give 0x23, then (0x12 & 0xF0) | 3 = 0x13.
    out_.push_back(static_cast<std::uint8_t>(((m.distance >> 4) & 0xF0) | (m.length - kMinMatch)));
  }

 private:
  // Bits are used from 0x80 down. After the eighth token the mask shifts to zero, so the next
  // token opens a fresh flag byte; bits for literals, and unused bits of the last group, stay
  // zero.
  void next_flag(bool set) {
    if (mask_ == 0) {
      flag_at_ = out_.size();
      out_.push_back(0);
      mask_ = 0x80;
    }
    if (set) out_[flag_at_] |= mask_;
    mask_ >>= 1;
  }

  Bytes& out_;
  std::size_t flag_at_ = 0;
  std::uint8_t mask_ = 0;
};

}  // namespace

Bytes compress_lrs(ByteView data) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("LRS input larger than its 32-bit size prefix");
  const auto size = static_cast<std::uint32_t>(data.size());
  Bytes out = {std::uint8_t(size), std::uint8_t(size >> 8), std::uint8_t(size >> 16), std::uint8_t(size >> 24)};
  // This is the worst case, all literals: one flag byte per eight tokens, rounded up. An empty
  // input yields only the prefix.
  out.reserve(4 + data.size() + data.size() / 8 + 1);
  MatchFinder finder(data);
  TokenWriter tokens(out);
  for (std::size_t pos = 0; pos < data.size();) {
    const Match m = finder.longest_at(pos);
    const std::size_t advance = m.length >= kMinMatch ? m.length : 1;
    if (advance > 1)
      tokens.back_reference(m);
    else
      tokens.literal(data[pos]);
    // Positions inside a match are indexed too, not just its start, and only after the search, so
    // a match never points at its own position.
    for (std::size_t k = 0; k < advance; ++k) finder.index(pos + k);
    pos += advance;
  }
  return out;
}

}  // namespace velmora_synth
