// One feedtap into one chunkvault, read by two edgecasts, the second started a while after
// the first, as an operator adds an edge (or restarts one) behind a balancer. Whatever the
// source's keyframes do to the ingest's cuts (a keyframe every other grid cell) and whatever
// the input loses on the way, both edges list every segment under the same media sequence
// number: the storage's numbers are one numbering, the same for every edge that reads it.
// And a pusher whose numbers do not follow leaves that numbering going on.
#include <gtest/gtest.h>

#include <ctime>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road.h"
#include "tests/support/push_frames.h"
#include "tests/support/udp_relay.h"

namespace {

using namespace e2e;

struct Source {
  const char* name;
  std::vector<std::string> encoderOptions;  // after the usual ones: these win
  bool loseThreeSeconds;                    // the input is cut for 3 s once the second edge runs
};

void PrintTo(const Source& s, std::ostream* out) { *out << s.name; }

// What one edge listed: each segment URI under the numbers it was listed with, and each
// number with the URIs listed under it.
struct Listings {
  std::map<std::string, std::set<uint64_t>> numbersOf;
  std::map<uint64_t, std::set<std::string>> urisOf;

  void add(const std::string& playlist) {
    uint64_t first = 0, index = 0;
    bool sequence = false;
    std::istringstream lines(playlist);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
        first = std::stoull(line.substr(22));
        sequence = true;
      } else if (sequence && !line.empty() && line[0] != '#') {
        numbersOf[line].insert(first + index);
        urisOf[first + index].insert(line);
        ++index;
      }
    }
  }
};

class OneStorageTwoEdges : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
  }
  void TearDown() override {
    polling = false;
    if (poller.joinable()) poller.join();
  }

  // Reads both edges' live playlists over and over (the second once it runs).
  void poll() {
    poller = std::thread([this] {
      Road& e1 = road;
      Road& e2 = second;
      while (polling) {
        for (Road* edge : {&e1, &e2}) {
          if (edge == &e2 && !e2Running) continue;
          HttpAnswer answer = edge->get(kLive);
          if (answer.status != 200) continue;
          std::lock_guard<std::mutex> lock(mutex);
          (edge == &e1 ? listedE1 : listedE2).add(answer.body);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  size_t listed(const Listings& l) {
    std::lock_guard<std::mutex> lock(mutex);
    return l.numbersOf.size();
  }
  // URIs that both edges listed.
  size_t common() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& [uri, numbers] : listedE2.numbersOf) n += listedE1.numbersOf.count(uri);
    return n;
  }

  static constexpr int kWindow = 3;
  static inline const std::string kResources = R"([{"id":"cam1","segment_count":)" + std::to_string(kWindow) + "}]";
  static inline const std::string kLive = "/cam1/tracks-t0/index.m3u8";
  TempDir dir{"vexa-one-storage"}, dirE2{"vexa-one-storage-e2"};
  // road: the chunkvault, its feedtap and the first edgecast; second: the second edgecast.
  Road road{dir}, second{dirE2};
  std::mutex mutex;
  Listings listedE1, listedE2;
  std::atomic<bool> polling{true}, e2Running{false};
  std::thread poller;
};

TEST_P(OneStorageTwoEdges, BothEdgesListEverySegmentUnderOneNumber) {
  const Source& source = GetParam();
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(kResources)) << road.logs();
  ASSERT_TRUE(road.startFeedtap("cam1", 2)) << road.logs();
  testsupport::UdpRelay relay(road.udpPort);
  ASSERT_NE(relay.port(), 0);
  std::vector<std::string> options = source.encoderOptions;
  Process encoder(
      liveStreamCommand({"udp://127.0.0.1:" + std::to_string(relay.port()) + "?pkt_size=1316"}, 600, options),
      dir.file("encoder.log"));
  poll();

  // The first edge lists more segments than a window holds before the second starts: the
  // second's first window begins later than the first's did.
  ASSERT_TRUE(waitUntil([&] { return listed(listedE1) >= 2 * kWindow; }, 90s)) << road.logs() << encoder.log();
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(kResources)) << second.logs();
  e2Running = true;
  if (source.loseThreeSeconds) {
    relay.setDropping(true);
    std::this_thread::sleep_for(3s);  // the loss itself
    relay.setDropping(false);
  }
  // Both go on listing until they have listed eight segments alike.
  ASSERT_TRUE(waitUntil([&] { return common() >= 8; }, 120s)) << road.logs() << second.logs();
  polling = false;
  poller.join();

  std::ostringstream faults;
  for (const auto& [uri, numbers] : listedE2.numbersOf) {
    auto e1 = listedE1.numbersOf.find(uri);
    if (e1 != listedE1.numbersOf.end() && e1->second != numbers)
      faults << uri << ": E1 " << *e1->second.begin() << ", E2 " << *numbers.begin() << "\n";
  }
  for (const Listings* edge : {&listedE1, &listedE2}) {
    for (const auto& [uri, numbers] : edge->numbersOf)
      if (numbers.size() > 1) faults << uri << " listed under " << numbers.size() << " numbers by one edge\n";
    for (const auto& [number, uris] : edge->urisOf)
      if (uris.size() > 1) faults << number << " names " << uris.size() << " segments on one edge\n";
  }
  EXPECT_EQ(faults.str(), "") << road.logs() << second.logs();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OneStorageTwoEdges,
    ::testing::Values(
        // A keyframe every 4 s at a target of 2 s: every segment fills two grid cells.
        Source{"FourSecondGopAtTargetTwo", {"-g", "100", "-keyint_min", "100", "-sc_threshold", "0"}, false},
        // A keyframe every second, and 3 s of input lost while both edges list.
        Source{"ThreeSecondLossAtTargetTwo", {}, true}),
    [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

// A pusher whose numbers do not follow (the top of the 32-bit range and a wrap to 0, zeros,
// a jump, a number back, a jump of 2^31), its fragments meeting one after the other: the
// storage numbers them one after the other from 1, and the live playlist lists the newest.
TEST(PushedNumbers, NumbersThatDoNotFollowAreNumberedOnAndTheLivePlaylistGoesOn) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"curl"}), "");
  TempDir dir{"vexa-pushed-numbers"};
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
  const std::vector<uint32_t> pushed{4294967294u, 4294967295u, 0, 0, 7, 3, 2147483655u, 0};
  {
    testsupport::PushSender pusher(road.pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, t0, 0, "init.mp4"));
    for (size_t i = 0; i < pushed.size(); ++i) {
      const std::string segment = "seg-" + std::to_string(i % 3) + ".m4s";
      ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", pushed[i], t0 + i * 10000, 10000, segment));
    }
  }
  // What the storage holds of each track, in time order.
  const std::string query = R"({"resource_id":"cam1","track_ids":[1,2],"time":)" + std::to_string(t0) +
                            R"(,"duration":)" + std::to_string(pushed.size() * 10000) + "}";
  Json::Value tracks;
  ASSERT_TRUE(waitUntil(
      [&] {
        tracks = parseJson(curlRequest(dir, road.vaultHttp, "POST", "/time", query).body)["tracks"];
        return tracks["1"].size() == pushed.size() && tracks["2"].size() == pushed.size();
      },
      15s))
      << tracks.toStyledString() << road.logs();
  for (const char* track : {"1", "2"}) {
    std::vector<uint64_t> numbers;
    for (const auto& entry : tracks[track]) numbers.push_back(std::stoull(entry["sequence"].asString()));
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "track " << track;
  }
  EXPECT_NE(road.vaultLog().find("Pushed media sequence 2147483655 of res: cam1 track: 1"), std::string::npos)
      << road.vaultLog();

  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":3}])")) << road.logs();
  HttpAnswer live;
  ASSERT_TRUE(waitUntil([&] { return (live = road.get("/cam1/tracks-v1a2/index.m3u8")).status == 200; }, 15s))
      << live.status << live.body << road.logs();
  // The newest segment may still grow while it is the newest: the window ends before it.
  EXPECT_NE(live.body.find("#EXT-X-MEDIA-SEQUENCE:5\n"), std::string::npos) << live.body;
  EXPECT_NE(live.body.find("time-" + std::to_string(t0 + 60000) + ".ts"), std::string::npos) << live.body;
}

}  // namespace
