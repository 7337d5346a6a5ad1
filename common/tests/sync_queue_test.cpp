/*
 * Checks a queue shared between threads: push returns the new length, and pop waits up to a limit
 * or until a stop token fires, writing its output only when it takes an item. Where a pop has to
 * block, it runs on a thread of its own and the join gets 30 seconds through finishWithin.
 */
#include "common/concurrency/sync_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>

#include "tests/support/wait.h"

namespace {

TEST(SyncQueue, EmptyPopTimesOutAndLeavesOutAlone) {
  concurrency::SyncQueue<std::string> queue;
  std::string out = "unchanged";
  EXPECT_FALSE(queue.pop(out, 50));
  EXPECT_EQ(out, "unchanged");
  EXPECT_FALSE(queue.pop(out, 0));
}

TEST(SyncQueue, PushWakesAWaitingPop) {
  concurrency::SyncQueue<std::string> queue;
  std::string out;
  bool popped = false;
  // The pop waits far longer than the test would run, so only the push can end it.
  std::atomic<pid_t> consumerId{0};
  std::thread consumer([&] {
    // The id is stored just before the pop, so the test can wait until this thread sleeps. The
    // push then meets a waiting pop and not merely a filled queue.
    consumerId = ::gettid();
    popped = queue.pop(out, 600000);
  });
  EXPECT_TRUE(testsupport::waitUntil([&] { return consumerId != 0 && testsupport::threadAsleep(consumerId); },
                                     std::chrono::seconds(30)));
  queue.push("line");
  testsupport::finishWithin(std::chrono::seconds(30), "a pop woken by a push", [&] { consumer.join(); });
  EXPECT_TRUE(popped);
  EXPECT_EQ(out, "line");
}

TEST(SyncQueue, ItemsComeOutInPushOrder) {
  concurrency::SyncQueue<std::vector<int>> queue;
  EXPECT_EQ(queue.push({1}), 1u);
  EXPECT_EQ(queue.push({2, 2}), 2u);
  EXPECT_EQ(queue.push({3}), 3u);
  // Starts longer than the items, so a pop that kept old elements would show.
  std::vector<int> out{9, 9, 9};
  ASSERT_TRUE(queue.pop(out, 0));
  EXPECT_EQ(out, std::vector<int>{1});
  ASSERT_TRUE(queue.pop(out, 0));
  EXPECT_EQ(out, (std::vector<int>{2, 2}));
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.pop(out, 0));
  EXPECT_EQ(queue.push({4}), 1u);
}

TEST(SyncQueue, ManyProducersLoseNothing) {
  concurrency::SyncQueue<int> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&queue, p] {
      // The value carries producer and sequence: 2005 is item 5 of producer 2, which the division
      // and remainder by 1000 below recover.
      for (int i = 0; i < 1000; ++i) queue.push(p * 1000 + i);
    });
  }
  // -1 lets item 0 of a producer pass the strict comparison.
  std::vector<int> lastOf(4, -1);
  int value = 0;
  for (int n = 0; n < 4000; ++n) {
    ASSERT_TRUE(queue.pop(value, 10000));
    const int p = value / 1000;
    EXPECT_GT(value % 1000, lastOf[p]);  // each producer's items keep their order
    lastOf[p] = value % 1000;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.size(), 0u);
}

TEST(SyncQueue, PopWithAStopTokenWaitsUntilAnItemOrTheStop) {
  concurrency::SyncQueue<std::string> queue;
  std::stop_source source;
  std::string out = "unchanged";
  bool popped = true;
  std::thread consumer([&] { popped = queue.pop(out, source.get_token()); });
  // May run before or after the consumer starts to wait; the pop has to end in both orders.
  source.request_stop();  // the only thing that can end this wait
  testsupport::finishWithin(std::chrono::seconds(30), "a pop ended by its stop token", [&] { consumer.join(); });
  EXPECT_FALSE(popped);
  EXPECT_EQ(out, "unchanged");

  // Items already queued are still handed out under a stopped token, then it reports stop.
  queue.push("a");
  EXPECT_TRUE(queue.pop(out, source.get_token()));
  EXPECT_EQ(out, "a");
  EXPECT_FALSE(queue.pop(out, source.get_token()));

  // A stop request can't be withdrawn, so a wait that a push should end needs a new source.
  std::stop_source running;
  std::thread late([&] { popped = queue.pop(out, running.get_token()); });
  queue.push("b");
  testsupport::finishWithin(std::chrono::seconds(30), "a pop under a stop token woken by a push", [&] { late.join(); });
  EXPECT_TRUE(popped);
  EXPECT_EQ(out, "b");
}

}  // namespace
