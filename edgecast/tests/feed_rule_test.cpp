// The storages' stall rule: when the serving storage's feed counts as stopped against
// another storage's, from what they hold and the wall clock only (a table of stall start,
// feeds that go on together, recovery, the way back, a storage that does not answer); and
// the storage manager around it, against storages inside the test: who is asked, what is
// asked again, and which other storages' new entries reach the live playlists meanwhile.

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(storage::feedGoesTo(c.serving, c.other, d, now), c.goes);
  }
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

// Two storages fed alike, segments of 2 s on the wall clock: a holds what ends by `aEnd`, b
// by `bEnd` (b's times 3 ms before a's, as two ingests of one source give).
struct TwoFeeds {
  static constexpr uint64_t d = 2 * kSecond;
  uint64_t t0 = wallTicks() / d * d - 20 * d;
  TimelineStorage a{d, {}}, b{d, {}};
  StorageManager manager{{a.server.address(), b.server.address()}, 0, nullptr, {}, false};
  std::string body = storage::segmentTimeRequest("cam1", {1}, 0, 3);

  TwoFeeds(uint32_t aCells, uint32_t bCells) {
    for (uint32_t i = 0; i < aCells; ++i) a.add(t0 + i * d, 100 + i);
    for (uint32_t i = 0; i < bCells; ++i) b.add(t0 + i * d - 30, 100 + i);
    // cam2, which b alone holds, is b's: its new entries are always relayed.
    b.server.setList(api::writeListAnswer({"cam1", "cam2"}));
    manager.refreshStorages();
  }
  uint64_t aEnd() {
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.segments.rbegin()->first + d;
  }
  // The rule for a window of the serving storage that ends at `end`.
  std::optional<StorageManager::FeedAhead> ahead(uint64_t end) {
    return manager.feedAhead("cam1", manager.storagesFor("cam1"), 1, body, end, d);
  }
};

// a's feed stopped 18 s ago. b, which went on, is asked only once a's newest segment lies more
// than two segments behind the clock, and followed only once its own newest ends more than two
// past a's; from then on it serves, and a Warning names both.
TEST(FeedRuleStorages, TheStorageWhoseFeedWentOnIsFollowedOnlyFarEnoughAhead) {
  TwoFeeds two(11, 13);  // b two segments ahead, less 3 ms
  ::testsupport::LogCapture log;
  ASSERT_EQ(two.manager.getStorageForResource("cam1")->address(), two.a.server.address());
  two.b.server.takePosts();

  // a's window read as if its newest segment had just ended: nobody else is asked.
  EXPECT_FALSE(two.ahead(wallTicks()));
  EXPECT_TRUE(two.b.server.postsTo("/time").empty());

  // As it is: b is asked, and is not far enough ahead.
  EXPECT_FALSE(two.ahead(two.aEnd()));
  EXPECT_EQ(two.b.server.postsTo("/time").size(), 1u);

  two.b.add(two.t0 + 13 * TwoFeeds::d - 30, 113);  // now more than two segments ahead
  ASSERT_TRUE(waitFor([&] { return two.ahead(two.aEnd()).has_value(); }, 5s)) << "b's answer is held too long";
  auto ahead = two.ahead(two.aEnd());
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->index, 1u);
  EXPECT_EQ(storage::newestEndOf(ahead->answer, 1), two.t0 + 14 * TwoFeeds::d - 30);
  // Deciding changes nothing by itself: the caller takes the answer, then serveFrom.
  EXPECT_EQ(two.manager.getStorageForResource("cam1")->address(), two.a.server.address());
  two.manager.serveFrom("cam1", *two.manager.storagesFor("cam1")[1]);
  EXPECT_EQ(two.manager.getStorageForResource("cam1")->address(), two.b.server.address());
  EXPECT_TRUE(log.contains("Storage " + two.a.server.address() + " has no new media for resource cam1 while " +
                           two.b.server.address() + " has: it is read from " + two.b.server.address()))
      << log.text();

  // b serves; a comes back level with it: b stays (the readers come b first now).
  for (uint32_t i = 11; i < 14; ++i) two.a.add(two.t0 + i * TwoFeeds::d, 100 + i);
  const auto readers = two.manager.storagesFor("cam1");
  ASSERT_EQ(readers.front()->address(), two.b.server.address());
  EXPECT_FALSE(two.manager.feedAhead("cam1", readers, 1, two.body, two.t0 + 14 * TwoFeeds::d - 30, TwoFeeds::d));
}

// A storage that does not answer is never followed, and no storage is asked while it fails.
TEST(FeedRuleStorages, AStorageThatDoesNotAnswerIsNotFollowed) {
  TwoFeeds two(5, 20);
  two.b.down = true;
  ::testsupport::LogCapture log;
  EXPECT_FALSE(two.ahead(two.aEnd()));
  const auto readers = two.manager.storagesFor("cam1");
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_TRUE(readers[1]->failing());
  two.b.server.takePosts();
  EXPECT_FALSE(two.ahead(two.aEnd()));
  EXPECT_TRUE(two.b.server.postsTo("/time").empty()) << "a failing storage is not waited for";
  EXPECT_EQ(two.manager.getStorageForResource("cam1")->address(), two.a.server.address());
}

// Another storage that takes the request and does not answer holds the rule up for
// kFeedAskWait at most, once: while that ask is under way it is neither asked nor waited for
// again. Once it answers it is asked again, and followed.
TEST(FeedRuleStorages, AStorageThatTakesTheRequestAndDoesNotAnswerHoldsUpNoWindowLong) {
  TwoFeeds two(5, 20);
  std::vector<std::thread> jobs;
  const StorageManager::Post post = [&jobs](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
  auto ahead = [&] {
    return two.manager.feedAhead("cam1", two.manager.storagesFor("cam1"), 1, two.body, two.aEnd(), TwoFeeds::d, post);
  };
  two.b.server.holdPosts("/time");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ahead());
  const auto first = std::chrono::steady_clock::now() - start;
  EXPECT_GE(first, StorageManager::kFeedAskWait);
  EXPECT_LT(first, StorageManager::kFeedAskWait + ::testsupport::scaled(2s));
  ASSERT_TRUE(waitFor([&] { return two.b.server.heldCount() == 1; }, 5s));
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ahead());
  EXPECT_LT(std::chrono::steady_clock::now() - start, StorageManager::kFeedAskWait) << "waited for again";
  EXPECT_EQ(jobs.size(), 1u) << "asked again";

  two.b.server.releasePosts("/time");
  for (std::thread& job : jobs) job.join();
  jobs.clear();
  EXPECT_TRUE(ahead());
  for (std::thread& job : jobs) job.join();
}

// While the serving storage's feed may have stopped, another storage's new entries reach the
// live playlists once they are more than one number ahead of what the serving storage
// announced (so that every edge builds its playlists again when that storage files what
// makes it the one to follow); never while the serving storage's feed goes on.
TEST(FeedRuleStorages, AnotherStoragesNewEntriesAreRelayedOnlyWhileTheServingFeedMayHaveStopped) {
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
}

}  // namespace
}  // namespace edgecast
