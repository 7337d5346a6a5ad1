// chunkvault as a process keeps what it announced: pushes that come after a segment was
// listed (the last segments sent again by a pusher that reconnected, a segment sent again with
// other bytes) never change or remove a listed entry, and what comes for a segment within the
// bound (the rest of a segment after the pusher stalled, its sound after its picture) joins it
// before it is listed.
// Every entry a live "/time" listed is answered later with the same number, time, length
// and "/data" bytes, its segment keeps its entries, and no entry is announced twice on the
// notification port.
#include <gtest/gtest.h>

#include <json/value.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/road.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// One listed entry as "/time" gave it, and its bytes as "/data" gave them then.
struct Listed {
  uint32_t sequence = 0;
  uint64_t duration = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string bytes;
  bool operator==(const Listed&) const = default;
};
using Window = std::map<uint64_t, Listed>;  // syncTime -> entry

class AnnouncedEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programPath("chunkvault").empty()) GTEST_SKIP() << "chunkvault is not built";
    ASSERT_TRUE(road.startVault()) << road.vaultLog();
    listener.emplace(road.vaultHttp + 1);
    pusher.emplace(road.pushPort);
    ASSERT_TRUE(listener->connected() && pusher->connected());
    ASSERT_TRUE(subscribe(*listener, *pusher, sentinels)) << road.vaultLog();
  }

  // A cell of 1 s ten minutes back: the pushes' times, in 1/10000 s.
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
  static uint64_t at(double seconds) { return static_cast<uint64_t>(seconds * 10000 + 0.5); }

  // Distinct bytes of a fragment (about 100 kB, as a 0.5 s chunk of a small picture).
  static std::string payload(const std::string& name) {
    std::string out;
    while (out.size() < 100000) out += name + ":" + std::to_string(out.size()) + ";";
    return out;
  }
  bool push(uint16_t track, uint32_t sequence, double from, double duration, const std::string& name) {
    return pusher->push("cam", track, sequence, t0 + at(from), at(duration), payload(name));
  }
  bool pushInits(const std::set<uint16_t>& pushed) {
    tracks = pushed;
    for (uint16_t track : tracks) {
      if (!pusher->push("cam", track, 0, t0, 0, fixture(track == 2 ? "aac_lc" : "h264_baseline", "init.mp4"))) {
        return false;
      }
    }
    return true;
  }

  // The live window of a track (ten segments, as an edge asks for), with every entry's bytes.
  Window window(uint16_t track) {
    const HttpAnswer a = curlRequest(dir, road.vaultHttp, "POST", "/time",
                                     R"({"resource_id":"cam","track_id":")" + std::to_string(track) +
                                         R"(","time":"0","round_sequence":"1","round_count":"10"})");
    Window out;
    if (a.status != 200 || a.body.empty()) return out;
    const Json::Value root = parseJson(a.body);
    for (const Json::Value& e : root["entry"]) {
      const uint64_t time = std::stoull(e["syncTime"].asString());
      Listed l{static_cast<uint32_t>(std::stoul(e["sequence"].asString())), std::stoull(e["duration"].asString()),
               std::stoull(e["offset"].asString()), std::stoull(e["dataSize"].asString()), {}};
      l.bytes = curlRequest(dir, road.vaultHttp, "POST", "/data",
                            R"({"resource_id":"cam","track_id":")" + std::to_string(track) +
                                R"(","has_init":"0","time":")" + std::to_string(time) + R"(","duration":")" +
                                std::to_string(l.duration) + R"("})")
                    .body;
      out[time] = l;
    }
    return out;
  }
  // Waits until the track's window lists its entry at `from` (the newest segment is listed
  // once the pusher has been quiet for a while), and notes what every track lists.
  ::testing::AssertionResult waitListed(uint16_t track, double from) {
    const bool listed = waitUntil([&] { return window(track).count(t0 + at(from)) != 0; }, 30s, 200ms);
    if (!listed) {
      const HttpAnswer a = curlRequest(dir, road.vaultHttp, "POST", "/time",
                                       R"({"resource_id":"cam","track_id":")" + std::to_string(track) +
                                           R"(","time":"0","round_sequence":"1","round_count":"10"})");
      return ::testing::AssertionFailure() << "entry at +" << from << " s never listed: " << a.status << " " << a.body
                                           << "\n" << road.vaultLog();
    }
    note();
    return ::testing::AssertionSuccess();
  }
  // Notes what the tracks' windows list now and checks that every entry listed before is
  // listed as it was, and that every segment listed before (on any track) holds the same
  // entries on every track.
  void note() {
    std::map<uint16_t, Window> windows;
    std::set<uint32_t> segments;  // listed before, on any track
    for (uint16_t track : tracks) {
      windows[track] = window(track);
      for (const auto& [time, e] : announced[track]) segments.insert(e.sequence);
    }
    for (uint16_t track : tracks) check(track, windows[track], segments);
  }
  void check(uint16_t track, const Window& now, const std::set<uint32_t>& segments) {
    Window& before = announced[track];
    std::map<uint32_t, std::set<uint64_t>> then, still;
    for (uint32_t sequence : segments) then[sequence];
    for (const auto& [time, e] : before) then[e.sequence].insert(time);
    for (const auto& [time, e] : now) {
      if (then.count(e.sequence)) still[e.sequence].insert(time);
    }
    for (const auto& [time, e] : before) {
      auto it = now.find(time);
      if (it == now.end()) {
        ++vanished;
        ADD_FAILURE() << "track " << track << " entry at +" << (time - t0) / 10000.0 << " s (segment " << e.sequence
                      << ") is no longer listed";
      } else if (!(it->second == e)) {
        ++changed;
        ADD_FAILURE() << "track " << track << " entry at +" << (time - t0) / 10000.0 << " s: segment " << e.sequence
                      << " -> " << it->second.sequence << ", " << e.duration << " -> " << it->second.duration
                      << " (1/10000 s), " << e.bytes.size() << " -> " << it->second.bytes.size() << " B"
                      << (e.bytes == it->second.bytes ? "" : ", other bytes");
      }
    }
    for (const auto& [sequence, times] : then) {
      if (still[sequence] != times) {
        ++regrouped;
        ADD_FAILURE() << "segment " << sequence << " listed with " << times.size() << " entries of track " << track
                      << " before, " << still[sequence].size() << " now";
      }
    }
    before.insert(now.begin(), now.end());
  }
  // No entry announced twice; the numbers announced are the numbers listed.
  void expectAnnouncedOnce() {
    std::map<std::pair<std::string, std::string>, std::string> seen;  // (track, syncTime) -> sequence
    for (const std::string& line : listener->lines()) {
      const Json::Value v = parseJson(line);
      if (v["rid"].asString() != "cam") continue;
      const auto key = std::make_pair(v["trackId"].asString(), v["syncTime"].asString());
      EXPECT_EQ(seen.count(key), 0u) << "announced twice: " << line;
      seen[key] = v["sequence"].asString();
    }
    for (const auto& [track, entries] : announced) {
      for (const auto& [time, e] : entries) {
        auto it = seen.find({std::to_string(track), std::to_string(time)});
        ASSERT_NE(it, seen.end()) << "listed, never announced: track " << track << " at " << time;
        EXPECT_EQ(it->second, std::to_string(e.sequence)) << "track " << track << " at " << time;
      }
    }
  }
  std::vector<uint32_t> numbers(uint16_t track) {
    std::vector<uint32_t> out;
    for (const auto& [time, e] : window(track)) out.push_back(e.sequence);
    return out;
  }
  void report(const char* what) {
    std::printf("%s: %d listed entries changed, %d vanished, %d listed segments regrouped\n", what, changed, vanished,
                regrouped);
  }

  TempDir dir;
  Road road{dir};
  std::optional<NotificationListener> listener;
  std::optional<PushSender> pusher;
  uint32_t sentinels = 0;
  std::set<uint16_t> tracks;
  std::map<uint16_t, Window> announced;
  int changed = 0, vanished = 0, regrouped = 0;
};

// A segment of 2 s pushed in 0.5 s chunks whose pusher stalls after the first two for 3.5 s:
// the segment is not listed while its rest may still come, the rest joins it, and the numbers
// stay the pushed ones.
TEST_F(AnnouncedEntries, TheRestOfASegmentAfterAStallJoinsIt) {
  ASSERT_TRUE(pushInits({1}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(push(1, 1, 0.5 * i, 0.5, "1-" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(push(1, 2, 2 + 0.5 * i, 0.5, "2-" + std::to_string(i)));
  ASSERT_TRUE(waitListed(1, 1.5));
  // The stall: meanwhile the window lists segment 1 and nothing of segment 2.
  for (const auto until = std::chrono::steady_clock::now() + 3500ms; std::chrono::steady_clock::now() < until;) {
    note();
    ASSERT_EQ(window(1).count(t0 + at(2)), 0u) << "segment 2 listed while its rest may come\n" << road.vaultLog();
  }
  for (int i = 2; i < 4; ++i) ASSERT_TRUE(push(1, 2, 2 + 0.5 * i, 0.5, "2-" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(push(1, 3, 4 + 0.5 * i, 0.5, "3-" + std::to_string(i)));
  ASSERT_TRUE(waitUntil([&] { return listener->lines().size() == 12; }, 10s)) << road.vaultLog();
  ASSERT_TRUE(waitListed(1, 5.5));
  report("rest after a stall");
  EXPECT_EQ(numbers(1), (std::vector<uint32_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
  expectAnnouncedOnce();
}

// A pusher that reconnects and sends its last two segments again (as one does with what it
// had not seen acknowledged): nothing is stored twice, and the next segment follows.
TEST_F(AnnouncedEntries, SegmentsSentAgainAfterAReconnectAreStoredOnce) {
  ASSERT_TRUE(pushInits({1}));
  for (uint32_t k = 1; k <= 3; ++k) ASSERT_TRUE(push(1, k, 2.0 * (k - 1), 2, "s" + std::to_string(k)));
  ASSERT_TRUE(waitListed(1, 4));
  pusher.reset();
  pusher.emplace(road.pushPort);
  ASSERT_TRUE(pushInits({1}));
  for (uint32_t k = 2; k <= 4; ++k) ASSERT_TRUE(push(1, k, 2.0 * (k - 1), 2, "s" + std::to_string(k)));
  ASSERT_TRUE(waitListed(1, 6));
  report("resend of the last two segments");
  EXPECT_EQ(numbers(1), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(listener->lines().size(), 4u);
  EXPECT_NE(road.vaultLog().find("was stored before as 2: not stored twice"), std::string::npos) << road.vaultLog();
  expectAnnouncedOnce();
}

// A segment sent again with other bytes: the stored one is answered on, the new one refused
// with a Warning.
TEST_F(AnnouncedEntries, ASegmentSentAgainWithOtherBytesKeepsTheStoredOnes) {
  ASSERT_TRUE(pushInits({1}));
  for (uint32_t k = 1; k <= 3; ++k) ASSERT_TRUE(push(1, k, 2.0 * (k - 1), 2, "s" + std::to_string(k)));
  ASSERT_TRUE(waitListed(1, 4));
  ASSERT_TRUE(push(1, 3, 4, 2, "other"));
  ASSERT_TRUE(push(1, 4, 6, 2, "s4"));
  ASSERT_TRUE(waitListed(1, 6));
  report("segment sent again with other bytes");
  EXPECT_EQ(numbers(1), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_NE(road.vaultLog().find("with other bytes or another duration: not stored, the stored one stays"),
            std::string::npos)
      << road.vaultLog();
  expectAnnouncedOnce();
}

// A picture and sound segment whose sound comes 6 s after its picture (a path held): the
// segment is not listed without it meanwhile, the sound is stored into it, and the next
// segment of both tracks carries the next number.
TEST_F(AnnouncedEntries, SoundThatComesWithinTheBoundJoinsItsSegment) {
  ASSERT_TRUE(pushInits({1, 2}));
  ASSERT_TRUE(push(1, 1, 0, 2, "v1") && push(2, 1, 0, 2, "a1"));
  ASSERT_TRUE(push(1, 2, 2, 2, "v2"));
  ASSERT_TRUE(waitListed(1, 0));
  for (const auto until = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < until;) {
    note();
    ASSERT_EQ(window(1).count(t0 + at(2)), 0u) << "segment 2 listed without its sound\n" << road.vaultLog();
  }
  ASSERT_TRUE(push(2, 2, 2, 2, "a2"));
  ASSERT_TRUE(push(1, 3, 4, 2, "v3") && push(2, 3, 4, 2, "a3"));
  ASSERT_TRUE(waitListed(1, 4));
  ASSERT_TRUE(waitListed(2, 4));
  report("sound within the bound");
  EXPECT_EQ(numbers(1), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(numbers(2), (std::vector<uint32_t>{1, 2, 3}));
  expectAnnouncedOnce();
}

}  // namespace
