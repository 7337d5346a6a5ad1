// Two (or three) chunkvaults fed alike by one pusher, each over its own path, hold the same
// entries under the same numbers when one path is held for a while (within the bound every
// storage waits for), when a storage restarts while the pusher goes on, and when a storage
// joins a running feed late: an edgecast reading each storage then answers one URI with the
// same bytes, the picture with its sound.
#include <gtest/gtest.h>

#include <json/value.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/road.h"
#include "tests/support/ports.h"
#include "tests/support/send_all.h"
#include "transport/resource/fragment.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// One pusher's connection to one storage: what is sent while the path is held waits, in order,
// and goes when it is let through.
class Path {
 public:
  explicit Path(Road& road, std::string rid = "cam") : road_(road), rid_(std::move(rid)) { connect(); }
  bool connect() {
    sender_ = std::make_unique<PushSender>(road_.pushPort);
    return sender_->connected();
  }
  struct Frame {
    uint16_t track;
    uint32_t sequence;
    uint64_t time;
    uint64_t duration;
    std::string payload;
  };
  bool send(const Frame& f) {
    if (held_) {
      queue_.push_back(f);
      return true;
    }
    return sender_->push(rid_, f.track, f.sequence, f.time, f.duration, f.payload);
  }
  void hold() { held_ = true; }
  bool release() {
    held_ = false;
    for (; !queue_.empty(); queue_.pop_front()) {
      if (!send(queue_.front())) return false;
    }
    return true;
  }

 private:
  Road& road_;
  const std::string rid_;
  std::unique_ptr<PushSender> sender_;
  bool held_ = false;
  std::deque<Frame> queue_;
};

// The forwarding connection from one storage to another, through the test: each frame goes on
// `delay` after it came, in order; once the frame that holdAfter picked has gone on, the frames
// after it wait until release() (a forwarding connection held for a while). A new connection
// from the forwarding storage replaces the one before.
class ForwardRelay {
 public:
  ForwardRelay(int toPort, std::chrono::milliseconds delay)
      : toPort_(toPort), delay_(delay), listenFd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = testsupport::bindLoopback(listenFd_);
    if (port_ != 0 && ::listen(listenFd_, 4) != 0) port_ = 0;
    thread_ = std::thread([this] { run(); });
  }
  ~ForwardRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : {listenFd_, inFd_, outFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int port() const { return port_; }
  void holdAfter(std::function<bool(const resource::Fragment&)> pick) {
    std::lock_guard<std::mutex> lock(mutex_);
    pick_ = std::move(pick);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    pick_ = nullptr;
    held_ = false;
  }

 private:
  struct Waiting {
    std::chrono::steady_clock::time_point due;
    resource::Fragment fragment;
  };
  void run() {
    std::vector<uint8_t> buf(1 << 16);
    auto reader = std::make_unique<resource::FragmentReader>();
    while (!stop_) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {inFd_, POLLIN, 0}};
      ::poll(fds, inFd_ >= 0 ? 2 : 1, 10);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          for (int* old : {&inFd_, &outFd_}) {
            if (*old >= 0) ::close(*old);
          }
          inFd_ = fd;
          outFd_ = testsupport::connectTo(toPort_);
          reader = std::make_unique<resource::FragmentReader>();
          waiting_.clear();
        }
      }
      if (inFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(inFd_, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::close(inFd_);
          inFd_ = -1;
        } else {
          reader->append(buf.data(), static_cast<size_t>(n));
          while (auto f = reader->next()) waiting_.push_back({std::chrono::steady_clock::now() + delay_, std::move(*f)});
        }
      }
      while (!waiting_.empty() && waiting_.front().due <= std::chrono::steady_clock::now()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_) break;
        const std::vector<uint8_t> frame = resource::serializeFragment(waiting_.front().fragment);
        if (outFd_ >= 0) testsupport::sendAll(outFd_, reinterpret_cast<const char*>(frame.data()), frame.size());
        if (pick_ && pick_(waiting_.front().fragment)) {
          held_ = true;
          pick_ = nullptr;
        }
        waiting_.pop_front();
      }
    }
  }

  const int toPort_;
  const std::chrono::milliseconds delay_;
  int listenFd_;
  int port_ = 0;
  int inFd_ = -1, outFd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::function<bool(const resource::Fragment&)> pick_;
  bool held_ = false;
  std::deque<Waiting> waiting_;  // the relay thread's own
  std::thread thread_;
};

// (syncTime, sequence, duration, size) of what a storage holds of a track from t0 on.
using Entries = std::vector<std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>>;

class StoragesFedAlike : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt()) GTEST_SKIP() << "the services are not built";
    ASSERT_EQ(missingTools({"curl", "ffprobe"}), "");
  }

  // What the live window of a track lists (up to 30 segments).
  Entries held(Road& road, uint16_t track, const std::string& rid = "cam") {
    const HttpAnswer a = curlRequest(dir, road.vaultHttp, "POST", "/time",
                                     R"({"resource_id":")" + rid + R"(","track_id":")" + std::to_string(track) +
                                         R"(","time":"0","round_sequence":"1","round_count":"30"})");
    Entries out;
    if (a.status != 200 || a.body.empty()) return out;
    const Json::Value root = parseJson(a.body);
    for (const Json::Value& e : root["entry"]) {
      out.emplace_back(std::stoull(e["syncTime"].asString()), std::stoul(e["sequence"].asString()),
                       std::stoull(e["duration"].asString()), std::stoull(e["dataSize"].asString()));
    }
    return out;
  }
  // Whether the live window of the track lists the entry at `time`.
  bool lists(Road& road, uint16_t track, uint64_t time, const std::string& rid = "cam") {
    const Entries listed = held(road, track, rid);
    return std::any_of(listed.begin(), listed.end(), [&](const auto& entry) { return std::get<0>(entry) == time; });
  }
  // Waits until `when` (the pace of the media).
  static void until(std::chrono::steady_clock::time_point when) { std::this_thread::sleep_until(when); }

  // The audio packets ffprobe counts in an MPEG-TS segment.
  int audioPackets(const std::string& bytes, const std::string& name) {
    const std::string file = dir.file(name);
    writeFile(file, bytes);
    const ToolResult r = runTool({"ffprobe", "-v", "error", "-select_streams", "a", "-count_packets", "-show_entries",
                                  "stream=nb_read_packets", "-of", "csv=p=0", file});
    return r.ok() && !r.out.empty() ? std::atoi(r.out.c_str()) : -1;
  }

  TempDir dir, dirA, dirB, dirC;
  Road a{dirA}, b{dirB}, c{dirC};
  // Ten minutes back, on a whole second.
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
};

// A/V in whole 1 s segments (video, then its audio), pushed at the pace of the media into A and
// B. A's path is held 8 s right after the video of segment 4; later A is killed right after it
// stored the video of segment 14, and the pusher, connected again, sends that video and its
// audio again. A and B hold the same fragments, and an edgecast reading A answers segments 4
// and 14 with the bytes an edgecast reading B answers, with their sound.
TEST_F(StoragesFedAlike, APathHeldAfterAPictureAndARestartLoseNoSound) {
  ASSERT_TRUE(a.startVault()) << a.logs();
  ASSERT_TRUE(b.startVault()) << b.logs();
  Path toA(a), toB(b);
  auto both = [&](const Path::Frame& f) { return toA.send(f) && toB.send(f); };
  auto initFrames = [](uint64_t time) {
    return std::vector<Path::Frame>{{1, 0, time, 0, fixture("h264_baseline", "init.mp4")},
                                    {2, 0, time, 0, fixture("aac_lc", "init.mp4")}};
  };
  for (const auto& f : initFrames(t0)) ASSERT_TRUE(both(f));
  constexpr uint32_t kSegments = 18, kHeld = 4, kRestart = 14;
  auto video = [&](uint32_t k) {
    return Path::Frame{1, k + 1, t0 + k * 10000, 10000, fixture("h264_baseline", "seg-" + std::to_string(k % 3) + ".m4s")};
  };
  auto audio = [&](uint32_t k) {
    return Path::Frame{2, k + 1, t0 + k * 10000, 10000, fixture("aac_lc", "seg-" + std::to_string(k % 3) + ".m4s")};
  };
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point releaseAt{};
  for (uint32_t k = 0; k < kSegments; ++k) {
    const auto due = start + std::chrono::seconds(k);
    if (releaseAt != std::chrono::steady_clock::time_point{} && releaseAt <= due) {
      until(releaseAt);
      ASSERT_TRUE(toA.release());
      releaseAt = {};
    }
    until(due);
    ASSERT_TRUE(both(video(k)));
    if (k == kHeld) {
      toA.hold();
      releaseAt = std::chrono::steady_clock::now() + 8s;
    }
    if (k == kRestart) {
      // A dies once it holds the video, before the audio.
      const std::string body = R"({"resource_id":"cam","track_ids":["1"],"time":")" + std::to_string(video(k).time) +
                               R"(","duration":"1"})";
      ASSERT_TRUE(waitUntil(
          [&] {
            return curlRequest(dir, a.vaultHttp, "POST", "/time", body)
                       .body.find(R"("syncTime":")" + std::to_string(video(k).time) + "\"") != std::string::npos;
          },
          20s))
          << a.logs();
      ASSERT_TRUE(a.killVault()) << a.logs();
      ASSERT_TRUE(a.restartVault()) << a.logs();
      ASSERT_TRUE(toA.connect());
      for (const auto& f : initFrames(t0)) ASSERT_TRUE(toA.send(f));
      ASSERT_TRUE(toA.send(video(k)));
    }
    ASSERT_TRUE(both(audio(k)));
  }
  ASSERT_TRUE(toA.release());
  // Both list the last segment on both tracks (once the pusher has been quiet after it).
  for (Road* road : {&a, &b}) {
    for (uint16_t track : {1, 2}) {
      ASSERT_TRUE(waitUntil([&] { return lists(*road, track, t0 + (kSegments - 1) * 10000); }, 30s)) << road->logs();
    }
  }
  for (uint16_t track : {1, 2}) {
    const Entries inA = held(a, track), inB = held(b, track);
    EXPECT_EQ(inA.size(), kSegments) << "track " << track << " of A";
    EXPECT_EQ(inA, inB) << "track " << track << ": A and B hold other fragments\n" << a.vaultLog();
  }
  EXPECT_EQ(a.vaultLog().find("which was listed without it"), std::string::npos) << a.vaultLog();

  // An edgecast on each storage: one name and the same bytes, with sound, for each segment.
  ASSERT_TRUE(a.startEdge(R"([{"id":"cam","segment_count":30}])")) << a.logs();
  ASSERT_TRUE(b.startEdge(R"([{"id":"cam","segment_count":30}])")) << b.logs();
  const std::string from = std::to_string(t0 / 10000);
  const std::vector<std::string> window = {"-H", "X-Vexa-Last-Datetime: " + from};
  const std::string playlistPath = "/cam/tracks-v1a2/time-" + from + ".m3u8";
  std::vector<std::string> names[2];
  int i = 0;
  for (Road* road : {&a, &b}) {
    HttpAnswer playlist;
    ASSERT_TRUE(waitUntil(
        [&] {
          playlist = curlRequest(dir, road->edgeHttp, "GET", playlistPath, "", window);
          return playlist.status == 200 && segmentUris(playlist.body).size() >= kSegments - 2;
        },
        20s))
        << playlist.status << " " << playlist.body << road->logs();
    names[i++] = segmentUris(playlist.body);
  }
  ASSERT_EQ(names[0], names[1]);
  for (uint32_t k : {kHeld, kRestart}) {
    SCOPED_TRACE("segment " + std::to_string(k));
    const HttpAnswer fromA = a.get("/cam/tracks-v1a2/" + names[0][k]);
    const HttpAnswer fromB = b.get("/cam/tracks-v1a2/" + names[1][k]);
    ASSERT_EQ(fromA.status, 200) << fromA.body;
    ASSERT_EQ(fromB.status, 200) << fromB.body;
    const int packetsA = audioPackets(fromA.body, "a.ts"), packetsB = audioPackets(fromB.body, "b.ts");
    std::printf("segment %u: %zu B with %d audio packets from A's edge, %zu B with %d from B's\n", k,
                fromA.body.size(), packetsA, fromB.body.size(), packetsB);
    EXPECT_GT(packetsA, 0);
    EXPECT_TRUE(fromA.body == fromB.body) << "other bytes: " << fromA.body.size() << " B from A's edge, "
                                          << fromB.body.size() << " B from B's";
  }
}

// A/V in whole segments (video, then its audio) of two resources at the pace of the media, each
// into A and B over a path of its own: "cam2" in 2 s segments with A's path held 9 s right after
// the video of segment 3, "cam4" in 4 s segments with A's path held 6 s right after the video of
// segment 2. A forwards to C over a connection that holds everything after that video of cam4
// until 10.5 s after it, so that its sound comes to C past the bound by C's own clock. A, B and C hold the same fragments under the same numbers, and the
// edgecasts of A and B answer both held segments with the same bytes, with their sound.
TEST_F(StoragesFedAlike, SoundHeldUpToTheBoundAfterItsPictureIsStoredWhateverTheSegmentLength) {
  ASSERT_TRUE(c.startVault()) << c.logs();
  ForwardRelay toC(c.pushPort, 300ms);
  ASSERT_NE(toC.port(), 0);
  a.vaultExtra = R"(,"forward_nodes":[{"server":"127.0.0.1","port":)" + std::to_string(toC.port()) + "}]";
  ASSERT_TRUE(a.startVault()) << a.logs();
  ASSERT_TRUE(b.startVault()) << b.logs();
  struct Feed {
    std::string rid;
    uint32_t seconds;   // segment length
    uint32_t segments;
    uint32_t held;      // A's path is held after this segment's video
    double hold;        // for this long
  };
  const Feed feeds[] = {{"cam2", 2, 8, 3, 9.0}, {"cam4", 4, 5, 2, 6.0}};
  auto video = [&](const Feed& feed, uint32_t k) {
    return Path::Frame{1, k + 1, t0 + k * feed.seconds * 10000, feed.seconds * 10000,
                       fixture("h264_baseline", "seg-" + std::to_string(k % 3) + ".m4s")};
  };
  auto audio = [&](const Feed& feed, uint32_t k) {
    return Path::Frame{2, k + 1, t0 + k * feed.seconds * 10000, feed.seconds * 10000,
                       fixture("aac_lc", "seg-" + std::to_string(k % 3) + ".m4s")};
  };
  const Feed& relayed = feeds[1];
  toC.holdAfter([&](const resource::Fragment& f) {
    return f.rid == relayed.rid && f.trackId == 1 && f.syncTime == video(relayed, relayed.held).time;
  });
  // Every step at its time (s after the start), in order.
  struct Step {
    double at;
    std::function<bool()> run;
  };
  std::vector<Step> steps;
  std::vector<std::unique_ptr<Path>> paths;
  for (const Feed& feed : feeds) {
    Path& toA = *paths.emplace_back(std::make_unique<Path>(a, feed.rid));
    Path& toB = *paths.emplace_back(std::make_unique<Path>(b, feed.rid));
    auto both = [&toA, &toB](const Path::Frame& f) { return toA.send(f) && toB.send(f); };
    steps.push_back({0, [=, this] {
                       return both({1, 0, t0, 0, fixture("h264_baseline", "init.mp4")}) &&
                              both({2, 0, t0, 0, fixture("aac_lc", "init.mp4")});
                     }});
    for (uint32_t k = 0; k < feed.segments; ++k) {
      const double at = static_cast<double>(k * feed.seconds);
      steps.push_back({at, [=, this, &toA, &feed] {
                         if (!both(video(feed, k))) return false;
                         if (k == feed.held) toA.hold();
                         return both(audio(feed, k));
                       }});
      if (k == feed.held) {
        steps.push_back({at + feed.hold, [&toA] { return toA.release(); }});
        if (&feed == &relayed) steps.push_back({at + 10.5, [&toC] { toC.release(); return true; }});
      }
    }
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& x, const Step& y) { return x.at < y.at; });
  const auto start = std::chrono::steady_clock::now();
  for (const Step& step : steps) {
    until(start + std::chrono::milliseconds(static_cast<int64_t>(step.at * 1000)));
    ASSERT_TRUE(step.run());
  }
  toC.release();
  // Every storage lists the last segment of each resource on both tracks.
  for (const Feed& feed : feeds) {
    for (Road* road : {&a, &b, &c}) {
      for (uint16_t track : {1, 2}) {
        ASSERT_TRUE(waitUntil([&] { return lists(*road, track, video(feed, feed.segments - 1).time, feed.rid); }, 30s))
            << feed.rid << " track " << track << "\n" << road->logs();
      }
    }
  }
  for (const Feed& feed : feeds) {
    for (uint16_t track : {1, 2}) {
      SCOPED_TRACE(feed.rid + " track " + std::to_string(track));
      const Entries inA = held(a, track, feed.rid), inB = held(b, track, feed.rid), inC = held(c, track, feed.rid);
      std::printf("%s track %u: A holds %zu, B %zu, C %zu of %u segments\n", feed.rid.c_str(), track, inA.size(),
                  inB.size(), inC.size(), feed.segments);
      EXPECT_EQ(inB.size(), feed.segments);
      EXPECT_EQ(inA, inB) << "A and B hold other fragments\n" << a.vaultLog();
      EXPECT_EQ(inC, inA) << "the copy holds other fragments than A\n" << c.vaultLog();
    }
  }
  EXPECT_EQ(a.vaultLog().find("not stored"), std::string::npos) << a.vaultLog();
  EXPECT_EQ(c.vaultLog().find("not stored"), std::string::npos) << c.vaultLog();

  // An edgecast on A and on B: the same names and bytes for each held segment, with its sound.
  const std::string edgeResources = R"([{"id":"cam2","segment_count":30},{"id":"cam4","segment_count":30}])";
  ASSERT_TRUE(a.startEdge(edgeResources)) << a.logs();
  ASSERT_TRUE(b.startEdge(edgeResources)) << b.logs();
  const std::string from = std::to_string(t0 / 10000);
  const std::vector<std::string> window = {"-H", "X-Vexa-Last-Datetime: " + from};
  for (const Feed& feed : feeds) {
    SCOPED_TRACE(feed.rid);
    const std::string playlistPath = "/" + feed.rid + "/tracks-v1a2/time-" + from + ".m3u8";
    std::vector<std::string> names[2];
    int i = 0;
    for (Road* road : {&a, &b}) {
      HttpAnswer playlist;
      ASSERT_TRUE(waitUntil(
          [&] {
            playlist = curlRequest(dir, road->edgeHttp, "GET", playlistPath, "", window);
            return playlist.status == 200 && segmentUris(playlist.body).size() >= feed.segments - 1;
          },
          20s))
          << playlist.status << " " << playlist.body << road->logs();
      names[i++] = segmentUris(playlist.body);
    }
    ASSERT_EQ(names[0], names[1]);
    const std::string segment = "/" + feed.rid + "/tracks-v1a2/" + names[0][feed.held];
    const HttpAnswer fromA = a.get(segment), fromB = b.get(segment);
    ASSERT_EQ(fromA.status, 200) << fromA.body;
    ASSERT_EQ(fromB.status, 200) << fromB.body;
    const int packetsA = audioPackets(fromA.body, "a.ts"), packetsB = audioPackets(fromB.body, "b.ts");
    std::printf("%s segment %u (%u s, held %.0f s): %zu B with %d audio packets from A's edge, %zu B with %d from B's\n",
                feed.rid.c_str(), feed.held, feed.seconds, feed.hold, fromA.body.size(), packetsA, fromB.body.size(),
                packetsB);
    EXPECT_GT(packetsA, 0);
    EXPECT_GT(packetsB, 0);
    EXPECT_TRUE(fromA.body == fromB.body) << "other bytes: " << fromA.body.size() << " B from A's edge, "
                                          << fromB.body.size() << " B from B's";
  }
}

// 2 s segments pushed in 0.5 s fragments under one number, at the pace of the media. A's path
// is held 3.5 s inside segment 3; C joins the feed at segment 3 and gets the last fragment of
// each segment 3.75 s late. A, B and C number every segment they hold alike: as pushed.
TEST_F(StoragesFedAlike, SegmentsInFragmentsAreNumberedAsPushedWhateverTheirPace) {
  ASSERT_TRUE(a.startVault()) << a.logs();
  ASSERT_TRUE(b.startVault()) << b.logs();
  ASSERT_TRUE(c.startVault()) << c.logs();
  Path toA(a), toB(b), toC(c);
  const Path::Frame init{1, 0, t0, 0, fixture("h264_baseline", "init.mp4")};
  ASSERT_TRUE(toA.send(init) && toB.send(init) && toC.send(init));
  constexpr uint32_t kSegments = 7;
  // Every fragment at its time (s after the start) on each path.
  struct Send {
    double at;
    Path* path;
    Path::Frame frame;
  };
  std::vector<Send> sends;
  double cLate = 0;  // C's fragments go after its late ones
  for (uint32_t k = 0; k < kSegments; ++k) {
    for (uint32_t i = 0; i < 4; ++i) {
      const double at = 2.0 * k + 0.5 * i;
      const Path::Frame f{1, k + 1, t0 + static_cast<uint64_t>(at * 10000), 5000,
                          fixture("h264_baseline", "seg-" + std::to_string((4 * k + i) % 3) + ".m4s")};
      sends.push_back({at, &toB, f});
      sends.push_back({at, &toA, f});
      if (k >= 2) {
        if (i == 3) cLate += 3.75;
        sends.push_back({at + cLate, &toC, f});
      }
    }
  }
  std::stable_sort(sends.begin(), sends.end(), [](const Send& x, const Send& y) { return x.at < y.at; });
  const auto start = std::chrono::steady_clock::now();
  const double holdFrom = 2.0 * 2 + 0.75, holdUntil = holdFrom + 3.5;  // inside segment 3
  bool holding = false;
  for (const Send& s : sends) {
    until(start + std::chrono::milliseconds(static_cast<int64_t>(s.at * 1000)));
    if (!holding && s.at >= holdFrom && s.at < holdUntil) {
      toA.hold();
      holding = true;
    } else if (holding && s.at >= holdUntil) {
      ASSERT_TRUE(toA.release());
      holding = false;
    }
    ASSERT_TRUE(s.path->send(s.frame));
  }
  if (holding) {
    ASSERT_TRUE(toA.release());
  }
  const uint64_t last = t0 + (kSegments - 1) * 20000;
  for (Road* road : {&a, &b, &c}) {
    ASSERT_TRUE(waitUntil([&] { return lists(*road, 1, last); }, 30s)) << road->logs();
  }
  const Entries inA = held(a, 1), inB = held(b, 1), inC = held(c, 1);
  EXPECT_EQ(inA, inB);
  ASSERT_EQ(inB.size(), 4 * kSegments);
  for (const auto& [time, sequence, duration, size] : inB) {
    EXPECT_EQ(sequence, (time - t0) / 20000 + 1) << "B at +" << (time - t0) / 10000.0 << " s";
  }
  Entries common;
  for (const auto& e : inB) {
    if (std::get<0>(e) >= t0 + 2 * 20000) common.push_back(e);
  }
  EXPECT_EQ(inC, common);
  int apart = 0;
  for (size_t i = 0; i < std::min(inC.size(), common.size()); ++i) apart += std::get<1>(inC[i]) != std::get<1>(common[i]);
  std::printf("A numbers %zu of %zu fragments as B; C numbers %d of %zu common fragments apart from B\n",
              static_cast<size_t>(inA == inB ? inB.size() : 0), inB.size(), apart, common.size());
}

}  // namespace
