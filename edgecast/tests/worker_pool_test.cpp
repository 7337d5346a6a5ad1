// The worker pool and the joining of concurrent tasks for one key.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "edgecast/src/common/cached_task_manager.h"
#include "edgecast/src/common/worker_pool.h"

namespace edgecast {
namespace {

using namespace std::chrono_literals;

// Counts down to zero; wait() is bounded so a fault fails instead of hanging.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Notifying with the mutex held keeps a waiter from returning, and destroying the latch,
    // before notify_all has finished.
    if (--count_ <= 0) cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a count that reached zero before the call as well as spurious wakeups;
    // the result is false only when the limit passes with the count still above zero.
    return cv_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_. It may go below zero, so extra countDown() calls do no harm.
  int count_;
};

TEST(WorkerPool, RunsJobsOnItsOwnThreadsInPostOrder) {
  // A single thread makes the order checkable: with more, jobs started in order could still reach
  // push_back out of order.
  common::WorkerPool pool(1);
  std::mutex mutex;
  std::vector<int> order;
  std::thread::id poster = std::this_thread::get_id();
  std::atomic<bool> onPoster{false};
  Latch done(20);
  for (int i = 0; i < 20; ++i) {
    // i is copied because the loop variable moves on before the job runs.
    pool.post([&, i] {
      if (std::this_thread::get_id() == poster) onPoster = true;
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      // Counting down after push_back means that once wait() returns, all 20 entries are in place
      // and order can be read without its mutex.
      done.countDown();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(onPoster);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(WorkerPool, RunsAsManyJobsAtOnceAsItHasThreads) {
  common::WorkerPool pool(4);
  // Each job blocks after counting down, so the count reaches zero only if all four are running
  // together; with three threads it would stop at 1 and the wait would time out.
  Latch allStarted(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    pool.post([&, released] {
      allStarted.countDown();
      released.wait();
    });
  }
  // EXPECT rather than ASSERT, so that a timeout still goes on to set_value and frees the blocked
  // jobs.
  EXPECT_TRUE(allStarted.wait()) << "four blocking jobs did not run side by side";
  release.set_value();
}

TEST(WorkerPool, ReleaseDrainsFollowUpJobsAndSurvivesThrowingOnes) {
  std::atomic<int> ran{0};
  {
    common::WorkerPool pool(3);
    // Each job posts a follow-up three levels deep; one in three throws after posting.
    std::function<void(int)> job = [&](int depth) {
      // Counted before the throw, so a failing job is included in the total.
      ++ran;
      // Posting comes before the throw, so a failure at depth 1 does not cut its chain short.
      if (depth < 3) pool.post([&, depth] { job(depth + 1); });
      if (depth == 1) throw std::runtime_error("job failed");
    };
    for (int i = 0; i < 10; ++i) pool.post([&] { job(0); });
    pool.release();
    // Ten chains run at depths 0, 1, 2 and 3: 10 * 4 = 40.
    EXPECT_EQ(ran.load(), 40) << "release returned before every follow-up had run";

    // Released: later posts are dropped, not run and not crashing.
    pool.post([&] { ++ran; });
  }
  // Checked again after the pool's destructor, which must not run the dropped job either.
  EXPECT_EQ(ran.load(), 40);
}


// A delayed job runs not before its delay, and jobs posted meanwhile run without waiting
// for it; release() waits for a delayed job that has not come due (and a throwing one does
// not stop the pool).
TEST(WorkerPool, DelayedJobsRunOnceTheirDelayHasPassedAndReleaseWaitsForThem) {
  std::atomic<int> ran{0};
  common::WorkerPool pool(2);
  // Taken before postAfter, so the measured time covers the whole delay and cannot come out short.
  const auto posted = std::chrono::steady_clock::now();
  std::atomic<int64_t> afterMs{-1};
  Latch delayed(1), plain(1);
  pool.postAfter(200ms, [&] {
    afterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted).count();
    delayed.countDown();
  });
  pool.post([&] { plain.countDown(); });
  ASSERT_TRUE(plain.wait());
  ASSERT_TRUE(delayed.wait());
  EXPECT_GE(afterMs.load(), 200);

  // This job falls due before the counting one, so the counter also shows that the pool outlives
  // the exception.
  pool.postAfter(100ms, [&] { throw std::runtime_error("job failed"); });
  pool.postAfter(150ms, [&] { ++ran; });
  pool.release();
  EXPECT_EQ(ran.load(), 1) << "release returned before the delayed job had run";
}
using Manager = common::CachedTaskManager<std::string, int>;

TEST(CachedTaskManager, LaterCallersJoinTheRunningTask) {
  Manager manager(-1);
  Manager::Completion pending;
  int tasksRun = 0;
  std::vector<std::pair<bool, int>> answers;
  auto task = [&](Manager::Completion const& complete) {
    ++tasksRun;
    // Keeping a copy of the completion leaves the task running after runTask returns, so the next
    // calls find it and join.
    pending = complete;
  };
  auto callback = [&](bool first, int const& result) { answers.emplace_back(first, result); };

  manager.runTask("a", task, callback);
  manager.runTask("a", task, callback);
  manager.runTask("a", task, callback);
  EXPECT_EQ(tasksRun, 1);
  EXPECT_TRUE(answers.empty());
  // One completion answers all three callers, in the order they asked and before it returns; only
  // the caller that started the task gets true.
  pending(7);
  EXPECT_EQ(answers, (std::vector<std::pair<bool, int>>{{true, 7}, {false, 7}, {false, 7}}));
  EXPECT_EQ(manager.running(), 0u);

  // A key whose task has completed starts a new one.
  manager.runTask("a", task, callback);
  // The earlier 7 is not replayed: results are shared among joined callers, not kept for later
  // ones.
  EXPECT_EQ(tasksRun, 2);
  pending(8);
  EXPECT_EQ(answers.back(), (std::pair<bool, int>{true, 8}));
}

TEST(CachedTaskManager, SynchronousCompletionAnswersInsideRunTask) {
  Manager manager;
  // A default id matches no running thread, so the comparison below fails if the callback never
  // ran.
  std::thread::id answeredOn;
  bool wasFirst = false;
  manager.runTask(
      "k", [](Manager::Completion const& complete) { complete(3); },
      [&](bool first, int const&) {
        wasFirst = first;
        answeredOn = std::this_thread::get_id();
      });
  EXPECT_TRUE(wasFirst);
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_EQ(manager.running(), 0u);
}

TEST(CachedTaskManager, CallbackMayStartTheNextTaskForTheSameKey) {
  Manager manager;
  int tasksRun = 0;
  std::vector<int> results;
  manager.runTask(
      "k",
      [&](Manager::Completion const& complete) {
        ++tasksRun;
        complete(1);
      },
      [&](bool, int const& r) {
        results.push_back(r);
        // Re-enters the manager from inside a callback. The finished task must already be
        // unregistered, or this call would join it instead of starting its own, and a lock held
        // around callbacks could block here.
        manager.runTask(
            "k",
            [&](Manager::Completion const& complete) {
              ++tasksRun;
              complete(2);
            },
            [&](bool first, int const& r2) {
              EXPECT_TRUE(first);
              results.push_back(r2);
            });
      });
  EXPECT_EQ(tasksRun, 2);
  EXPECT_EQ(results, (std::vector<int>{1, 2}));
}

TEST(CachedTaskManager, SecondCompletionAndLostCompletion) {
  // The -1 is the result that waiters get when a completion is dropped uncalled.
  Manager manager(-1);
  int calls = 0;
  Manager::Completion kept;
  manager.runTask(
      "twice", [&](Manager::Completion const& complete) { kept = complete; },
      [&](bool, int const&) { ++calls; });
  kept(1);
  kept(2);  // logged as not found, calls nothing
  EXPECT_EQ(calls, 1);

  // A task that drops its completion: the waiters get the lost result instead of waiting.
  std::vector<int> results;
  // Nothing copies the completion, so it is gone once the task returns and the callback gets -1
  // before runTask does.
  manager.runTask(
      "lost", [](Manager::Completion const&) {}, [&](bool, int const& r) { results.push_back(r); });
  EXPECT_EQ(results, std::vector<int>{-1});
  EXPECT_EQ(manager.running(), 0u);
}

TEST(CachedTaskManager, DestroyedManagerDropsWaitersWithoutCallingThem) {
  // Declared outside the block so that the completion outlives the manager.
  Manager::Completion kept;
  int calls = 0;
  {
    Manager manager;
    manager.runTask(
        "k", [&](Manager::Completion const& complete) { kept = complete; }, [&](bool, int const&) { ++calls; });
  }
  kept(5);
  // Letting go of the last copy is the lost-completion path, which must not reach the waiter
  // either.
  kept = nullptr;
  EXPECT_EQ(calls, 0);
}

TEST(CachedTaskManager, ManyThreadsOneTaskOnThePool) {
  common::WorkerPool pool(8);
  Manager manager;
  std::atomic<int> tasksRun{0};
  std::atomic<int> firsts{0};
  std::atomic<int> answered{0};
  Latch allAsked(32);
  Latch allAnswered(32);
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      manager.runTask(
          "live",
          [&, started](Manager::Completion const& complete) {
            ++tasksRun;
            // The completion is copied because the job outlives the task's reference to it.
            pool.post([complete, started] {
              started.wait();  // completes only after every caller has asked
              complete(42);
            });
          },
          [&](bool first, int const& r) {
            if (first) ++firsts;
            if (r == 42) ++answered;
            allAnswered.countDown();
          });
      // Reached after runTask has returned, so at zero all 32 callers are registered and none can
      // arrive late and start a second task.
      allAsked.countDown();
    });
  }
  ASSERT_TRUE(allAsked.wait());
  go.set_value();
  ASSERT_TRUE(allAnswered.wait());
  for (auto& t : threads) t.join();
  // One caller starts the task and the other 31 join it, yet all 32 get 42.
  EXPECT_EQ(tasksRun.load(), 1);
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(answered.load(), 32);
}

}  // namespace
}  // namespace edgecast
