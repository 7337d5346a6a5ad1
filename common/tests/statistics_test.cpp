/*
 * Tests statistics documents that registered collectors fill and a background thread rebuilds once
 * per period, in a property-tree form and a JsonCpp form. With the hour-long period a test waits
 * for the thread's first document, registers collectors, calls collect() itself and reads the
 * result through getStatistics. The wait keeps the thread's own first collection from running in
 * the middle of the test. The concurrency tests hold a collector open with a Gate while another
 * thread adds or removes one.
 */
#include "common/statistics/statistics.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/property_tree/json_parser.hpp>
#include <json/reader.h>

#include "common/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using boost::property_tree::ptree;
using namespace std::chrono_literals;

// A period long enough that only the first collection of the thread and the explicit
// collect() calls of a test happen.
constexpr auto kLongPeriod = std::chrono::hours(1);

// The callback writes to locals by reference and they are read straight after the call, so
// getStatistics must have run it by the time it returns; called proves that it did. The text is
// empty until a first document exists.
template <typename Stats>
std::string documentOf(Stats& stats) {
  std::string text;
  bool called = false;
  stats.getStatistics([&](bool ok, std::stringstream& s) {
    EXPECT_TRUE(ok);
    called = true;
    text = s.str();
  });
  EXPECT_TRUE(called);
  return text;
}

// Polls up to 1000 times with 10 ms between tries, about 10 seconds. ADD_FAILURE is used because
// the fatal assertions can't stand in a function that returns a value.
template <typename Stats>
std::string waitForFirstDocument(Stats& stats) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = documentOf(stats);
    if (!text.empty()) return text;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no document was built";
  return {};
}

ptree parse(const std::string& text) {
  std::istringstream in(text);
  ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// A property tree keeps its children in the order of the text, so the index of a key here is its
// place in the document. Repeated keys would show up as separate entries.
std::vector<std::string> topKeys(const std::string& text) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : parse(text)) keys.push_back(key);
  return keys;
}

// Uptime depends on when the test runs, so its digits become N and the rest can be compared
// exactly.
std::string withoutUptime(std::string text) {
  return std::regex_replace(text, std::regex(R"("uptime": "\d+")"), R"("uptime": "N")");
}

TEST(Statistics, FirstDocumentHoldsVersionAndUptimeOnly) {
  statistics::Statistics stats(kLongPeriod);
  std::string text = waitForFirstDocument(stats);
  EXPECT_EQ(withoutUptime(text), "{\n    \"version\": \"1.3.10\",\n    \"uptime\": \"N\"\n}\n");
}

TEST(Statistics, CollectorsFirstThenVersionAndUptime) {
  statistics::Statistics stats(kLongPeriod);
  waitForFirstDocument(stats);
  // Covers the conversions of the property-tree writer: the number 12 comes out as the string
  // "12", the slash is escaped, and children with empty keys become an array.
  stats.addCollector("cache", [](ptree& t) {
    t.put("hits", 12);
    t.put("path", "a/b");
    ptree list;
    list.push_back({"", ptree("x")});
    list.push_back({"", ptree("y")});
    t.add_child("list", list);
  });
  // A collector that adds nothing still appears under its name, with an empty string as its value.
  stats.addCollector("empty", [](ptree&) {});
  ASSERT_TRUE(stats.collect());
  std::string text = documentOf(stats);

  auto keys = topKeys(text);
  ASSERT_EQ(keys.size(), 4u) << text;
  // The two collectors come before these keys; their order among themselves isn't checked.
  EXPECT_EQ(keys[2], "version");
  EXPECT_EQ(keys[3], "uptime");
  EXPECT_NE(withoutUptime(text).find("    \"cache\": {\n"
                                     "        \"hits\": \"12\",\n"
                                     "        \"path\": \"a\\/b\",\n"
                                     "        \"list\": [\n"
                                     "            \"x\",\n"
                                     "            \"y\"\n"
                                     "        ]\n"
                                     "    },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    \"empty\": \"\",\n"), std::string::npos) << text;
  EXPECT_EQ(parse(text).get<std::string>("version"), "1.3.10");
}

TEST(Statistics, AddReplaceAndRemoveTakeEffectAtTheNextCollection) {
  statistics::Statistics stats(kLongPeriod);
  waitForFirstDocument(stats);
  stats.addCollector("a", [](ptree& t) { t.put("n", 1); });
  EXPECT_EQ(topKeys(documentOf(stats)).size(), 2u);  // not before the next collection
  ASSERT_TRUE(stats.collect());
  EXPECT_EQ(parse(documentOf(stats)).get<int>("a.n"), 1);

  // A second collector under the same name replaces the first. The tree is built anew in each
  // collection, so the old value a.n is gone too.
  stats.addCollector("a", [](ptree& t) { t.put("m", 2); });
  ASSERT_TRUE(stats.collect());
  auto tree = parse(documentOf(stats));
  EXPECT_EQ(tree.count("a"), 1u);
  EXPECT_EQ(tree.get<int>("a.m"), 2);
  EXPECT_FALSE(tree.get_optional<int>("a.n"));

  stats.removeCollector("a");
  // Removing a name that isn't registered does nothing.
  stats.removeCollector("never-registered");
  ASSERT_TRUE(stats.collect());
  EXPECT_EQ(parse(documentOf(stats)).count("a"), 0u);
}

TEST(Statistics, DottedNameNests) {
  statistics::Statistics stats(kLongPeriod);
  // The dot separates levels in a property-tree path, so this name produces an object inside an
  // object. The test doesn't wait for the first document, since a collection that starts after
  // this call includes the collector, whichever thread runs it.
  stats.addCollector("outer.inner", [](ptree& t) { t.put("v", 3); });
  ASSERT_TRUE(stats.collect());
  EXPECT_EQ(parse(documentOf(stats)).get<int>("outer.inner.v"), 3);
}

TEST(Statistics, ThrowingCollectorKeepsThePreviousDocumentAndIsLogged) {
  // Declared before stats, so the capture is still in place while the statistics thread is being
  // shut down.
  const ::testsupport::LogCapture captured;
  statistics::Statistics stats(kLongPeriod);
  waitForFirstDocument(stats);
  stats.addCollector("good", [](ptree& t) { t.put("v", 1); });
  ASSERT_TRUE(stats.collect());
  std::string before = documentOf(stats);

  stats.addCollector("bad", [](ptree&) { throw std::runtime_error("disk gone"); });
  // One failing collector discards the whole collection, the good one's part included. Even the
  // uptime stays that of the earlier document, which is why the texts can be compared without
  // masking it.
  EXPECT_FALSE(stats.collect());
  EXPECT_EQ(documentOf(stats), before);

  // A tree that the JSON writer can't represent (a value and children at once).
  stats.addCollector("bad", [](ptree& t) {
    t.put_value("x");
    t.put("child", 1);
  });
  // This time the collector itself succeeds and the failure comes from writing the tree, hence the
  // different message checked below.
  EXPECT_FALSE(stats.collect());
  EXPECT_EQ(documentOf(stats), before);

  stats.removeCollector("bad");
  EXPECT_TRUE(stats.collect());  // the registry lock was released

  const std::string log = captured.text();
  EXPECT_NE(log.find("Statistics collector bad failed: disk gone\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Can't write statistics: "), std::string::npos) << log;
}

// A collector that waits inside the collection until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // The flags stay true once set, so a notification sent before the other side waits isn't lost.
  // It also means a Gate holds a collector back only once.
  bool entered = false;
  bool released = false;
  bool finished = false;
  void enterAndWait() {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
    // Set while the collector is still inside the collection, so a thread that sees true knows the
    // waiting is over.
    finished = true;
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    // One condition variable serves both waits, for entered and for released. Notifying a single
    // waiter could wake the wrong one.
    cv.notify_all();
  }
  bool isFinished() {
    std::lock_guard<std::mutex> lock(m);
    return finished;
  }
};

TEST(Statistics, RemoveDuringACollectionWaitsForItAndThenIsFinal) {
  statistics::Statistics stats(kLongPeriod);
  waitForFirstDocument(stats);
  Gate gate;
  std::atomic<int> calls{0};
  stats.addCollector("slow", [&](ptree& t) {
    ++calls;
    gate.enterAndWait();
    t.put("done", 1);
  });
  // The async policy forces a new thread. A deferred call would not start until get(), and
  // waitEntered would wait for ever.
  auto collection = std::async(std::launch::async, [&] { return stats.collect(); });
  gate.waitEntered();

  // Starts as true, so the check below fails unless the removal thread really stored false.
  std::atomic<bool> collectorWasRunning{true};
  std::atomic<pid_t> remover{0};
  auto removal = std::async(std::launch::async, [&] {
    // Publishes the kernel thread id, which threadAsleep needs; 0 means that the thread hasn't
    // started yet.
    remover = ::gettid();
    stats.removeCollector("slow");
    collectorWasRunning = !gate.isFinished();
  });
  // The removal blocks on the registry while the collector runs.
  EXPECT_TRUE(testsupport::waitUntil([&] { return remover != 0 && testsupport::threadAsleep(remover); }, 30s));
  // Must come before the two get() calls: the collection waits for the gate and the removal waits
  // for the collection.
  gate.release();
  removal.get();
  EXPECT_TRUE(collection.get());
  EXPECT_FALSE(collectorWasRunning.load());
  // The collection that was under way keeps the collector's result, even though the removal was
  // requested before it ended.
  EXPECT_EQ(parse(documentOf(stats)).get<int>("slow.done"), 1);

  ASSERT_TRUE(stats.collect());
  // Still one call after another collection, so nothing calls the collector once removeCollector
  // has returned. Callers can then free what it refers to.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(parse(documentOf(stats)).count("slow"), 0u);
}

TEST(Statistics, AddDuringACollectionAppearsInTheNextDocument) {
  statistics::Statistics stats(kLongPeriod);
  waitForFirstDocument(stats);
  Gate gate;
  stats.addCollector("slow", [&](ptree&) { gate.enterAndWait(); });
  auto collection = std::async(std::launch::async, [&] { return stats.collect(); });
  gate.waitEntered();
  std::atomic<pid_t> adder{0};
  auto addition = std::async(std::launch::async, [&] {
    adder = ::gettid();
    stats.addCollector("late", [](ptree& t) { t.put("v", 1); });
  });
  // The addition waits for the collection, or is already done.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return adder != 0 && (testsupport::threadAsleep(adder) || addition.wait_for(0s) == std::future_status::ready); },
      30s));
  gate.release();
  addition.get();
  ASSERT_TRUE(collection.get());
  // The collection began before the addition, so its document lacks "late" whether the addition
  // waited or went through at once.
  EXPECT_EQ(parse(documentOf(stats)).count("late"), 0u);
  stats.removeCollector("slow");
  ASSERT_TRUE(stats.collect());
  EXPECT_EQ(parse(documentOf(stats)).get<int>("late.v"), 1);
}

TEST(Statistics, ThreadCollectsPeriodicallyAndIsNamed) {
  statistics::Statistics stats(20ms);
  std::atomic<int> calls{0};
  // The collector runs on the statistics thread while the test reads the counter, hence the
  // atomic.
  stats.addCollector("count", [&](ptree& t) { t.put("n", ++calls); });
  for (int i = 0; i < 1000 && calls < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(calls.load(), 3);

  bool named = false;
  // Linux lists the threads of a process under /proc/self/task, with the name of each in its comm
  // file. An entry whose comm can't be opened fails at getline and is skipped.
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "statistics") named = true;
    }
    closedir(dir);
  }
  EXPECT_TRUE(named);
}

TEST(Statistics, DestructionWhileSleepingReturns) {
  // With an hour-long period a destructor that waited out the sleep would hang the test.
  auto stats = std::make_unique<statistics::Statistics>(kLongPeriod);
  waitForFirstDocument(*stats);
  // On a thread of its own, so that a destructor that hangs fails the test instead.
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  // The detached thread may outlive the test, so it owns both the statistics object and a share of
  // the flag. The lambda is mutable because reset() changes its captured pointer.
  std::thread([stats = std::move(stats), destroyed]() mutable {
    stats.reset();
    *destroyed = true;
  }).detach();
  EXPECT_TRUE(::testsupport::waitUntil([&] { return destroyed->load(); }, std::chrono::seconds(5)));
}

TEST(JsonStatistics, DocumentIsStyledWithTabsAndSortedMembers) {
  statistics::JsonStatistics stats(kLongPeriod);
  std::string first = waitForFirstDocument(stats);
  // JsonCpp sorts members by name, so uptime comes before version here, and uptime is a bare
  // number instead of a string.
  EXPECT_TRUE(std::regex_match(first, std::regex("\\{\n\t\"uptime\" : \\d+,\n\t\"version\" : \"1\\.3\\.10\"\n\\}\n"))) << first;

  // The dot in "rx.bytes" is an ordinary character of the key in this form and doesn't nest. The
  // cast comes before the shift because 1 << 40 is 1099511627776, too large for a 32-bit int.
  stats.addCollector("resources", [](Json::Value& v) {
    v["b"] = 2;
    v["a"]["rx.bytes"] = Json::UInt64(1) << 40;
  });
  stats.addCollector("platform", [](Json::Value& v) { v["uptime"] = 5; });
  ASSERT_TRUE(stats.collect());
  std::string text = documentOf(stats);
  std::string expected =
      "{\n"
      "\t\"platform\" : \n"
      "\t{\n"
      "\t\t\"uptime\" : 5\n"
      "\t},\n"
      "\t\"resources\" : \n"
      "\t{\n"
      "\t\t\"a\" : \n"
      "\t\t{\n"
      "\t\t\t\"rx.bytes\" : 1099511627776\n"
      "\t\t},\n"
      "\t\t\"b\" : 2\n"
      "\t},\n"
      "\t\"uptime\" : N,\n"
      "\t\"version\" : \"1.3.10\"\n"
      "}\n";
  // The pattern needs a comma after the digits. The platform's own uptime is the last member of
  // its object and has none, so its 5 stays and only the top-level value is masked.
  EXPECT_EQ(std::regex_replace(text, std::regex(R"("uptime" : \d+,)"), "\"uptime\" : N,"), expected);

  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  ASSERT_TRUE(Json::parseFromStream(builder, in, &parsed, &errors)) << errors;
  EXPECT_TRUE(parsed["uptime"].isIntegral());
}

TEST(JsonStatistics, ThrowingCollectorKeepsThePreviousDocument) {
  statistics::JsonStatistics stats(kLongPeriod);
  std::string before = waitForFirstDocument(stats);
  // An int isn't derived from std::exception, so a handler for that type alone would let it escape
  // from collect().
  stats.addCollector("bad", [](Json::Value&) { throw 42; });
  EXPECT_FALSE(stats.collect());
  EXPECT_EQ(documentOf(stats), before);
}

}  // namespace
