#include "common/cache/lru_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Cache = cache::LruCache<std::string, int>;

// The keys the cache still holds, probed with peek so that the probe itself changes nothing.
std::vector<std::string> held(const Cache& cache, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  int value = 0;
  for (const auto& key : keys) {
    if (cache.peek(key, value)) out.push_back(key);
  }
  return out;
}

TEST(LruCache, MissLeavesTheValueAlone) {
  Cache cache(2);
  int value = 7;
  EXPECT_FALSE(cache.get("a", value));
  EXPECT_FALSE(cache.peek("a", value));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LruCache, LeastRecentlyUsedGoesFirst) {
  Cache cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  cache.put("c", 3);
  EXPECT_EQ(held(cache, {"a", "b", "c"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LruCache, GetRefreshesAndPeekDoesNot) {
  Cache cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  int value = 0;
  ASSERT_TRUE(cache.get("a", value));  // "a" is now the most recent: "b" goes next
  EXPECT_EQ(value, 1);
  cache.put("c", 3);
  EXPECT_EQ(held(cache, {"a", "b", "c"}), (std::vector<std::string>{"a", "c"}));

  ASSERT_TRUE(cache.peek("a", value));  // no refresh: "a" is still the oldest
  cache.put("d", 4);
  EXPECT_EQ(held(cache, {"a", "c", "d"}), (std::vector<std::string>{"c", "d"}));
}

TEST(LruCache, PutOfAKnownKeyReplacesAndRefreshes) {
  Cache cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  cache.put("a", 10);
  cache.put("c", 3);
  int value = 0;
  ASSERT_TRUE(cache.peek("a", value));
  EXPECT_EQ(value, 10);
  EXPECT_EQ(held(cache, {"a", "b", "c"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LruCache, EraseForgetsAndFreesRoom) {
  Cache cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  cache.erase("a");
  cache.erase("missing");
  EXPECT_EQ(cache.size(), 1u);
  cache.put("c", 3);
  EXPECT_EQ(held(cache, {"a", "b", "c"}), (std::vector<std::string>{"b", "c"}));
}

TEST(LruCache, CapacityZeroKeepsEverything) {
  Cache cache;
  for (int i = 0; i < 1000; ++i) cache.put(std::to_string(i), i);
  EXPECT_EQ(cache.size(), 1000u);
  int value = -1;
  ASSERT_TRUE(cache.peek("0", value));
  EXPECT_EQ(value, 0);
}

TEST(LruCache, RemoveOldestIfTestsOnlyTheLeastRecentlyUsed) {
  Cache cache;
  for (const char* key : {"a", "b", "c"}) cache.put(key, 1);
  int value = 0;
  cache.get("a", value);  // order now a, c, b
  std::vector<std::string> tested;
  auto record = [&](bool answer) {
    return [&tested, answer](const std::string& key, const int&) {
      tested.push_back(key);
      return answer;
    };
  };
  EXPECT_EQ(cache.removeOldestIf(record(false)), 3u);
  EXPECT_EQ(cache.removeOldestIf(record(true)), 2u);
  EXPECT_EQ(cache.removeOldestIf(record(true)), 1u);
  EXPECT_EQ(tested, (std::vector<std::string>{"b", "b", "c"}));
  EXPECT_EQ(held(cache, {"a", "b", "c"}), std::vector<std::string>{"a"});
  cache.clear();
  EXPECT_EQ(cache.removeOldestIf(record(true)), 0u);
  EXPECT_EQ(tested.size(), 3u) << "an empty cache tests nothing";
}

TEST(LruCache, NewCapacityAppliesAtTheNextInsertion) {
  Cache cache(4);
  for (const char* key : {"a", "b", "c", "d"}) cache.put(key, 1);
  cache.setCapacity(2);
  EXPECT_EQ(cache.size(), 4u);
  cache.put("a", 2);  // a known key: nothing is trimmed
  EXPECT_EQ(cache.size(), 4u);
  cache.put("e", 1);
  EXPECT_EQ(held(cache, {"a", "b", "c", "d", "e"}), (std::vector<std::string>{"a", "e"}));
}

// A weight limit keeps the sum of the weights within it, by insertion and by a later new
// weight; the count bound still holds beside it.
TEST(LruCache, WeightLimitKeepsTheSumWithinIt) {
  Cache cache(10, 100);
  cache.put("a", 1, 40);
  cache.put("b", 2, 40);
  EXPECT_EQ(cache.weight(), 80u);
  cache.put("c", 3, 30);  // 110: the least recently used goes
  EXPECT_EQ(held(cache, {"a", "b", "c"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(cache.weight(), 70u);

  // An entry that grows after it was put (a segment whose output was built later).
  int value = 0;
  ASSERT_TRUE(cache.get("b", value));  // b is now the most recent
  EXPECT_TRUE(cache.reweigh("b", 90, [](int v) { return v == 2; }));
  EXPECT_EQ(held(cache, {"a", "b", "c"}), (std::vector<std::string>{"b"}));
  EXPECT_EQ(cache.weight(), 90u);
  // A replaced value is left alone.
  EXPECT_FALSE(cache.reweigh("b", 10, [](int v) { return v == 7; }));
  EXPECT_FALSE(cache.reweigh("z", 10, [](int) { return true; }));

  // One entry heavier than the limit is not kept.
  cache.put("d", 4, 101);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.weight(), 0u);

  // erase, removeOldestIf and clear give the weight back.
  cache.put("e", 5, 10);
  cache.put("f", 6, 20);
  cache.erase("e");
  EXPECT_EQ(cache.weight(), 20u);
  cache.removeOldestIf([](const std::string&, int) { return true; });
  EXPECT_EQ(cache.weight(), 0u);
  cache.put("g", 7, 5);
  cache.clear();
  EXPECT_EQ(cache.weight(), 0u);

  // Limit 0: weights are summed but bound nothing.
  Cache unbounded(0, 0);
  for (int i = 0; i < 5; ++i) unbounded.put(std::to_string(i), i, 1000);
  EXPECT_EQ(unbounded.size(), 5u);
  EXPECT_EQ(unbounded.weight(), 5000u);
}

TEST(LruCache, ConcurrentUseKeepsTheBound) {
  Cache cache(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      int value = 0;
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 32);
        cache.put(key, i);
        cache.get(key, value);
        if (i % 5 == 0) cache.erase(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace
