#include "qpk/serve.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "qpk/http_range.hpp"
#include "qpk/http_server.hpp"
#include "qpk/page_files.hpp"
#include "qpk/serve_platform.hpp"
#include "velmora/cli/output.hpp"
#include "velmora/common/input_file.hpp"
#include "velmora/common/posix_file.hpp"
#include "velmora/common/unique_fd.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_tools::qpk {

namespace {

using velmora_cli::error_line;
using velmora_common::UniqueFd;

constexpr std::string_view kConfigPath = "/qpk-serve.json";

// As many workers as httplib would start on a small machine. A client holds one for at most the
// keep-alive wait plus the request deadline before its request is complete, so slow or idle
// clients delay the others by that much per round of workers, never indefinitely.
constexpr std::size_t kWorkers = 8;
constexpr std::chrono::seconds kRequestDeadline{5};

// Letters, digits and -._~ stay; every other byte is %XX, so any file name makes one path segment.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct OpenArchive {
  UniqueFd fd;
  FileVersion version;
};

// The archive as it is now: it is opened per request, so a file replaced by a rename is served
// whole and new (with a new ETag), never as a mix of two files.
std::optional<OpenArchive> open_current(const std::string& path) {
  auto fd = velmora_common::open_regular_input(path);
  if (!fd) return std::nullopt;
  auto version = version_of_open_file(fd->get());
  if (!version) return std::nullopt;
  return OpenArchive{std::move(*fd), std::move(*version)};
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

void serve_file_bytes(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  auto archive = open_current(path);
  if (!archive) {
    res.status = 500;
    return;
  }
  const FileVersion& version = archive->version;
  // httplib 0.11 applies a request's ranges again to every answer (and gets content providers
  // wrong); the archive answers its own range, so the parsed ranges are taken out of the request.
  const_cast<httplib::Request&>(req).ranges.clear();
  const auto range = header(req, "Range"), if_range = header(req, "If-Range");
  const RangeAnswer answer = answer_range(range, if_range, version);
  res.status = answer.status;
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", version.etag);
  res.set_header("Last-Modified", version.last_modified);
  res.set_header("Cache-Control", "no-cache");
  if (answer.status != 200) res.set_header("Content-Range", content_range(answer, version.size));
  if (answer.status == 416) return;
  auto fd = std::make_shared<UniqueFd>(std::move(archive->fd));
  res.set_content_provider(
      answer.length, "application/octet-stream",
      [fd, start = answer.offset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::vector<std::uint8_t> chunk(std::min<std::size_t>(length, 1 << 20));
        if (!velmora_common::posix::read_exact_at(fd->get(), chunk.data(), chunk.size(), start + offset)) return false;
        return sink.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      });
}

void serve_page_file(const PageFile& file, httplib::Response& res) {
  res.set_header("Cache-Control", "no-cache");
  res.set_content(std::string(file.bytes), fmt::format("{}; charset=utf-8", file.content_type).c_str());
}

const PageFile* find_page_file(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const PageFile& file : page_files())
    if (file.path == path) return &file;
  return nullptr;
}

// What a page on another origin needs to read the archive: leave to read it at all (when the
// user gave an origin), and the headers the reader checks, which a browser hides from such a page
// unless they are named here.
void add_cors_headers(const ServeOptions& options, httplib::Response& res) {
  if (!options.allow_origin.empty()) res.set_header("Access-Control-Allow-Origin", options.allow_origin);
  res.set_header("Access-Control-Expose-Headers", "Content-Range, Content-Length, ETag");
}

// The browser asks before sending If-Range from another origin: the header is not one it sends
// freely. The answer is remembered for a day.
void answer_preflight(const ServeOptions& options, const std::string& archive_url_path, const httplib::Request& req,
                      httplib::Response& res) {
  if (options.allow_origin.empty() || req.path != archive_url_path) {
    res.status = 404;
    return;
  }
  res.status = 204;
  add_cors_headers(options, res);
  res.set_header("Access-Control-Allow-Methods", "GET, HEAD");
  res.set_header("Access-Control-Allow-Headers", "Range, If-Range");
  res.set_header("Access-Control-Max-Age", "86400");
}

// Every GET lands here; the path is compared with the few names served and never opened.
void route(const ServeOptions& options, const std::string& archive_url_path, const httplib::Request& req,
           httplib::Response& res) {
  const std::string& archive_path = options.archive;
  if (req.path == archive_url_path) {
    add_cors_headers(options, res);
    return serve_file_bytes(archive_path, req, res);
  }
  if (req.path == kConfigPath) {
    const nlohmann::json config{{"archive", fmt::format("/{}", percent_encoded(archive_url_path.substr(1)))}};
    res.set_header("Cache-Control", "no-cache");
    res.set_content(config.dump(), "application/json");
    return;
  }
  if (const PageFile* file = find_page_file(req.path)) return serve_page_file(*file, res);
  res.status = 404;
  res.set_content("Not found\n", "text/plain");
}

std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host; }

int cannot_listen(const ServeOptions& options, const std::string& reason) {
  error_line(fmt::format("cannot listen on {}:{}: {}", url_host(options.host), options.port, reason));
  return 1;
}

// httplib answers a Range header it cannot parse (another unit, a reversed or malformed range) with
// a bare 416 before any handler runs. Such a header is to be ignored, so the request is routed as
// if it had none; the archive's own 416 always carries a Content-Range and stays as it is.
httplib::Server::HandlerResponse route_unparsed_range(const ServeOptions& options, const std::string& archive_url_path,
                                                      const httplib::Request& req, httplib::Response& res) {
  if (res.status != 416 || res.has_header("Content-Range")) return httplib::Server::HandlerResponse::Unhandled;
  const_cast<httplib::Request&>(req).ranges.clear();  // what httplib parsed before giving up
  res.status = 200;
  route(options, archive_url_path, req, res);
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

int serve_archive(const ServeOptions& options) {
  if (auto reader = velmora_dat::archive::QpkReader::open(options.archive); !reader) {
    error_line(fmt::format("{}: {}", options.archive, reader.error().message()));
    return 1;
  }
  const std::string name = std::filesystem::path(options.archive).filename().string();
  const std::string archive_url_path = fmt::format("/{}", name);
  if (find_page_file(archive_url_path) != nullptr || archive_url_path == kConfigPath) {
    error_line(fmt::format("{}: the explorer page has a file of that name; serve the archive under another name",
                           options.archive));
    return 1;
  }
  const auto loopback = is_loopback_host(options.host);
  if (!loopback) return cannot_listen(options, loopback.error().message());
  if (!*loopback)
    fmt::print(stderr, "Warning: {} is not a loopback address; other machines on the network may read {}\n",
               options.host, options.archive);

  DeadlineServer server(kRequestDeadline);
  // Stopping waits for open keep-alive connections to time out: keep Ctrl-C prompt.
  server.set_keep_alive_timeout(1);
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    route(options, archive_url_path, req, res);
  });
  server.Options(".*", [&](const httplib::Request& req, httplib::Response& res) {
    answer_preflight(options, archive_url_path, req, res);
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&](const httplib::Request& req, httplib::Response& res) {
        return route_unparsed_range(options, archive_url_path, req, res);
      }));
  // Every thread is started before the port is bound: a process that cannot start them (under a
  // memory limit, say) fails here rather than listening with too few workers.
  std::optional<InterruptStopper> stopper;
  std::unique_ptr<WorkerPool> workers;
  try {
    stopper.emplace(server);
    workers = std::make_unique<WorkerPool>(kWorkers);
  } catch (const std::system_error& error) {
    error_line(fmt::format("cannot start the server's threads: {}", error.code().message()));
    return 1;
  }
  server.new_task_queue = [&workers] { return workers.release(); };
  const auto port = server.bind(options.host, options.port);
  if (!port) return cannot_listen(options, port.error().message());
  fmt::print("Serving {} at http://{}:{}/\n", options.archive, url_host(options.host), *port);
  std::fflush(stdout);
  if (!server.listen_after_bind()) {
    error_line("the server stopped accepting connections");
    return 1;
  }
  return 0;
}

}  // namespace velmora_tools::qpk
