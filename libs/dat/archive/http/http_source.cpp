/*
 * Serves an archive over HTTP as a ByteSource, reading it with Range requests. open_http_source
 * checks and splits the URL, then open fetches the first 64 KiB. That first answer, a 206 or a 416
 * for an empty file, fixes the file's length, ETag and validator, and its bytes become the first
 * window. Later reads are served from the window where they can be; the remainder is fetched
 * straight into the caller's buffer when large, or else as a new read-ahead window. accept_answer
 * checks every answer for no compression, status 206, a Content-Range matching the range asked,
 * and the length and ETag seen at opening. One mutex keeps requests on the shared kept-alive
 * client, and changes to the window, one at a time.
 */
#include "velmora/dat/archive/http_source.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <httplib.h>

#include "broken_pipe.hpp"

namespace velmora_dat::archive {

using velmora_common::binary::Bytes;

namespace {

// The first request asks for this much: the header, and for a small archive all of it.
constexpr std::uint64_t kHeadBytes = 64 << 10;
// The connect limit is also quoted in the timeout message from failure_text.
constexpr time_t kConnectSeconds = 10, kReadSeconds = 30;
// Whether this build's cpp-httplib speaks TLS: the Windows build's has no OpenSSL to link.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
constexpr bool kHasTls = true;
#else
constexpr bool kHasTls = false;
#endif

DatError http_error(std::string description) { return DatError::Http{std::move(description)}; }

struct Url {
  std::string origin;  // scheme://host[:port], what httplib::Client takes
  std::string target;  // /path?query, sent as it is
};

// Why the port after the host is not a number from 1 to 65535 (httplib would throw on some).
std::optional<std::string> port_problem(std::string_view authority) {
  // Only a colon after the last ']' starts a port. Example: "[::1]:8080" has port "8080", while
  // "[::1]" alone has its last colon before ']' and so no port.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return std::nullopt;
  const std::string_view port = authority.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Rejected: "host:" (empty), "host:80a" (not all digits), "host:0" and "host:70000" (out of
  // range).
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return fmt::format("'{}' is not a port number", port);
  return std::nullopt;
}

DatResult<Url> parse_url(std::string_view url) {
  // Bytes at or below 0x20, DEL and non-ASCII bytes are refused, because the client sends the
  // target without encoding it.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }) ||
      std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return tl::unexpected(http_error("the URL holds spaces, control or non-ASCII bytes: write them percent-encoded"));
  const std::size_t scheme_end = url.find("://");
  // Callers reach this only after is_url has accepted the text.
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  if (authority.empty()) return tl::unexpected(http_error("the URL names no host"));
  if (authority.find('@') != std::string_view::npos)
    return tl::unexpected(http_error("the URL holds a user name: qpk sends no credentials"));
  if (auto problem = port_problem(authority)) return tl::unexpected(http_error(*problem));
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https" && !kHasTls)
    return tl::unexpected(http_error("this build reads archives over http:// only (it has no TLS); use http:// or "
                                     "the Linux build"));
  // The fragment is dropped. When there is no '#', find gives npos and substr stops at the end.
  const std::string_view target = url.substr(authority_end, url.find('#', authority_end) - authority_end);
  const bool rooted = !target.empty() && target.front() == '/';
  return Url{fmt::format("{}://{}", scheme, authority), fmt::format("{}{}", rooted ? "" : "/", target)};
}

// "bytes FIRST-LAST/LENGTH", or "bytes */LENGTH" for a 416.
struct ContentRange {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  std::uint64_t length = 0;
};

// A decimal number of at most 19 digits: every size that fits, none that overflows.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, more than 19 digits, or any byte that is not a digit gives no number.
  if (text.empty() || text.size() > 19 || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto length = parse_number(value.substr(slash + 1));
  if (!length) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  if (span == "*") return ContentRange{std::nullopt, *length};
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_number(span.substr(0, dash)), last = parse_number(span.substr(dash + 1));
  // Requires first <= last < length. Example: "bytes 0-99/100" parses to range (0,99) and length
  // 100, while "bytes 0-100/100" is refused.
  if (!first || !last || *first > *last || *last >= *length) return std::nullopt;
  return ContentRange{std::make_pair(*first, *last), *length};
}

std::string failure_text(httplib::Error error, const std::string& origin) {
  switch (error) {
    case httplib::Error::Connection: return fmt::format("cannot connect to {}", origin);
    case httplib::Error::ConnectionTimeout: return fmt::format("{} did not answer within {} seconds", origin, kConnectSeconds);
    case httplib::Error::Read: return "the connection broke, or the server stopped sending, before the answer was whole";
    case httplib::Error::Write: return "the connection broke while the request was sent";
    case httplib::Error::SSLConnection: return fmt::format("no TLS connection could be set up with {}", origin);
    case httplib::Error::SSLLoadingCerts: return "the system's certificate authorities cannot be loaded";
    case httplib::Error::SSLServerVerification: return fmt::format("the certificate of {} cannot be verified", origin);
    default: return fmt::format("the request failed ({})", httplib::to_string(error));
  }
}

class HttpSource final : public ByteSource {
 public:
  HttpSource(Url url, const HttpSourceOptions& options)
      : url_(std::move(url)), client_(url_.origin), read_ahead_(options.read_ahead) {
    // The bytes as stored, on one kept-alive connection, from this URL and no other.
    client_.set_keep_alive(true);
    // No decompression, no following of redirects (a 3xx is reported by status_problem), and the
    // target is sent as parsed.
    client_.set_decompress(false);
    client_.set_follow_location(false);
    client_.set_url_encode(false);
    client_.set_connection_timeout(kConnectSeconds);
    client_.set_read_timeout(kReadSeconds);
  }

  DatResult<void> open() {
    // Sized for a full head request, then cut to what arrived, which is less when the file is
    // shorter.
    window_.resize(kHeadBytes);
    const auto got = fetch(0, kHeadBytes, window_.data(), true);
    if (!got) return tl::unexpected(got.error());
    window_.resize(*got);
    return {};
  }

  std::uint64_t size() const override { return size_; }
  const std::string& validator() const override { return validator_; }

  DatResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Reads beyond the known size fail before any lock or request. Checking offset against size_
    // first keeps size_ - offset from wrapping.
    if (offset > size_ || out.size() > size_ - offset) return tl::unexpected(DatError::Io{IoError::unexpected_eof()});
    std::lock_guard lock(mutex_);
    const std::size_t served = copy_from_window(offset, out);
    if (served == out.size()) return {};
    const std::uint64_t at = offset + served;
    const std::span<std::uint8_t> rest = out.subspan(served);
    // A remainder at least as large as read_ahead_ goes straight into out, and the window is left
    // as it was.
    if (rest.size() >= read_ahead_) return fetch(at, rest.size(), rest.data(), false).map([](std::uint64_t) {});
    // Otherwise read_ahead_ bytes from `at` are fetched, clipped at the end of the file. Example:
    // size 1000, at 900, read_ahead 256 gives a window of 100. The window is replaced only after
    // the fetch succeeds, and the remainder fits because the size check came first.
    Bytes window(static_cast<std::size_t>(std::min(read_ahead_, size_ - at)));
    if (auto got = fetch(at, window.size(), window.data(), false); !got) return tl::unexpected(got.error());
    window_ = std::move(window);
    window_start_ = at;
    copy_from_window(at, rest);
    return {};
  }

 private:
  // The bytes from `offset` that the last window holds, copied to the front of `out`.
  std::size_t copy_from_window(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // A window that does not hold `offset` serves nothing.
    if (offset < window_start_ || offset - window_start_ >= window_.size()) return 0;
    const std::size_t at = static_cast<std::size_t>(offset - window_start_);
    const std::size_t n = std::min(out.size(), window_.size() - at);
    std::memcpy(out.data(), window_.data() + at, n);
    return n;
  }

  // One request for `length` bytes from `first` into `out`; returns how many came, which is
  // `length` except when opening, where the file may be shorter. Opening also takes the
  // file's length and validator from the answer.
  DatResult<std::uint64_t> fetch(std::uint64_t first, std::uint64_t length, std::uint8_t* out, bool opening) const {
    // The range is inclusive. Example: first 0 and length 65536 give "bytes=0-65535".
    const std::string range = fmt::format("bytes={}-{}", first, first + length - 1);
    httplib::Headers headers{{"Range", range}, {"Accept-Encoding", "identity"}};
    // Only requests after opening carry If-Range, and only if the first answer gave a validator.
    if (!validator_.empty()) headers.emplace("If-Range", validator_);
    std::optional<DatError> refusal;
    std::uint64_t expected = 0, received = 0;
    // Runs on the answer's headers before any body arrives. A refusal stops the request and
    // records why.
    const auto check = [&](const httplib::Response& answer) {
      auto accepted = accept_answer(answer, range, first, length, opening);
      if (!accepted) refusal = std::move(accepted.error());
      else expected = *accepted;
      return accepted.has_value();
    };
    const auto receive = [&](const char* data, std::size_t n) {
      // Keeps received within expected, and expected never exceeds length, so memcpy stays inside
      // out.
      if (n > expected - received) {
        refusal = http_error(fmt::format("the server sent more than the {} bytes of '{}'", expected, range));
        return false;
      }
      std::memcpy(out + received, data, n);
      received += n;
      return true;
    };
    // Starts as a failure until Get assigns the real result.
    httplib::Result result{nullptr, httplib::Error::Unknown};
    run_with_broken_pipe_held([&] { result = client_.Get(url_.target, headers, check, receive); });
    // A refusal recorded by either handler is reported ahead of the transport error it causes.
    if (refusal) return tl::unexpected(std::move(*refusal));
    if (!result) return tl::unexpected(http_error(failure_text(result.error(), url_.origin)));
    if (received != expected)
      return tl::unexpected(http_error(fmt::format("the server sent {} of the {} bytes of '{}'", received, expected, range)));
    return received;
  }

  // How many body bytes the answer to `range` carries, or why it cannot be used.
  DatResult<std::uint64_t> accept_answer(const httplib::Response& answer, const std::string& range, std::uint64_t first,
                                         std::uint64_t length, bool opening) const {
    // On opening, 416 may mean an empty file, which empty_file checks.
    if (answer.status == 416 && opening) return empty_file(answer);
    // Checked first: a server that compresses often serves the whole file for that reason.
    if (const std::string encoding = answer.get_header_value("Content-Encoding");
        (answer.status == 200 || answer.status == 206) && !encoding.empty() && encoding != "identity")
      return tl::unexpected(
          http_error(fmt::format("the server compresses the archive (Content-Encoding: {}); serve .qpk "
                                 "without compression",
                                 encoding)));
    // After opening, a 200 answer to If-Range means the validator no longer matches, so it is
    // reported as a change on the server.
    if (answer.status == 200 && !opening && !validator_.empty())
      return tl::unexpected(
          http_error(changed(fmt::format("it answered 'If-Range: {}' with the whole file", validator_))));
    // A 200 to the first request, or when no validator exists, means ranges are ignored.
    if (answer.status == 200)
      return tl::unexpected(
          http_error(fmt::format("the server ignores Range requests: it answered '{}' with the whole file "
                                 "(status 200); it must answer 206 with the range asked",
                                 range)));
    if (answer.status != 206) return tl::unexpected(http_error(status_problem(answer)));
    const auto content_range = parse_content_range(answer.get_header_value("Content-Range"));
    const std::uint64_t last = first + length - 1;
    // The range asked, or when it runs past the end of the file (only the first request's may),
    // the part of it the file holds.
    const bool matches = content_range && content_range->range && content_range->range->first == first &&
                         (content_range->range->second == last ||
                          (content_range->range->second < last && content_range->range->second + 1 == content_range->length));
    if (!matches) return tl::unexpected(http_error(range_mismatch(answer, range)));
    if (auto problem = consistency_problem(answer, content_range->length, opening))
      return tl::unexpected(http_error(*problem));
    return content_range->range->second - first + 1;
  }

  // Opening takes the length and the validator; later answers must agree with them.
  std::optional<std::string> consistency_problem(const httplib::Response& answer, std::uint64_t length,
                                                 bool opening) const {
    const std::string etag = answer.get_header_value("ETag");
    if (opening) {
      size_ = length;
      etag_ = etag;
      // A strong ETag is preferred as the If-Range validator. A weak ("W/") or missing one falls
      // back to Last-Modified, and when that is empty too, no If-Range is sent.
      validator_ = !etag.empty() && !etag.starts_with("W/") ? etag : answer.get_header_value("Last-Modified");
      return std::nullopt;
    }
    // A different total length means the file changed.
    if (length != size_) return changed(fmt::format("it is now {} bytes long, not {}", length, size_));
    // ETags are compared only when both answers carry one.
    if (!etag.empty() && !etag_.empty() && etag != etag_)
      return changed(fmt::format("its ETag is now {}, not {}", etag, etag_));
    return std::nullopt;
  }

  // Only the first request may find a file too short for any range: an empty one.
  DatResult<std::uint64_t> empty_file(const httplib::Response& answer) const {
    const auto content_range = parse_content_range(answer.get_header_value("Content-Range"));
    if (!content_range || content_range->range || content_range->length != 0)
      return tl::unexpected(http_error(status_problem(answer)));
    if (auto problem = consistency_problem(answer, 0, true)) return tl::unexpected(http_error(*problem));
    return std::uint64_t{0};
  }

  static std::string changed(const std::string& evidence) {
    return fmt::format("the archive changed on the server while it was read ({}); read it again", evidence);
  }

  static std::string range_mismatch(const httplib::Response& answer, const std::string& range) {
    const std::string content_range = answer.get_header_value("Content-Range");
    if (content_range.empty())
      return fmt::format("the server answered '{}' with 206 but no Content-Range; it must name the range it sends",
                         range);
    return fmt::format("the server answered '{}' with 'Content-Range: {}', which is not that range; it must send "
                       "the range asked",
                       range, content_range);
  }

  std::string status_problem(const httplib::Response& answer) const {
    const std::string reason = answer.reason.empty() ? "" : " " + answer.reason;
    // A 3xx with a Location names where to read from, since redirects are not followed.
    if (answer.status >= 300 && answer.status < 400 && answer.has_header("Location"))
      return fmt::format("the server answered {}{}, redirecting to {}: read the archive from there", answer.status,
                         reason, answer.get_header_value("Location"));
    return fmt::format("the server answered {}{} for {}{}", answer.status, reason, url_.origin, url_.target);
  }

  Url url_;
  // Held by read for its whole call, so the window, the fetch and the answer checks never run on
  // two threads at once.
  mutable std::mutex mutex_;  // one request at a time on the one connection, and the window
  mutable httplib::Client client_;
  std::uint64_t read_ahead_;
  // Set by the first answer, before the source is handed out.
  mutable std::uint64_t size_ = 0;
  mutable std::string etag_, validator_;
  // The bytes of the last read-ahead (at first, the file's head) and where they start.
  mutable Bytes window_;
  mutable std::uint64_t window_start_ = 0;
};

}  // namespace

bool reads_https() { return kHasTls; }

DatResult<std::unique_ptr<ByteSource>> open_http_source(const std::string& url, const HttpSourceOptions& options) {
  // Text that is not an http or https URL is refused before any parsing.
  if (!is_url(url)) return tl::unexpected(http_error(fmt::format("'{}' is not an http:// or https:// URL", url)));
  auto parsed = parse_url(url);
  if (!parsed) return tl::unexpected(parsed.error());
  auto source = std::make_unique<HttpSource>(std::move(*parsed), options);
  // The source is handed out only after the first request has set its length and validator.
  if (auto opened = source->open(); !opened) return tl::unexpected(opened.error());
  return source;
}

}  // namespace velmora_dat::archive
