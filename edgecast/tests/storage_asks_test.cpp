// The one bounded ask of a storage no read waits for, against storages inside the test: how
// long a caller waits (until its deadline; not at all for a storage that did not answer or
// keeps a question unanswered), that a question under way is not sent twice, that an answer
// told after its caller went on serves a later call, and that a storage that did not answer
// is still asked (and is waited for again once it answers).

#include "edgecast/src/storage/storage_asks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/test_support.h"

namespace edgecast {
namespace {

using namespace std::chrono_literals;
using storage::StorageAsks;
using testsupport::FakeStorage;
using testsupport::waitFor;
using Clock = std::chrono::steady_clock;

StorageAsks::Options within(Clock::duration wait, Clock::duration fresh = 0s, Clock::duration usable = 10s) {
  StorageAsks::Options o;
  o.deadline = Clock::now() + wait;
  o.fresh = fresh;
  o.usable = usable;
  return o;
}

struct Asked {
  FakeStorage server;
  std::shared_ptr<storage::StorageReader> reader;
  StorageAsks asks;
  explicit Asked(storage::StorageLimits limits = {}) {
    server.setPathAnswer("/time", "entries");
    server.setPathAnswer("/mediainfo", "info");
    server.setPathAnswer("/data", "bytes of the segment");
    reader = std::make_shared<storage::StorageReader>(server.address(), limits);
  }
};

TEST(StorageAsks, EachKindIsAnsweredAsTheStorageAnswersIt) {
  Asked a;
  struct Case {
    StorageAsks::Kind kind;
    const char* path;
    std::string answer;  // what the storage answers (status 200)
    std::string told;
  };
  const std::vector<Case> cases = {
      {StorageAsks::Kind::Time, "/time", "entries", "entries"},
      {StorageAsks::Kind::MediaInfo, "/mediainfo", "", ""},
      {StorageAsks::Kind::Data, "/data", "bytes of the segment", "bytes"},
      {StorageAsks::Kind::Data, "/data", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (" " + c.answer));
    a.server.setPathAnswer(c.path, c.answer);
    const StorageAsks::Told told = a.asks.ask(a.reader, c.kind, "{\"q\":1}", within(5s));
    EXPECT_EQ(told.state, StorageAsks::State::Answered);
    EXPECT_EQ(told.answer, c.told);
  }
  a.server.setPathAnswer("/time", "", 404);
  EXPECT_EQ(a.asks.ask(a.reader, StorageAsks::Kind::Time, "{\"q\":1}", within(5s)).state, StorageAsks::State::Failed);
  EXPECT_EQ(a.asks.ask(nullptr, StorageAsks::Kind::Time, "{\"q\":1}", within(5s)).state, StorageAsks::State::Failed);
}

// A storage that takes the question and does not answer holds its caller until the deadline
// only; a second caller is not waited for at all once the question is overdue, nor sent
// twice; the answer told later serves a later call without asking again.
TEST(StorageAsks, AQuestionNotAnsweredInTimeHoldsUpItsCallerUntilTheDeadlineOnly) {
  Asked a;
  a.server.holdPosts("/time");
  auto start = Clock::now();
  EXPECT_EQ(a.asks.ask(a.reader, StorageAsks::Kind::Time, "one", within(300ms)).state, StorageAsks::State::NotYet);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s) << "waited for the request's time limit";
  ASSERT_TRUE(waitFor([&] { return a.server.heldCount() == 1; }, 5s));
  EXPECT_TRUE(waitFor([&] { return a.asks.overdue(*a.reader, StorageAsks::kWait); }, 5s))
      << "an overdue question is not noticed";

  // Overdue: another question to it is sent but not waited for.
  start = Clock::now();
  EXPECT_EQ(a.asks.ask(a.reader, StorageAsks::Kind::Time, "two", within(3s)).state, StorageAsks::State::NotYet);
  EXPECT_EQ(a.asks.ask(a.reader, StorageAsks::Kind::Time, "one", within(3s)).state, StorageAsks::State::NotYet);
  EXPECT_LT(Clock::now() - start, 2s) << "waited for a storage that keeps a question unanswered";
  ASSERT_TRUE(waitFor([&] { return a.server.heldCount() == 2; }, 5s));
  EXPECT_EQ(a.server.postsTo("/time").size(), 2u) << "a question under way was sent again";

  a.server.releasePosts("/time");
  ASSERT_TRUE(waitFor([&] { return a.asks.underWay() == 0; }, 5s));
  EXPECT_FALSE(a.asks.overdue(*a.reader, StorageAsks::kWait));
  // Told after its callers went on: it serves a later call without a new question.
  const StorageAsks::Told told = a.asks.ask(a.reader, StorageAsks::Kind::Time, "one", within(0s, 10s));
  EXPECT_EQ(told.state, StorageAsks::State::Answered);
  EXPECT_EQ(told.answer, "entries");
  EXPECT_EQ(a.server.postsTo("/time").size(), 2u);
}

// A storage whose request timed out counts as stalled: it is not waited for, but it is asked,
// so that its answer ends the stall; then it is waited for again.
TEST(StorageAsks, AStorageThatTimedOutIsAskedAgainWithoutBeingWaitedFor) {
  storage::StorageLimits limits;
  limits.request = 200ms;
  Asked a(limits);
  a.server.holdPosts("/time", 1);
  EXPECT_EQ(a.asks.ask(a.reader, StorageAsks::Kind::Time, "one", within(2s)).state, StorageAsks::State::Failed);
  EXPECT_TRUE(a.reader->stalled());

  const auto start = Clock::now();
  const StorageAsks::Told told = a.asks.ask(a.reader, StorageAsks::Kind::Time, "one", within(3s, 0s, 0s));
  EXPECT_LT(Clock::now() - start, 2s) << "waited for a stalled storage";
  EXPECT_NE(told.state, StorageAsks::State::Answered);
  ASSERT_TRUE(waitFor([&] { return !a.reader->stalled(); }, 5s)) << "the stalled storage was not asked";
  EXPECT_EQ(a.asks.ask(a.reader, StorageAsks::Kind::Time, "one", within(3s, 10s)).answer, "entries");
  a.server.releasePosts();
}

// A read whose answer is not kept (a segment's bytes), run with a deadline: answered when it
// ends in time, none at the deadline otherwise; under way, it counts for overdue().
TEST(StorageAsks, AReadWithinADeadlineAnswersWhatEndedInTimeOnly) {
  Asked a;
  using Bytes = std::optional<std::vector<char>>;
  auto read = [reader = a.reader] { return reader->getBinary("{\"q\":1}"); };
  const std::optional<Bytes> told = a.asks.start<Bytes>(a.reader, read)->wait(Clock::now() + 5s);
  ASSERT_TRUE(told && *told);
  EXPECT_EQ(std::string((*told)->begin(), (*told)->end()), "bytes of the segment");

  a.server.holdPosts("/data");
  const auto start = Clock::now();
  EXPECT_FALSE(a.asks.start<Bytes>(a.reader, read)->wait(Clock::now() + 300ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s) << "waited for the request's time limit";
  EXPECT_TRUE(waitFor([&] { return a.asks.overdue(*a.reader, 500ms); }, 5s)) << "a read under way is not noticed";
  a.server.releasePosts();
  EXPECT_TRUE(waitFor([&] { return !a.asks.overdue(*a.reader, 0s); }, 5s)) << "a read that ended is under way";
}

// What a question told calls back with, on the job's thread, once.
TEST(StorageAsks, TheCallerThatSentAQuestionHearsItsAnswerWhenItComes) {
  Asked a;
  a.server.holdPosts("/mediainfo");
  std::mutex mutex;
  std::vector<std::optional<std::string>> heard;
  auto onTold = [&](const std::optional<std::string>& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(answer);
  };
  EXPECT_EQ(a.asks.ask(a.reader, StorageAsks::Kind::MediaInfo, "q", within(0s), onTold).state,
            StorageAsks::State::NotYet);
  ASSERT_TRUE(waitFor([&] { return a.server.heldCount() == 1; }, 5s));
  a.server.releasePosts();
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !heard.empty();
      },
      5s));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard.front(), std::optional<std::string>("info"));
}

// A question a player's answer waits for, of a storage that answers slowly: every caller
// within its patience joins the one question under way and hears its answer; a caller whose
// patience the question outlasted is not waited for, and one that comes after the answer
// without waiting takes it while it is no older than `usable`.
TEST(StorageAsks, PlayersOfASlowStorageJoinOneQuestionAndHearItsAnswer) {
  Asked a;
  a.server.delayMs = 1000;
  auto player = [&](Clock::duration patience) {
    StorageAsks::Options o = within(patience);
    o.patience = patience;
    o.forPlayer = true;
    return a.asks.ask(a.reader, StorageAsks::Kind::Time, "window", o);
  };
  std::vector<std::future<StorageAsks::Told>> players;
  for (int i = 0; i < 4; ++i) {
    players.push_back(std::async(std::launch::async, player, 5s));
    std::this_thread::sleep_for(100ms);
  }
  // Its patience is shorter than the question's age: it does not wait.
  const auto start = Clock::now();
  EXPECT_EQ(player(200ms).state, StorageAsks::State::NotYet);
  EXPECT_LT(Clock::now() - start, 150ms * 4) << "waited past its patience";
  for (auto& p : players) {
    const StorageAsks::Told told = p.get();
    EXPECT_EQ(told.state, StorageAsks::State::Answered);
    EXPECT_EQ(told.answer, "entries");
  }
  EXPECT_EQ(a.server.postsTo("/time").size(), 1u) << "a question under way was asked again";
  // A late comer that does not wait takes the answer told, while usable.
  StorageAsks::Options late = within(0s, 0s, 5s);
  late.forPlayer = true;
  EXPECT_EQ(a.asks.ask(a.reader, StorageAsks::Kind::Time, "window", late).answer, "entries");
}

// A read started once and waited for twice: none by its first deadline, its answer by the
// second once it ended; a read that throws ends without an answer at once.
TEST(StorageAsks, AReadWaitedForAgainGivesWhatItAnsweredLate) {
  Asked a;
  a.server.delayMs = 600;
  using Bytes = std::optional<std::vector<char>>;
  auto read = a.asks.start<Bytes>(a.reader, [reader = a.reader] { return reader->getBinary("{\"q\":1}"); });
  EXPECT_FALSE(read->wait(Clock::now() + 100ms));
  EXPECT_FALSE(read->ended());
  const std::optional<Bytes> late = read->wait(Clock::now() + 5s);
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(std::string((*late)->begin(), (*late)->end()), "bytes of the segment");

  const auto start = Clock::now();
  auto throws = a.asks.start<int>(a.reader, []() -> int { throw std::runtime_error("no"); });
  EXPECT_FALSE(throws->wait(Clock::now() + 5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(throws->ended());
}

}  // namespace
}  // namespace edgecast
