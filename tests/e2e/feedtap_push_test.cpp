// feedtap as a process: a live MPEG-TS made by ffmpeg goes in over UDP, from a growing file
// or over HTTP, and the push frames it sends are received by an in-test push receiver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

struct Source {
  std::string url;
};

std::string feedtapConfig(int nodePort, const std::string& url, int httpPort = 0) {
  return R"({"http_port":)" + std::to_string(httpPort) +
         R"(,"resources":[{"id":"cam1","url":")" + url +
         R"(","target_duration":1}],"nodes":[{"id":"vault","server":"127.0.0.1","port":)" +
         std::to_string(nodePort) + "}]}";
}

class FeedtapPush : public ::testing::Test {
 protected:
  void SetUp() override {
    feedtap = programPath("feedtap");
    ASSERT_FALSE(feedtap.empty()) << "the feedtap program is not built";
    ASSERT_EQ(missingTools({"ffmpeg"}), "");
  }

  std::unique_ptr<Process> startFeedtap(const std::string& url, int nodePort) {
    writeFile(dir.file("feedtap.json"), feedtapConfig(nodePort, url));
    auto p = std::make_unique<Process>(
        std::vector<std::string>{feedtap, "-c", dir.file("feedtap.json")}, dir.file("feedtap.log"));
    EXPECT_TRUE(p->waitForLog("Successfully connected to TCP server", 10s)) << p->log();
    return p;
  }

  void stopFeedtap(Process& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0) << p.log();
    EXPECT_NE(p.log().find("Exited successfully."), std::string::npos);
  }

  // Every media frame is framed as pushed by feedtap; the first frame of every
  // connection is the init frame; sequences are the segments' cells of the 1 s grid and
  // rise by one; durations are near the 1 s target (the first runs from where feedtap
  // started to the first keyframe past a line of the grid, the last, open at the stop,
  // may be shorter); the payloads joined are the start of what ffmpeg sent.
  void checkFrames(const std::vector<ReceivedFrame>& frames, const std::string& sent,
                   size_t minimumMedia) {
    ASSERT_FALSE(frames.empty());
    std::string joined;
    uint32_t lastSequence = 0;
    uint64_t lastEnd = 0;
    int lastConnection = 0;
    bool afterReconnect = false;  // the queue cap may drop segments meanwhile
    size_t media = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i].fragment;
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(f.rid, "cam1");
      EXPECT_EQ(f.trackId, 0);
      EXPECT_NE(f.sessionId, 0);
      EXPECT_EQ(f.sessionId, frames[0].fragment.sessionId);
      const bool firstOnConnection = frames[i].connection != lastConnection;
      if (firstOnConnection && lastConnection != 0) afterReconnect = true;
      lastConnection = frames[i].connection;
      if (firstOnConnection) {
        ASSERT_EQ(f.duration, 0u) << "the first frame of a connection must be the init frame";
      }
      if (f.duration == 0) {
        EXPECT_TRUE(firstOnConnection);
        EXPECT_EQ(f.sequenceNum, 0u);
        EXPECT_EQ(frames[i].payload(), std::vector<uint8_t>{0x47});
        EXPECT_GT(f.syncTime, 0u);
        continue;
      }
      ++media;
      EXPECT_EQ(f.sequenceNum, f.syncTime / 10000);
      EXPECT_GT(f.sequenceNum, lastSequence);
      if (lastSequence != 0 && !afterReconnect) {
        EXPECT_EQ(f.sequenceNum, lastSequence + 1);
      }
      afterReconnect = false;
      lastSequence = f.sequenceNum;
      EXPECT_EQ(f.syncTime, f.fragmentTime);
      EXPECT_GE(f.syncTime, lastEnd);
      lastEnd = f.syncTime + f.duration;
      // 1 s target, cut at a keyframe (every second) past each line of the grid; the
      // last one is the segment that was open at the stop.
      if (i + 1 < frames.size() && media > 1) {
        EXPECT_GE(f.duration, 9000u);
      }
      EXPECT_GT(f.duration, 0u);
      EXPECT_LE(f.duration, media > 1 ? 11000u : 20000u);
      auto payload = frames[i].payload();
      EXPECT_EQ(payload.size() % 188, 0u);
      if (!payload.empty()) {
        EXPECT_EQ(payload[0], 0x47);
      }
      joined.append(payload.begin(), payload.end());
    }
    EXPECT_GE(media, minimumMedia);
    ASSERT_LE(joined.size(), sent.size());
    if (frames.size() == media + 1) {
      // One connection: nothing was lost, the payloads are exactly a prefix of the stream.
      EXPECT_TRUE(std::memcmp(joined.data(), sent.data(), joined.size()) == 0)
          << "pushed bytes differ from what ffmpeg sent";
    }
  }

  TempDir dir;
  std::string feedtap;
};

TEST_F(FeedtapPush, UdpSourceIsPushedInitFirstAndByteExact) {
  PushReceiver receiver;
  const int udp = freeUdpPort();
  auto p = startFeedtap("udp://127.0.0.1:" + std::to_string(udp), receiver.port());
  auto [code, out] = runLogged(liveStreamCommand({dir.file("ref.ts"),
                                            "udp://127.0.0.1:" + std::to_string(udp) +
                                                "?pkt_size=1316"},
                                           5),
                         dir.file("ffmpeg.log"));
  ASSERT_EQ(code, 0) << out;
  waitUntil([&] { return receiver.frameCount() >= 5; }, 3s);
  stopFeedtap(*p);
  checkFrames(receiver.frames(), readFile(dir.file("ref.ts")), 3);
  EXPECT_EQ(receiver.connectionCount(), 1);
}

TEST_F(FeedtapPush, GrowingFileIsFollowed) {
  PushReceiver receiver;
  const std::string live = dir.file("live.ts");
  writeFile(live, "");
  auto p = startFeedtap(live, receiver.port());
  auto [code, out] = runLogged(liveStreamCommand({dir.file("ref.ts"), live}, 5), dir.file("ffmpeg.log"));
  ASSERT_EQ(code, 0) << out;
  waitUntil([&] { return receiver.frameCount() >= 5; }, 3s);
  stopFeedtap(*p);
  checkFrames(receiver.frames(), readFile(dir.file("ref.ts")), 3);
}

// An HTTP/1.0 server in the test: the first request gets a 302 to /live.ts, the second
// the stream, relayed datagram by datagram from a UDP port that ffmpeg sends to.
class RelayingHttpServer {
 public:
  RelayingHttpServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listenFd_, 4);
    udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_port = 0;
    ::bind(udpFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    len = sizeof(addr);
    ::getsockname(udpFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    udpPort_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RelayingHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    ::close(udpFd_);
  }
  int port() const { return port_; }
  int udpPort() const { return udpPort_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(head);
    return head;
  }
  void sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  void serve() {
    int client = -1;
    std::vector<char> datagram(65536);
    while (!stop_) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {udpFd_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head = readHead(fd);
        if (head.rfind("GET /start ", 0) == 0) {
          std::string answer = "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" +
                               std::to_string(port_) + "/live.ts\r\n\r\n";
          sendAll(fd, answer.data(), answer.size());
          ::close(fd);
        } else {
          const char answer[] = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";
          sendAll(fd, answer, sizeof(answer) - 1);
          if (client >= 0) ::close(client);
          client = fd;
        }
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::recv(udpFd_, datagram.data(), datagram.size(), 0);
        if (n > 0 && client >= 0) sendAll(client, datagram.data(), static_cast<size_t>(n));
      }
    }
    if (client >= 0) ::close(client);
  }

  int listenFd_ = -1;
  int udpFd_ = -1;
  int port_ = 0;
  int udpPort_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST_F(FeedtapPush, HttpSourceFollowsARedirect) {
  PushReceiver receiver;
  RelayingHttpServer server;
  auto p = startFeedtap("http://127.0.0.1:" + std::to_string(server.port()) + "/start",
                        receiver.port());
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() >= 2; }, 10s));
  auto [code, out] = runLogged(liveStreamCommand({dir.file("ref.ts"),
                                            "udp://127.0.0.1:" +
                                                std::to_string(server.udpPort()) +
                                                "?pkt_size=1316"},
                                           5),
                         dir.file("ffmpeg.log"));
  ASSERT_EQ(code, 0) << out;
  waitUntil([&] { return receiver.frameCount() >= 5; }, 3s);
  stopFeedtap(*p);
  auto requests = server.requests();
  EXPECT_EQ(requests[0].rfind("GET /start HTTP/1.0\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1].rfind("GET /live.ts HTTP/1.0\r\n", 0), 0u) << requests[1];
  checkFrames(receiver.frames(), readFile(dir.file("ref.ts")), 3);
}

// The storage server drops the connection while a live stream goes on: feedtap connects
// again, opens the new connection with the init frame and goes on with the segments that
// follow (those cut while it was away included).
TEST_F(FeedtapPush, AReconnectStartsWithTheInitFrameAndGoesOnWithTheFollowingSegments) {
  PushReceiver receiver;
  const int udp = freeUdpPort();
  auto p = startFeedtap("udp://127.0.0.1:" + std::to_string(udp), receiver.port());
  Process ffmpeg(liveStreamCommand({dir.file("ref.ts"),
                                    "udp://127.0.0.1:" + std::to_string(udp) + "?pkt_size=1316"},
                                   8),
                 dir.file("ffmpeg.log"));
  // Bounds: ffmpeg's start-up on a busy machine, then feedtap's 3 s wait before it
  // connects again.
  ASSERT_TRUE(waitUntil([&] { return receiver.frameCount() >= 3; }, 30s)) << p->log();
  receiver.disconnectAll();
  ASSERT_TRUE(p->waitForLog("TCP Connection closed", 10s)) << p->log();
  ASSERT_TRUE(p->waitForLog("Successfully connected to TCP server", 20s, 2)) << p->log();
  ASSERT_EQ(ffmpeg.wait(30s), 0) << ffmpeg.log();
  waitUntil([&] { return receiver.frames().back().connection == 2 && receiver.frameCount() >= 6; }, 10s);
  stopFeedtap(*p);
  auto frames = receiver.frames();
  EXPECT_EQ(receiver.connectionCount(), 2);
  size_t onSecond = 0;
  for (const auto& f : frames) onSecond += f.connection == 2 && f.fragment.duration != 0;
  EXPECT_GE(onSecond, 1u);
  checkFrames(frames, readFile(dir.file("ref.ts")), 3);
}

}  // namespace
