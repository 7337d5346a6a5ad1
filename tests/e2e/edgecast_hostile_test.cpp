// edgecast as a process against hostile players and peers: session ids of 50 KB, storage
// servers that answer 2 GB, a key service that answers 100,000 nested brackets, previews of
// encrypted resources, and a thousand idle connections. Each time the program must answer
// what it can, refuse the rest, and keep its memory bounded.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "edgecast/tests/key_service.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/send_all.h"
#include "tests/support/slow_clients.h"

namespace {

using namespace e2e;

// A value of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), 0 when absent.
uint64_t statusKb(int pid, const std::string& field) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The memory bounds below hold for the server alone. A sanitizer build's server holds much
// more for the same work (shadow memory, freed blocks kept in quarantine), and gets bounds
// four times as high: still far below what the faults they look for would take.
constexpr uint64_t kMemoryScale = kSanitizerBuild ? 4 : 1;

// A storage server stand-in on loopback. Each request is answered from a function of its
// path and body; a huge answer is streamed from one small buffer (never held whole), with
// its length stated or until the connection closes, and stops when the peer goes away.
class StandInStorage {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    uint64_t hugeBytes = 0;  // > 0: this many zero bytes instead of `body`
    bool statedLength = true;
  };
  using Responder = std::function<Answer(const std::string& path, const std::string& body)>;

  explicit StandInStorage(Responder responder) : responder_(std::move(responder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StandInStorage() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  uint64_t hugeBytesSent() const { return hugeSent_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buffer[16384];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return finish(fd);
        in.append(buffer, static_cast<size_t>(n));
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t contentLength = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        contentLength = std::stoul(head.substr(at + 16));
      }
      while (in.size() < contentLength) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return finish(fd);
        in.append(buffer, static_cast<size_t>(n));
      }
      const std::string body = in.substr(0, contentLength);
      in.erase(0, contentLength);
      const size_t pathStart = head.find(' ') + 1;
      const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
      const Answer answer = responder_(path, body);
      const std::string status = "HTTP/1.1 " + std::to_string(answer.status) +
                                 (answer.status == 200 ? " OK\r\n" : " Not Found\r\n");
      if (answer.hugeBytes == 0) {
        const std::string out =
            status + "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
        if (!sendAll(fd, out.data(), out.size())) return finish(fd);
        continue;
      }
      const std::string out = status + (answer.statedLength
                                            ? "Content-Length: " + std::to_string(answer.hugeBytes) + "\r\n\r\n"
                                            : std::string("Connection: close\r\n\r\n"));
      if (!sendAll(fd, out.data(), out.size())) return finish(fd);
      static const std::vector<char> zeros(64 * 1024, 0);
      for (uint64_t left = answer.hugeBytes; left > 0 && !stopping_;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        if (!sendAll(fd, zeros.data(), n)) break;
        hugeSent_ += n;
        left -= n;
      }
      return finish(fd);
    }
  }
  void finish(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
  }

  Responder responder_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> hugeSent_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

constexpr uint64_t kTwoGigabytes = uint64_t{2} << 30;
constexpr uint64_t kMaxSegmentSize = 8 << 20;  // "max_segment_size" of the tests

class EdgecastHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    program = programPath("edgecast");
    if (program.empty()) GTEST_SKIP() << "the edgecast program is not built";
    fs::create_directories(dir.path() / "logs");
  }

  // edgecast with `storages` ("host:port" each), cam1 and cam4 in the clear, cam2 with
  // Common Encryption, and `extra` global members.
  void writeConfig(const std::vector<std::string>& storages, const std::string& extra) {
    httpPort = freeTcpPort();
    std::string list;
    for (const auto& s : storages) list += (list.empty() ? "\"" : ",\"") + s + "\"";
    writeFile(dir.file("edgecast.json"),
              R"({"http_port":)" + std::to_string(httpPort) + R"(,"storages":[)" + list +
                  R"(],"storage_refresh_period":1,"admin_password":"s3cret","log_folder":")" + dir.file("logs") +
                  R"(","max_segment_size":)" + std::to_string(kMaxSegmentSize) + extra +
                  R"(,"resources":[{"id":"cam1","segment_count":4},{"id":"cam4","segment_count":4},)"
                  R"({"id":"cam2","segment_count":4,"encrypt":true,"encrypt_cenc":true}]})");
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& storages, const std::string& extra = "") {
    writeConfig(storages, extra);
    auto edge = startEdgecast(dir, program, [&] { writeConfig(storages, extra); });
    EXPECT_NE(edgecastLog(dir).find("Listening on port"), std::string::npos) << edgecastLog(dir);
    return edge;
  }
  HttpAnswer get(const std::string& path) { return curlRequest(dir, httpPort, "GET", path); }

  TempDir dir;
  std::string program;
  int httpPort = 0;
};

TEST_F(EdgecastHostile, LongSessionIdsAreRefusedAndKeepNoMemory) {
  auto edge = start({"localhost:1"});
  const uint64_t before = statusKb(edge->pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  const std::string uuid(50 * 1024, 'u');
  // 2,000 archive playlist requests, each with its own 50 KB id, 500 on each of four
  // kept-alive connections.
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> players;
  for (int p = 0; p < 4; ++p) {
    players.emplace_back([&, p] {
      const int fd = connectTo(httpPort);
      std::string pending;
      char buffer[4096];
      for (int i = 0; i < 500; ++i) {
        std::string id = uuid;
        const std::string n = std::to_string(p * 500 + i);
        id.replace(0, n.size(), n);
        const std::string request = "GET /cam1/time-1700000000.m3u8?uuid=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
        // The answer is small: its head and the body "Session id too long\n".
        size_t end;
        while ((end = pending.find("too long\n")) == std::string::npos) {
          pollfd pfd{fd, POLLIN, 0};
          if (::poll(&pfd, 1, 20000) <= 0) break;
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          pending.append(buffer, static_cast<size_t>(got));
        }
        if (pending.rfind("HTTP/1.1 400 ", 0) == 0 && end != std::string::npos) {
          ++refused;
          pending.erase(0, end + 9);
        } else {
          ++other;
          break;
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : players) t.join();
  EXPECT_EQ(refused.load(), 2000);
  EXPECT_EQ(other.load(), 0);
  // The ids were never kept: RSS stays under 160 MB (keeping them takes about 240 KB a
  // request, some 475 MB here; what does grow is transient: 50 KB access-log lines waiting
  // for the log writer, freed buffers the allocator keeps).
  const uint64_t after = statusKb(edge->pid(), "VmRSS");
  RecordProperty("rss_kb_before", std::to_string(before));
  RecordProperty("rss_kb_after", std::to_string(after));
  EXPECT_LT(after, kMemoryScale * 160 * 1024) << before << " kB before, " << after << " kB after";
  // A short id is served as before (here: no storage answers, so no segments).
  EXPECT_NE(get("/cam1/time-1700000000.m3u8?uuid=player-1").status, 400);
  EXPECT_TRUE(edge->running());
  edge->signal(SIGTERM);
  EXPECT_EQ(edge->wait(10s), 0);
}

TEST_F(EdgecastHostile, StorageAnswersOverTheirCapsAreStorageErrorsAndNeverReadIn) {
  // Storage "good" lists the resources and answers "/data" with 2 GB: with a stated length
  // for cam1, until the connection closes for cam4. Storage "huge" answers "/list" with 2 GB.
  StandInStorage good([](const std::string& path, const std::string& body) {
    StandInStorage::Answer a;
    if (path == "/list") {
      a.body = R"({"resources":["cam1","cam4"]})";
    } else if (path == "/data") {
      a.hugeBytes = kTwoGigabytes;
      a.statedLength = body.find("\"cam1\"") != std::string::npos;
    } else {
      a.status = 404;
    }
    return a;
  });
  StandInStorage huge([](const std::string& path, const std::string&) {
    StandInStorage::Answer a;
    a.hugeBytes = path == "/list" ? kTwoGigabytes : 0;
    a.statedLength = false;
    a.status = path == "/list" ? 200 : 404;
    return a;
  });
  ASSERT_NE(good.port(), 0);
  ASSERT_NE(huge.port(), 0);
  auto edge = start({"localhost:" + std::to_string(good.port()), "localhost:" + std::to_string(huge.port())});

  // Init segments need only "/data": a storage error for the player, three at a time.
  const std::vector<std::string> paths = {"/cam1/tracks-v1/time-17000000000000.init.mp4",
                                          "/cam4/tracks-v1/time-17000000000000.init.mp4"};
  for (const auto& path : paths) {
    ASSERT_TRUE(waitUntil([&] { return get(path).status == 503; }, 20s)) << path << "\n" << edgecastLog(dir);
    std::vector<std::future<int>> three;
    for (int i = 0; i < 3; ++i) three.push_back(std::async(std::launch::async, [&] { return get(path).status; }));
    for (auto& f : three) EXPECT_EQ(f.get(), 503) << path;
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        return edgecastLog(dir).find(":" + std::to_string(huge.port()) + " answered /list with more than") !=
               std::string::npos;
      },
      10s))
      << edgecastLog(dir);
  const std::string log = edgecastLog(dir);
  EXPECT_NE(log.find("answered /data with more than " + std::to_string(kMaxSegmentSize) + " bytes"),
            std::string::npos)
      << log;
  // Nothing near 2 GB was taken in: the peak RSS stayed under 256 MB.
  const uint64_t peak = statusKb(edge->pid(), "VmHWM");
  RecordProperty("peak_rss_kb", std::to_string(peak));
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kMemoryScale * 256 * 1024) << "peak RSS " << peak << " kB";
  EXPECT_LT(good.hugeBytesSent() + huge.hugeBytesSent(), kTwoGigabytes) << "an answer was read to its end";
  EXPECT_TRUE(edge->running());
  edge->signal(SIGTERM);
  EXPECT_EQ(edge->wait(10s), 0);
}

TEST_F(EdgecastHostile, DeeplyNestedKeyServiceAnswersFailTheExchangeAndProtectedPreviewsAreRefused) {
  edgecast::testsupport::KeyServiceStandIn keyService;  // trusted by edgecast through SSL_CERT_FILE
  ASSERT_TRUE(keyService.ready()) << keyService.failure();
  keyService.answer("200 OK", std::string(100000, '['));
  const std::string init = readFile(std::string(VEXA_FIXTURES_DIR) + "/h264_baseline/init.mp4");
  StandInStorage storage([&](const std::string& path, const std::string&) {
    StandInStorage::Answer a;
    if (path == "/list") {
      a.body = R"({"resources":["cam2"]})";
    } else if (path == "/data") {
      a.body = init;
    } else {
      a.status = 404;
    }
    return a;
  });
  auto edge = start({"localhost:" + std::to_string(storage.port())},
                    R"(,"wv_server":")" + keyService.endpoint() + R"(","wv_provider":"vexa","wv_key":")" +
                        std::string(64, '7') + R"(","wv_iv":")" + std::string(32, '9') + "\"");

  // A Common Encryption init segment needs the keys: the exchange fails, the player gets an
  // error, and the program lives on.
  const std::string path = "/cam2/tracks-v1/time-17000000000000.cenc.init.mp4";
  ASSERT_TRUE(waitUntil(
      [&] {
        get(path);  // answered 404 until the storage is known
        return keyService.requests() > 0;
      },
      20s, 200ms))
      << edgecastLog(dir);
  EXPECT_TRUE(waitUntil([&] { return edgecastLog(dir).find("Request WV keys failed for resource: cam2") != std::string::npos; }, 10s))
      << edgecastLog(dir);
  const HttpAnswer answer = get(path);
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_TRUE(edge->running());

  // Its previews would be pictures in the clear: refused without "clear_preview".
  for (const char* preview : {"/cam2/preview.jpg", "/cam2/preview.mp4", "/cam2/time-1700000000.preview.jpg"}) {
    const HttpAnswer refused = get(preview);
    EXPECT_EQ(refused.status, 400) << preview;
    EXPECT_EQ(refused.body, "Preview is not allowed\n") << preview;
  }
  edge->signal(SIGTERM);
  EXPECT_EQ(edge->wait(10s), 0);
}

TEST_F(EdgecastHostile, IdleConnectionsNeitherExhaustDescriptorsNorLockOutNewClients) {
  // Started with the usual soft descriptor limit of 1024 (its hard limit stays).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto edge = start({"localhost:1"}, R"(,"http_connection_limit":200)");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_NE(edgecastLog(dir).find(" (raised from 1024)"), std::string::npos) << edgecastLog(dir);

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connectTo(httpPort);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // Once the program has taken them all in, each new client is answered within a second.
  ASSERT_TRUE(waitUntil([&] { return unacceptedOnPort(httpPort) == 0; }, 30s));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rawStatus(httpPort, "OPTIONS /cam1/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n", 1s), 200) << i;
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        return edgecastLog(dir).find("HTTP connection limit 200 reached: refused 0 connection(s), closed ") !=
               std::string::npos;
      },
      5s))
      << edgecastLog(dir);
  EXPECT_EQ(edgecastLog(dir).find("Too many open files"), std::string::npos);
  for (int fd : idle) ::close(fd);
  edge->signal(SIGTERM);
  EXPECT_EQ(edge->wait(10s), 0);
}

// A thousand clients that post a configuration a byte every 2 s, and one that states a
// body without credentials: players are answered while the slow ones are held, and the
// post without credentials is refused on its head.
TEST_F(EdgecastHostile, SlowBodiesNeverKeepPlayersOutAndAConfigPostIsRefusedOnItsHead) {
  ASSERT_TRUE(raiseDescriptorLimit());
  auto edge = start({"localhost:1"}, R"(,"http_connection_limit":1000)");
  expectRefusedOnTheHeadAndAnsweredUnderSlowBodies(edge->pid(), httpPort, kConfigPostAsAdmin,
                                                   "OPTIONS /cam1/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n");
  edge->signal(SIGTERM);
  EXPECT_EQ(edge->wait(20s), 0);
}

// One request on a kept-alive connection: the status of its answer (its body read by its
// Content-Length), or -1.
int askKeptAlive(int fd) {
  const std::string request = "OPTIONS /cam1/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string got;
  size_t headEnd = std::string::npos;
  size_t length = 0;
  while (headEnd == std::string::npos || got.size() < headEnd + 4 + length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return -1;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    got.append(buffer, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) length = std::stoul(got.substr(at + 16));
    }
  }
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.substr(9, 3).c_str()) : -1;
}

// A player's kept-alive connection that waits 20 s for its next request is still served;
// at the connection limit the idle ones still make room for new players.
TEST_F(EdgecastHostile, KeptAlivePlayerConnectionsStayOpenAndStillMakeRoomAtTheLimit) {
  auto edge = start({"localhost:1"}, R"(,"http_connection_limit":20)");
  const int kept = connectTo(httpPort);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(askKeptAlive(kept), 200);
  // 20 s with nothing from the player: the server must not close the connection meanwhile.
  pollfd p{kept, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 0) << "closed while idle";
  EXPECT_EQ(askKeptAlive(kept), 200);

  std::vector<int> idle{kept};
  for (int i = 1; i < 20; ++i) {
    idle.push_back(connectTo(httpPort));
    ASSERT_EQ(askKeptAlive(idle.back()), 200) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rawStatus(httpPort, "OPTIONS /cam1/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n", 5s), 200) << i;
  }
  // The ones idle the longest made room, the first of them first.
  EXPECT_TRUE(waitUntil([&] { return serverClosed(kept); }, 5s));
  EXPECT_TRUE(waitUntil(
      [&] { return edgecastLog(dir).find("HTTP connection limit 20 reached: refused 0 connection(s), closed ") !=
                   std::string::npos; },
      5s))
      << edgecastLog(dir);
  for (int fd : idle) ::close(fd);
  edge->signal(SIGTERM);
  EXPECT_EQ(edge->wait(10s), 0);
}

}  // namespace
