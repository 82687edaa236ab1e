/*
 * Works out which bytes of a file one GET answers with, and builds the validators and
 * Content-Range text that go with that answer. file_version derives a strong ETag from the size
 * and modification time, plus an IMF-fixdate Last-Modified computed from the calendar.
 * answer_range first checks If-Range against that version, then parses a single `bytes=` range and
 * clamps it to the file's size. Any header it cannot use falls back to the whole file.
 * content_range then formats the header from the resulting RangeAnswer.
 */
#include "qpk/http_range.hpp"

#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace velmora_tools::qpk {

namespace {

struct ParsedRange {
  // An absent value means that side of the dash was empty.
  std::optional<std::uint64_t> first, last;  // a suffix range has no first
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Rejects an empty string, any sign or non-digit, trailing characters ("12a" stops at 'a') and
  // values that overflow 64 bits.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One `bytes=` range, or nothing when the header is anything else (several ranges included).
std::optional<ParsedRange> parse_single_range(std::string_view header) {
  constexpr std::string_view kUnit = "bytes=";
  header = trim(header);
  // The unit match is case-sensitive, so "Bytes=0-1" is ignored and the whole file is sent.
  if (header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  const std::string_view spec = trim(header.substr(kUnit.size()));
  const std::size_t dash = spec.find('-');
  // A comma means several ranges, which are not served; the request gets the whole file instead.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  ParsedRange range;
  if (!first.empty() && !(range.first = parse_decimal(first))) return std::nullopt;
  if (!last.empty() && !(range.last = parse_decimal(last))) return std::nullopt;
  // "bytes=-" has neither bound and is ignored.
  if (!range.first && !range.last) return std::nullopt;
  // An inverted range such as "bytes=5-3" is ignored rather than answered with 416.
  if (range.first && range.last && *range.last < *range.first) return std::nullopt;
  return range;
}

bool if_range_holds(std::string_view if_range, const FileVersion& version) {
  if_range = trim(if_range);
  // A quoted or W/ value is an entity tag and must equal the ETag exactly; anything else is
  // compared as the date string, also exactly.
  if (!if_range.empty() && (if_range.front() == '"' || if_range.substr(0, 2) == "W/")) return if_range == version.etag;
  return if_range == version.last_modified;
}

// The IMF-fixdate of RFC 9110, in English whatever the locale, from the calendar alone (no C
// library time conversion, whose thread-safe form each system names differently).
std::string http_date(std::int64_t seconds) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds time{std::chrono::seconds(seconds)};
  // floor rounds toward earlier days, so for negative seconds the time of day stays non-negative.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  // c_encoding gives 0 for Sunday, matching kWeekdays; seconds 0 gives "Thu, 01 Jan 1970 00:00:00
  // GMT".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[weekday(day).c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

}  // namespace

FileVersion file_version(std::uint64_t size, std::int64_t mtime_seconds, std::int64_t mtime_nanoseconds) {
  // All fields are in hex: size 255, mtime 16 s and 0 ns give "ff-10.0" in quotes, so the tag
  // changes whenever the size or either time field changes.
  return FileVersion{size, fmt::format("\"{:x}-{:x}.{:x}\"", size, mtime_seconds, mtime_nanoseconds),
                     http_date(mtime_seconds)};
}

RangeAnswer answer_range(std::optional<std::string_view> range_header, std::optional<std::string_view> if_range,
                         const FileVersion& version) {
  const RangeAnswer whole{200, 0, version.size};
  if (!range_header) return whole;
  // If-Range is consulted only when Range is present; a mismatch sends the whole file.
  if (if_range && !if_range_holds(*if_range, version)) return whole;
  const auto range = parse_single_range(*range_header);
  if (!range) return whole;
  const std::uint64_t size = version.size;
  if (!range->first) {  // the last N bytes
    // "bytes=-0", or any suffix on an empty file, cannot be satisfied.
    if (*range->last == 0 || size == 0) return RangeAnswer{416, 0, 0};
    // With size 1000, "-300" gives offset 700 and length 300, while "-5000" clamps to offset 0 and
    // length 1000.
    const std::uint64_t length = std::min(*range->last, size);
    return RangeAnswer{206, size - length, length};
  }
  // An empty file fails here for every first byte.
  if (*range->first >= size) return RangeAnswer{416, 0, 0};
  // With size 1000, "900-2000" clamps to 900–999 (length 100), and "100-" gives 100–999 (length
  // 900).
  const std::uint64_t last = range->last ? std::min(*range->last, size - 1) : size - 1;
  return RangeAnswer{206, *range->first, last - *range->first + 1};
}

std::string content_range(const RangeAnswer& answer, std::uint64_t size) {
  if (answer.status == 416) return fmt::format("bytes */{}", size);
  // The last byte is offset + length - 1: offset 700 and length 300 give "bytes 700-999/1000".
  return fmt::format("bytes {}-{}/{}", answer.offset, answer.offset + answer.length - 1, size);
}

}  // namespace velmora_tools::qpk
