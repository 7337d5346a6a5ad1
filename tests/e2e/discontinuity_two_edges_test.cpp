// Two chunkvaults A and B fed by two feedtaps from one source, two edgecasts E1 and E2 that both
// read [A, B] (two_storages.h, AES-128). A's input is lost for 3 s: A's segment of the cell the
// loss began in is cut short and A lacks what follows, while B holds all of it whole. Then A is
// killed and E2 restarted, so that E2 knows B alone. Every answer of either edge, before and
// after, gives a window (its media sequence) one EXT-X-DISCONTINUITY-SEQUENCE, and a segment
// URI one EXTINF: the media is whole on B, and what an edge lists does not depend on the
// storage it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/two_storages.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// The storage time of a segment URI ("time-<t>.aes.ts..."), in 1/10000 s.
std::optional<uint64_t> segmentTime(const std::string& uri) {
  static const std::regex named(R"(time-([0-9]+)\.)");
  std::smatch m;
  if (!std::regex_search(uri, m, named)) return std::nullopt;
  return std::stoull(m[1].str());
}

// What the answers of both edges said: per media sequence its discontinuity sequence, per
// URI its EXTINF, with the first answer that said it; and every disagreement.
class Agreement {
 public:
  void add(int edge, const std::string& phase, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string named = "E" + std::to_string(edge + 1) + " (" + phase + ")";
    ++answers_[edge];
    const MediaPlaylist playlist = readMediaPlaylist(text);
    uint64_t oldest = UINT64_MAX;
    for (const MediaPlaylist::Entry& entry : playlist.entries) {
      if (const std::optional<uint64_t> t = segmentTime(entry.uri)) {
        listed_[edge].insert(*t);
        newest_[edge] = std::max(newest_[edge], *t);
        oldest = std::min(oldest, *t);
      }
      auto [known, added] = extinfs_.emplace(entry.uri, std::make_pair(entry.extinf, named));
      if (!added && known->second.first != entry.extinf) {
        ++lengths_;
        faults_.push_back(entry.uri + " is " + known->second.first + " s long by " + known->second.second + ", " +
                          entry.extinf + " s by " + named + "\n" + text);
      }
    }
    if (oldest != UINT64_MAX) oldest_[edge] = oldest;
    if (!playlist.mediaSequence) return;
    if (playlist.hasDiscontinuity() && ++tagged_ == 1) firstTagged_ = named + "\n" + text;
    const uint64_t first = *playlist.mediaSequence;
    const uint64_t discontinuity = playlist.discontinuitySequence;
    highest_[edge] = std::max(highest_[edge], discontinuity);
    auto [known, added] = sequences_.emplace(first, std::make_pair(discontinuity, named));
    if (!added && known->second.first != discontinuity) {
      const auto now = Clock::now();
      if (counts_ == 0) firstApart_ = now;
      lastApart_ = now;
      ++counts_;
      faults_.push_back("the window from " + std::to_string(first) + " has discontinuity sequence " +
                        std::to_string(known->second.first) + " by " + known->second.second + ", " +
                        std::to_string(discontinuity) + " by " + named + "\n" + text);
    }
  }
  std::vector<std::string> faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }
  int answers(int edge) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_[edge];
  }
  // The storage time (1/10000 s) of the newest segment an edge listed, and of the oldest one
  // its last answer listed; 0 before any.
  uint64_t newest(int edge) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_[edge];
  }
  uint64_t oldestOfLast(int edge) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return oldest_[edge];
  }
  int tagged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tagged_;
  }
  // The highest discontinuity sequence an edge answered.
  uint64_t highest(int edge) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return highest_[edge];
  }
  // Whether an edge listed a segment starting at `time` (within `tolerance`, 1/10000 s).
  bool listed(int edge, uint64_t time, uint64_t tolerance) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto near = listed_[edge].lower_bound(time > tolerance ? time - tolerance : 0);
    return near != listed_[edge].end() && *near <= time + tolerance;
  }
  // How many answers gave a window another discontinuity sequence than one answered before.
  int countsApart() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // The starts an edge listed within `span` either side of `time`, in seconds after it.
  std::string listedNear(int edge, uint64_t time, uint64_t span) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string near;
    for (auto it = listed_[edge].lower_bound(time > span ? time - span : 0);
         it != listed_[edge].end() && *it <= time + span; ++it)
      near += " " + std::to_string((static_cast<double>(*it) - static_cast<double>(time)) / 10000);
    return near;
  }
  // Seconds from the first to the last answer that set a window's count apart (0: none did).
  double secondsApart() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_ == 0 ? 0 : std::chrono::duration<double>(lastApart_ - firstApart_).count();
  }
  std::string kinds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::to_string(counts_) + " with another discontinuity sequence for a window, " + std::to_string(lengths_) +
           " with another length for a segment";
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::pair<uint64_t, std::string>> sequences_;
  std::map<std::string, std::pair<std::string, std::string>> extinfs_;
  std::vector<std::string> faults_;
  int answers_[2] = {};
  uint64_t newest_[2] = {}, oldest_[2] = {};
  int tagged_ = 0;  // answers that list a discontinuity
  int counts_ = 0, lengths_ = 0;  // disagreements of each kind
  uint64_t highest_[2] = {};
  std::set<uint64_t> listed_[2];
  Clock::time_point firstApart_, lastApart_;
  std::string firstTagged_;

 public:
  std::string firstTagged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstTagged_;
  }
};

// Stops a test's playlist poller and joins it when the test ends, also when it fails.
struct StopPoller {
  std::atomic<bool>& stop;
  std::thread& poller;
  ~StopPoller() {
    stop = true;
    if (poller.joinable()) poller.join();
  }
};

TEST(DiscontinuityTwoEdges, OneStoragesInputLossGivesEveryEdgeOneCountAndOneLengthPerSegment) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
  TwoStorages two;
  ASSERT_TRUE(two.start());
  // From here B lists whole segments only (its first one began where its feedtap joined).
  std::this_thread::sleep_until(two.bWindowWhole());

  Agreement agreement;
  std::atomic<bool> stop{false};
  std::mutex phaseMutex;
  std::string phase = "steady";
  auto setPhase = [&](const std::string& p) {
    std::lock_guard<std::mutex> lock(phaseMutex);
    phase = p;
  };
  // Both edges asked in turn, as a balancer without stickiness sends a player's reloads.
  std::thread poller([&] {
    for (unsigned n = 0; !stop; ++n) {
      const int edge = static_cast<int>(n % 2);
      const HttpAnswer a =
          curlRequest(two.dirSource, edge == 0 ? two.e1Port() : two.e2Port(), "GET", TwoStorages::kLive, "", {"-m", "10"});
      std::string now;
      {
        std::lock_guard<std::mutex> lock(phaseMutex);
        now = phase;
      }
      if (a.status == 200) agreement.add(edge, now, a.body);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the reload pace
    }
  });
  StopPoller stopPoller{stop, poller};

  // 3 s of A's input lost from 0.4 s into a cell of the grid: A's segment of that cell is cut
  // short, and its next one begins at the key frame after the input came back.
  std::this_thread::sleep_until(two.nextInCell(0.4));
  setPhase("A's input lost");
  two.relayA.setDropping(true);
  // A segment that begins 1.5 s after the loss began (on the source's clock, as stored)
  // begins after the hole.
  const uint64_t afterHole =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() /
                            100) +
      static_cast<uint64_t>(static_cast<int64_t>(*two.pcrLead()) * 10000 / 90000 + 15000);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the loss itself
  two.relayA.setDropping(false);
  setPhase("A's input back");
  // Until A lists a segment after the hole and both edges answered with one in their window.
  const std::string newestOfA = R"({"resource_id":"live","track_id":0,"time":0,"duration":1})";
  ASSERT_TRUE(waitUntil(
      [&] {
        const HttpAnswer a = curlRequest(two.dirSource, two.roadA.vaultHttp, "POST", "/time", newestOfA);
        static const std::regex sync(R"re("syncTime":"([0-9]+)")re");
        std::smatch m;
        return a.status == 200 && std::regex_search(a.body, m, sync) && std::stoull(m[1].str()) >= afterHole &&
               agreement.newest(0) >= afterHole && agreement.newest(1) >= afterHole;
      },
      std::chrono::seconds(10 * TwoStorages::kTargetDuration), std::chrono::milliseconds(250)))
      << "no segment after A's hole in A's list (" << afterHole << ") or in both edges' windows (E1 "
      << agreement.newest(0) << ", E2 " << agreement.newest(1) << ")\n"
      << two.logs();
  setPhase("A killed");
  ASSERT_TRUE(two.roadA.killVault()) << two.logs();
  const uint64_t listedBeforeKill = std::max(agreement.newest(0), agreement.newest(1));
  setPhase("E2 restarted, A down");
  ASSERT_TRUE(two.restartE2()) << two.logs();
  const int e2Before = agreement.answers(1);
  // Until the windows from before the kill have slid past (each edge's last answer begins
  // after everything listed before it) and E2 answered a few times.
  EXPECT_TRUE(waitUntil(
      [&] {
        return agreement.oldestOfLast(0) > listedBeforeKill && agreement.oldestOfLast(1) > listedBeforeKill &&
               agreement.answers(1) - e2Before >= 10;
      },
      std::chrono::seconds(3 * (TwoStorages::kSegmentCount + 2) * TwoStorages::kTargetDuration),
      std::chrono::milliseconds(250)))
      << "the windows did not slide past what was listed before A was killed (" << listedBeforeKill << "): E1 from "
      << agreement.oldestOfLast(0) << ", E2 from " << agreement.oldestOfLast(1) << ", E2 answered "
      << agreement.answers(1) - e2Before << " times";
  stop = true;
  poller.join();

  EXPECT_GT(two.relayA.dropped(), 0u);
  EXPECT_GE(agreement.answers(0), 20);
  EXPECT_GE(agreement.answers(1) - e2Before, 10) << "E2 answered too little after its restart\n" << two.logs();
  const std::vector<std::string> faults = agreement.faults();
  std::string shown;
  for (size_t i = 0; i < std::min<size_t>(4, faults.size()); ++i) shown += faults[i] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " disagreements (" << agreement.kinds() << "), " << agreement.tagged()
                              << " answers listed a discontinuity; the first ones:\n"
                              << shown << "The first answer that listed a discontinuity: " << agreement.firstTagged();
  if (HasFailure()) std::cout << two.logs();
}

}  // namespace

namespace {

// The storage time (1/10000 s) of the source at the wall clock's `at`.
uint64_t sourceTicksAt(TwoStorages& two, std::chrono::system_clock::time_point at) {
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count() / 100;
  return static_cast<uint64_t>(wall + static_cast<int64_t>(*two.pcrLead()) * 10000 / 90000);
}

// A's input lost for a cell and a half, which B holds, then both storages stopped together and
// started again 16 s later (what their feedtaps cut meanwhile is lost to both); after its
// return B answers every request 1 s late for 10 s. E1 is read through the outage, E2 first after it (both alike, as a balancer without
// stickiness sends a player's reloads). No edge passes over the segments B holds, and every
// window has one discontinuity sequence on both edges, the one it had before: B holds every
// segment, so nothing is counted, whatever a read that B did not answer in time showed.
TEST(DiscontinuityTwoEdges, BothStoragesBackWithOneSlowCountNothingWhereAStorageHoldsEverySegment) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
  TwoStorages two;
  two.bBehindProxy = true;
  ASSERT_TRUE(two.start());
  std::this_thread::sleep_until(two.bWindowWhole());

  Agreement agreement;
  std::atomic<bool> stop{false}, both{false};
  std::thread poller([&] {
    for (unsigned n = 0; !stop; ++n) {
      const int edge = both ? static_cast<int>(n % 2) : 0;
      const HttpAnswer a = curlRequest(two.dirSource, edge == 0 ? two.e1Port() : two.e2Port(), "GET",
                                       TwoStorages::kLive, "", {"-m", "10"});
      if (a.status == 200) agreement.add(edge, both ? "after the outage" : "before and through the outage", a.body);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the reload pace
    }
  });
  StopPoller stopPoller{stop, poller};
  ASSERT_TRUE(waitUntil([&] { return agreement.answers(0) >= 8; }, std::chrono::seconds(60)));
  const uint64_t countBefore = agreement.highest(0);

  // A's input lost from 0.4 s into a cell of the grid: A's segment of that cell is cut short
  // and A holds nothing after it, while B stores that cell whole and the next one. Both
  // storages are killed before A's next segment (so no window listed past A's loss) and
  // before the edges would follow B for A's stalled feed.
  const auto lossAt = two.nextInCell(0.4);
  std::this_thread::sleep_until(lossAt);
  two.relayA.setDropping(true);
  const uint64_t cell = static_cast<uint64_t>(TwoStorages::kTargetDuration) * 10000;
  const uint64_t firstLost = (sourceTicksAt(two, lossAt) / cell + 1) * cell;
  // Stopped (what a storage took in stays stored; killed, a chunkvault may lose its newest).
  std::this_thread::sleep_until(lossAt + std::chrono::milliseconds(3900));  // B has taken in the next cell
  std::thread stopA([&] { EXPECT_TRUE(two.roadA.stopVault()); });
  EXPECT_TRUE(two.roadB.stopVault());
  stopA.join();
  ASSERT_FALSE(HasFailure()) << two.logs();
  const auto killedAt = std::chrono::steady_clock::now();
  two.relayA.setDropping(false);
  std::this_thread::sleep_until(killedAt + std::chrono::seconds(16));  // the outage itself
  two.bProxy->setDelay(std::chrono::seconds(1));
  ASSERT_TRUE(two.roadA.restartVault()) << two.logs();
  ASSERT_TRUE(two.roadB.restartVault()) << two.logs();
  const auto backAt = std::chrono::steady_clock::now();
  both = true;
  std::this_thread::sleep_until(backAt + std::chrono::seconds(10));  // B slow
  two.bProxy->setDelay(std::chrono::milliseconds(0));

  // Until both edges' windows begin after the lost segments, then three windows more.
  const uint64_t afterLoss = firstLost + 2 * cell;
  EXPECT_TRUE(waitUntil([&] { return agreement.oldestOfLast(0) > afterLoss && agreement.oldestOfLast(1) > afterLoss; },
                        std::chrono::seconds(120), std::chrono::milliseconds(250)))
      << "the windows did not go on past the loss (" << afterLoss << "): E1 from " << agreement.oldestOfLast(0)
      << ", E2 from " << agreement.oldestOfLast(1);
  std::this_thread::sleep_for(std::chrono::seconds(3 * TwoStorages::kSegmentCount * TwoStorages::kTargetDuration));
  stop = true;
  poller.join();
  // What B holds of the cells A lost: the segment of each (its start within a quarter cell).
  auto bHolds = [&](uint64_t time) {
    const HttpAnswer a = curlRequest(two.dirSource, two.roadB.vaultHttp, "POST", "/time",
                                     R"({"resource_id":"live","track_id":0,"time":)" + std::to_string(time) +
                                         R"(,"duration":1})");
    static const std::regex sync(R"re("syncTime":"([0-9]+)")re");
    std::smatch m;
    if (a.status != 200 || !std::regex_search(a.body, m, sync)) return false;
    const uint64_t start = std::stoull(m[1].str());
    return start + cell / 4 >= time && start <= time + cell / 4;
  };

  EXPECT_GT(two.relayA.dropped(), 0u);
  std::cout << "Discontinuity sequence before the outage " << countBefore << ", highest after: E1 "
            << agreement.highest(0) << ", E2 " << agreement.highest(1) << "; windows counted apart for "
            << agreement.secondsApart() << " s\n";
  for (int edge = 0; edge < 2; ++edge) {
    EXPECT_EQ(agreement.highest(edge), countBefore) << "E" << edge + 1 << " counted a discontinuity B fills";
    for (uint64_t lost : {firstLost, firstLost + cell}) {
      // B's feedtap may lose what it cut while B was down too: then no storage holds it.
      if (!bHolds(lost)) {
        std::cout << "B holds no segment at " << lost << " either\n";
        continue;
      }
      EXPECT_TRUE(agreement.listed(edge, lost, cell / 4))
          << "E" << edge + 1 << " passed over the segment at " << lost << " that B holds; it listed (s from it)"
          << agreement.listedNear(edge, lost, 5 * cell);
    }
  }
  // One count per window on both edges (a segment's length while B answers late is not what
  // this test looks at).
  const std::vector<std::string> faults = agreement.faults();
  std::string shown;
  for (size_t i = 0; i < std::min<size_t>(4, faults.size()); ++i) shown += faults[i] + "\n";
  EXPECT_EQ(agreement.countsApart(), 0) << faults.size() << " disagreements (" << agreement.kinds() << "), "
                                        << agreement.tagged() << " answers listed a discontinuity; the first ones:\n"
                                        << shown << "The first answer that listed a discontinuity: "
                                        << agreement.firstTagged();
  if (HasFailure()) std::cout << two.logs();
}

}  // namespace
