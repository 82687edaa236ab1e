// qpk reading archives over HTTP: from nginx, as a static host serves them, and from small
// servers that break ranges the ways real hosts do. Requests are counted from the servers' side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/run_program.hpp"
#include "velmora/dat/archive/http_source.hpp"
#include "velmora/dat/archive/lookup.hpp"
#include "velmora/dat/archive/reader.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_qpk_test {
namespace {

namespace fs = std::filesystem;
using velmora_common::binary::Bytes;
using velmora_dat::archive::QpkEntry;
using velmora_dat::archive::QpkReader;
using velmora_test::AccessRecord;
using velmora_test::Nginx;
using velmora_test::read_bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each search resumes just past the inserted text, so a `to` that contains `from` is not
// rescanned; for example "x/URL/y" with "URL"→"ARCHIVE" gets one hit at 2, and the next search
// starts at 9 and finds nothing.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every request a single range, as the reader promises.
void expect_single_ranges(const std::vector<AccessRecord>& requests) {
  // The regex is built once, and regex_match must cover the whole header, so a list such as
  // "bytes=0-9,20-29", an open "bytes=100-" or a suffix "bytes=-500" fails, and the offending
  // range is printed.
  static const std::regex single(R"(bytes=\d+-\d+)");
  for (const AccessRecord& r : requests) EXPECT_TRUE(std::regex_match(r.range, single)) << r.range;
}

// A full and a pruned pack of mkdat DATs, served by nginx.
class QpkOverHttp : public ::testing::Test {
 protected:
  // Runs once for the whole suite: mkdat makes two DATs, dat2qpk packs them twice into the served
  // root as full.qpk and pruned.qpk, and only then is nginx started on that root.
  static void SetUpTestSuite() {
    ASSERT_TRUE(velmora_test::nginx_installed()) << "nginx is missing: run scripts/bootstrap";
    // Suite state lives in static raw pointers because it must outlive each test fixture object;
    // TearDownTestSuite frees it.
    dir_ = new velmora_synth::TempDir();
    fs::create_directories(root());
    const Outcome made = run_program("mkdat", {"--seed", "5", "--scale", "6", path("portal.dat"), path("cell.dat")});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* profile : {"full", "pruned"}) {
      const Outcome packed = run_program(
          "dat2qpk", {"--profile", profile, path("portal.dat"), path("cell.dat"), (root() / pack(profile)).string()});
      ASSERT_EQ(packed.status, 0) << packed.err;
    }
    // nginx's own files go under "nginx", beside the served "root" rather than inside it.
    nginx_ = new Nginx(root(), path("nginx"));
  }
  static void TearDownTestSuite() {
    // nginx is deleted before the directory it serves from and writes into.
    delete nginx_;
    delete dir_;
  }
  // Drains the access log so each test counts only the requests its own runs make.
  void SetUp() override { nginx_->take_requests(); }

  static std::string path(const std::string& name) { return dir_->path(name); }
  static fs::path root() { return path("root"); }
  static std::string pack(const std::string& profile) { return profile + ".qpk"; }
  // For "full" this is root/full.qpk on disk, while url gives the same full.qpk as nginx serves
  // it.
  static std::string file(const std::string& profile) { return (root() / pack(profile)).string(); }
  static std::string url(const std::string& profile) { return nginx_->url(pack(profile)); }

  // A run on the URL must print what the same run on the file prints, the name aside.
  static void expect_same_as_file(std::vector<std::string> args, const std::string& profile) {
    // std::replace swaps only elements that equal "ARCHIVE" whole, so the placeholder must stand
    // as its own argument.
    std::vector<std::string> on_file = args, on_url = args;
    std::replace(on_file.begin(), on_file.end(), std::string("ARCHIVE"), file(profile));
    std::replace(on_url.begin(), on_url.end(), std::string("ARCHIVE"), url(profile));
    const Outcome from_file = run_program("qpk", on_file), from_url = run_program("qpk", on_url);
    EXPECT_EQ(from_url.status, from_file.status) << args[0];
    // Each side's own location is turned back into "ARCHIVE" before comparing, so a difference in
    // the name is the only one forgiven; args[0], the subcommand, labels any failure.
    EXPECT_EQ(replace_all(from_url.out, url(profile), "ARCHIVE"), replace_all(from_file.out, file(profile), "ARCHIVE"))
        << args[0];
    EXPECT_EQ(replace_all(from_url.err, url(profile), "ARCHIVE"), replace_all(from_file.err, file(profile), "ARCHIVE"))
        << args[0];
  }

  static inline velmora_synth::TempDir* dir_ = nullptr;
  static inline Nginx* nginx_ = nullptr;
};

// The pruned pack is compared on read-only commands; verify then runs on the full one, where every
// payload must be fetched.
TEST_F(QpkOverHttp, ListsStatsAndVerifiesAUrlAsItDoesTheFileInAFewLargeRequests) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ls", "ARCHIVE"}, {"ls", "--json", "--namespace", "eor/cell", "ARCHIVE"}, {"stat", "--json", "ARCHIVE"}})
    expect_same_as_file(args, "pruned");
  // Drops the requests of the comparisons above so only verify's run is counted.
  nginx_->take_requests();
  expect_same_as_file({"verify", "ARCHIVE"}, "full");
  // The file's run adds nothing to the log; the URL's reads every payload in large ranges.
  const std::vector<AccessRecord> requests = nginx_->take_requests();
  const std::uint64_t size = fs::file_size(file("full"));
  // Allows two requests plus one per whole MiB of file; a 3.5 MiB pack allows 2 + 3 = 5 requests.
  EXPECT_LE(requests.size(), 2 + size / (1 << 20)) << size;
  std::uint64_t bytes = 0;
  for (const AccessRecord& r : requests) {
    // Each answer must be a 206 partial, never a 200 with the whole file.
    EXPECT_EQ(r.status, 206);
    bytes += r.bytes;
  }
  // Summing the bytes nginx logged as sent shows that verify fetched nearly the whole file.
  EXPECT_GE(bytes, size - 24);
  expect_single_ranges(requests);
}

TEST_F(QpkOverHttp, TheHttpSourceTakesLengthAndValidatorFromItsFirstAnswerAndReadsAheadWhenAsked) {
  const Bytes bytes = read_bytes(file("full"));
  httplib::Client client("127.0.0.1", nginx_->port());
  // The ETag comes from a HEAD request, which is then drained from the log so it is not counted
  // below.
  const std::string etag = client.Head(fmt::format("/{}", pack("full")))->get_header_value("ETag");
  nginx_->take_requests();
  // Two passes: one with no read-ahead and one with 1 MiB, passed as the options' first field.
  for (const std::uint64_t read_ahead : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
    auto source = velmora_dat::archive::open_http_source(url("full"), {read_ahead}).value();
    // Length and validator are known from the first answer alone, the request for bytes 0-65535
    // checked below.
    EXPECT_EQ(source->size(), bytes.size());
    EXPECT_EQ(source->validator(), etag);
    // Two neighbouring reads past the first answer's bytes, then a read past the end.
    Bytes got(1000);
    // Two 1000-byte reads, the second starting where the first ends, both past the first 64 KiB
    // answer.
    for (const std::size_t offset : {std::size_t{200000}, std::size_t{201000}}) {
      ASSERT_TRUE(source->read(offset, got));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
    // A read that starts 10 bytes before the end into a 1000-byte buffer fails with the
    // end-of-data message.
    EXPECT_EQ(source->read(bytes.size() - 10, got).error().message(), "IO error: failed to fill whole buffer");
    const std::vector<AccessRecord> requests = nginx_->take_requests();
    // Without read-ahead the log holds the first answer plus one request per read, so 3; the
    // past-end read sent none. With read-ahead the second read is already covered, so 2.
    ASSERT_EQ(requests.size(), read_ahead == 0 ? 3u : 2u) << read_ahead;
    EXPECT_EQ(requests[0].range, "bytes=0-65535");
    // With read-ahead the request spans 1 MiB from the read's offset: 200000 + 1048576 − 1 =
    // 1248575, which also holds bytes 201000–201999.
    EXPECT_EQ(requests[1].range, read_ahead == 0 ? "bytes=200000-200999" : "bytes=200000-1248575");
    expect_single_ranges(requests);
  }
}

TEST_F(QpkOverHttp, CatReadsOneEntryInAtMostFourRequests) {
  const QpkReader reader = QpkReader::open(file("full")).value();
  // A table of several pages, which comes whole in one request with the namespace table.
  ASSERT_GT(reader.entries().size(), 3 * velmora_dat::archive::QpkLookup::kPageRecords);
  // For each group, the first, middle and last entries are taken, so lookups land at both ends and
  // the middle of every group's run; with a count of 1 all three are the same entry.
  std::vector<const QpkEntry*> picks;
  for (const auto& group : reader.groups()) {
    picks.push_back(&reader.entries()[group.first]);
    picks.push_back(&reader.entries()[group.first + group.count / 2]);
    picks.push_back(&reader.entries()[group.first + group.count - 1]);
  }
  for (const QpkEntry* e : picks) {
    const std::string name = velmora_dat::archive::entry_name(*e);
    const Outcome cat = run_program("qpk", {"cat", url("full"), name});
    ASSERT_EQ(cat.status, 0) << name << ": " << cat.err;
    // The expected payload is read from the local file, so cat over HTTP must give the same bytes.
    const Bytes expected = reader.read(*e).value();
    EXPECT_EQ(Bytes(cat.out.begin(), cat.out.end()), expected) << name;
    const std::vector<AccessRecord> requests = nginx_->take_requests();
    // The log is drained after each cat, so the bound of four applies to one entry at a time.
    EXPECT_LE(requests.size(), 4u) << name;
    expect_single_ranges(requests);
  }
  // Whatever status, output and message the file gives for this name, the URL must give too.
  expect_same_as_file({"cat", "ARCHIVE", "eor/cell:0x12345678"}, "full");
}

TEST_F(QpkOverHttp, DiffOfTheBuiltPackAndItsUrlFindsThemTheSame) {
  // With --exit-code, status 0 means diff found no difference.
  const Outcome same = run_program("qpk", {"diff", "--exit-code", file("full"), url("full")});
  EXPECT_EQ(same.status, 0) << same.err;
  // Diffing the file with itself gives the output that "no difference" must print.
  const Outcome self = run_program("qpk", {"diff", "--exit-code", file("full"), file("full")});
  EXPECT_EQ(same.out, self.out);
  // Either side may be the URL, and a difference is found as between files.
  const Outcome across = run_program("qpk", {"diff", "--list", "--json", url("full"), url("pruned")});
  const Outcome files = run_program("qpk", {"diff", "--list", "--json", file("full"), file("pruned")});
  EXPECT_EQ(across.status, 0) << across.err;
  EXPECT_EQ(across.out, files.out);
  // Every request of all these diff runs must still be a single range.
  expect_single_ranges(nginx_->take_requests());
}

TEST_F(QpkOverHttp, ExtractOfAUrlWritesWhatTheFileGives) {
  const Outcome from_url = run_program("qpk", {"extract", url("pruned"), path("from_url"), "--namespace", "eor/portal"});
  const Outcome from_file = run_program("qpk", {"extract", file("pruned"), path("from_file"), "--namespace", "eor/portal"});
  ASSERT_EQ(from_url.status, 0) << from_url.err;
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  // The set of names written must match before any contents are compared.
  const auto names = velmora_test::names_under(path("from_file"));
  EXPECT_EQ(velmora_test::names_under(path("from_url")), names);
  for (const std::string& name : names) {
    // Directories are skipped; only regular files have bytes to compare.
    if (!fs::is_regular_file(fs::path(path("from_file")) / name)) continue;
    EXPECT_EQ(read_bytes(fs::path(path("from_url")) / name), read_bytes(fs::path(path("from_file")) / name)) << name;
  }
}

// A small HTTP server on a free loopback port whose every GET `answer` handles.
class TestHost {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // `answer` is copied into the handler, so it lives as long as the server; every answer passes
  // through send_as_given before httplib sends it.
  explicit TestHost(Answer answer) {
    // The pattern ".*" matches any path, so every GET reaches `answer`.
    server_.Get(".*", [answer](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
      send_as_given(res);
    });
    // Bound before the thread starts: connections wait in the backlog until it accepts them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The thread captures `this`; the destructor must stop the server before joining, or join
    // would wait forever.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestHost() {
    // stop makes listen_after_bind return, so the join ends and a still-joinable std::thread is
    // never destroyed.
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}/{}", port_, path); }

 private:
  // The answers set their own status and Content-Range, but httplib cuts a body it is given to
  // the request's range once more. What a provider without a length writes is sent as it is, so
  // the body goes out through one, with its length named as a body's would be.
  static void send_as_given(httplib::Response& res) {
    // An empty body, as in a 404 answer, is left to httplib unchanged.
    if (res.body.empty()) return;
    // The type is saved and removed because set_content_provider sets Content-Type again.
    const std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    res.set_header("Content-Length", std::to_string(res.body.size()));
    // std::exchange moves the body into the provider and leaves res.body empty, so httplib has
    // nothing to cut; the provider ignores the offset and writes the whole body once.
    res.set_content_provider(type.c_str(), [body = std::exchange(res.body, {})](std::size_t, httplib::DataSink& sink) {
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The range a request asks for, "bytes=N-M", cut to the file's end.
std::pair<std::size_t, std::size_t> asked_range(const httplib::Request& req, std::size_t size) {
  // With no "bytes=N-M" header the whole file is taken; only the last byte is clamped, so on a
  // 1000-byte file "bytes=900-1999" becomes {900, 999}.
  std::smatch match;
  const std::string range = req.get_header_value("Range");
  if (!std::regex_match(range, match, std::regex(R"(bytes=(\d+)-(\d+))"))) return {0, size - 1};
  return {std::stoull(match[1]), std::min<std::size_t>(std::stoull(match[2]), size - 1)};
}

// A 206 as a sound host sends it, for `bytes`.
void answer_range(const httplib::Request& req, httplib::Response& res, const std::string& bytes) {
  // For "bytes=0-65535" on a 100000-byte file this gives "bytes 0-65535/100000" and a 65536-byte
  // body, always with ETag "v1".
  const auto [first, last] = asked_range(req, bytes.size());
  res.status = 206;
  res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, bytes.size()));
  res.set_header("ETag", "\"v1\"");
  res.set_content(bytes.substr(first, last - first + 1), "application/octet-stream");
}

TEST_F(QpkOverHttp, AFileReplacedOnTheServerBetweenRequestsIsReportedAsChanged) {
  // nginx serves the archive; before the second request reaches it, the file is replaced, as a
  // deploy would replace it. nginx then answers If-Range with the whole new file.
  fs::copy_file(file("full"), root() / "replaced.qpk", fs::copy_options::overwrite_existing);
  // Atomic because the handler runs on the server's thread.
  std::atomic<int> seen{0};
  httplib::Client nginx("127.0.0.1", nginx_->port());
  TestHost proxy([&](const httplib::Request& req, httplib::Response& res) {
    // On the second request the new bytes are copied to a temporary name and renamed over the
    // file, so nginx sees either the whole old file or the whole new one.
    if (++seen == 2) {
      fs::copy_file(file("pruned"), root() / "replaced.tmp", fs::copy_options::overwrite_existing);
      fs::rename(root() / "replaced.tmp", root() / "replaced.qpk");
    }
    // Only these request headers go to nginx, and only status, range, validators and body come
    // back, so the reader judges nginx's own answer on them.
    httplib::Headers headers;
    for (const char* name : {"Range", "If-Range", "Accept-Encoding"})
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    const httplib::Result got = nginx.Get(req.path, headers);
    res.status = got->status;
    for (const char* name : {"Content-Range", "ETag", "Last-Modified"})
      if (got->has_header(name)) res.set_header(name, got->get_header_value(name));
    res.set_content(got->body, "application/octet-stream");
  });
  const std::string at = proxy.url("replaced.qpk");
  const Outcome verify = run_program("qpk", {"verify", at});
  EXPECT_EQ(verify.status, 1);
  EXPECT_THAT(verify.err, StartsWith(at + ": HTTP error: the archive changed on the server while it was read ("));
  const std::vector<AccessRecord> requests = nginx_->take_requests();
  // Both requests reach nginx; the second gets 200 because its If-Range validator no longer
  // matches the replaced file.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 206);
  EXPECT_EQ(requests[1].status, 200);  // nginx's own judgement of If-Range
}

TEST_F(QpkOverHttp, HostsThatBreakRangesAreRefusedWithWhatTheyMustChange) {
  const Bytes pack_bytes = read_bytes(file("pruned"));
  // The pack as a std::string, the body type httplib answers with.
  const std::string archive(pack_bytes.begin(), pack_bytes.end());
  struct Case {
    const char* host;
    TestHost::Answer answer;
    const char* says;
  };
  const Case cases[] = {
      {"ignores Range",
       [&](const httplib::Request&, httplib::Response& res) {
         // Ignores Range and sends the whole file with 200.
         res.status = 200;
         res.set_content(archive, "application/octet-stream");
       },
       "the server ignores Range requests: it answered 'bytes=0-65535' with the whole file (status 200); it must "
       "answer 206 with the range asked"},
      {"compresses",
       [&](const httplib::Request& req, httplib::Response& res) {
         answer_range(req, res, archive);
         // The range is sound; only the Content-Encoding header is added.
         res.set_header("Content-Encoding", "gzip");
       },
       "the server compresses the archive (Content-Encoding: gzip); serve .qpk without compression"},
      {"drops Content-Range",
       [&](const httplib::Request& req, httplib::Response& res) {
         answer_range(req, res, archive);
         // A 206 with no Content-Range header at all.
         res.headers.erase("Content-Range");
       },
       "the server answered 'bytes=0-65535' with 206 but no Content-Range; it must name the range it sends"},
      {"sends another range",
       [&](const httplib::Request& req, httplib::Response& res) {
         answer_range(req, res, archive);
         // set_header adds another entry, so the old header is erased first; the one left names
         // bytes 1-65536, one byte off from the 0-65535 asked.
         res.headers.erase("Content-Range");
         res.set_header("Content-Range", fmt::format("bytes 1-65536/{}", archive.size()));
       },
       "which is not that range"},
      {"sends more than asked",
       [&](const httplib::Request& req, httplib::Response& res) {
         answer_range(req, res, archive);
         // One extra byte: the body is 65537 bytes while Content-Range names 65536, and
         // send_as_given sends the body's own length.
         res.body += "x";
       },
       "the server sent more than the 65536 bytes of 'bytes=0-65535'"},
      {"changes its ETag",
       [&, count = std::make_shared<std::atomic<int>>(0)](const httplib::Request& req, httplib::Response& res) {
         answer_range(req, res, archive);
         if (++*count == 1) return;
         res.headers.erase("ETag");
         res.set_header("ETag", "\"v2\"");
       },
       "the archive changed on the server while it was read (its ETag is now \"v2\", not \"v1\")"},
      {"has no such file",
       [](const httplib::Request&, httplib::Response& res) { res.status = 404; },
       "the server answered 404 Not Found for http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    // Each case gets its own host on a fresh port, stopped at the end of the iteration.
    TestHost host(c.answer);
    const std::string at = host.url("pack.qpk");
    const Outcome ls = run_program("qpk", {"ls", at});
    EXPECT_EQ(ls.status, 1) << c.host;
    EXPECT_THAT(ls.err, StartsWith("Error: " + at + ": HTTP error: ")) << c.host;
    EXPECT_THAT(ls.err, HasSubstr(c.says)) << c.host;
  }
}

TEST(QpkUrl, UrlsThatCannotBeReadAreRefusedAtOnce) {
  // A socket bound but never listening: connections to its port are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
  // The cases cover a port nobody listens on, an empty host, a port above 65535, a space in the
  // path and a user name before the host.
  const std::pair<std::string, std::string> cases[] = {
      {refused + "/a.qpk", "HTTP error: cannot connect to " + refused},
      {"http:///a.qpk", "HTTP error: the URL names no host"},
      {"http://127.0.0.1:99999/a.qpk", "HTTP error: '99999' is not a port number"},
      {"http://127.0.0.1/a b.qpk", "HTTP error: the URL holds spaces, control or non-ASCII bytes"},
      {"http://user@127.0.0.1/a.qpk", "HTTP error: the URL holds a user name"},
  };
  for (const auto& [url, says] : cases) {
    const Outcome stat = run_program("qpk", {"stat", url});
    EXPECT_EQ(stat.status, 1) << url;
    EXPECT_THAT(stat.err, StartsWith("Error: " + url + ": " + says)) << url;
  }
  ::close(fd);
  const Outcome serve = run_program("qpk", {"serve", "http://127.0.0.1/a.qpk"});
  // Refusing a URL to serve exits with 2, not the 1 that read errors above give.
  EXPECT_EQ(serve.status, 2);
  EXPECT_THAT(serve.err, HasSubstr("serve serves a file; a URL is served by its own server already"));
}

TEST(QpkUrl, HttpsIsReadWithTheCertificateAuthoritiesOpenSslTrusts) {
  ASSERT_TRUE(velmora_test::nginx_installed()) << "nginx is missing: run scripts/bootstrap";
  velmora_synth::TempDir dir;
  const fs::path root = dir.path("root");
  fs::create_directories(root);
  // A single-entry archive of 3000 bytes, each of value 7; finish takes the writer by move.
  auto writer = velmora_dat::archive::QpkStreamWriter::create((root / "a.qpk").string());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_entry("eor/portal", 0x01000001, 1, Bytes(3000, 7), false));
  ASSERT_TRUE(std::move(*writer).finish());
  const std::string certificate = dir.path("cert.pem"), key = dir.path("key.pem");
  const Outcome made = run_program("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                                        "-keyout", key, "-out", certificate});
  ASSERT_EQ(made.status, 0) << made.err;
  const Nginx nginx(root, dir.path("nginx"), "", Nginx::Tls{certificate, key});
  const std::string at = nginx.url("a.qpk");
  // The Windows build stops here after checking its refusal message.
  if (velmora_test::windows_programs()) {
    // The Windows build's HTTP client has no TLS: it says so instead of reading.
    const Outcome refused = run_program("qpk", {"stat", at});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, fmt::format("Error: {}: HTTP error: this build reads archives over http:// only (it has no "
                                       "TLS); use http:// or the Linux build\n",
                                       at));
    return;
  }
  // The self-signed certificate is in no default trust store, so verification fails.
  const Outcome untrusted = run_program("qpk", {"stat", at});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_THAT(untrusted.err, StartsWith(fmt::format("Error: {}: HTTP error: the certificate of https://127.0.0.1:{} "
                                                    "cannot be verified",
                                                    at, nginx.port())));
  // OpenSSL takes the authorities it trusts from SSL_CERT_FILE when it is set.
  const Outcome trusted = run_program("qpk", {"stat", at}, {.env = {{"SSL_CERT_FILE", certificate}}});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  // Over HTTPS, stat must print exactly what stat of the local file prints.
  EXPECT_EQ(trusted.out, run_program("qpk", {"stat", (root / "a.qpk").string()}).out);
}

}  // namespace
}  // namespace velmora_qpk_test
