// Two chunkvaults A and B, each fed by a feedtap of its own from one epoch-locked MPEG-TS
// source, and two edgecasts E1 and E2 that both read [A, B] behind a balancer. A's input
// stops for 24 s (its feedtap hears nothing; A still answers, its window no longer moves)
// while B's goes on; E2 restarts in the middle of that; then A's input returns. The live
// playlists of both edges, asked at the same moment several times a second, list the same
// window (the same media sequence and newest segment) but for moments shorter than a second
// (a new segment reaching one edge a little before the other), never go back on either edge,
// move on past A's last segment during the stall, and go on once A's input is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/two_storage_roads.h"
#include "tests/support/udp_relay.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// A and B, each behind a relay in the test process that can cut its input, both feedtaps
// started before the source (so that they cut the same segments), and E1 and E2 reading
// [A, B] once both list the resource.
class StallingFeeds : public TwoStorageRoads {
 public:
  static constexpr int kTargetDuration = 2;
  static constexpr int kSegmentCount = 6;
  static inline const std::string kLive = "/live/tracks-t0/index.m3u8";

  ::testing::AssertionResult start() {
    using namespace std::chrono_literals;
    if (!startVaults()) return failed("a chunkvault did not start");
    if (relayA.port() == 0 || relayB.port() == 0) return failed("a relay has no port");
    if (!roadA.startFeedtap("live", kTargetDuration) || !roadB.startFeedtap("live", kTargetDuration))
      return failed("a feedtap did not start");
    relayA.forwardTo(roadA.udpPort);
    relayB.forwardTo(roadB.udpPort);
    auto target = [](const UdpRelay& relay) {
      return "udp://127.0.0.1:" + std::to_string(relay.port()) + "?pkt_size=1316";
    };
    source = std::make_unique<Process>(liveStreamCommand({target(relayA), target(relayB)}, 3600, epochLockedOptions()),
                                       dirSource.file("source.log"));
    if (!waitUntil([&] { return roadA.listed("live") && roadB.listed("live"); }, 60s))
      return failed("the storages do not list the resource");
    if (!startEdges(encryptedLive(kSegmentCount))) return failed("an edgecast did not start");
    HttpAnswer a;
    if (!bothEdgesList(kLive, 3, a))
      return failed("the live playlist lists no three segments: " + std::to_string(a.status) + " " + a.body);
    return ::testing::AssertionSuccess();
  }

  std::string logs() const override { return roadLogs("feedtap", source ? source->log() : std::string()); }

  // The source's clock, from what A's relay forwards.
  SourceClock clock{kTargetDuration};
  UdpRelay relayA{0, [this](const unsigned char* data, size_t size) { clock.see(data, size); }};
  UdpRelay relayB{0};
  std::unique_ptr<Process> source;

 private:
  ::testing::AssertionResult failed(const std::string& what) const {
    return ::testing::AssertionFailure() << what << "\n" << logs();
  }
};

// What a live playlist answer says of its window; `answered` false when it was no 200.
struct Seen {
  bool answered = false;
  uint64_t first = 0;  // EXT-X-MEDIA-SEQUENCE
  uint64_t last = 0;   // the newest segment's number
  uint64_t discontinuities = 0;  // EXT-X-DISCONTINUITY-SEQUENCE (0 when absent)
  std::string text;
};

Seen seenIn(const HttpAnswer& answer) {
  Seen s;
  if (answer.status != 200) return s;
  static const std::regex sequence(R"(#EXT-X-MEDIA-SEQUENCE:(\d+))");
  std::smatch m;
  if (!std::regex_search(answer.body, m, sequence)) return s;
  s.answered = true;
  s.first = std::stoull(m[1].str());
  const size_t segments = countOf(answer.body, "#EXTINF");
  s.last = segments == 0 ? s.first : s.first + segments - 1;
  static const std::regex discontinuities(R"(#EXT-X-DISCONTINUITY-SEQUENCE:(\d+))");
  if (std::regex_search(answer.body, m, discontinuities)) s.discontinuities = std::stoull(m[1].str());
  s.text = answer.body;
  return s;
}

enum Phase { Steady, Stalled, E2Restarted, Back, SharedLoss, AfterSharedLoss, AKilled, ABackSettling, ABack, kPhases };
const char* const kPhaseNames[kPhases] = {"steady",
                                          "A's input stopped",
                                          "E2 restarted (A's input stopped)",
                                          "A's input back",
                                          "both inputs lost",
                                          "both inputs back",
                                          "A killed",
                                          "A back, lists again",
                                          "A back"};

// One round: both edges asked at the same moment.
struct Round {
  long long at = 0;  // ms since the first round, when it was sent
  Phase phase = Steady;
  Seen edge[2];
};

// Asks both edges for the live playlist at once, four times a second, until stopped.
class TogetherPoller {
 public:
  TogetherPoller(TempDir& dir, std::array<int, 2> ports) : dir_(dir), ports_(ports) {}
  ~TogetherPoller() { stop(); }
  void start() {
    started_ = Clock::now();
    thread_ = std::thread([this] {
      for (auto next = Clock::now(); !stop_; next += std::chrono::milliseconds(250)) {
        if (Clock::now() < next) {
          std::this_thread::sleep_until(next);
        } else {
          next = Clock::now();  // a slow round: the pace goes on from now
        }
        Round round;
        round.at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
        round.phase = phase_;
        auto ask = [&](int edge) {
          return std::async(std::launch::async, [this, edge] {
            return seenIn(curlRequest(dir_, ports_[edge], "GET", StallingFeeds::kLive, "", {"-m", "5"}));
          });
        };
        auto one = ask(0), two = ask(1);
        round.edge[0] = one.get();
        round.edge[1] = two.get();
        rounds_.push_back(std::move(round));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void setPhase(Phase phase) { phase_ = phase; }
  // After stop().
  const std::vector<Round>& rounds() const { return rounds_; }

 private:
  TempDir& dir_;
  std::array<int, 2> ports_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<Phase> phase_{Steady};
  Clock::time_point started_;
  std::vector<Round> rounds_;
};

// Stretches of rounds in which both edges answered with different windows, each as its
// first and last such round (rounds in which an edge did not answer neither begin nor end one).
std::vector<std::pair<size_t, size_t>> disagreements(const std::vector<Round>& rounds) {
  constexpr size_t kNone = SIZE_MAX;
  std::vector<std::pair<size_t, size_t>> out;
  size_t from = kNone, lastDiffering = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    if (!r.edge[0].answered || !r.edge[1].answered) continue;
    const bool differ = r.edge[0].first != r.edge[1].first || r.edge[0].last != r.edge[1].last;
    if (differ) {
      if (from == kNone) from = i;
      lastDiffering = i;
    } else if (from != kNone) {
      out.emplace_back(from, lastDiffering);
      from = kNone;
    }
  }
  if (from != kNone) out.emplace_back(from, lastDiffering);
  return out;
}

// Every round in which either edge's window changed (for a failure's output): what each
// edge listed, one line a round.
std::string windowChanges(const std::vector<Round>& rounds) {
  std::ostringstream out;
  const Round* before = nullptr;
  for (const Round& r : rounds) {
    const bool changed = !before || [&] {
      for (int e = 0; e < 2; ++e)
        if (r.edge[e].first != before->edge[e].first || r.edge[e].last != before->edge[e].last) return true;
      return false;
    }();
    if (changed)
      out << r.at << " ms (" << kPhaseNames[r.phase] << "): E1 " << r.edge[0].first << "-" << r.edge[0].last << ", E2 "
          << r.edge[1].first << "-" << r.edge[1].last << "\n";
    before = &r;
  }
  return out.str();
}

// The storages and edges started, and both edges asked together from then on.
class TwoEdgesFeedStall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
    ASSERT_TRUE(two.start());
    together = std::make_unique<TogetherPoller>(dirPoller, std::array<int, 2>{two.e1Port(), two.e2Port()});
    together->start();
  }
  // The scenario's time passing in phase `p`, no readiness.
  void phase(Phase p, std::chrono::seconds lasting) {
    together->setPhase(p);
    std::this_thread::sleep_for(lasting);
  }

  TempDir dirPoller{"vexa-poller"};
  StallingFeeds two;
  std::unique_ptr<TogetherPoller> together;
};

TEST_F(TwoEdgesFeedStall, BothEdgesListTheSameWindowThroughAFeedStallOfTheServingStorage) {
  using namespace std::chrono_literals;
  TogetherPoller& poller = *together;
  phase(Steady, 8s);
  two.relayA.setDropping(true);
  phase(Stalled, 14s);
  poller.setPhase(E2Restarted);
  ASSERT_TRUE(two.restartE2()) << two.logs();
  phase(E2Restarted, 10s);
  two.relayA.setDropping(false);
  phase(Back, 16s);
  poller.stop();

  const std::vector<Round>& rounds = poller.rounds();
  std::ostringstream summary;
  int answered[2][kPhases] = {}, asked[kPhases] = {};
  uint64_t lastAtStall[2] = {}, lastAtBack[2] = {}, lastAtEnd[2] = {};
  for (const Round& r : rounds) {
    ++asked[r.phase];
    for (int e = 0; e < 2; ++e) {
      if (!r.edge[e].answered) continue;
      ++answered[e][r.phase];
      if (r.phase == Steady) lastAtStall[e] = r.edge[e].last;
      if (r.phase != Back) lastAtBack[e] = r.edge[e].last;
      lastAtEnd[e] = r.edge[e].last;
    }
  }
  for (int p = 0; p < kPhases; ++p)
    summary << kPhaseNames[p] << ": " << asked[p] << " rounds, E1 answered " << answered[0][p] << ", E2 "
            << answered[1][p] << "\n";
  const auto differing = disagreements(rounds);
  long long longest = 0;
  for (const auto& [from, to] : differing) {
    const long long lasting = rounds[to].at - rounds[from].at;
    longest = std::max(longest, lasting);
    summary << "windows differ from " << rounds[from].at << " ms to " << rounds[to].at << " ms ("
            << kPhaseNames[rounds[from].phase] << "): E1 " << rounds[from].edge[0].first << "-"
            << rounds[from].edge[0].last << ", E2 " << rounds[from].edge[1].first << "-" << rounds[from].edge[1].last
            << "\n";
  }
  summary << differing.size() << " stretches of differing windows, the longest over " << longest << " ms\n";
  std::cout << summary.str();

  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE("E" + std::to_string(e + 1));
    // Answered throughout (E2 but while it restarts).
    EXPECT_GE(answered[e][Steady] * 10, asked[Steady] * 9) << summary.str();
    EXPECT_GE(answered[e][Stalled] * 10, asked[Stalled] * 9) << summary.str();
    EXPECT_GE(answered[e][Back] * 10, asked[Back] * 9) << summary.str();
    // Never back on one edge: neither the media sequence nor the newest segment.
    const Round* before = nullptr;
    for (const Round& r : rounds) {
      if (!r.edge[e].answered) continue;
      if (before) {
        EXPECT_GE(r.edge[e].first, before->edge[e].first)
            << "at " << r.at << " ms after " << before->at << " ms:\n" << before->edge[e].text << "---\n"
            << r.edge[e].text;
        EXPECT_GE(r.edge[e].last, before->edge[e].last) << "at " << r.at << " ms";
      }
      before = &r;
    }
    // Past A's last segment during the stall (B's feed went on), and on again once A is back.
    EXPECT_GE(lastAtBack[e], lastAtStall[e] + 5) << summary.str();
    EXPECT_GE(lastAtEnd[e], lastAtBack[e] + 4) << summary.str();
  }
  // The same window on both edges but for moments: a new segment reaches one a little before
  // the other.
  EXPECT_LT(longest, 1000) << summary.str();
  EXPECT_NE(two.roadA.edgeLog().find("has no new media for resource live"), std::string::npos) << two.logs();
  EXPECT_TRUE(two.source->running()) << two.source->log();
  if (HasFailure()) std::cout << windowChanges(rounds) << two.logs();
}

// The same two storages: A's input stops until the edges follow B, and comes back; then the
// input of both is lost for 5 s (a hole no storage fills), and E2 restarts after it. Every
// segment has, in every answer of either edge, one media sequence and one discontinuity number
// (EXT-X-DISCONTINUITY-SEQUENCE and the tags before it in the window): the count moves only as
// a tagged segment leaves the window, whichever storage an edge reads and whenever it started.
// No answer lists EXT-X-GAP: no storage holds what the shared loss lost.
TEST_F(TwoEdgesFeedStall, OneDiscontinuityCountOnBothEdgesThroughASwitchAndASharedLoss) {
  using namespace std::chrono_literals;
  TogetherPoller& poller = *together;
  phase(Steady, 6s);
  two.relayA.setDropping(true);
  phase(Stalled, 14s);
  two.relayA.setDropping(false);
  phase(Back, 8s);
  two.relayA.setDropping(true);
  two.relayB.setDropping(true);
  phase(SharedLoss, 5s);
  two.relayA.setDropping(false);
  two.relayB.setDropping(false);
  phase(AfterSharedLoss, 4s);
  ASSERT_TRUE(two.restartE2()) << two.logs();
  // Until the segment after the hole has left the window.
  phase(AfterSharedLoss, std::chrono::seconds(StallingFeeds::kSegmentCount * StallingFeeds::kTargetDuration + 8));
  poller.stop();

  SegmentCounts counts;
  for (const Round& r : poller.rounds())
    for (int e = 0; e < 2; ++e)
      if (r.edge[e].answered)
        counts.add("E" + std::to_string(e + 1) + " at " + std::to_string(r.at) + " ms (" + kPhaseNames[r.phase] + ")",
                   r.edge[e].text);
  EXPECT_EQ(counts.faults(), "") << counts.gapAnswers("E1") << " answers of E1 and " << counts.gapAnswers("E2")
                                 << " of E2 list gap entries\n" << two.logs();
  EXPECT_GT(counts.answers("E1"), 100u);
  EXPECT_GT(counts.answers("E2"), 100u);
  // What the test is for: the edges followed B, and counted one discontinuity, the shared
  // loss (the switch is none: B holds the media on from A's).
  EXPECT_NE(two.roadA.edgeLog().find("has no new media for resource live"), std::string::npos) << two.logs();
  EXPECT_EQ(counts.countMoved("E1"), 1u);
  EXPECT_EQ(counts.countMoved("E2"), 1u);
  EXPECT_TRUE(two.source->running()) << two.source->log();
}

// The same two storages: both inputs are lost for 6 s (a hole no storage fills), A is killed
// 14 s later (the segment after the hole has left the window), and E2 starts afresh while A
// is down, reading B alone; then A comes back. Once A lists again, both edges, asked at the
// same moment, give the window that starts with one media sequence one
// EXT-X-DISCONTINUITY-SEQUENCE: E2 counts the shared loss before its first window as E1,
// which listed it, does.
TEST_F(TwoEdgesFeedStall, OneDiscontinuityCountForAnEdgeStartedWhileAStorageIsDown) {
  using namespace std::chrono_literals;
  TogetherPoller& poller = *together;
  // E1's window, from a fresh answer (not answered: none).
  auto e1Window = [&] { return seenIn(two.roadA.get(StallingFeeds::kLive)); };
  auto e1Count = [&]() -> std::optional<uint64_t> {
    const Seen seen = e1Window();
    if (!seen.answered) return std::nullopt;
    return seen.discontinuities;
  };
  phase(Steady, 6s);
  const std::optional<uint64_t> before = e1Count();
  ASSERT_TRUE(before.has_value());
  // 1.4 s into a cell of the grid: the segment before the hole is no short rest, so the hole
  // is one that another storage could fill (a hole many times the segment before it is counted
  // from any storage that tells).
  ASSERT_TRUE(two.clock.lead().has_value());
  std::this_thread::sleep_until(two.clock.nextInCell(1.4));
  two.relayA.setDropping(true);
  two.relayB.setDropping(true);
  phase(SharedLoss, 6s);
  two.relayA.setDropping(false);
  two.relayB.setDropping(false);
  phase(AfterSharedLoss, 14s);
  // The segment after the hole begins E1's window (E1 counts the loss), and four more came:
  // E2's first window and the segments it asks for lie after the hole, which only what the
  // storages hold tells it of.
  Seen counted;
  ASSERT_TRUE(waitUntil([&] { return (counted = e1Window()).answered && counted.discontinuities > *before; }, 30s,
                        250ms))
      << two.logs();
  ASSERT_TRUE(waitUntil([&] { return e1Window().first >= counted.first + 4; }, 30s, 250ms)) << two.logs();
  poller.setPhase(AKilled);
  ASSERT_TRUE(two.roadA.killVault()) << two.logs();
  const bool restarted = two.restartE2();
  phase(AKilled, 10s);
  poller.setPhase(ABackSettling);
  const bool back = two.roadA.restartVault();
  // Time for both edges to list A again (storage lists every second) and read what it holds.
  phase(ABackSettling, 10s);
  phase(ABack, 20s);
  poller.stop();
  ASSERT_TRUE(restarted && back) << two.logs();

  size_t compared = 0;
  std::ostringstream differing;
  for (const Round& r : poller.rounds()) {
    if (r.phase != ABack || !r.edge[0].answered || !r.edge[1].answered || r.edge[0].first != r.edge[1].first) continue;
    ++compared;
    if (r.edge[0].discontinuities != r.edge[1].discontinuities && differing.tellp() < 4000)
      differing << "at " << r.at << " ms, the window from " << r.edge[0].first << ": E1 "
                << r.edge[0].discontinuities << ", E2 " << r.edge[1].discontinuities << "\n";
  }
  std::ostringstream counts;
  int sameWindow[kPhases] = {}, twoCounts[kPhases] = {};
  long long backAt = -1, lastTwoCounts = -1;
  for (const Round& r : poller.rounds()) {
    if (r.phase == ABackSettling && backAt < 0) backAt = r.at;
    if (!r.edge[0].answered || !r.edge[1].answered || r.phase < AKilled) continue;
    counts << r.at << " ms (" << kPhaseNames[r.phase] << "): E1 " << r.edge[0].first << "/"
           << r.edge[0].discontinuities << ", E2 " << r.edge[1].first << "/" << r.edge[1].discontinuities << "\n";
    if (r.edge[0].first != r.edge[1].first) continue;
    ++sameWindow[r.phase];
    if (r.edge[0].discontinuities == r.edge[1].discontinuities) continue;
    ++twoCounts[r.phase];
    lastTwoCounts = r.at;
  }
  for (Phase p : {AKilled, ABackSettling, ABack})
    std::cout << kPhaseNames[p] << ": " << twoCounts[p] << " of " << sameWindow[p]
              << " rounds with one window on both edges gave it two counts\n";
  if (backAt >= 0 && lastTwoCounts >= backAt)
    std::cout << "two counts last " << lastTwoCounts - backAt << " ms after A was started again\n";
  EXPECT_GE(compared, 20u) << counts.str();
  EXPECT_EQ(differing.str(), "") << compared << " rounds compared\n" << counts.str() << two.logs();
  // What the test is for: E1, which listed the loss, counted it once.
  const std::optional<uint64_t> after = e1Count();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before + 1) << counts.str();
  EXPECT_TRUE(two.source->running()) << two.source->log();
}

}  // namespace
