// Walking back through the source sessions storages hold, as an edge does for a window that
// begins in a session whose beginning no window of it listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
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
  std::atomic<bool> down{false};
  std::map<uint64_t, uint64_t> starts;  // segment start -> init time
  // While shut, every request waits (a storage that takes requests and does not answer).
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool gateOpen = true;
  testsupport::FakeStorage server;  // last: stopped before what its answers read goes

  // `lost`: segments (by index) of the first session that the storage does not hold.
  SessionStorage(const std::vector<uint64_t>& sessions, uint64_t lag, const std::set<uint64_t>& lost = {}) {
    for (uint64_t session : sessions)
      for (uint64_t i = 0; i < 30; ++i)
        if (lost.count(i) == 0 || session != sessions.front()) starts[session * kTicks + lag + i * kTicks] = session;
    server.setResponder([this, sessions](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
      {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [this] { return gateOpen; });
      }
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
  ~SessionStorage() { setGate(true); }
  void setGate(bool open) {
    {
      std::lock_guard<std::mutex> lock(gateMutex);
      gateOpen = open;
    }
    gateChanged.notify_all();
  }
  std::shared_ptr<StorageReader> reader(std::chrono::milliseconds request = 2s) {
    StorageLimits limits;
    limits.connect = 1s;
    limits.request = request;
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

// The same hole where the other storage answers and holds the media across it (one storage
// restarted after a long outage while the edges went on from the other): no break, as the
// edges that listed those windows from the other storage counted none.
TEST(SessionHistory, AHoleTooLongToFillThatAnotherStorageHoldsIsNoBreak) {
  std::set<uint64_t> lost;
  for (uint64_t i = 5; i < 17; ++i) lost.insert(i);
  SessionStorage a({S2}, 3000, lost);
  SessionStorage b({S2}, 3050);
  auto breaks = findBreaks({a.reader(), b.reader()}, "cam1", 1, S2 * kTicks, S2 * kTicks + 29 * kTicks);
  ASSERT_TRUE(breaks);
  EXPECT_TRUE(breaks->empty()) << breaks->front();
  // Lost on both: a break on each side's copy.
  SessionStorage bLostToo({S2}, 3050, lost);
  breaks = findBreaks({a.reader(), bLostToo.reader()}, "cam1", 1, S2 * kTicks, S2 * kTicks + 29 * kTicks);
  ASSERT_TRUE(breaks);
  EXPECT_EQ(std::set<uint64_t>(breaks->begin(), breaks->end()),
            (std::set<uint64_t>{S2 * kTicks + 3000 + 17 * kTicks, S2 * kTicks + 3050 + 17 * kTicks}));
}

// One storage filed its init data again mid-session (it was restarted under a running
// ingest) while the other holds the same media in one session: no break. Where both begin
// another session there (the source restarted), and with the other storage alone, a break.
TEST(SessionHistory, AStoragesOwnNewSessionWhereAnotherGoesOnIsNoBreak) {
  const uint64_t from = S2 * kTicks, to = S2 * kTicks + 29 * kTicks;
  const uint64_t refiled = S2 + 15;
  auto refile = [&](SessionStorage& storage) {
    for (auto& [start, session] : storage.starts)
      if (start >= refiled * kTicks) session = refiled;
  };
  SessionStorage a({S2}, 3000);
  refile(a);
  const uint64_t point = refiled * kTicks + 3000;
  SessionStorage b({S2}, 3050);
  auto breaks = findBreaks({a.reader(), b.reader()}, "cam1", 1, from, to);
  ASSERT_TRUE(breaks);
  EXPECT_TRUE(breaks->empty()) << breaks->front();
  breaks = findBreaks({a.reader()}, "cam1", 1, from, to);
  ASSERT_TRUE(breaks);
  EXPECT_EQ(*breaks, (std::vector<uint64_t>{point}));
  SessionStorage bRestarted({S2}, 3050);
  refile(bRestarted);
  breaks = findBreaks({a.reader(), bRestarted.reader()}, "cam1", 1, from, to);
  ASSERT_TRUE(breaks);
  EXPECT_EQ(std::set<uint64_t>(breaks->begin(), breaks->end()), (std::set<uint64_t>{point, point + 50}));
}

// Of a read where a storage that may hold media there has not told (it answers late, or its
// read failed), only what no storage can undo is a break: a new session that follows a hole.
// Another storage's init data filed again, a hole too long to fill and a short hole may all
// be media that storage holds on in one session; they wait for a read where every one told.
TEST(SessionHistory, WhileAStorageHasNotToldOnlyANewSessionAfterAHoleIsABreak) {
  const uint64_t t0 = S2 * kTicks;
  // One storage's segments of 1 s from t0 for `count` seconds; `from` on in session `later`,
  // the seconds in `lost` missing.
  auto timeline = [&](uint64_t count, uint64_t from, uint64_t later, std::set<uint64_t> lost) {
    StoredTimeline held;
    for (uint64_t i = 0; i < count; ++i)
      if (lost.count(i) == 0) held[t0 + i * kTicks] = StoredSegment{kTicks, i >= from ? later : S2};
    return held;
  };
  std::set<uint64_t> longLoss;
  for (uint64_t i = 5; i < 17; ++i) longLoss.insert(i);
  struct Row {
    const char* what;
    StoredTimeline held;
    std::set<uint64_t> settled, unsettled;  // the breaks, in seconds from t0
  };
  for (const Row& row : std::vector<Row>{
           {"init data filed again mid-session", timeline(30, 15, S2 + 15, {}), {15}, {}},
           {"a hole too long to fill", timeline(30, 30, S2, longLoss), {17}, {}},
           {"a short hole", timeline(30, 30, S2, {8, 9}), {10}, {}},
           {"a new session after a hole", timeline(30, 12, S2 + 12, {10, 11}), {12}, {12}},
           {"no break", timeline(30, 30, S2, {}), {}, {}},
       }) {
    SCOPED_TRACE(row.what);
    for (const bool settled : {true, false}) {
      std::set<uint64_t> breaks;
      for (uint64_t point : breaksAmong({row.held}, true, 10, settled)) breaks.insert((point - t0) / kTicks);
      EXPECT_EQ(breaks, settled ? row.settled : row.unsettled) << (settled ? "settled" : "not settled");
    }
  }
}

// The jobs of readStoredHistory on threads of the test; its bound on the wait for the other
// storages passes only when the test says so.
struct TestJobs {
  std::mutex mutex;
  std::vector<std::thread> threads;  // in the order the jobs were posted
  std::vector<std::function<void()>> timers;
  std::thread::id threadOf(size_t job) {
    std::lock_guard<std::mutex> lock(mutex);
    return job < threads.size() ? threads[job].get_id() : std::thread::id{};
  }
  HistoryJobs jobs() {
    return HistoryJobs{[this](std::function<void()> job) {
                         std::lock_guard<std::mutex> lock(mutex);
                         threads.emplace_back(std::move(job));
                       },
                       [this](std::chrono::milliseconds, std::function<void()> job) {
                         std::lock_guard<std::mutex> lock(mutex);
                         timers.push_back(std::move(job));
                       }};
  }
  void expire() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mutex);
      due.swap(timers);
    }
    for (auto& job : due) job();
  }
  ~TestJobs() {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(mutex);
      running.swap(threads);
    }
    for (auto& t : running) t.join();
  }
};

// The storages are asked at once: the serving one (first) is enough to answer; another one
// is waited for until the bound passes, or not at all once it did not answer a request; what
// it tells after the answer comes alone, late; where the serving one does not answer, the
// others are what there is.
TEST(SessionHistory, TheServingStorageIsEnoughAndAnotherOneIsWaitedForBoundedly) {
  enum class Other { Answers, Slow, Stalled, Down };
  struct Row {
    const char* what;
    bool servingDown;
    Other other;
    bool boundPasses;                              // the wait for the other one ends
    std::optional<std::set<uint64_t>> sessions;    // answered; none: no answer
    std::optional<std::set<uint64_t>> late;        // told late
  };
  const std::set<uint64_t> servingHolds{S2, S3}, everything{S1, S2, S3};
  for (const Row& row : std::vector<Row>{
           {"both answer: both told", false, Other::Answers, false, everything, std::nullopt},
           {"the other slow: answered at the bound, it tells late", false, Other::Slow, true, servingHolds, everything},
           {"the other did not answer before: not waited for", false, Other::Stalled, false, servingHolds, std::nullopt},
           {"the serving one down: the other is waited for", true, Other::Answers, false, everything, std::nullopt},
           {"none answers", true, Other::Down, false, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(row.what);
    SessionStorage serving({S2, S3}, 3000);
    SessionStorage other({S1, S2, S3}, 3000);  // its ingest began before: it holds one more session
    serving.down = row.servingDown;
    other.down = row.other == Other::Down;
    auto otherReader = other.reader(row.other == Other::Stalled ? 2s : 30s);
    if (row.other == Other::Stalled) {
      // A request it takes and never answers.
      other.setGate(false);
      EXPECT_FALSE(otherReader->getMediaInfo(R"({"resource_id":"cam1","time":"0"})"));
      ASSERT_TRUE(otherReader->stalled());
    }
    if (row.other == Other::Slow) other.setGate(false);

    std::promise<std::optional<SessionHistory>> answered;
    std::thread::id answeredOn;
    std::mutex lateMutex;
    std::vector<SessionHistory> told;
    HistoryQuestion question;
    question.storageKey = "cam1";
    question.track = 1;
    question.session = S3;
    question.known = [](uint64_t) { return false; };
    {
      TestJobs jobs;
      readStoredHistory(
          {serving.reader(), otherReader}, question, 1h, jobs.jobs(),
          [&](std::optional<SessionHistory> history) {
            answeredOn = std::this_thread::get_id();
            answered.set_value(std::move(history));
          },
          [&](SessionHistory history) {
            std::lock_guard<std::mutex> lock(lateMutex);
            told.push_back(std::move(history));
          });
      if (row.boundPasses) jobs.expire();
      auto answer = answered.get_future();
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
      const std::optional<SessionHistory> history = answer.get();
      // Not waited for: answered on the serving storage's read, not at the end of the other's
      // (which ends at its time limit).
      if (row.other == Other::Stalled) {
        EXPECT_EQ(answeredOn, jobs.threadOf(0));
      }
      ASSERT_EQ(history.has_value(), row.sessions.has_value());
      if (history) {
        EXPECT_EQ(history->sessions, *row.sessions);
        std::set<uint64_t> expected;
        for (uint64_t s : *row.sessions)
          if (s != *row.sessions->begin()) expected.insert(s);
        EXPECT_EQ(seconds(history->points), expected);
      }
      // The slow one answers now; the stalled one only once its reads have ended.
      if (row.other != Other::Stalled) other.setGate(true);
    }  // every read has ended
    other.setGate(true);
    if (row.late) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].sessions, *row.late);
      EXPECT_EQ(seconds(told[0].points), (std::set<uint64_t>{S2, S3}));
      EXPECT_FALSE(otherReader->stalled());  // it answered
    } else {
      EXPECT_TRUE(told.empty());
    }
  }
}

// A long hole (a feed that stalled longer than the holes windows fill) is a break where no
// storage holds media in it, judged with every storage that tells: where one is not waited
// for, the answer leaves it out and what that one tells later decides. A storage that tells
// late is judged beside what the others told in time: a long hole of its own that the serving
// storage holds media in is no break either. So a switch by the stall rule moves the count of
// no window, on an edge that reads slow storages too.
TEST(SessionHistory, ALongHoleIsJudgedWithEveryStorageThatTells) {
  std::set<uint64_t> stall;
  for (uint64_t i = 5; i < 17; ++i) stall.insert(i);
  const uint64_t servingAfter = (S2 * kTicks + 3050 + 17 * kTicks) / kTicks;
  const uint64_t otherAfter = (S2 * kTicks + 3000 + 17 * kTicks) / kTicks;  // the same second
  struct Row {
    const char* what;
    std::set<uint64_t> servingLost, otherLost;
    bool otherFails;          // the slow one answers an error in the end
    std::set<uint64_t> late;  // the breaks told late, in seconds
  };
  for (const Row& row : std::vector<Row>{
           {"the slow one stalled, the serving one holds the media", {}, stall, false, {}},
           {"the serving one stalled, the slow one holds the media", stall, {}, false, {}},
           {"both lost it", stall, stall, false, {servingAfter, otherAfter}},
           // Nothing decided from a read the slow one failed: the span is read again
           // (SessionHistory::holesTold) once every storage can tell.
           {"the serving one stalled, the slow one fails", stall, {}, true, {}},
       }) {
    SCOPED_TRACE(row.what);
    SessionStorage serving({S2}, 3050, row.servingLost);
    SessionStorage slow({S2}, 3000, row.otherLost);
    slow.setGate(false);  // it tells once the window was counted
    HistoryQuestion question;
    question.storageKey = "cam1";
    question.track = 1;
    question.scanFrom = S2 * kTicks;
    question.scanTo = S2 * kTicks + 29 * kTicks;
    std::promise<std::optional<SessionHistory>> answered;
    std::mutex lateMutex;
    std::vector<SessionHistory> told;
    {
      TestJobs jobs;
      readStoredHistory(
          {serving.reader(), slow.reader(30s)}, question, 1h, jobs.jobs(),
          [&](std::optional<SessionHistory> history) { answered.set_value(std::move(history)); },
          [&](SessionHistory history) {
            std::lock_guard<std::mutex> lock(lateMutex);
            told.push_back(std::move(history));
          });
      jobs.expire();
      auto answer = answered.get_future();
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
      const std::optional<SessionHistory> history = answer.get();
      ASSERT_TRUE(history.has_value());
      EXPECT_TRUE(history->points.empty()) << history->points.front();
      EXPECT_FALSE(history->holesTold);  // read again once every storage can tell
      // The lengths of the segments scanned come with it (a live playlist's target covers them).
      std::map<uint64_t, uint64_t> held;
      for (const auto& [start, session] : serving.starts)
        if (start <= question.scanTo) held[start] = kTicks;
      EXPECT_EQ(history->lengths, held);
      slow.down = row.otherFails;
      slow.setGate(true);
    }
    std::set<uint64_t> late;
    for (const SessionHistory& history : told) late.merge(seconds(history.points));
    EXPECT_EQ(late, row.late);
  }
}

}  // namespace
}  // namespace edgecast::storage
