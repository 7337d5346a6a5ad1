/*
 * Runs a StreamingServer on a loopback port and checks what it answers over HTTP and what it
 * writes to the access log and the main log. The fixture writes a configuration file, starts the
 * server with a stub in place of the real Worker and connects a client. A test installs an answer
 * in the stub, sends requests, then compares status, headers, body and log lines with a table of
 * rows. Requests are handled off the test's thread, so the state both sides touch sits behind a
 * mutex or in atomics, and log lines are polled for. Plain tests at the end cover the log line
 * format, a taken port and range parsing without the fixture.
 */
#include "edgecast/src/server/streaming_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "admin/basic_authenticator.h"
#include "common/base64.h"
#include "common/md5.h"
#include "common/statistics/statistics.h"
#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/src/server/access_log.h"
#include "edgecast/src/server/worker.h"
#include "edgecast/tests/test_support.h"
#include "web/client.h"
#include "web/tests/test_support.h"

namespace edgecast::server {
namespace {

using http::request::ManifestRequest;
using testsupport::LogCapture;
using namespace std::chrono_literals;

// A Worker that answers from a function of the test (by default 200 with 1000 bytes),
// and keeps the last request it got.
class StubWorker : public Worker {
 public:
  using Answer = std::function<void(ManifestRequest&, const ResultCallback&, MarkTime&)>;
  // Takes a copy of the answer function under the lock and calls it after the lock is gone, so an
  // answer may block or throw while the test still calls set() or lastRequest(). A request in
  // progress keeps the function it started with, even if set() replaces it meanwhile.
  void process(ManifestRequest&& request, const ResultCallback& callback, MarkTime markTime) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Copied rather than moved, because the answer function still needs the request below. The
      // copy is made before the answer runs, so a test that sees a request in lastRequest() knows
      // it has reached the Worker.
      last = request;
      answer = this->answer;
    }
    if (answer) {
      answer(request, callback, markTime);
      return;
    }
    std::stringstream body;
    body << body1000();
    callback(Processed, body);
  }
  void set(Answer a) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(a);
  }
  ManifestRequest lastRequest() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }
  // The letter at offset i is 'a' + i % 26, so a slice taken from a wrong offset shows up unless
  // it is off by a multiple of 26. Offset 100, for example, gives 100 % 26 = 22, the letter 'w'.
  static std::string body1000() {
    std::string s(1000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

 private:
  std::mutex mutex;
  Answer answer;
  ManifestRequest last;
};

std::string basic(const std::string& userColonPassword) { return "Basic " + base64Encode(userColonPassword); }

// Splits at newlines and drops whatever follows the last one, so a line still being written does
// not count: "a\nb" gives just "a". Empty lines are kept as empty strings.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

class StreamingServerTest : public ::testing::Test {
 protected:
  // Builds the server last, since its constructor takes the configuration path, the stub, the
  // statistics and the authenticator. The client comes after it because the port is not known
  // before.
  void SetUp() override {
    configPath = tmp.write("edgecast.json", kConfig);
    worker = std::make_shared<StubWorker>();
    statistics = std::make_shared<::statistics::Statistics>();
    statistics->collect();  // the document is there from the first request on
    // Empty passwords mean that none is set; a test that needs them calls setPasswords() on this
    // shared object while the server runs.
    authenticator = std::make_shared<admin::BasicAuthenticator>("", "");
    // Port 0 lets the system pick a free port, which port() then reports, so tests can run side by
    // side. The two callbacks just count, which lets a test check how often a reload or a fatal
    // error was signalled.
    server = std::make_unique<StreamingServer>(
        0, 4, configPath, worker, statistics, authenticator, [this] { reloads++; }, [this] { fatal++; });
    ASSERT_NE(server->port(), 0);
    client = std::make_unique<web::Client>("127.0.0.1:" + std::to_string(server->port()));
  }
  // The client closes its connection first, then the server goes while the counters its callbacks
  // write to and the log captures still exist.
  void TearDown() override {
    client.reset();
    server.reset();
  }
  web::ClientResponse get(const std::string& target, const web::Headers& headers = {}) {
    return client->request("GET", target, {}, headers);
  }
  // Waits until the access log holds `count` lines (lines are written when the layer
  // releases a response, which may be just after the client got the answer).
  std::vector<std::string> accessLines(size_t count) {
    // After five seconds this gives up and returns what is there, and it may also return more than
    // `count` lines. Callers therefore check the exact size, which catches missing and surplus
    // lines alike. The count is the total since the fixture began, not the number of new lines.
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> got;
    while (std::chrono::steady_clock::now() < end) {
      got = lines(accessLog.text());
      if (got.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }

  // The port in this text is not the one the server listens on, which is given to its constructor.
  // The text is also what a config request must return byte for byte, so changing it affects those
  // tests too.
  static constexpr const char* kConfig = R"({"storages": ["127.0.0.1:1"], "http_port": 8080})";
  testsupport::TempDir tmp;
  LogCapture mainLog;
  LogCapture accessLog{LogCapture::Which::Access};
  std::string configPath;
  std::shared_ptr<StubWorker> worker;
  std::shared_ptr<::statistics::Statistics> statistics;
  std::shared_ptr<admin::BasicAuthenticator> authenticator;
  std::atomic<int> reloads{0};
  std::atomic<int> fatal{0};
  // Declared after the members the server uses and its callbacks capture. Members are destroyed in
  // reverse order, so it goes before them even when TearDown() is not what releases it.
  std::unique_ptr<StreamingServer> server;
  std::unique_ptr<web::Client> client;
};

TEST_F(StreamingServerTest, RangeTable) {
  const std::string body = StubWorker::body1000();
  struct Row {
    const char* range;  // nullptr: no header
    int status;
    const char* contentRange;
    size_t first;
    size_t length;
    bool badRangeLogged;
  };
  // Offsets are checked against a body of 1000 bytes. For "bytes=900-5000" the end is cut to 999,
  // which leaves 999 - 900 + 1 = 100 bytes, while a start of 1000 is past the last byte and gives
  // 416. Ranges that are not honoured fall back to the whole body with 200, and just two of those
  // forms are expected to leave a message in the log.
  const Row rows[] = {
      {nullptr, 200, "", 0, 1000, false},
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100, false},
      {"bytes=100-", 206, "bytes 100-999/1000", 100, 900, false},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000, false},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100, false},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1, false},
      {"bytes=200-100", 200, "", 0, 1000, false},  // invalid: ignored
      {"bytes=1000-", 416, "bytes */1000", 0, 0, false},
      {"bytes=-500", 200, "", 0, 1000, true},
      {"bytes=0-1,5-6", 200, "", 0, 1000, false},  // several ranges: the whole body
      {"Bytes=0-10", 200, "", 0, 1000, false},
      {"bytes=", 200, "", 0, 1000, false},
      {"bytes=x-5", 200, "", 0, 1000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range ? row.range : "(none)");
    web::Headers headers;
    if (row.range) headers.set("Range", row.range);
    // The length of the log before the request is kept, so the search below sees what this row
    // added and not a message from an earlier row.
    const size_t logged = mainLog.text().size();
    const auto answer = get("/res/tracks-v1/index.ts", headers);
    EXPECT_EQ(answer.statusCode, row.status);
    EXPECT_EQ(answer.headers.get("Content-Range"), row.contentRange);
    EXPECT_EQ(answer.body, body.substr(row.first, row.length));
    if (row.range) {
      // Cuts off the six characters of "bytes=" to get the text the log message quotes:
      // "bytes=-500" is looked for as "Bad range: -500". The min() keeps substr() from throwing
      // should a row hold a value shorter than six characters.
      const std::string spec = std::string(row.range).substr(std::min<size_t>(6, std::string(row.range).size()));
      const std::string text = mainLog.text().substr(logged);
      EXPECT_EQ(text.find("Bad range: " + spec) != std::string::npos, row.badRangeLogged) << text;
    }
  }
}

// A kept segment with a file copy goes out from the file (sendfile), whole, in ranges and
// as a HEAD answer. The bytes in memory are changed after the copy was made, so an answer
// from memory would show.
TEST_F(StreamingServerTest, KeptSegmentsAreSentFromTheirFileCopy) {
  // Four times the minimum plus three bytes puts the segment well above the size from which a file
  // copy is made, at a length that is not a multiple of that minimum.
  std::string bytes(manifest::SegmentRecord::kFileCopyMinimum * 4 + 3, '\0');
  // The i / 97 term shifts the letters every 97 bytes, so the pattern does not simply repeat every
  // 26. Offsets 0 and 130 would otherwise both give 'a'; with 130 / 97 = 1 the second one gives
  // 'b', and a wrong file offset shows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 31 + i / 97) % 26);
  manifest::SegmentRecord::Binary kept =
      manifest::SegmentRecord::withFileCopy(std::make_shared<std::vector<char>>(bytes.begin(), bytes.end()));
  // Without a file copy the test would prove nothing about sending from a file, so it stops here
  // if there is no valid descriptor.
  ASSERT_GE(manifest::SegmentRecord::fileCopyOf(kept), 0);
  std::fill(kept->begin(), kept->end(), 'm');
  // `kept` is captured by value, so the stub holds on to the segment for as long as the answer is
  // installed. The body passes on the owner, a view of the bytes in memory and the descriptor of
  // the copy.
  worker->set([kept](ManifestRequest&, const ResultCallback& callback, Worker::MarkTime&) {
    callback(Cached, SharedBody{kept, std::string_view(kept->data(), kept->size()),
                                manifest::SegmentRecord::fileCopyOf(kept)});
  });
  const size_t size = bytes.size();
  struct Row {
    const char* range;
    int status;
    size_t first;
    size_t length;
  };
  // The second row relies on the segment being longer than 70000 bytes: with a smaller one, size -
  // 70000 would wrap round to a huge length and the range would have no first byte to start from.
  for (const Row& row : {Row{nullptr, 200, 0, size}, Row{"bytes=70000-", 206, 70000, size - 70000},
                         Row{"bytes=5-9", 206, 5, 5}, Row{"bytes=999999999-", 416, 0, 0}}) {
    SCOPED_TRACE(row.range ? row.range : "(none)");
    web::Headers headers;
    if (row.range) headers.set("Range", row.range);
    const auto answer = get("/res/tracks-v1/index.ts", headers);
    EXPECT_EQ(answer.statusCode, row.status);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size of the body and not the whole
    // segment.
    EXPECT_TRUE(answer.body == bytes.substr(row.first, row.length)) << answer.body.size();
  }
  const auto head = client->request("HEAD", "/res/tracks-v1/index.ts", {}, {});
  EXPECT_EQ(head.statusCode, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(size));
  EXPECT_TRUE(head.body.empty());
  // The connection still serves the next request after the HEAD answer.
  EXPECT_TRUE(get("/res/tracks-v1/index.ts").body == bytes);
}

TEST_F(StreamingServerTest, StatusTable) {
  struct Row {
    int result;
    std::string text;
    int status;
    std::string body;
    const char* cache;
  };
  // An empty text from the Worker is replaced by a default message for the failures, while a text
  // it does give is passed on unchanged. The value 99 is no known result and must be treated like
  // an internal error. The last column is the cache word in the access log, where just Cached
  // counts as a hit.
  const Row rows[] = {
      {Processed, "ok", 200, "ok", "MISS"},
      {ProcessedShared, "ok", 200, "ok", "HMISS"},
      {Cached, "ok", 200, "ok", "HIT"},
      {NotFound, "", 404, "Can't find manifest/segment", "MISS"},
      {NotFound, "Not found\n", 404, "Not found\n", "MISS"},
      {BadRequest, "", 400, "Failed to process manifest/segment", "MISS"},
      {InternalError, "", 500, "Failed to process manifest/segment", "MISS"},
      {StorageError, "no storage", 503, "no storage", "MISS"},
      {99, "", 500, "Failed to process manifest/segment", "MISS"},
  };
  size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.result);
    // The row is captured by reference. That works because the answer runs while get() below is
    // waiting, before the loop moves on to the next row.
    worker->set([&](ManifestRequest&, const ResultCallback& cb, Worker::MarkTime&) {
      std::stringstream s;
      s << row.text;
      cb(static_cast<RequestProcessResult>(row.result), s);
    });
    const auto answer = get("/res/index.m3u8");
    EXPECT_EQ(answer.statusCode, row.status);
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(answer.headers.contains("Content-Type"), row.status == 200);
    // Waiting for this row's line before the next request goes out makes got.back() the line of
    // this request.
    const auto got = accessLines(++n);
    ASSERT_EQ(got.size(), n);
    // The search includes the " - " in front and the " [" behind the word, since a bare "MISS"
    // would also be found inside "HMISS".
    EXPECT_NE(got.back().find(std::string(" - ") + row.cache + " ["), std::string::npos) << got.back();
    EXPECT_NE(got.back().find("\" " + std::to_string(row.status) + " "), std::string::npos) << got.back();
  }
}

TEST_F(StreamingServerTest, HeadersByKind) {
  struct Row {
    const char* path;
    int32_t kind;
    const char* contentType;
    bool playlist;
  };
  const Row rows[] = {
      {"/res/index.m3u8", ManifestRequest::HlsPlaylist, "application/vnd.apple.mpegurl", true},
      {"/res/index.fmp4.m3u8", ManifestRequest::HlsFmp4Playlist, "application/vnd.apple.mpegurl", true},
      {"/res/index.mpd", ManifestRequest::DashManifest, "application/dash+xml", true},
      {"/res/tracks-v1/index.ts", ManifestRequest::TsSegment, "video/mp2t", false},
      {"/res/tracks-v1/index.mp4", ManifestRequest::Mp4Segment, "video/mp4", false},
      {"/res/tracks-v1/index.init.mp4", ManifestRequest::Mp4InitSegment, "video/mp4", false},
      {"/res/preview.mp4", ManifestRequest::PreviewMp4, "video/mp4", false},
      {"/res/preview.jpg", ManifestRequest::PreviewJpeg, "image/jpeg", false},
      {"/res/tracks-s1/index.vtt", ManifestRequest::WebVttSegment, "text/vtt", false},
      {"/res/other.txt", ManifestRequest::Unknown, "", false},
  };
  // The switch is flipped on the running server, so both passes use the same server and connection
  // setup. The session control header is expected when the switch is on and the answer is a
  // playlist; segments must not carry it in either pass.
  for (bool control : {false, true}) {
    server->clientSessionControl = control;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.path) + (control ? " with session control" : ""));
      const auto answer = get(row.path);
      EXPECT_EQ(answer.statusCode, 200);
      EXPECT_EQ(worker->lastRequest().kind, row.kind);
      // Counts the entries by name, ignoring case, so a Content-Type added twice fails the test. A
      // row with an empty type must have no such header at all, not one with an empty value.
      size_t contentTypes = 0;
      for (const auto& [name, value] : answer.headers) contentTypes += web::iequals(name, "Content-Type");
      EXPECT_EQ(contentTypes, *row.contentType ? 1u : 0u);
      EXPECT_EQ(answer.headers.get("Content-Type"), row.contentType);
      EXPECT_EQ(answer.headers.get("Cache-Control"), row.playlist ? "no-cache" : "");
      EXPECT_EQ(answer.headers.get("X-Vexa-Client-Session-Control"), row.playlist && control ? "enabled" : "");
      EXPECT_EQ(answer.headers.get("Server"), "Kelu Streaming 1.3.10");
      EXPECT_EQ(answer.headers.get("Access-Control-Allow-Origin"), "*");
    }
  }
}

TEST_F(StreamingServerTest, HeadAnswersLikeGetWithoutBody) {
  webtest::RawPeer peer(server->port());
  for (const std::string path : {"/res/index.m3u8", "/api/stat.json", "/a/b/c/d"}) {
    SCOPED_TRACE(path);
    // The Range header is sent with both methods, so the two answers must also agree on how they
    // treat a range.
    peer.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n");
    const auto getAnswer = peer.read();
    peer.send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n");
    // The argument tells the reader that no body follows. A HEAD answer still names the length of
    // the GET body, and a reader that trusted Content-Length would wait for bytes that do not
    // come.
    const auto headAnswer = peer.read(true);
    EXPECT_EQ(headAnswer.statusLine, getAnswer.statusLine);
    EXPECT_EQ(headAnswer.headers, getAnswer.headers);
    EXPECT_EQ(headAnswer.header("Content-Length"), std::to_string(getAnswer.body.size()));
    EXPECT_TRUE(headAnswer.body.empty());
  }
  EXPECT_TRUE(peer.pending().empty()) << "a HEAD answer carried body bytes";
  // Pipelined requests are answered in order on one connection.
  peer.send("GET /res/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\nOPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(peer.read().statusLine.find(" 200 "), std::string::npos);
  const auto options = peer.read();
  EXPECT_EQ(options.header("Content-Length"), "0");
}

TEST_F(StreamingServerTest, OptionsAndMethods) {
  const auto options = client->request("OPTIONS", "/any/path");
  EXPECT_EQ(options.statusCode, 200);
  EXPECT_EQ(options.body, "");
  for (const auto& [name, value] : standardHeaders()) EXPECT_EQ(options.headers.get(name), value) << name;
  // The loop above goes over the server's own list and would still pass if a header were dropped
  // from it; the fixed count catches that.
  EXPECT_EQ(standardHeaders().size(), 5u);

  // The config route takes a POST, but the statistics and playlist routes do not, so both are
  // listed here.
  const std::pair<const char*, const char*> refused[] = {
      {"PUT", "/res/index.m3u8"}, {"DELETE", "/res/index.m3u8"}, {"POST", "/api/stat.json"}, {"POST", "/res/index.m3u8"}};
  for (const auto& [method, path] : refused) {
    const auto answer = client->request(method, path, "x");
    EXPECT_EQ(answer.statusCode, 405) << method << " " << path;
    EXPECT_EQ(answer.body, "Method not supported\n");
    EXPECT_EQ(answer.headers.get("Server"), "Kelu Streaming 1.3.10");
  }
}

// The request headers the sources read, found where they read them: a header looked up on a
// request (`header("...")`, `headers().get("...")`) and the names the URL parser takes.
std::set<std::string> requestHeadersRead() {
  namespace fs = std::filesystem;
  // The first group catches the name in header("..."), the second the name in
  // headers().get("..."), and one of the two is set for a match. Names must be written as literals
  // at the call: one passed through a variable is not found by this pattern.
  const std::regex lookup(R"re((?:->|\.)header\("([A-Za-z0-9-]+)"\)|headers\(\)\.get\("([A-Za-z0-9-]+)"\))re");
  // Takes everything up to the first closing brace, across line breaks, and leaves it to `quoted`
  // to pick out the names.
  const std::regex listed(R"re(kHeaderNames\[\]\s*=\s*\{([^}]*)\})re");
  const std::regex quoted(R"re("([A-Za-z0-9-]+)")re");
  std::set<std::string> names;
  for (const char* dir : {"edgecast/src", "admin"}) {
    // Reads the source tree while the test runs, so the sources have to be present at the path set
    // at build time. A missing directory makes the iterator throw, which fails the test instead of
    // leaving an empty set.
    for (const auto& file : fs::recursive_directory_iterator(fs::path(VEXA_SOURCE_DIR) / dir)) {
      const std::string ext = file.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      std::ifstream in(file.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      for (std::sregex_iterator m(text.begin(), text.end(), lookup), end; m != end; ++m)
        names.insert((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
      for (std::sregex_iterator m(text.begin(), text.end(), listed), end; m != end; ++m) {
        // The list is copied into a named string because the inner iterator keeps pointers into
        // the text it walks through; a temporary would be gone after the first step.
        const std::string list = (*m)[1].str();
        for (std::sregex_iterator q(list.begin(), list.end(), quoted); q != end; ++q) names.insert((*q)[1].str());
      }
    }
  }
  return names;
}

TEST_F(StreamingServerTest, BrowsersMaySendEveryHeaderThatIsRead) {
  const std::set<std::string> read = requestHeadersRead();
  // The scan finds the reads it is meant to find.
  for (const char* known : {"Range", "X-Playback-Session-Id", "X-Vexa-Drm-Session", "X-Vexa-Last-Datetime",
                            "X-Real-IP", "Authorization"}) {
    EXPECT_EQ(read.count(known), 1u) << known;
  }
  const auto options = client->request("OPTIONS", "/res/index.m3u8");
  std::set<std::string> allowed;
  std::string list = options.headers.get("Access-Control-Allow-Headers");
  // Header names are compared without regard to case, so both sides are brought to lower case. The
  // parameter is an unsigned char because tolower() is undefined for the negative values a plain
  // char can hold.
  std::transform(list.begin(), list.end(), list.begin(), [](unsigned char c) { return std::tolower(c); });
  // Matches runs of characters that are neither commas nor white space, so "Range, X-Real-IP",
  // already in lower case here, yields "range" and "x-real-ip".
  const std::regex item(R"([^,\s]+)");
  for (std::sregex_iterator m(list.begin(), list.end(), item), end; m != end; ++m) allowed.insert(m->str());
  for (std::string name : read) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(allowed.count(name), 1u) << name << " is read but browsers may not send it: " << list;
  }
  // The names allowed before stay allowed.
  for (const char* kept : {"x-dralo-session", "x-no-redirect", "origin", "authorization", "x-real-ip", "accept", "range"})
    EXPECT_EQ(allowed.count(kept), 1u) << kept;
}

TEST_F(StreamingServerTest, FailuresBeforeTheWorker) {
  auto answer = get("/res/a/b/c");
  EXPECT_EQ(answer.statusCode, 404);
  EXPECT_EQ(answer.body, "bad format\n");
  EXPECT_EQ(answer.headers.get("Access-Control-Allow-Origin"), "*");
  answer = get("/res/playlist.m3u8");
  EXPECT_EQ(answer.statusCode, 404);
  EXPECT_EQ(answer.body, "Can't parse archive\n");
  EXPECT_TRUE(mainLog.contains("Server exception: Can't parse archive"));
  // Unlike the two requests above, this one does reach the Worker. An exception leaving process()
  // must become a 500 with the exception's text and a newline, and must not end the server.
  worker->set([](ManifestRequest&, const ResultCallback&, Worker::MarkTime&) { throw std::runtime_error("boom"); });
  answer = get("/res/index.m3u8");
  EXPECT_EQ(answer.statusCode, 500);
  EXPECT_EQ(answer.body, "boom\n");
}

TEST_F(StreamingServerTest, SessionIds) {
  struct Row {
    std::string query;
    web::Headers headers;
    std::string session;
  };
  // The rows fix the order in which an id is chosen: uuid, then token, then the
  // X-Playback-Session-Id header, and last the client address and User-Agent joined by a slash.
  // The address is X-Real-IP when that is sent, else the address of the peer. Ids of exactly 64
  // bytes must come through unchanged.
  const Row rows[] = {
      {"", {{"X-Real-IP", "10.0.0.1"}, {"User-Agent", "p"}}, "10.0.0.1/p"},
      {"", {{"User-Agent", "p"}}, "127.0.0.1/p"},
      {"", {{"X-Playback-Session-Id", "ps"}, {"User-Agent", "p"}}, "ps"},
      {"token=t", {{"X-Playback-Session-Id", "ps"}}, "t"},
      {"uuid=u&token=t", {}, "u"},
      {"uuid=" + std::string(64, 'u'), {}, std::string(64, 'u')},
      {"", {{"X-Playback-Session-Id", std::string(64, 's')}}, std::string(64, 's')},
      // Ids made from other text are kept short: their MD5 when longer than 64 bytes.
      {"token=" + std::string(300, 't'), {}, ::common::md5Hex(std::string(300, 't'))},
      {"", {{"User-Agent", std::string(1000, 'p')}}, ::common::md5Hex("127.0.0.1/" + std::string(1000, 'p'))},
  };
  size_t n = 0;
  for (const Row& row : rows) {
    const auto answer = get("/res/index.m3u8" + (row.query.empty() ? "" : "?" + row.query), row.headers);
    EXPECT_EQ(answer.statusCode, 200) << row.session;
    EXPECT_EQ(worker->lastRequest().sessionId, row.session);
    const auto got = accessLines(++n);
    ASSERT_EQ(got.size(), n);
    // The quotes around the id make this match the whole field, so an id that was cut or extended
    // in the log fails.
    EXPECT_NE(got.back().find("\"" + row.session + "\""), std::string::npos) << got.back();
  }
}

// A session id a player names is kept for a while by the server: one longer than 64 bytes
// is refused before the Worker sees the request.
TEST_F(StreamingServerTest, LongSessionIdsAreRefused) {
  struct Row {
    const char* name;
    std::string query;
    web::Headers headers;
  };
  // In the second row the short token does not help, because a uuid takes precedence over a token
  // when both are given. 65 bytes is the first length over the limit; SessionIds covers 64.
  const Row rows[] = {
      {"uuid of 65 bytes", "uuid=" + std::string(65, 'u'), {}},
      {"uuid of 50 KB beside a short token", "token=t&uuid=" + std::string(50000, 'u'), {}},
      {"session header of 65 bytes", "", {{"X-Playback-Session-Id", std::string(65, 's')}}},
  };
  // FAIL() records the failure and returns from the lambda, which works because the lambda returns
  // void.
  worker->set([](ManifestRequest&, const ResultCallback&, Worker::MarkTime&) { FAIL() << "reached the Worker"; });
  for (const Row& row : rows) {
    const auto answer = get("/res/time-1700000000.m3u8" + (row.query.empty() ? "" : "?" + row.query), row.headers);
    EXPECT_EQ(answer.statusCode, 400) << row.name;
    EXPECT_EQ(answer.body, "Session id too long\n") << row.name;
  }
}

// A token is copied into the key URIs of encrypted playlists and a playlist's query into
// each URI it lists: a token over 4 KiB, or a playlist query over 8 KiB, is refused before
// the Worker sees the request; signed tokens of a few KB and long segment queries pass.
TEST_F(StreamingServerTest, LongTokensAndCopiedQueriesAreRefused) {
  std::string params;  // 2,000 short parameters: 16 KB
  // Numbers below 10 give 6 bytes with their "&" and the others 7, so a hundred parameters take
  // 690 bytes and all of them 20 * 690 - 1 = 13,799. That has to stay above 8192 for the refused
  // rows and for the substr() that cuts the row at the limit.
  for (int i = 0; i < 2000; ++i) params += (i ? "&p" : "p") + std::to_string(i % 100) + "=xy";
  struct Row {
    const char* name;
    std::string path;
    int status;
    std::string body;
  };
  // The rows sit on both sides of the limits: 4096 bytes of token pass and 4097 do not, and a
  // playlist query of exactly 8192 bytes passes. The token limit holds for segments as well, the
  // query limit for playlists alone. The first row breaks both limits and expects the token
  // message, so the token is judged first.
  const Row rows[] = {
      {"token of 50 KB", "/res/time-1700000000.m3u8?token=" + std::string(50000, 't'), 400, "Token too long\n"},
      {"token of 4097 bytes on a segment", "/res/tracks-v1/time-17000000000000.mp4?token=" + std::string(4097, 't'),
       400, "Token too long\n"},
      {"playlist query of 16 KB", "/res/tracks-v1/time-1700000000.m3u8?" + params, 400, "Query too long\n"},
      {"master playlist query of 16 KB", "/res/index.fmp4.m3u8?" + params, 400, "Query too long\n"},
      {"token of 4096 bytes", "/res/time-1700000000.m3u8?token=" + std::string(4096, 't'), 200, ""},
      {"playlist query of 8 KB", "/res/index.m3u8?" + params.substr(0, 8192), 200, ""},
      {"segment query of 16 KB", "/res/tracks-v1/time-17000000000000.mp4?" + params, 200, ""},
  };
  for (const Row& row : rows) {
    // Counts the calls for this row, so a refusal that comes too late, after the Worker was
    // already called, fails even when the status is right.
    int reached = 0;
    worker->set([&](ManifestRequest&, const ResultCallback& cb, Worker::MarkTime&) {
      ++reached;
      std::stringstream empty;
      cb(Processed, empty);
    });
    const auto answer = get(row.path);
    EXPECT_EQ(answer.statusCode, row.status) << row.name;
    EXPECT_EQ(reached, row.status == 200 ? 1 : 0) << row.name;
    if (row.status != 200) {
      EXPECT_EQ(answer.body, row.body) << row.name;
    }
  }
}

TEST_F(StreamingServerTest, AnswersFromOtherThreadsAndAfterStop) {
  std::vector<std::thread> late;
  std::mutex lateMutex;
  std::promise<void> held;
  std::shared_future<void> release = std::shared_future<void>(std::promise<void>().get_future());
  std::promise<void> go;
  std::shared_future<void> goFuture = go.get_future().share();
  // Returns at once and leaves the answer to a thread of its own. The callback and the mark
  // function are copied into that thread, since the references given here need not outlive the
  // call.
  worker->set([&](ManifestRequest& request, const ResultCallback& cb, Worker::MarkTime& mark) {
    const bool hold = request.resourceId == "held";
    // Calls to the Worker may come from different server threads, and they share the vector.
    std::lock_guard<std::mutex> lock(lateMutex);
    late.emplace_back([cb, mark, hold, goFuture] {
      // Just the request for "held" waits for the signal, so the first request below is answered
      // without it.
      if (hold) goFuture.wait();
      mark();
      std::stringstream s;
      s << "late";
      cb(Cached, s);
    });
  });
  EXPECT_EQ(get("/res/index.m3u8").body, "late");

  // A request still with the Worker when the server stops: the answer goes nowhere,
  // but its line is written.
  auto pending = std::async(std::launch::async, [&] {
    // Stopping the server cuts this connection, so an exception from the peer is an expected end
    // here. Without the catch it would not matter to the checks but would stay stored in the
    // future.
    try {
      webtest::RawPeer peer(server->port());
      peer.send("GET /held/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n");
      peer.closedByServer();
    } catch (const std::exception&) {
    }
  });
  // The stop must come after the request has reached the Worker, otherwise there would be no
  // answer outstanding to test.
  ASSERT_TRUE(testsupport::waitFor([&] { return worker->lastRequest().resourceId == "held"; }, 5s));
  // The order matters: the held answer is released after stop() has returned, so its callback runs
  // against a stopped server. It also means stop() must not wait for outstanding answers, or the
  // test would hang here.
  server->stop();
  go.set_value();
  // The threads are joined before the log is read, so the late callback has returned by then.
  for (auto& t : late) t.join();
  pending.wait();
  const auto got = accessLines(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find("GET /held/index.m3u8"), std::string::npos) << got[1];
}

// One login attempt: the passwords set on the server, the header sent, the route asked and the
// status expected. An empty password stands for one that is not set.
struct AuthRow {
  const char* admin;
  const char* stat;
  std::string authorization;  // empty: none
  bool configRoute;
  int status;
};

// The row as its test's name, the credentials decoded: "admin A, stat S, Basic stat:S, config, 401".
void PrintTo(const AuthRow& row, std::ostream* os) {
  const std::string& authorization = row.authorization;
  *os << "admin " << (*row.admin ? row.admin : "none") << ", stat " << (*row.stat ? row.stat : "none") << ", ";
  // rfind() with position 0 looks at the start of the string alone, which makes it a prefix test.
  // "Basic " is six characters long, so substr(6) is the encoded part.
  if (authorization.empty()) {
    *os << "no authorization";
  } else if (authorization.rfind("Basic ", 0) == 0) {
    *os << "Basic " << base64Decode(authorization.substr(6));
  } else {
    *os << authorization;
  }
  *os << ", " << (row.configRoute ? "config" : "stat") << ", " << row.status;
}

// Joins the fixture with a parameter, so each row runs as a test of its own with a fresh server
// and empty logs.
class AuthTable : public StreamingServerTest, public ::testing::WithParamInterface<AuthRow> {};

TEST_P(AuthTable, Routes) {
  const AuthRow& row = GetParam();
  // Set after the server has started: the server shares this object, so the new passwords must
  // count from the next request on.
  authenticator->setPasswords(row.admin, row.stat);
  web::Headers headers;
  if (!row.authorization.empty()) headers.set("Authorization", row.authorization);
  const auto answer = get(row.configRoute ? "/api/config.json" : "/api/stat.json", headers);
  EXPECT_EQ(answer.statusCode, row.status);
  EXPECT_EQ(answer.headers.get("Server"), "Kelu Streaming 1.3.10");
  if (row.status == 401) {
    EXPECT_EQ(answer.body, "Unauthorized request\n");
    // The realm differs by route, so a browser keeps the credentials for the statistics apart from
    // those for the admin pages.
    EXPECT_EQ(answer.headers.get("WWW-Authenticate"),
              std::string("Basic realm=\"") + (row.configRoute ? "Edgecast Admin" : "Edgecast") + "\", charset=\"UTF-8\"");
    EXPECT_TRUE(mainLog.contains("Unauthorized request"));
  } else {
    EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
  }
  if (row.configRoute && row.status == 200) {
    EXPECT_EQ(answer.body, kConfig);
    EXPECT_EQ(answer.headers.get("Cache-Control"), "no-store");
  }
  // The fixture is new for this row, so its log must hold exactly one line, also when the request
  // was refused.
  const auto got = accessLines(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\" " + std::to_string(row.status) + " "), std::string::npos) << got[0];
}

// The admin password opens the statistics too, but the stat password does not open the config
// route. The user name ends at the first colon, so "admin:a:b" means the password "a:b". User
// names are compared with case, and credentials without a colon or without the "Basic " prefix are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Edgecast, AuthTable,
    ::testing::Values(
        // Open statistics; with no admin password the admin routes serve loopback peers.
        AuthRow{"", "", "", false, 200}, AuthRow{"", "", "", true, 200},
        // Without an admin password a loopback peer is the admin, yet a set stat password
        // is asked for all the same.
        AuthRow{"", "S", "", false, 401}, AuthRow{"", "S", basic("stat:S"), false, 200},
        AuthRow{"A", "", "", false, 200}, AuthRow{"A", "", "", true, 401},
        AuthRow{"A", "", basic("admin:A"), true, 200}, AuthRow{"A", "", basic("admin:B"), true, 401},
        AuthRow{"A", "", basic("stat:"), true, 401}, AuthRow{"A", "S", basic("admin:A"), false, 200},
        AuthRow{"A", "S", basic("stat:S"), false, 200}, AuthRow{"A", "S", basic("stat:S"), true, 401},
        AuthRow{"A", "S", "", false, 401}, AuthRow{"A", "S", "admin:A", true, 401},
        AuthRow{"A", "S", "Basic " + base64Encode("adminA"), true, 401},
        AuthRow{"a:b", "S", basic("admin:a:b"), true, 200}, AuthRow{"A", "S", basic("ADMIN:A"), true, 401}));

TEST_F(StreamingServerTest, CrossOriginConfigRequestsAreRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  struct Row {
    std::string method;
    std::string path;
    const char* origin;
    int status;
  };
  // An Origin of "null" is refused like a foreign one, while a request without the header passes,
  // as clients other than browsers commonly send none. The check covers the config route;
  // statistics and playlists answer any of the origins listed.
  const Row rows[] = {
      {"GET", "/api/config.json", "http://evil.example", 403},
      {"POST", "/api/config.json", "http://evil.example", 403},
      {"GET", "/api/config.json", "null", 403},
      {"GET", "/api/config.json", nullptr, 200},
      {"GET", "/api/stat.json", "http://evil.example", 200},  // statistics stay readable
      {"GET", "/res/index.m3u8", "http://player.example", 200},
  };
  for (const Row& row : rows) {
    web::Headers headers;
    if (row.origin) headers.set("Origin", row.origin);
    // The POST carries a valid configuration, so a refusal can only come from its origin and not
    // from its content.
    const auto answer = client->request(row.method, row.path, row.method == "POST" ? kConfig : "", headers);
    EXPECT_EQ(answer.statusCode, row.status) << row.method << " " << row.path << " " << (row.origin ? row.origin : "");
  }
  // An Origin with the same host and port as the address the client talks to counts as the
  // server's own and passes.
  web::Headers same;
  same.set("Origin", "http://" + host);
  EXPECT_EQ(client->request("GET", "/api/config.json", "", same).statusCode, 200);
  // Refused posts must not have set off a reload, which a look at the status alone would not show.
  EXPECT_EQ(reloads.load(), 0);
}

TEST_F(StreamingServerTest, ConfigPost) {
  // Sends no credentials: the fixture sets no admin password, and a loopback peer then counts as
  // the admin.
  auto post = [&](const std::string& body) { return client->request("POST", "/api/config.json", body); };
  auto answer = post("");
  EXPECT_EQ(answer.statusCode, 400);
  EXPECT_EQ(answer.body, "Empty config\n");
  // A refusal says why, naming the configuration file (not the temporary one it was
  // checked in), also for well-formed JSON with a value that does not work.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"storages": []})", "can`t read http port: \"http_port\" is (absent) in " + configPath},
      {R"({"storages": ["127.0.0.1:2"], "http_port": 8081, "key_rotation": "daily"})",
       "can`t read key rotation count: \"key_rotation\" is \"daily\" in " + configPath},
      {R"({"storages": ["127.0.0.1:99999"], "http_port": 8081})",
       "Invalid storage address: 127.0.0.1:99999 in " + configPath},
  };
  for (const auto& [body, reason] : refused) {
    answer = post(body);
    EXPECT_EQ(answer.statusCode, 400) << body;
    EXPECT_EQ(answer.body, "Config syntax incorrect\n" + reason + "\n") << body;
    // A refused body must leave no temporary file behind and the old configuration untouched, so a
    // bad post cannot stop the next start.
    EXPECT_FALSE(std::filesystem::exists(configPath + ".tmp"));
    EXPECT_EQ(testsupport::readFile(configPath), kConfig);
  }
  EXPECT_FALSE(mainLog.contains(".tmp")) << mainLog.text();
  EXPECT_EQ(reloads.load(), 0);

  const std::string fresh = R"({"storages": ["127.0.0.1:2"], "http_port": 8081, "admin_password": "new"})";
  answer = post(fresh);
  EXPECT_EQ(answer.statusCode, 200);
  EXPECT_EQ(answer.body, fresh);
  EXPECT_EQ(answer.headers.get("Server"), "Kelu Streaming 1.3.10");
  EXPECT_EQ(testsupport::readFile(configPath), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  // The mask keeps the permission bits. 0600 lets just the owner read and write the file, which
  // matters because it holds passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read straight after the answer without waiting, so the reload has to be signalled before the
  // client gets its answer. One accepted post means one reload.
  EXPECT_EQ(reloads.load(), 1);
  EXPECT_TRUE(mainLog.contains("Config was updated remotely from IP: 127.0.0.1"));
  EXPECT_FALSE(mainLog.contains("\"new\"")) << "no secret in the log";
}

TEST_F(StreamingServerTest, AccessLogLines) {
  // Date and time with milliseconds and a numeric zone offset, in brackets. The offset is left
  // open, as it depends on the zone of the machine.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\])";
  // The first quoted field is the time taken in seconds, the second the marks, separated by
  // slashes. The second may be empty.
  const std::string times = R"( "\d+(\.\d+)?" "[0-9./]*")";
  client->request("OPTIONS", "/x");
  webtest::RawPeer peer(server->port());
  // The User-Agent sent is a"b\c, a tab and d. A quote or backslash written as is would break the
  // quoted fields of the line, so the log must show \x22, \x5C and \x09 in their place.
  peer.send("HEAD /res/index.m3u8?uuid=u HTTP/1.1\r\nHost: x\r\nUser-Agent: a\"b\\c\td\r\n\r\n");
  const auto head = peer.read(true);
  EXPECT_NE(head.statusLine.find(" 200 "), std::string::npos);
  get("/res/tracks-v1/index.ts", {{"Range", "bytes=0-9"}});
  // With a stat password set, the next request is refused with 401, which shows that refusals are
  // logged too.
  authenticator->setPasswords("A", "S");
  get("/api/stat.json");
  auto got = accessLines(4);
  ASSERT_EQ(got.size(), 4u) << accessLog.text();
  // Lines come in the order the responses are released, which need not be the order of
  // the requests.
  std::sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) {
    // Compares from the end of the time stamp on, so the order depends on method and target: GET
    // /api, GET /res, HEAD, OPTIONS. The checks below rely on these positions.
    return a.substr(a.find("] \"")) < b.substr(b.find("] \""));
  });
  EXPECT_TRUE(std::regex_match(got[0], std::regex(".* \"GET /api/stat.json\" 401 \\d+ .*"))) << got[0];
  // No User-Agent was sent, so that field is empty and the session id is the address with a bare
  // slash behind it.
  EXPECT_TRUE(std::regex_match(got[1], std::regex("127\\.0\\.0\\.1 - MISS " + stamp +
                                                  R"( "GET /res/tracks-v1/index.ts" 206 \d+ "" "127\.0\.0\.1/")" + times)))
      << got[1];
  // The byte count is compared with everything the peer received, head included, so a HEAD answer
  // logs the size of its headers and not 0.
  EXPECT_TRUE(std::regex_match(
      got[2], std::regex("127\\.0\\.0\\.1 - MISS " + stamp + R"( "HEAD /res/index.m3u8\?uuid=u" 200 )" +
                         std::to_string(head.raw.size()) + R"( "a\\x22b\\x5Cc\\x09d" "u")" + times)))
      << got[2];
  // An OPTIONS answer has no session id, and its line carries exactly two marks.
  EXPECT_TRUE(std::regex_match(got[3], std::regex("127\\.0\\.0\\.1 - MISS " + stamp +
                                                  R"( "OPTIONS /x" 200 \d+ "" "" "\d+(\.\d+)?" "\d+(\.\d+)?/\d+(\.\d+)?")")))
      << got[3];
}

TEST(AccessLogContext, Line) {
  const char* oldTz = std::getenv("TZ");
  // Copied at once, because the setenv() call below may invalidate the pointer from getenv(). The
  // zone is set to UTC so the line expected below has a fixed offset, and it is put back
  // afterwards since it holds for the whole process.
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  AccessLogContext c;
  c.client = "10.0.0.1";
  c.method = "GET";
  c.target = "/r/index.m3u8?a=1";
  c.userAgent = "ua";
  c.session = "s";
  c.status = 200;
  c.bytes = 123;
  c.cacheState = Cached;
  using std::chrono::milliseconds;
  // The start is 2024-05-01 12:00:00.035 UTC. The end passed below works out as start + 7 ms,
  // which gives the .042 in the stamp and the "0.007" for the time taken; the stamp is thus that
  // of the end.
  const auto start = AccessLogContext::Clock::time_point(std::chrono::seconds(1714564800)) + milliseconds(35);
  c.addMark(start);
  c.addMark(start + milliseconds(12));
  // The marks are shown as seconds since the first one. 250,999 microseconds are cut, not rounded,
  // to 250 ms, and the trailing zero is dropped: "0.25". The earlier two give "0" and "0.012".
  c.addMark(start + std::chrono::microseconds(250999));
  const std::string line = c.makeLine(start, start + milliseconds(7) - milliseconds(35) + milliseconds(35) + milliseconds(0));
  EXPECT_EQ(line, "10.0.0.1 - HIT [2024-05-01T12:00:00.042+0000] \"GET /r/index.m3u8?a=1\" 200 123 \"ua\" \"s\" \"0.007\" \"0/0.012/0.25\"\n");
  c.cacheState = ProcessedShared;
  EXPECT_NE(c.makeLine(start, start).find(" - HMISS ["), std::string::npos);
  // An unset variable and an empty one are different states, so the old state is restored by the
  // pointer and not by the saved text.
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Bytes above 0x7F pass unchanged, so UTF-8 text stays readable. Quote, backslash, control
  // characters and 0x7F become \x and two upper-case hex digits.
  EXPECT_EQ(escapeLogField("plain text/é"), "plain text/é");
  EXPECT_EQ(escapeLogField(std::string("\"\\\n\x7f", 4)), "\\x22\\x5C\\x0A\\x7F");
}

TEST(StreamingServer, PortTaken) {
  LogCapture log;
  // Holds a port open for the whole test, so the server below finds it in use.
  web::Server holder(web::ServerOptions{});
  holder.listen();
  int fatal = 0;
  StreamingServer server(holder.port(), 2, "/nonexistent", std::make_shared<StubWorker>(),
                         std::make_shared<::statistics::Statistics>(),
                         std::make_shared<admin::BasicAuthenticator>("", ""), nullptr, [&] { fatal++; });
  // The failure is reported through the callback, once and before the constructor returns; the
  // constructor itself must not throw.
  EXPECT_EQ(fatal, 1);
  EXPECT_TRUE(log.contains("Web server failed: "));
  // Stopping a server that failed to listen must return normally.
  server.stop();
}

TEST(RangeParse, Values) {
  // A plus sign in front of either number is accepted by the parser, so this is the range from 5
  // to 9.
  const std::string h = "bytes=+5-+9";
  const ByteRange r = parseRange(&h);
  EXPECT_EQ(r.first, 5);
  EXPECT_EQ(r.last, 9);
  // Without a header the first position is -1, which marks that no range was asked for.
  EXPECT_EQ(parseRange(nullptr).first, -1);
  // A last position of -1 leaves the range open. An empty body has no byte 0, so even "from the
  // start" cannot be met, just as a start of 1000 cannot in a body of 1000 bytes.
  EXPECT_EQ(resolveRange({0, -1}, 0).kind, RangeAnswer::Unsatisfiable);
}

}  // namespace
}  // namespace edgecast::server
