// The ingest path end to end: ffmpeg sends a live MPEG-TS over UDP into feedtap, which
// pushes it into a chunkvault started by the test; what chunkvault stores and announces
// is checked against what ffmpeg sent.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

// Collects the "new_entry" lines of chunkvault's notification port.
class EntryListener {
 public:
  explicit EntryListener(int port) {
    thread_ = std::thread([this, port] {
      while (!stop_) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
          ::close(fd);
          std::this_thread::sleep_for(50ms);
          continue;
        }
        connected_ = true;
        std::string pending;
        char buf[4096];
        while (!stop_) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) continue;
          ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
          if (n <= 0) break;
          pending.append(buf, static_cast<size_t>(n));
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
          }
        }
        ::close(fd);
        connected_ = false;
      }
    });
  }
  ~EntryListener() {
    stop_ = true;
    thread_.join();
  }
  bool connected() const { return connected_; }
  std::vector<Json::Value> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json::Value> out;
    for (const auto& l : lines_) {
      auto v = parseJson(l);
      if (v["type"].asString() == "new_entry") out.push_back(v);
    }
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

uint64_t number(const Json::Value& v) { return std::stoull(v.asString()); }

class FeedtapIntoChunkvault : public ::testing::Test {
 protected:
  void SetUp() override {
    feedtap = programPath("feedtap");
    chunkvault = programPath("chunkvault");
    if (feedtap.empty()) GTEST_SKIP() << "the feedtap program is not built";
    if (chunkvault.empty()) GTEST_SKIP() << "the chunkvault program is not built yet";
    if (!haveTool("ffmpeg") || !haveTool("ffprobe") || !haveTool("curl")) {
      GTEST_SKIP() << "ffmpeg, ffprobe and curl are needed";
    }
    httpPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    udpPort = freeUdpPort();
    std::filesystem::create_directories(dir.path() / "store");
    writeFile(dir.file("chunkvault.json"),
              R"({"http_port":)" + std::to_string(httpPort) + R"(,"tcp_port":)" +
                  std::to_string(pushPort) + R"(,"data_models":[{"id":"d","type":"file","path":")" +
                  dir.file("store") + R"("}]})");
    writeFile(dir.file("feedtap.json"),
              R"({"resources":[{"id":"cam1","url":"udp://127.0.0.1:)" + std::to_string(udpPort) +
                  R"(","target_duration":1}],"nodes":[{"id":"vault","server":"127.0.0.1","port":)" +
                  std::to_string(pushPort) + "}]}");
  }

  std::unique_ptr<Process> startChunkvault() {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{chunkvault, "-c", dir.file("chunkvault.json")},
        dir.file("chunkvault.log"));
    EXPECT_TRUE(waitUntil([&] { return http("GET", "/ping", "").first == 200; }, 10s)) << p->log();
    return p;
  }

  // Status and body of one request to chunkvault.
  std::pair<int, std::string> http(const std::string& method, const std::string& path,
                                   const std::string& body, const std::string& out = "") {
    const std::string id = std::to_string(++requests);
    const std::string bodyFile = out.empty() ? dir.file("answer" + id) : out;
    std::vector<std::string> argv{"curl", "-s", "-X", method, "-o", bodyFile, "-w", "%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(httpPort) + path};
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    auto [code, status] = run(argv, dir.file("curl" + id), 10s);
    return {code == 0 ? std::atoi(status.c_str()) : -1, readFile(bodyFile)};
  }

  std::string dataRequest(uint64_t time, uint64_t duration) {
    return R"({"resource_id":"cam1","has_init":"0","track_id":"0","time":")" + std::to_string(time) +
           R"(","duration":")" + std::to_string(duration) + R"("})";
  }

  // new_entry lines of cam1: sequences rise by one, durations near the 1 s target.
  void checkEntries(const std::vector<Json::Value>& entries, size_t minimum) {
    ASSERT_GE(entries.size(), minimum);
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i]["rid"].asString(), "cam1");
      EXPECT_EQ(entries[i]["trackId"].asString(), "0");
      EXPECT_GE(number(entries[i]["duration"]), 9000u);
      EXPECT_LE(number(entries[i]["duration"]), 11000u);
      if (i > 0) {
        EXPECT_GT(number(entries[i]["sequence"]), number(entries[i - 1]["sequence"]));
        EXPECT_GE(number(entries[i]["syncTime"]),
                  number(entries[i - 1]["syncTime"]) + number(entries[i - 1]["duration"]));
      }
    }
  }

  std::string udpTarget() const {
    return "udp://127.0.0.1:" + std::to_string(udpPort) + "?pkt_size=1316";
  }

  TempDir dir;
  std::string feedtap, chunkvault;
  int httpPort = 0, pushPort = 0, udpPort = 0;
  int requests = 0;
};

TEST_F(FeedtapIntoChunkvault, StoredBytesAreWhatFfmpegSent) {
  auto vault = startChunkvault();
  EntryListener listener(httpPort + 1);
  ASSERT_TRUE(waitUntil([&] { return listener.connected(); }, 5s));
  Process ingest({feedtap, "-c", dir.file("feedtap.json")}, dir.file("feedtap.log"));
  ASSERT_TRUE(ingest.waitForLog("Successfully connected to TCP server", 10s)) << ingest.log();

  auto [code, out] = run(liveStreamCommand({dir.file("ref.ts"), udpTarget()}, 5), dir.file("ffmpeg.log"));
  ASSERT_EQ(code, 0) << out;
  waitUntil([&] { return listener.entries().size() >= 4; }, 3s);
  auto entries = listener.entries();
  checkEntries(entries, 3);
  EXPECT_EQ(number(entries[0]["sequence"]), 1u);

  EXPECT_NE(http("GET", "/list", "").second.find("cam1"), std::string::npos);
  const uint64_t first = number(entries.front()["syncTime"]);
  const uint64_t end = number(entries.back()["syncTime"]) + number(entries.back()["duration"]);
  auto mediainfo = http("POST", "/mediainfo", R"({"resource_id":"cam1","time":")" + std::to_string(first) + R"("})");
  EXPECT_EQ(mediainfo.first, 200);
  EXPECT_NE(mediainfo.second.find("mpegts"), std::string::npos) << mediainfo.second;

  // The stored range is the stream from its first byte (the last, uncut piece is never pushed).
  auto data = http("POST", "/data", dataRequest(first, end - first));
  ASSERT_EQ(data.first, 200);
  const std::string sent = readFile(dir.file("ref.ts"));
  ASSERT_GT(data.second.size(), 0u);
  ASSERT_LE(data.second.size(), sent.size());
  writeFile(dir.file("prefix.ts"), sent.substr(0, data.second.size()));
  writeFile(dir.file("stored.ts"), data.second);
  auto [cmpCode, cmpOut] = run({"cmp", dir.file("stored.ts"), dir.file("prefix.ts")}, dir.file("cmp.log"));
  EXPECT_EQ(cmpCode, 0) << cmpOut;

  // One stored segment on its own is H.264 + AAC to ffprobe.
  const uint64_t secondStart = number(entries[1]["syncTime"]);
  auto segment = http("POST", "/data", dataRequest(secondStart, number(entries[1]["duration"])),
                      dir.file("segment.ts"));
  ASSERT_EQ(segment.first, 200);
  auto [probeCode, streams] = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                   "-of", "csv=p=0", dir.file("segment.ts")},
                                  dir.file("ffprobe.log"));
  EXPECT_EQ(probeCode, 0);
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

  ingest.signal(SIGTERM);
  EXPECT_EQ(ingest.wait(10s), 0) << ingest.log();
  vault->signal(SIGTERM);
  vault->wait(10s);
}

TEST_F(FeedtapIntoChunkvault, ResumesAfterTheStorageServerRestarts) {
  auto vault = startChunkvault();
  auto listener = std::make_unique<EntryListener>(httpPort + 1);
  ASSERT_TRUE(waitUntil([&] { return listener->connected(); }, 5s));
  Process ingest({feedtap, "-c", dir.file("feedtap.json")}, dir.file("feedtap.log"));
  ASSERT_TRUE(ingest.waitForLog("Successfully connected to TCP server", 10s)) << ingest.log();
  Process ffmpeg(liveStreamCommand({dir.file("ref.ts"), udpTarget()}, 9), dir.file("ffmpeg.log"));
  ASSERT_TRUE(waitUntil([&] { return listener->entries().size() >= 2; }, 6s)) << ingest.log();

  vault->signal(SIGTERM);
  ASSERT_TRUE(vault->wait(10s).has_value());
  listener.reset();
  vault = startChunkvault();
  listener = std::make_unique<EntryListener>(httpPort + 1);
  ASSERT_TRUE(ingest.waitForLog("Successfully connected to TCP server", 8s, 2)) << ingest.log();
  ASSERT_EQ(ffmpeg.wait(15s), 0) << ffmpeg.log();
  waitUntil([&] { return listener->entries().size() >= 2; }, 3s);
  // After the restart the resource is known again as MPEG-TS: its init frame came first.
  auto entries = listener->entries();
  checkEntries(entries, 1);
  auto mediainfo = http("POST", "/mediainfo",
                        R"({"resource_id":"cam1","time":")" + entries.back()["syncTime"].asString() + R"("})");
  EXPECT_EQ(mediainfo.first, 200);
  EXPECT_NE(mediainfo.second.find("mpegts"), std::string::npos) << mediainfo.second;

  ingest.signal(SIGTERM);
  EXPECT_EQ(ingest.wait(10s), 0);
}

}  // namespace
