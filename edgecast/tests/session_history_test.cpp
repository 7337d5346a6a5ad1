// Walking back through the source sessions storages hold, as an edge does for a window that
// begins in a session whose beginning no window of it listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "edgecast/src/storage/session_history.h"
#include "edgecast/tests/fake_storage.h"
#include "transport/api/mediainfo_answer.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"

namespace edgecast::storage {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kTicks = 10000;
constexpr uint64_t S1 = 1700000000, S2 = S1 + 600, S3 = S1 + 1200;

// A storage holding 1 s segments of track 1 of "cam1" in sessions that began at the given
// init times; each session's first segment starts `lag` ticks into its second (the init
// data came first), and it holds 30 segments. Answers "/mediainfo" and "/time" as chunkvault
// does: the session in force at a time (the oldest one before it), the segments from the one
// that holds a time on.
struct SessionStorage {
  testsupport::FakeStorage server;
  std::atomic<bool> down{false};
  std::map<uint64_t, uint64_t> starts;  // segment start -> init time

  // `lost`: segments (by index) of the first session that the storage does not hold.
  SessionStorage(const std::vector<uint64_t>& sessions, uint64_t lag, const std::set<uint64_t>& lost = {}) {
    for (uint64_t session : sessions)
      for (uint64_t i = 0; i < 30; ++i)
        if (lost.count(i) == 0 || session != sessions.front()) starts[session * kTicks + lag + i * kTicks] = session;
    server.setResponder([this, sessions](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
      if (down) return {500, ""};
      if (path == "/mediainfo") {
        auto request = api::readMediaInfoRequest(body);
        const uint64_t second = request.value->time / kTicks;
        uint64_t inForce = sessions.front();
        for (uint64_t session : sessions)
          if (session <= second) inForce = session;
        return {200, api::writeMediaInfoAnswer(S3 + 60, "cam1", inForce, {{1, nullptr}})};
      }
      auto request = api::readStorageRequest(body);
      auto it = starts.upper_bound(request.value->time);
      // Nothing at or before the time: rounds start with the first segment, a duration with
      // nothing.
      if (it == starts.begin() && request.value->round_count == 0) return {200, api::writeTracksAnswer({})};
      if (it != starts.begin()) --it;
      std::vector<api::TimeEntry> entries;
      uint64_t covered = 0;
      for (; it != starts.end(); ++it) {
        if (request.value->round_count != 0 ? entries.size() >= request.value->round_count
                                            : covered >= request.value->duration)
          break;
        covered += kTicks;
        api::TimeEntry e;
        e.trackId = 1;
        e.syncTime = e.fragmentTime = it->first;
        e.duration = kTicks;
        e.initTime = it->second;
        entries.push_back(e);
      }
      return {200, api::writeTracksAnswer({{1, entries}})};
    });
  }
  std::shared_ptr<StorageReader> reader() {
    StorageLimits limits;
    limits.connect = 1s;
    limits.request = 2s;
    return std::make_shared<StorageReader>(server.address(), limits);
  }
  size_t mediaInfoAsked() { return server.postsTo("/mediainfo").size(); }
};

std::set<uint64_t> seconds(const std::vector<uint64_t>& points) {
  std::set<uint64_t> out;
  for (uint64_t p : points) out.insert(p / kTicks);
  return out;
}

TEST(SessionHistory, WalksBackToTheOldestSessionHeld) {
  SessionStorage a({S1, S2, S3}, 3000);
  auto history = walkSessions({a.reader()}, "cam1", 1, S3, [](uint64_t) { return false; });
  ASSERT_TRUE(history);
  // The first segments of the two later sessions; the oldest one begins no discontinuity.
  std::vector<uint64_t> points = history->points;
  std::sort(points.begin(), points.end());
  EXPECT_EQ(points, (std::vector<uint64_t>{S2 * kTicks + 3000, S3 * kTicks + 3000}));
  EXPECT_EQ(history->sessions, (std::set<uint64_t>{S1, S2, S3}));
}

TEST(SessionHistory, StopsAtASessionAlreadyKnown) {
  SessionStorage a({S1, S2, S3}, 3000);
  auto history = walkSessions({a.reader()}, "cam1", 1, S3, [](uint64_t s) { return s == S2; });
  ASSERT_TRUE(history);
  EXPECT_EQ(history->points, (std::vector<uint64_t>{S3 * kTicks + 3000}));
  EXPECT_EQ(history->sessions, (std::set<uint64_t>{S2, S3}));
  EXPECT_EQ(a.mediaInfoAsked(), 1u);
}

// A storage whose ingest began later holds fewer sessions; one that does not answer tells
// nothing. What the others hold is all taken.
TEST(SessionHistory, EveryStorageThatAnswersAddsWhatItHolds) {
  SessionStorage a({S1, S2, S3}, 3000);
  SessionStorage later({S2, S3}, 3050);
  SessionStorage gone({S1, S2, S3}, 3000);
  gone.down = true;
  auto history = walkSessions({gone.reader(), later.reader(), a.reader()}, "cam1", 1, S3,
                              [](uint64_t) { return false; });
  ASSERT_TRUE(history);
  EXPECT_EQ(seconds(history->points), (std::set<uint64_t>{S2, S3}));
  EXPECT_EQ(history->sessions, (std::set<uint64_t>{S1, S2, S3}));

  a.down = true;
  later.down = true;
  EXPECT_FALSE(walkSessions({gone.reader(), later.reader(), a.reader()}, "cam1", 1, S3,
                            [](uint64_t) { return false; }));
}

// A session whose first segment began in the second after its init data: the storage answers
// from the segment before it, of the session before; the walk takes the session's own.
TEST(SessionHistory, TakesTheFirstSegmentOfTheSessionNotTheOneBefore) {
  SessionStorage a({S1, S2}, 9999);
  auto history = walkSessions({a.reader()}, "cam1", 1, S2, [](uint64_t) { return false; });
  ASSERT_TRUE(history);
  EXPECT_EQ(history->points, (std::vector<uint64_t>{S2 * kTicks + 9999}));
}

// Where the media breaks between two times: after a hole no storage fills, and where a
// session begins; a hole another storage holds segments in is filled from it.
TEST(SessionHistory, FindsTheBreaksNoStorageFills) {
  const uint64_t from = S2 * kTicks - 3600 * kTicks;  // an hour back: before anything stored
  const uint64_t to = S3 * kTicks + 3000 + 20 * kTicks;
  const uint64_t afterHole = S2 * kTicks + 3000 + 12 * kTicks;  // segments 10 and 11 lost
  const uint64_t restart = S3 * kTicks + 3000;
  struct Row {
    const char* what;
    std::set<uint64_t> lostByB;  // B's copy, its times 5 ms later; none: no B
    bool withB;
    std::set<uint64_t> breaks;
  };
  for (const Row& row : std::vector<Row>{
           {"one storage", {}, false, {afterHole, restart}},
           {"B holds the hole", {}, true, {restart}},
           {"B lost it too", {10, 11}, true, {afterHole, afterHole + 50, restart}},
           // The first is filled from B; the second is lost on both (B's side of it tells).
           {"B holds one of the two", {11}, true, {afterHole + 50, restart}},
       }) {
    SCOPED_TRACE(row.what);
    SessionStorage a({S2, S3}, 3000, {10, 11});
    SessionStorage b({S2, S3}, 3050, row.lostByB);
    std::vector<std::shared_ptr<StorageReader>> readers{a.reader()};
    if (row.withB) readers.push_back(b.reader());
    auto breaks = findBreaks(readers, "cam1", 1, from, to);
    ASSERT_TRUE(breaks);
    std::set<uint64_t> found(breaks->begin(), breaks->end());
    // B's copy of the restart 5 ms later is the same break to the resource (within its slack).
    if (row.withB) found.erase(restart + 50);
    EXPECT_EQ(found, row.breaks);
  }
}

// A hole is told only while every storage answers: the one that does not may hold what
// fills it. Session changes are told by any storage that answers; none answering fails.
TEST(SessionHistory, HolesAreToldOnlyWhileEveryStorageAnswers) {
  SessionStorage a({S2, S3}, 3000, {10});
  SessionStorage gone({S2, S3}, 3000);
  const uint64_t from = S2 * kTicks, to = S3 * kTicks + 3000 + 5 * kTicks;
  const uint64_t afterHole = S2 * kTicks + 3000 + 11 * kTicks, restart = S3 * kTicks + 3000;
  auto alone = findBreaks({a.reader()}, "cam1", 1, from, to);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (std::vector<uint64_t>{afterHole, restart}));
  auto notAsked = findBreaks({a.reader()}, "cam1", 1, from, to, false);
  ASSERT_TRUE(notAsked);
  EXPECT_EQ(*notAsked, (std::vector<uint64_t>{restart}));

  gone.down = true;
  auto oneAway = findBreaks({gone.reader(), a.reader()}, "cam1", 1, from, to);
  ASSERT_TRUE(oneAway);
  EXPECT_EQ(*oneAway, (std::vector<uint64_t>{restart}));
  a.down = true;
  EXPECT_FALSE(findBreaks({gone.reader(), a.reader()}, "cam1", 1, from, to));
}

// A hole longer than any window keeps numbers for is a break whoever answers: no window
// fills it from another storage.
TEST(SessionHistory, AHoleTooLongToFillIsABreakWhileAStorageIsAway) {
  std::set<uint64_t> lost;
  for (uint64_t i = 5; i < 17; ++i) lost.insert(i);
  SessionStorage a({S2}, 3000, lost);
  SessionStorage gone({S2}, 3000);
  gone.down = true;
  auto breaks = findBreaks({gone.reader(), a.reader()}, "cam1", 1, S2 * kTicks, S2 * kTicks + 29 * kTicks);
  ASSERT_TRUE(breaks);
  EXPECT_EQ(*breaks, (std::vector<uint64_t>{S2 * kTicks + 3000 + 17 * kTicks}));
}

}  // namespace
}  // namespace edgecast::storage
