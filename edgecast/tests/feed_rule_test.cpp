// The storages' stall rule: when the serving storage's feed counts as stopped against
// another storage's, from what they hold, the wall clock and the serving feed's ordinary
// lag (a table of stall start, feeds that go on together, a feed that ordinarily lags,
// recovery, the way back, a storage that does not answer); and the storage manager around
// it, against storages inside the test: who is asked, that nothing waits for another
// storage, that entries past the clock and media a storage does not serve are never
// followed, that the resource goes back once the first feed resumes, and not within a few
// segment durations of a switch; which other storages' new entries reach the live playlists.

#include "edgecast/src/storage/feed_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "edgecast/src/storage/storage_manager.h"
#include "edgecast/src/storage/storage_requests.h"
#include "edgecast/tests/test_support.h"
#include "edgecast/tests/timeline_storage.h"
#include "tests/support/log_capture.h"
#include "transport/api/list_answer.h"
#include "transport/api/new_entry.h"
#include "transport/api/time_answer.h"

namespace edgecast {
namespace {

using namespace std::chrono_literals;
using storage::StorageManager;
using testsupport::TimelineStorage;
using testsupport::waitFor;

constexpr uint64_t kSecond = 10000;  // ticks

TEST(FeedRule, TheServingStorageIsLeftOnlyForAFeedThatWentOnMoreThanTwoSegmentsPastIt) {
  constexpr uint64_t d = 2 * kSecond;  // the window's longest segment
  constexpr uint64_t now = 1'797'000'000 * kSecond;
  struct Case {
    const char* what;
    uint64_t serving;               // where the serving storage's newest segment ends
    std::optional<uint64_t> other;  // the other storage's; none: it did not answer
    bool goes;
    uint64_t ordinary = 0;  // the serving feed's ordinary lag
  };
  const std::vector<Case> cases = {
      {"steady: both filed their segment of the last cell", now - 3000, now - 2970, false},
      {"steady: the other a segment ahead (its copy came first)", now - d - 3000, now - 2970, false},
      {"stall start: the serving feed stopped a segment ago", now - d - 3000, now - 3000, false},
      {"stall: two segments behind the clock, the other exactly two ahead", now - 2 * d - 3000, now - 3000, false},
      {"stall: the other more than two ahead", now - 3 * d - 3000, now - 3000, true},
      {"stall: the other ahead by a few milliseconds over two", now - 2 * d - 3000, now - 2970, true},
      {"the other ahead, the serving one within two segments of the clock (the other's clock runs ahead)",
       now - 2 * d + 1, now + 2 * d, false},
      {"both stopped (a source that stopped): far behind the clock, none ahead", now - 60 * kSecond,
       now - 60 * kSecond + 30, false},
      {"a source whose times lag the clock, both going on", now - 100 * kSecond, now - 100 * kSecond + d, false},
      {"recovery: the serving one (followed before) goes on, the other back and level", now - 3000, now - 2970, false},
      {"the way back: the one followed stopped, the first one went on past it", now - 4 * d, now - 3000, true},
      {"the other does not answer", now - 10 * d, std::nullopt, false},
      {"the other holds less (it was away)", now - 10 * d, now - 20 * d, false},
      // A feed that ordinarily comes 3 s behind the clock (its source's times, the storage's
      // release of its newest segment): read a segment after its newest one came, it is
      // ordinary, however far the other is.
      {"ordinary lag 3 s, newest came a segment ago", now - 3 * kSecond - d, now, false, 3 * kSecond},
      {"ordinary lag 3 s, newest came just over two segments ago", now - 3 * kSecond - 2 * d - 1, now, true,
       3 * kSecond},
      {"ordinary lag 3 s, the other exactly two segments ahead", now - 3 * kSecond - 3 * d, now - 3 * kSecond - d,
       false, 3 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(storage::feedGoesTo(c.serving, c.other, d, now, c.ordinary), c.goes);
  }
  // Late beyond the ordinary lag, whatever it is.
  EXPECT_FALSE(storage::feedLate(now - 10 * d, d, now, UINT64_MAX));
  EXPECT_TRUE(storage::feedLate(0, UINT64_MAX / 4, UINT64_MAX, 1));
  // A window without a length decides nothing, and no length overflows.
  EXPECT_FALSE(storage::feedGoesTo(now - 10 * d, now, 0, now));
  EXPECT_FALSE(storage::feedGoesTo(1, UINT64_MAX, UINT64_MAX, UINT64_MAX));
  EXPECT_TRUE(storage::feedWentOnPast(1, UINT64_MAX, UINT64_MAX / 4));
}

TEST(FeedRule, TheNewestEndOfATrackInATimeAnswer) {
  auto entry = [](uint16_t track, uint64_t start, uint64_t duration) {
    api::TimeEntry e;
    e.trackId = track;
    e.sequence = 1;
    e.syncTime = e.fragmentTime = start;
    e.duration = duration;
    e.initTime = 1;
    return e;
  };
  const std::string answer = api::writeTracksAnswer({{1, {entry(1, 100, 20), entry(1, 120, 30)}}, {2, {entry(2, 90, 80)}}});
  EXPECT_EQ(storage::newestEndOf(answer, 1), 150u);
  EXPECT_EQ(storage::newestEndOf(answer, 2), 170u);
  EXPECT_EQ(storage::newestEndOf(answer, 3), std::nullopt);
  EXPECT_EQ(storage::newestEndOf("not json", 1), std::nullopt);
  EXPECT_EQ(storage::newestEndOf(api::writeTracksAnswer({{1, {entry(1, UINT64_MAX - 5, 20)}}}), 1), std::nullopt);
  // Entries that begin past the clock are not counted.
  EXPECT_EQ(storage::newestEndOf(answer, 1, 119), 120u);
  EXPECT_EQ(storage::newestEndOf(answer, 1, 99), std::nullopt);
  const auto newest = storage::newestEntryOf(answer, 1, 120);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->start, 120u);
  EXPECT_EQ(newest->end, 150u);
}

// The ordinary lag is the least lag at which a newest segment was first seen, over the last
// segments: the first window seen, and windows whose newest segment is no newer, are no sample.
TEST(FeedRule, TheOrdinaryLagOfAFeed) {
  constexpr uint64_t d = 2 * kSecond;
  const uint64_t t = 1'797'000'000 * kSecond;
  struct Read {
    uint64_t end, now;
  };
  struct Case {
    const char* what;
    std::vector<Read> reads;
    uint64_t ordinary;
  };
  const std::vector<Case> cases = {
      {"nothing read", {}, 0},
      {"one window: no sample (an edge started during a stall knows no lag)", {{t, t + 30 * kSecond}}, 0},
      {"a feed 3 s behind, read at once and a second later",
       {{t, t + 3 * kSecond}, {t + d, t + d + 3 * kSecond}, {t + d, t + d + 4 * kSecond},
        {t + 2 * d, t + 2 * d + 3 * kSecond + 5}},
       3 * kSecond},
      {"a stall adds no sample", {{t, t + kSecond}, {t + d, t + d + kSecond}, {t + d, t + d + 60 * kSecond}},
       kSecond},
      {"a storage whose clock runs ahead: no lag", {{t, t}, {t + d, t + d - kSecond}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage::FeedLag lag;
    for (const Read& r : c.reads) lag.observe(r.end, r.now);
    EXPECT_EQ(lag.ordinary(), c.ordinary);
  }
  // Only the last kLagSamples segments count: a feed that came 1 s late long ago and 2 s
  // late since.
  storage::FeedLag lag;
  lag.observe(t, t);
  lag.observe(t + d, t + d + kSecond);
  for (uint64_t i = 2; i < 2 + storage::FeedLag::kLagSamples; ++i) lag.observe(t + i * d, t + i * d + 2 * kSecond);
  EXPECT_EQ(lag.ordinary(), 2 * kSecond);
}

TEST(FeedRule, NoSwitchWithinAFewSegmentDurationsOfTheLast) {
  constexpr uint64_t d = 2 * kSecond;
  EXPECT_TRUE(storage::switchAllowed(std::nullopt, d));
  EXPECT_FALSE(storage::switchAllowed(0, d));
  EXPECT_FALSE(storage::switchAllowed(storage::kSwitchHoldSegments * d - 1, d));
  EXPECT_TRUE(storage::switchAllowed(storage::kSwitchHoldSegments * d, d));
  EXPECT_TRUE(storage::switchAllowed(UINT64_MAX, UINT64_MAX));  // no overflow
}

uint64_t wallTicks() {
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) *
         10;
}

std::string line(const std::string& id, uint32_t sequence) {
  return api::writeNewEntryLine(api::NewEntry{id, 1, 1, 1, 20000, sequence});
}

struct Received {
  void operator()(const std::string& id, unsigned sequence) {
    std::lock_guard<std::mutex> lock(mutex);
    got.emplace_back(id, sequence);
  }
  bool has(const std::string& id, unsigned sequence) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(got.begin(), got.end(), std::make_pair(id, sequence)) != got.end();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, unsigned>> got;
};

// Two storages fed alike, segments of `d` on the wall clock: a holds `aCells` cells from t0,
// b `bCells` (b's times 3 ms before a's, as two ingests of one source give); cell 20 is the
// one the clock is in.
struct TwoFeeds {
  const uint64_t d;
  const uint64_t t0;
  TimelineStorage a, b;
  StorageManager manager;
  std::string body = storage::segmentTimeRequest("cam1", {1}, 0, 3);

  TwoFeeds(uint32_t aCells, uint32_t bCells, uint64_t duration = 2 * kSecond, StorageManager::ReaderFactory factory = {})
      : d(duration),
        t0(wallTicks() / duration * duration - 20 * duration),
        a{duration, {}},
        b{duration, {}},
        manager{{a.server.address(), b.server.address()}, 0, nullptr, std::move(factory), false} {
    for (uint32_t i = 0; i < aCells; ++i) a.add(cell(i), 100 + i);
    for (uint32_t i = 0; i < bCells; ++i) b.add(cell(i) - 30, 100 + i);
    // cam2, which b alone holds, is b's: its new entries are always relayed.
    b.server.setList(api::writeListAnswer({"cam1", "cam2"}));
    manager.refreshStorages();
  }
  uint64_t cell(uint64_t i) const { return t0 + i * d; }
  static uint64_t endOf(TimelineStorage& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.segments.rbegin()->first + s.duration;
  }
  uint64_t aEnd() { return endOf(a); }
  uint64_t bEnd() { return endOf(b); }
  // Adds to `s` every cell up to the one the clock is in: a feed that goes on.
  void goOn(TimelineStorage& s, int32_t shift) {
    const uint64_t now = wallTicks();
    for (uint64_t i = 0; cell(i) <= now; ++i) s.add(cell(i) + shift, static_cast<uint32_t>(100 + i));
  }
  // The rule for a window of the serving storage that ends at `end`.
  std::optional<StorageManager::FeedAhead> ahead(uint64_t end) {
    return manager.feedAhead("cam1", manager.storagesFor("cam1"), 1, body, end, d);
  }
  // Until no question is under way: what was asked has been told.
  bool told() {
    return waitFor([&] { return manager.asks().underWay() == 0; }, 10s);
  }
};

// a's feed stopped 18 s ago. b, which went on, is asked only once a's newest segment lies more
// than two segments behind the clock (the rule never waits for it: its answer, told later, is
// used by a later window), and followed only once its own newest ends more than two past a's
// and it served that segment's bytes; from then on it serves, and a Warning names both.
TEST(FeedRuleStorages, TheStorageWhoseFeedWentOnIsFollowedFromItsAnswerToldBefore) {
  TwoFeeds two(11, 13);  // b two segments ahead, less 3 ms
  ::testsupport::LogCapture log;
  ASSERT_EQ(two.manager.getStorageForResource("cam1")->address(), two.a.server.address());
  two.b.server.takePosts();

  // a's window read as if its newest segment had just ended: nobody else is asked.
  EXPECT_FALSE(two.ahead(wallTicks()));
  ASSERT_TRUE(two.told());
  EXPECT_TRUE(two.b.server.postsTo("/time").empty());

  // As it is: b is asked, and is not far enough ahead.
  EXPECT_FALSE(two.ahead(two.aEnd()));
  ASSERT_TRUE(two.told());
  EXPECT_EQ(two.b.server.postsTo("/time").size(), 1u);
  EXPECT_FALSE(two.ahead(two.aEnd()));

  two.b.add(two.cell(13) - 30, 113);  // now more than two segments ahead
  ASSERT_TRUE(waitFor([&] { return two.ahead(two.aEnd()).has_value(); }, 10s)) << "b's answer is never used";
  auto ahead = two.ahead(two.aEnd());
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->index, 1u);
  EXPECT_FALSE(ahead->back);
  EXPECT_EQ(storage::newestEndOf(ahead->answer, 1), two.cell(14) - 30);
  EXPECT_EQ(two.b.server.lastBodyTo("/data"), storage::segmentDataRequest("cam1", 1, two.cell(13) - 30, false, 1));
  // Deciding changes nothing by itself: the caller takes the answer, then serveFrom.
  EXPECT_EQ(two.manager.getStorageForResource("cam1")->address(), two.a.server.address());
  two.manager.serveFrom("cam1", *two.manager.storagesFor("cam1")[1]);
  EXPECT_EQ(two.manager.getStorageForResource("cam1")->address(), two.b.server.address());
  EXPECT_TRUE(log.contains("Storage " + two.a.server.address() + " has no new media for resource cam1 while " +
                           two.b.server.address() + " has: it is read from " + two.b.server.address()))
      << log.text();
}

// What another storage lists that begins past the clock, or whose bytes it does not serve, is
// never followed, however far ahead it claims to be.
TEST(FeedRuleStorages, EntriesPastTheClockAndMediaAStorageDoesNotServeAreNotFollowed) {
  struct Case {
    const char* what;
    std::vector<uint32_t> bCells;  // beyond b's first 11
    bool noData;
  };
  const std::vector<Case> cases = {
      // (the clock stands somewhere in cell 20 when the feeds are made: cell 22 begins one to
      // two segments after it, however long a loaded machine takes to ask)
      {"b lists segments beginning 1 to 4 segments past the clock", {22, 23, 24}, false},
      {"b lists segments it does not serve", {11, 12, 13, 14, 15, 16, 17, 18, 19}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoFeeds two(11, 11);
    for (uint32_t i : c.bCells) two.b.add(two.cell(i) - 30, 100 + i);
    two.b.noData = c.noData;
    for (int round = 0; round < 3; ++round) {
      EXPECT_FALSE(two.ahead(two.aEnd()));
      ASSERT_TRUE(two.told());
    }
    EXPECT_FALSE(two.ahead(two.aEnd()));
    EXPECT_FALSE(two.b.server.postsTo("/time").empty()) << "b was not asked";
    EXPECT_EQ(two.manager.getStorageForResource("cam1")->address(), two.a.server.address());
  }
}

// Another storage that takes the request and does not answer holds no window up: the rule
// returns at once (not after the request's time limit), asks it once while that question is
// under way, and follows it once it answers.
TEST(FeedRuleStorages, AStorageThatTakesTheRequestAndDoesNotAnswerHoldsUpNoWindow) {
  TwoFeeds two(5, 20);
  two.b.server.holdPosts("/time");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(two.ahead(two.aEnd()));
  ASSERT_TRUE(waitFor([&] { return two.b.server.heldCount() == 1; }, 5s));
  EXPECT_FALSE(two.ahead(two.aEnd()));
  EXPECT_FALSE(two.ahead(two.aEnd()));
  // Well below the request's time limit (10 s), on any machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a window waited for the storage";
  EXPECT_EQ(two.b.server.heldCount(), 1u) << "asked again while its question is under way";

  two.b.server.releasePosts("/time");
  EXPECT_TRUE(waitFor([&] { return two.ahead(two.aEnd()).has_value(); }, 10s));
}

// A standby whose one request timed out (it answers its list all along) counts as stalled,
// and is asked again all the same: once it answers, it is followed.
TEST(FeedRuleStorages, AStandbyWhoseOneRequestTimedOutIsAskedAgain) {
  storage::StorageLimits limits;
  limits.request = 300ms;
  TwoFeeds two(5, 20, 2 * kSecond, [limits](const std::string& address) {
    return std::make_shared<storage::StorageReader>(address, limits);
  });
  two.b.server.holdPosts("/time", 1);
  EXPECT_FALSE(two.ahead(two.aEnd()));
  const auto readers = two.manager.storagesFor("cam1");
  ASSERT_EQ(readers.size(), 2u);
  ASSERT_TRUE(waitFor([&] { return readers[1]->stalled(); }, 10s));
  EXPECT_TRUE(waitFor([&] { return two.ahead(two.aEnd()).has_value(); }, 10s)) << "the standby is never asked again";
  EXPECT_FALSE(readers[1]->stalled());
  two.b.server.releasePosts();
}

// Followed while the first storage's feed stopped, b gives the resource back once a's feed
// resumes (b's times run ahead of a's, as a standby with a fast clock gives: b is never far
// behind a, and the old way back never came), but never within a few segment durations of
// the switch.
TEST(FeedRuleStorages, TheResourceGoesBackOnceTheFirstFeedResumesAndNotWithinAFewSegments) {
  struct Case {
    const char* what;
    uint64_t d;
  };
  for (const Case& c : {Case{"2 s segments: held", 2 * kSecond}, Case{"quarter-second segments: back", 2500}}) {
    SCOPED_TRACE(c.what);
    TwoFeeds two(11, 0, c.d);
    // b's times 1.5 segments ahead of a's
    const auto bShift = static_cast<int32_t>(c.d * 3 / 2);
    two.goOn(two.b, bShift);
    ::testsupport::LogCapture log;
    ASSERT_TRUE(waitFor([&] { return two.ahead(two.aEnd()).has_value(); }, 10s));
    two.manager.serveFrom("cam1", *two.manager.storagesFor("cam1")[1]);
    auto readers = two.manager.storagesFor("cam1");
    ASSERT_EQ(readers.front()->address(), two.b.server.address());
    auto fromB = [&] {
      two.goOn(two.a, 0);
      two.goOn(two.b, bShift);
      return two.manager.feedAhead("cam1", two.manager.storagesFor("cam1"), 1, two.body, two.bEnd(), c.d);
    };
    if (c.d == 2 * kSecond) {
      // a's answer and its bytes told, within the 8 s after the switch: b stays.
      for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(fromB());
        ASSERT_TRUE(two.told());
      }
      EXPECT_FALSE(fromB());
      EXPECT_FALSE(two.a.server.postsTo("/data").empty());
      continue;
    }
    std::optional<StorageManager::FeedAhead> back;
    ASSERT_TRUE(waitFor([&] { return (back = fromB()).has_value(); }, 10s)) << "the resource never goes back";
    EXPECT_TRUE(back->back);
    EXPECT_EQ(two.manager.storagesFor("cam1")[back->index]->address(), two.a.server.address());
    two.manager.serveFrom("cam1", *two.manager.storagesFor("cam1")[back->index]);
    EXPECT_EQ(two.manager.getStorageForResource("cam1")->address(), two.a.server.address());
    EXPECT_TRUE(log.contains("Storage " + two.a.server.address() + " has new media for resource cam1 again"))
        << log.text();
  }
}

// While the serving storage's feed is late, another storage's new entries reach the live
// playlists once they are more than one number ahead of what the serving storage announced
// (so that every edge builds its playlists again when that storage files what makes it the
// one to follow); never while the serving storage's feed goes on.
TEST(FeedRuleStorages, AnotherStoragesNewEntriesAreRelayedOnlyWhileTheServingFeedIsLate) {
  Received received;  // outlives the manager, whose relays call it
  TwoFeeds two(11, 11);
  two.manager.setNewEntryCallback(std::make_shared<std::function<void(const std::string&, unsigned)>>(
      [&received](const std::string& id, unsigned sequence) { received(id, sequence); }));
  ASSERT_TRUE(waitFor([&] { return two.a.server.clientCount() == 1 && two.b.server.clientCount() == 1; }, 5s));
  // a announces its newest, 110.
  two.a.server.sendLine(line("cam1", 110));
  ASSERT_TRUE(waitFor([&] { return received.has("cam1", 110); }, 5s));
  // Whether b's entry of cam1 numbered `sequence` is relayed: a sentinel of cam2 follows it
  // on b's connection.
  uint32_t sentinel = 0;
  auto relayed = [&](uint32_t sequence) {
    ++sentinel;
    two.b.server.sendLine(line("cam1", sequence) + line("cam2", sentinel));
    EXPECT_TRUE(waitFor([&] { return received.has("cam2", sentinel); }, 5s));
    return received.has("cam1", sequence);
  };

  // Steady: a's window ends now; b's entries are not relayed.
  EXPECT_FALSE(two.ahead(wallTicks()));
  EXPECT_FALSE(relayed(113));

  // a's window as it is (a stopped at 110): b's 111 is what a may be about to file too; 112
  // on are news.
  EXPECT_FALSE(two.ahead(two.aEnd()));
  EXPECT_FALSE(relayed(111));
  EXPECT_TRUE(relayed(112));
  EXPECT_TRUE(relayed(114));

  // a goes on again: its window ends now, and b's entries are not relayed any more.
  EXPECT_FALSE(two.ahead(wallTicks()));
  EXPECT_FALSE(relayed(120));
  ASSERT_TRUE(two.told());
}

}  // namespace
}  // namespace edgecast
