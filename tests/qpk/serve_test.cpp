// `qpk serve`: which bytes a request gets, and the program itself over real HTTP on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "qpk/http_range.hpp"
#include "qpk/http_server.hpp"
#include "qpk/page_files.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_qpk_test {
namespace {

using velmora_tools::qpk::answer_range;
using velmora_tools::qpk::content_range;
using velmora_tools::qpk::file_version;
using velmora_tools::qpk::RangeAnswer;

TEST(AnswerRange, OneRangeIsServedUnsatisfiableIs416AndAnythingElseGetsTheWholeFile) {
  const auto version = file_version(1000, 1700000000, 5);
  struct Case {
    std::optional<std::string_view> range, if_range;
    int status;
    std::uint64_t offset, length;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 200, 0, 1000},
      {"bytes=0-23", std::nullopt, 206, 0, 24},
      {"bytes=990-5000", std::nullopt, 206, 990, 10},  // a last byte past the end is cut to the end
      {"bytes=100-", std::nullopt, 206, 100, 900},
      {"bytes=-10", std::nullopt, 206, 990, 10},
      {"bytes=-5000", std::nullopt, 206, 0, 1000},
      {"bytes=1000-1001", std::nullopt, 416, 0, 0},
      {"bytes=-0", std::nullopt, 416, 0, 0},
      {"bytes=5-2", std::nullopt, 200, 0, 1000},  // not a range: ignored
      {"bytes=0-1,4-5", std::nullopt, 200, 0, 1000},
      {"items=0-1", std::nullopt, 200, 0, 1000},
      {"bytes=0-9", version.etag, 206, 0, 10},
      {"bytes=0-9", version.last_modified, 206, 0, 10},
      {"bytes=0-9", "\"another\"", 200, 0, 1000},  // the file changed: all of it
      {"bytes=0-9", "Mon, 01 Jan 2001 00:00:00 GMT", 200, 0, 1000},
  };
  for (const Case& c : cases) {
    const RangeAnswer answer = answer_range(c.range, c.if_range, version);
    EXPECT_EQ(std::tie(answer.status, answer.offset, answer.length), std::tie(c.status, c.offset, c.length))
        << c.range.value_or("-") << " / " << c.if_range.value_or("-");
  }
  EXPECT_EQ(content_range(RangeAnswer{206, 990, 10}, 1000), "bytes 990-999/1000");
  EXPECT_EQ(content_range(RangeAnswer{416, 0, 0}, 1000), "bytes */1000");
  EXPECT_NE(file_version(1000, 1700000000, 6).etag, version.etag);
  EXPECT_NE(file_version(1001, 1700000000, 5).etag, version.etag);
  EXPECT_EQ(version.last_modified, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(file_version(0, -1, 0).last_modified, "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(LoopbackHost, OnlyAddressesOfThisMachineAloneAreLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},       {"::ffff:127.0.0.1", true}, {"localhost", true},
      {"0.0.0.0", false},  {"::", false},        {"192.0.2.7", false}, {"::ffff:192.0.2.7", false},
  };
  for (const auto& [host, loopback] : cases) {
    const auto answer = velmora_tools::qpk::is_loopback_host(host);
    ASSERT_TRUE(answer) << host << ": " << answer.error().message();
    EXPECT_EQ(*answer, loopback) << host;
  }
}

// `qpk serve` running in the background, in the runner's fixed environment; killed if a test
// ends before it stops.
class Server {
 public:
  explicit Server(const std::vector<std::string>& args, std::optional<rlim_t> address_space_limit = std::nullopt) {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::vector<std::string> environment = velmora_test::child_environment({});
    const std::vector<std::string> program = velmora_test::program_command("qpk");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      if (address_space_limit) {
        const rlimit limit{*address_space_limit, *address_space_limit};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      std::vector<char*> argv;
      for (const std::string& word : program) argv.push_back(const_cast<char*>(word.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Server() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The first line on standard output, waiting at most ten seconds.
  std::string first_line() {
    std::string line;
    char c = 0;
    pollfd ready{out_, POLLIN, 0};
    while (::poll(&ready, 1, 10000) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The exit status after `signal`, or kStillRunning when the server has not ended ten seconds
  // later (it is then killed, so that a server that ignores the signal fails the test instead of
  // hanging it).
  static constexpr int kStillRunning = -1;
  int stop(int signal) {
    // Windows has no SIGTERM: a console program is stopped by Ctrl-C, which wine makes of SIGINT.
    if (velmora_test::windows_programs() && signal == SIGTERM) signal = SIGINT;
    ::kill(pid_, signal);
    return wait_for_exit();
  }
  int wait_for_exit() {
    velmora_test::Outcome outcome;
    velmora_test::wait_child(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(10), outcome);
    if (outcome.timed_out) return status_ = kStillRunning;
    return status_ = outcome.signal != 0 ? 128 + outcome.signal : outcome.status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

class ServeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto writer = velmora_dat::archive::QpkStreamWriter::create(archive_);
    ASSERT_TRUE(writer);
    for (std::uint32_t id = 1; id <= 20; ++id)
      ASSERT_TRUE(writer->add("eor/portal", id, 6, velmora_common::binary::Bytes(100 * id, static_cast<std::uint8_t>(id))));
    ASSERT_TRUE(std::move(*writer).finish());
  }

  velmora_synth::TempDir dir_;
  std::string archive_ = dir_.path("my pack.qpk");
};

TEST_F(ServeProgram, ServesThePageAndTheArchiveWithRangesAndNothingElse) {
  Server server({"serve", archive_, "--port", "0"});
  const std::string line = server.first_line();
  int port = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), ("Serving " + archive_ + " at http://127.0.0.1:%d/").c_str(), &port), 1) << line;
  httplib::Client client("127.0.0.1", port);
  const std::string whole = velmora_test::read_text(archive_);

  auto head = client.Get("/my%20pack.qpk", {{"Range", "bytes=0-23"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->body, whole.substr(0, 24));
  EXPECT_EQ(head->get_header_value("Content-Range"), fmt::format("bytes 0-23/{}", whole.size()));
  const std::string etag = head->get_header_value("ETag");
  EXPECT_THAT(etag, ::testing::StartsWith("\""));

  auto tail = client.Get("/my%20pack.qpk", {{"Range", "bytes=100-"}, {"If-Range", etag}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, whole.substr(100));
  auto stale = client.Get("/my%20pack.qpk", {{"Range", "bytes=100-"}, {"If-Range", "\"old\""}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, whole);
  auto beyond = client.Get("/my%20pack.qpk", {{"Range", fmt::format("bytes={}-", whole.size())}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->get_header_value("Content-Range"), fmt::format("bytes */{}", whole.size()));

  auto config = client.Get("/qpk-serve.json");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->body, R"({"archive":"/my%20pack.qpk"})");
  for (const auto& file : velmora_tools::qpk::page_files()) {
    auto page = client.Get(std::string(file.path));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, file.bytes) << file.path;
  }
  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_THAT(root->get_header_value("Content-Type"), ::testing::StartsWith("text/html"));
  // Browsers ask for it on every load.
  auto icon = client.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_THAT(icon->get_header_value("Content-Type"), ::testing::StartsWith("image/x-icon"));

  // Paths that would name other files if they ever reached the file system.
  const std::string archive_name = "my%20pack.qpk";
  for (const std::string& path : std::vector<std::string>{"/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/node_modules/../qpk.js/..",
                                 "/explorer/index.html", "/" + dir_.path("my pack.qpk"), "//etc/passwd",
                                 "/" + archive_name + "/", "/package.json"}) {
    auto answer = client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }
  EXPECT_EQ(server.stop(SIGINT), 0);
}

// The port a "Serving ... at http://HOST:PORT/" line names, 0 when the line is not one.
int served_port(const std::string& line) {
  const std::size_t colon = line.rfind(':');
  if (line.rfind("Serving ", 0) != 0 || colon == std::string::npos) return 0;
  return std::atoi(line.c_str() + colon + 1);
}

// A Range header that is not one byte range is ignored, whatever httplib makes of it. (The page's
// own files get several ranges as httplib serves them, so that case is the archive's alone.)
TEST_F(ServeProgram, IgnoresRangeHeadersItCannotAnswer) {
  Server server({"serve", archive_, "--port", "0"});
  const int port = served_port(server.first_line());
  ASSERT_NE(port, 0);
  httplib::Client client("127.0.0.1", port);
  const std::string whole = velmora_test::read_text(archive_);
  const auto& page = velmora_tools::qpk::page_files().front();
  for (const auto& [range, page_too] : {std::pair{"items=0-1", true}, std::pair{"bytes=5-2", true},
                                        std::pair{"bytes=x-y", true}, std::pair{"bytes 0-1", true},
                                        std::pair{"bytes=0-1,4-5", false}}) {
    auto archive = client.Get("/my%20pack.qpk", {{"Range", range}});
    ASSERT_TRUE(archive) << range;
    EXPECT_EQ(archive->status, 200) << range;
    EXPECT_EQ(archive->body, whole) << range;
    if (!page_too) continue;
    auto page_file = client.Get(std::string(page.path), {{"Range", range}});
    ASSERT_TRUE(page_file) << range;
    EXPECT_EQ(page_file->status, 200) << range;
    EXPECT_EQ(page_file->body, page.bytes) << range;
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A page on another origin may read the archive only when the user says which origin: then the
// answers name it, the preflight for If-Range is answered, and the headers the reader checks are
// exposed. Without the option nothing lets another origin in.
TEST_F(ServeProgram, SendsCorsHeadersOnlyForTheOriginAllowed) {
  for (const std::string origin : {"https://pages.example.org", ""}) {
    std::vector<std::string> args{"serve", archive_, "--port", "0"};
    if (!origin.empty()) args.insert(args.end(), {"--allow-origin", origin});
    Server server(args);
    const int port = served_port(server.first_line());
    ASSERT_NE(port, 0) << origin;
    httplib::Client client("127.0.0.1", port);
    auto range = client.Get("/my%20pack.qpk", {{"Range", "bytes=0-23"}, {"Origin", "https://pages.example.org"}});
    ASSERT_TRUE(range) << origin;
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(range->get_header_value("Access-Control-Expose-Headers"), "Content-Range, Content-Length, ETag");
    auto preflight = client.Options("/my%20pack.qpk", {{"Origin", "https://pages.example.org"},
                                                       {"Access-Control-Request-Method", "GET"},
                                                       {"Access-Control-Request-Headers", "if-range,range"}});
    ASSERT_TRUE(preflight) << origin;
    EXPECT_EQ(preflight->status, origin.empty() ? 404 : 204);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), origin.empty() ? "" : "Range, If-Range");
    auto page = client.Get("/qpk-serve.json", {{"Origin", "https://pages.example.org"}});
    ASSERT_TRUE(page) << origin;
    EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin")) << origin;
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  for (const char* bad : {"", "https://a.example\r\nSet-Cookie: x=1", "caf\xc3\xa9"})
    EXPECT_EQ(run_program("qpk", {"serve", archive_, "--port", "0", "--allow-origin", bad}).status, 2) << bad;
}

// A second server on a port in use fails at once instead of sharing it; a host that is not a
// loopback address is warned about.
TEST_F(ServeProgram, FailsOnABusyPortAndWarnsOfAPublicHost) {
  Server first({"serve", archive_, "--port", "0"});
  const int port = served_port(first.first_line());
  ASSERT_NE(port, 0);
  const std::string warning = "Warning: 0.0.0.0 is not a loopback address; other machines on the network may read " + archive_;
  for (const auto& [host, warned] : {std::pair{"127.0.0.1", false}, std::pair{"0.0.0.0", true}}) {
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    const Outcome second = run_program("qpk", {"serve", archive_, "--host", host, "--port", std::to_string(port)}, options);
    EXPECT_EQ(second.status, 1) << host;
    EXPECT_EQ(second.out, "") << host;
    EXPECT_THAT(second.err, ::testing::HasSubstr(fmt::format("Error: cannot listen on {}:{}: Address already in use\n", host, port))) << host;
    EXPECT_EQ(second.err.find("Warning: ") != std::string::npos, warned) << second.err;
    if (warned) {
      EXPECT_THAT(second.err, ::testing::StartsWith(warning + "\n"));
    }
  }
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

// A raw connection to the server that sends only what it is told to: a request that never ends.
class SlowClient {
 public:
  SlowClient(int port, const std::string& text) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    send(text);
  }
  ~SlowClient() { ::close(fd_); }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  bool connected() const { return connected_; }
  // Errors are ignored: the server is expected to give up on this client.
  void send(const std::string& text) const { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

 private:
  int fd_;
  bool connected_ = false;
};

// Twice as many clients as workers, each trickling its headers, delay a normal request by a
// bounded time only: each may hold a worker for the request deadline, no longer.
TEST_F(ServeProgram, AnswersWhileSlowClientsTrickleTheirHeaders) {
  Server server({"serve", archive_, "--port", "0"});
  const int port = served_port(server.first_line());
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<SlowClient>(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    while (!answered) {
      for (const auto& client : slow) client->send("a");
      for (int tick = 0; tick < 10 && !answered; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(90));
  client.set_read_timeout(std::chrono::seconds(90));
  auto config = client.Get("/qpk-serve.json");
  answered = true;
  trickle.join();
  ASSERT_TRUE(config) << httplib::to_string(config.error());
  EXPECT_EQ(config->status, 200);
  EXPECT_EQ(config->body, R"({"archive":"/my%20pack.qpk"})");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Under a low memory limit the server either fails to start, with status 1 and without claiming
// to serve, or serves and stops. Sanitizers reserve far more address space than any such limit.
TEST_F(ServeProgram, UnderAMemoryLimitFailsOrServes) {
  if (velmora_test::sanitized_build()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS("Windows has no address-space limit (setrlimit)");
  for (const rlim_t kib : {40'000, 60'000, 80'000, 120'000}) {
    Server server({"serve", archive_, "--port", "0"}, kib * 1024);
    const std::string line = server.first_line();
    if (const int port = served_port(line); port != 0) {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(30));
      auto config = client.Get("/qpk-serve.json");
      ASSERT_TRUE(config) << kib << " KiB";
      EXPECT_EQ(config->status, 200) << kib << " KiB";
      EXPECT_EQ(server.stop(SIGTERM), 0) << kib << " KiB";
    } else {
      EXPECT_EQ(line, "") << kib << " KiB";
      EXPECT_EQ(server.wait_for_exit(), 1) << kib << " KiB";
    }
  }
}

TEST_F(ServeProgram, RefusesWhatItCannotServe) {
  const Outcome not_archive = run_program("qpk", {"serve", dir_.path("none.qpk"), "--port", "0"});
  EXPECT_EQ(not_archive.status, 1);
  EXPECT_THAT(not_archive.err, ::testing::StartsWith("Error: " + dir_.path("none.qpk") + ": Failed to open file"));

  const std::string clash = dir_.path("qpk.js");
  std::filesystem::copy_file(archive_, clash);
  const Outcome clashing = run_program("qpk", {"serve", clash, "--port", "0"});
  EXPECT_EQ(clashing.status, 1);
  EXPECT_THAT(clashing.err, ::testing::HasSubstr("the explorer page has a file of that name"));

  for (const char* port : {"-1", "65536", "http"})
    EXPECT_EQ(run_program("qpk", {"serve", archive_, "--port", port}).status, 2) << port;
}

TEST_F(ServeProgram, StopsOnSigtermToo) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS("Windows has no SIGTERM");
  Server server({"serve", archive_, "--port", "0", "--host", "127.0.0.1"});
  EXPECT_THAT(server.first_line(), ::testing::StartsWith("Serving "));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The signal can come between the "Serving" line and the moment the server starts accepting,
// when the server itself ignores a stop request; it must still end.
TEST_F(ServeProgram, StopsOnASignalRightAfterItsFirstLine) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Server server({"serve", archive_, "--port", "0", "--host", "127.0.0.1"});
    ASSERT_THAT(server.first_line(), ::testing::StartsWith("Serving "));
    ASSERT_EQ(server.stop(attempt % 2 == 0 ? SIGINT : SIGTERM), 0) << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace velmora_qpk_test
