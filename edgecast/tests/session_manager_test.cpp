/*
 * Checks a session store and the per-session playback state it hands out, driven by an injected
 * clock so that idle expiry and log periods pass without sleeping. The store tests look up ids
 * through getSession and compare the returned pointers: equal pointers mean the stored session was
 * found, different ones that a new session was made. Store size and captured log text show what
 * was dropped in between. The last tests use a SessionUser directly and pass times in as
 * arguments.
 */
#include "edgecast/src/session/session_manager.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "edgecast/tests/test_support.h"

namespace edgecast::session {
namespace {

using Id = SessionUser::Id;

class SessionManagerTest : public ::testing::Test {
 protected:
  // Atomic because the concurrent test has worker threads calling into the manager, whose clock
  // reads it. It is declared before the manager so that it is initialised first and destroyed
  // last.
  std::atomic<int64_t> now{1000};
  SessionManager manager{SessionManager::kDefaultCapacity, [this] { return now.load(); }};
};

TEST_F(SessionManagerTest, CreatedOnceThenFound) {
  testsupport::LogCapture log;
  auto first = manager.getSession(Id("abc", "cam1", 42));
  auto again = manager.getSession(Id("abc", "cam1", 42));
  EXPECT_EQ(first, again);
  EXPECT_NE(manager.getSession(Id("abc", "cam1", 43)), first) << "ids that differ only in time";
  EXPECT_TRUE(log.contains("Created session: abc_cam1_42"));
  EXPECT_TRUE(log.contains("Got session: abc_cam1_42"));
  EXPECT_EQ(first->getLastAccess(), 1000);
}

// The first pair prints as a_b_c_1 for both ids, so a key joined with underscores would merge
// them. The last pair would merge if the parts were joined with no separator: both give 1234.
TEST_F(SessionManagerTest, KeysCannotCollide) {
  auto a = manager.getSession(Id("a_b", "c", 1));
  auto b = manager.getSession(Id("a", "b_c", 1));
  EXPECT_NE(a, b);
  EXPECT_EQ(a->getId().toString(), b->getId().toString()) << "the same log text, yet two sessions";
  EXPECT_NE(manager.getSession(Id("1", "2", 34)), manager.getSession(Id("1", "23", 4)));
}

TEST_F(SessionManagerTest, IdleExpiry) {
  // Holding the pointer keeps the old object alive after the store drops it, so a new session
  // cannot reuse its address and compare equal by accident.
  auto stays = manager.getSession(Id("s", "r", 1));
  now += 100;
  manager.getSession(Id("other", "r", 1));
  EXPECT_EQ(manager.size(), 2u) << "idle exactly 100 s stays";
  now += 1;
  // "s" is least recently used and idle 101 s: it goes before the lookup, which then
  // makes a fresh session for the same id.
  auto fresh = manager.getSession(Id("s", "r", 1));
  EXPECT_NE(fresh, stays);
  EXPECT_EQ(fresh->getArchivePosition(now * 10000), 0);
}

TEST_F(SessionManagerTest, StaleSessionsLeaveOnePerCallOldestFirst) {
  std::vector<std::shared_ptr<SessionUser>> old;
  for (int i = 0; i < 3; ++i) old.push_back(manager.getSession(Id("old" + std::to_string(i), "r", 0)));
  now += 200;
  // A call removes at most one stale session, even with several past the limit: three old plus one
  // new minus old0 leaves 3.
  auto keep = manager.getSession(Id("new", "r", 0));
  EXPECT_EQ(manager.size(), 3u);  // old0 went
  manager.getSession(Id("new", "r", 0));
  EXPECT_EQ(manager.size(), 2u);  // old1
  manager.getSession(Id("new", "r", 0));
  EXPECT_EQ(manager.size(), 1u);  // old2
  EXPECT_EQ(manager.getSession(Id("new", "r", 0)), keep);
  EXPECT_NE(manager.getSession(Id("old2", "r", 0)), old[2]);
}

TEST_F(SessionManagerTest, ClockSetBackDropsTheSession) {
  auto s = manager.getSession(Id("s", "r", 0));
  // The clock now reads 995 against a last access of 1000, an idle time of -5, and the session is
  // replaced rather than kept.
  now -= 5;
  EXPECT_NE(manager.getSession(Id("s", "r", 0)), s);
}

TEST_F(SessionManagerTest, ConcurrentMissesMakeOneSession) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock; the
  // elements are read only after the joins.
  std::vector<std::shared_ptr<SessionUser>> got(8);
  std::atomic<bool> go{false};
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = manager.getSession(Id("same", "r", 7));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
}

TEST(SessionManager, CapacityBoundsTheStore) {
  std::atomic<int64_t> now{1000};
  SessionManager small(2, [&] { return now.load(); });
  testsupport::LogCapture log;
  auto a = small.getSession(Id("a", "r", 0));
  auto b = small.getSession(Id("b", "r", 0));
  small.getSession(Id("c", "r", 0));
  EXPECT_EQ(small.size(), 2u);
  EXPECT_TRUE(log.contains("Session store full (2 sessions): dropped the 1 least recently used")) << log.text();
  EXPECT_EQ(small.getSession(Id("c", "r", 0))->getId().sessionId, "c");
  // This lookup is itself a miss in a full store, so it evicts "b" and starts the unlogged count
  // at 1. The five ids below raise it to 6, and "y" makes it 7.
  EXPECT_NE(small.getSession(Id("a", "r", 0)), a) << "the least recently used one went";
  // More drops within the log period are counted and logged together once it is over.
  for (int i = 0; i < 5; ++i) small.getSession(Id("x" + std::to_string(i), "r", 0));
  EXPECT_EQ(small.size(), 2u);
  EXPECT_FALSE(log.contains("dropped the 6 ")) << log.text();
  // Ten seconds is well under the 100 s idle limit, so the drops counted here come from capacity
  // and not from expiry.
  now += 10;  // one log period later
  small.getSession(Id("y", "r", 0));
  EXPECT_TRUE(log.contains("Session store full (2 sessions): dropped the 7 least recently used")) << log.text();
  EXPECT_NE(small.getSession(Id("b", "r", 0)), b);
}

TEST(SessionManager, ShortKeysKeepShortTextAndDigestLongText) {
  EXPECT_EQ(SessionManager::shortKey(""), "");
  const std::string longest(SessionManager::kMaxSessionIdSize, 'a');
  EXPECT_EQ(SessionManager::shortKey(longest), longest);
  const std::string longer = longest + "b";
  const std::string key = SessionManager::shortKey(longer);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, SessionManager::shortKey(longer)) << "the same text, the same key";
  // The two texts differ only in the character past the size limit, so plain truncation would give
  // them the same key.
  EXPECT_NE(key, SessionManager::shortKey(longest + "c"));
}

TEST(SessionUser, ArchivePosition) {
  SessionUser s(Id("s", "r", 0));
  EXPECT_EQ(s.getArchivePosition(400), 0);
  s.setArchiveStart(50, 100);
  // Start position plus time elapsed since the start: 50 + (400 - 100) = 350.
  EXPECT_EQ(s.getArchivePosition(400), 350);
  EXPECT_EQ(s.getArchiveStartWallClock(), 100);
  // A start of 0 means no archive position, so the answer is 0 and not the 300 elapsed.
  s.setArchiveStart(0, 100);
  EXPECT_EQ(s.getArchivePosition(400), 0);
}

// A time-shifted window that reached the live edge never ends before the one answered
// before, for the keep time from when that one became the newest: a shorter one after that is
// a stream that really ends lower now, and is answered.
TEST(SessionUser, AnswerNoShorterHoldsTheLongerWindowForTheKeepTime) {
  SessionUser s(Id("s", "r", 0));
  const auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  struct Case {
    const char* what;
    std::shared_ptr<int> object;
    uint32_t last;
    int64_t now;
    std::shared_ptr<int> answered;
  };
  // The rows share one session and depend on their order. End 20 becomes the newest at 100, so a
  // keep time of 10 still holds at 110 and is over at 111. The equal window at 108 replaces the
  // answered object without restarting that time; otherwise the row at 111 would still get b.
  const std::vector<Case> cases = {
      {"the first", a, 20, 100, a},
      {"shorter within the keep time", b, 19, 105, a},
      {"as long: answered, the keep time goes on", b, 20, 108, b},
      {"shorter, still within the time since 20 became the newest", c, 18, 110, b},
      {"shorter past the keep time", c, 18, 111, c},
      {"longer", a, 21, 112, a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.answerNoShorter(7, c.object, c.last, c.now, 10), c.answered);
  }
  // Each playlist keeps its own.
  EXPECT_EQ(s.answerNoShorter(8, b, 1, 112, 10), b);
}

}  // namespace
}  // namespace edgecast::session
