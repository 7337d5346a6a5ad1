// The copies of what was served that edgecast answers again while no storage answers: found
// by their request, kept while served, and bounded by time and by weight.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "edgecast/src/resource/served_copies.h"

namespace edgecast::resource {
namespace {

std::atomic<uint64_t> now{1000};
uint64_t clock() { return now.load(); }

// Keeps `text` under `key` with a keeper of its own.
void keep(ServedCopies& copies, const std::string& key, const std::string& text) {
  auto kept = std::make_shared<const std::string>(text);
  const std::string_view bytes(*kept);
  copies.keep(key, std::move(kept), bytes);
}

std::string found(ServedCopies& copies, const std::string& key) {
  auto copy = copies.find(key);
  return copy ? std::string(copy->bytes) : "<none>";
}

TEST(ServedCopies, FindsWhatWasKeptByItsKeyAndTheLastKeptCopy) {
  ServedCopies copies;
  keep(copies, "init/1/100/0", "first init");
  keep(copies, "vtt/3/100/fmp4", "cues");
  EXPECT_EQ(found(copies, "init/1/100/0"), "first init");
  EXPECT_EQ(found(copies, "vtt/3/100/fmp4"), "cues");
  EXPECT_EQ(found(copies, "vtt/3/100/ts"), "<none>");
  keep(copies, "init/1/100/0", "second");
  EXPECT_EQ(found(copies, "init/1/100/0"), "second");
  EXPECT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies.bytes(), std::string("second").size() + 4);
  // Nothing to answer with is not kept.
  keep(copies, "empty", "");
  EXPECT_EQ(found(copies, "empty"), "<none>");
  copies.clear();
  EXPECT_EQ(found(copies, "init/1/100/0"), "<none>");
  EXPECT_EQ(copies.bytes(), 0u);
}

TEST(ServedCopies, ACopyOutlivesItsCallerAndIsHeldByWhoeverFoundIt) {
  ServedCopies copies;
  keep(copies, "k", "bytes");
  auto copy = copies.find("k");
  ASSERT_TRUE(copy);
  copies.clear();
  EXPECT_EQ(copy->bytes, "bytes");  // still alive through its keeper
}

// A copy goes once it has not been served for the keep time; every find serves it again.
TEST(ServedCopies, ACopyNotServedForTheKeepTimeGoes) {
  ServedCopies copies(1024, 60);
  copies.setClockForTesting(&clock);
  now = 1000;
  keep(copies, "served again", "a");
  keep(copies, "left alone", "b");
  now = 1050;
  EXPECT_EQ(found(copies, "served again"), "a");
  now = 1060;
  EXPECT_EQ(found(copies, "left alone"), "b");  // 60 s: still kept
  now = 1061;
  EXPECT_EQ(found(copies, "served again"), "a");  // found at 1050
  now = 1121;
  EXPECT_EQ(found(copies, "left alone"), "<none>");  // last served at 1060
  EXPECT_EQ(found(copies, "served again"), "a");     // at 1061
  EXPECT_EQ(copies.size(), 1u);
}

// Whether a copy is kept is asked without serving it: the copy still goes at its time.
TEST(ServedCopies, AskingWhetherACopyIsKeptDoesNotServeIt) {
  ServedCopies copies(1024, 60);
  copies.setClockForTesting(&clock);
  now = 1000;
  keep(copies, "k", "a");
  EXPECT_FALSE(copies.holds("other"));
  now = 1060;
  EXPECT_TRUE(copies.holds("k"));
  now = 1061;
  EXPECT_FALSE(copies.holds("k"));
  EXPECT_EQ(found(copies, "k"), "<none>");
}

// Over the byte limit the least recently served go first; a copy of more than a quarter of
// the limit is never kept.
TEST(ServedCopies, TheLeastRecentlyServedGoFirstOverTheByteLimit) {
  ServedCopies copies(100, 600);
  copies.setClockForTesting(&clock);
  now = 1000;
  const std::string twenty(20, 'x');
  for (int i = 0; i < 5; ++i) keep(copies, "c" + std::to_string(i), twenty);
  EXPECT_EQ(copies.bytes(), 100u);
  EXPECT_EQ(found(copies, "c0"), twenty);  // served: now the most recent
  keep(copies, "c5", twenty);
  EXPECT_EQ(copies.bytes(), 100u);
  EXPECT_EQ(found(copies, "c1"), "<none>");
  for (const char* key : {"c0", "c2", "c3", "c4", "c5"}) EXPECT_EQ(found(copies, key), twenty) << key;
  keep(copies, "large", std::string(26, 'y'));
  EXPECT_EQ(found(copies, "large"), "<none>");
  EXPECT_EQ(copies.size(), 5u);
  keep(copies, "quarter", std::string(25, 'z'));
  EXPECT_EQ(found(copies, "quarter"), std::string(25, 'z'));
  EXPECT_LE(copies.bytes(), 100u);
}

// The copies of every resource share one store and its bound: many resources keep no more
// than the store's limit together, the least recently served of any resource go first, and
// each resource clears (or, gone, drops) only its own.
TEST(ServedCopies, OneBoundHoldsForTheCopiesOfEveryResource) {
  auto store = std::make_shared<ServedCopyStore>(1000, 600);
  store->setClockForTesting(&clock);
  now = 1000;
  std::vector<std::unique_ptr<ServedCopies>> resources;
  const std::string init(200, 'i');
  for (int r = 0; r < 50; ++r) {
    resources.push_back(std::make_unique<ServedCopies>(store));
    for (int k = 0; k < 4; ++k) keep(*resources.back(), "init/" + std::to_string(k), init);
    EXPECT_LE(store->totalBytes(), 1000u);
  }
  EXPECT_EQ(store->totalBytes(), 1000u);
  // The newest five copies are those of the last two resources.
  for (int r = 0; r < 48; ++r) EXPECT_EQ(resources[r]->size(), 0u) << r;
  EXPECT_EQ(resources[48]->size(), 1u);
  EXPECT_EQ(resources[49]->size(), 4u);
  EXPECT_EQ(found(*resources[48], "init/3"), init);
  // Served again, resource 48's copy outlives those of 49 that were served before it.
  keep(*resources[0], "init/0", init);
  EXPECT_EQ(found(*resources[48], "init/3"), init);
  EXPECT_EQ(found(*resources[49], "init/0"), "<none>");
  // One key in two resources is two copies.
  keep(*resources[1], "init/3", "other");
  EXPECT_EQ(found(*resources[48], "init/3"), init);
  EXPECT_EQ(found(*resources[1], "init/3"), "other");

  const size_t before = store->totalBytes();
  const size_t own = resources[48]->bytes();
  resources[48]->clear();
  EXPECT_EQ(store->totalBytes(), before - own);
  EXPECT_EQ(found(*resources[1], "init/3"), "other");
  const size_t ofFirst = resources[0]->bytes();
  resources[0].reset();
  EXPECT_EQ(store->totalBytes(), before - own - ofFirst);
}

}  // namespace
}  // namespace edgecast::resource
