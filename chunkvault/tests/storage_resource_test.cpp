#include "chunkvault/src/resource/resource.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "chunkvault/tests/resource_test_support.h"

namespace chunkvault {

using namespace testsupport;
using resource::StorageResource;

namespace {

struct ResourceTest : ::testing::Test {
  Storage storage;
  std::shared_ptr<StorageResource> make(uint64_t depth = 3600, uint64_t fileLimit = 600,
                                        int32_t live = 20, const std::string& model = "mem",
                                        const std::string& rid = "cam") {
    return std::make_shared<StorageResource>(storage.models, rid, depth, fileLimit, live, model,
                                             storage.clock);
  }
  static std::vector<uint64_t> itemTimes(const StorageResource& r) {
    std::vector<uint64_t> out;
    for (auto& item : r.items()) out.push_back(item->startTime());
    return out;
  }
};

TEST_F(ResourceTest, NewItemsBeginAtASequenceChangeAfterTheFileLimit) {
  struct Case {
    const char* name;
    double at;           // seconds
    uint32_t sequence;
    const char* suffix;  // data model named by the pushed name (configured name empty)
    size_t items;
    uint32_t first = 1;
  };
  // Each case starts from one item at 1000 s with sequence `first` on track 0, file_limit 600.
  const Case cases[] = {
      {"new sequence within the limit stays", 1600, 2, "", 1},
      {"new sequence past the limit begins an item", 1601, 2, "", 2},
      {"same sequence never splits", 9000, 1, "", 1},
      {"another data model begins an item at once", 1100, 2, "disk", 2},
      // 0 is no number: every such media fragment is a segment of its own.
      {"media fragments numbered 0 past the limit begin an item", 1601, 0, "", 2, 0},
  };
  for (const auto& c : cases) {
    auto r = make(3600, 600, 20, "");
    auto first = fragment("cam", 0, c.first, ticks(1000), ticks(2), "x");
    first.nameSuffix = "mem";
    r->prepareEntry(first);
    auto next = fragment("cam", 0, c.sequence, ticks(c.at), ticks(2), "x");
    next.nameSuffix = *c.suffix ? c.suffix : "mem";
    r->prepareEntry(next);
    EXPECT_EQ(r->itemCount(), c.items) << c.name;
  }
}

TEST_F(ResourceTest, AfterARestartAnItemAtTheSameStartTimeIsReused) {
  auto writer = make(3600, 1, 20, "disk");
  file(*writer, fragment("cam", 0, 1, ticks(1000), ticks(2), "a"));
  auto restarted = make(3600, 1, 20, "disk");
  restarted->indexFromDataModel(storage.models->findExact("disk"));
  auto indexed = restarted->newestItem();
  // A new sequence after the restart begins an item at 1000 s, which already exists; the
  // fragment begins inside the stored one, so it is numbered on from it.
  EXPECT_EQ(file(*restarted, fragment("cam", 0, 5, ticks(1000.5), ticks(2), "b", 7)), 2u);
  EXPECT_EQ(itemTimes(*restarted), (std::vector<uint64_t>{1000}));
  EXPECT_EQ(restarted->newestItem(), indexed);
  EXPECT_EQ(indexed->getEntries()[0].size(), 2u);
}

TEST_F(ResourceTest, MediaSequenceContinuesAcrossSessions) {
  LogCapture log;
  auto r = make();
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "a", 100)), 1u);
  EXPECT_TRUE(log.contains("New session for res: cam track: 0 without stored entries: media sequence from 1"));
  EXPECT_EQ(file(*r, fragment("cam", 0, 2, ticks(1002), ticks(2), "b", 100)), 2u);
  for (uint32_t s = 3; s <= 57; ++s) file(*r, fragment("cam", 0, s, ticks(1000 + 2 * s), ticks(2), "c", 100));
  // The ingest restarts and numbers from 1 again.
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1200), ticks(2), "d", 200)), 58u);
  EXPECT_TRUE(log.contains("Session changed for res: cam track: 0: media sequence 58 numbered on, last: 57, received: 1"));
  EXPECT_EQ(file(*r, fragment("cam", 0, 2, ticks(1202), ticks(2), "e", 200)), 59u);
  // A new resource and a restarted source are ordinary: both lines are at Info, and
  // nothing is a Warning.
  const std::string text = log.text();
  for (const char* line : {"New session for res: cam", "Session changed for res: cam"}) {
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(text.compare(text.rfind('\n', at) + 1, 3, "[I]"), 0) << text;
  }
  EXPECT_TRUE(log.records("WE").empty()) << text;
  // Another connection of the same session goes on where the segments meet.
  r->releaseSource(1);
  EXPECT_EQ(file(*r, fragment("cam", 0, 3, ticks(1204), ticks(2), "f", 200), 2), 60u);
}

// How pushed numbers become stored ones. The storage's numbers never skip where its
// segments meet (every edge reading it then numbers a segment alike, whatever the source's
// keyframes did to the pushed numbers); the pushed number is kept for a track's first
// segment and across a stretch of time nothing was stored for inside one source session,
// where the numbers followed the pushed ones (storages fed alike then number alike); a new
// source session (a new init segment) numbers on from the last one; numbers a pusher must not send are
// numbered on with a Warning naming resource, track and numbers.
TEST_F(ResourceTest, PushedNumbersBecomeStoredNumbers) {
  // The Warnings and Errors about numbers a pusher must not send.
  auto numberWarnings = [](const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& record : log.records("WE"))
      if (record.find("Numbers pushed for") == std::string::npos) out.push_back(record);
    return out;
  };
  constexpr uint32_t kTop = 4294967295u;
  struct Push {
    double at;        // seconds
    double duration;  // seconds
    uint32_t sequence;
    uint32_t stored;
    const char* warning = nullptr;  // what the Warning it gives says, if any
    int32_t session = 5;
    uint16_t track = 0;
    bool init = false;  // an init segment of the track comes first, at the same time
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
  } cases[] = {
      {"a new resource keeps the pushed numbers",
       {{1000, 2, 898765432, 898765432}, {1002, 2, 898765433, 898765433}, {1004, 2, 898765434, 898765434}}},
      {"a packager numbering from 1", {{1000, 2, 1, 1}, {1002, 2, 2, 2}, {1004, 2, 3, 3}}},
      {"keyframes every other cell: pushed numbers skip, stored ones do not",
       {{1000, 4, 500, 500}, {1004, 4, 502, 501}, {1008, 4, 504, 502}, {1012, 4, 506, 503}}},
      {"a cell crossed once in a while: one skip numbered on",
       {{1000, 2.002, 500, 500}, {1002.002, 2.002, 501, 501}, {1004.004, 2.002, 503, 502}, {1006.006, 2.002, 504, 503}}},
      {"video and audio of a 4 s GOP keep one number per span",
       {{1000, 4, 500, 500, nullptr, 5, 1},
        {1000.02, 4, 500, 500, nullptr, 5, 2},
        {1004, 4, 502, 501, nullptr, 5, 1},
        {1004.02, 4, 502, 501, nullptr, 5, 2}}},
      {"a hole inside a session keeps the pushed number",
       {{1000, 2, 500, 500}, {1002, 2, 501, 501}, {1007, 2, 503, 503}, {1009, 2, 504, 504}}},
      {"a hole of half a segment or less is no hole",
       {{1000, 2, 500, 500}, {1002, 2, 501, 501}, {1004.9, 2, 503, 502}}},
      {"a hole after numbers were numbered on numbers on",
       {{1000, 4, 500, 500}, {1004, 4, 502, 501}, {1012, 4, 506, 502}}},
      {"a new session where the segments meet numbers on",
       {{1000, 2, 70, 70}, {1002, 2, 71, 71}, {1004, 2, 75, 72, nullptr, 6}, {1006, 2, 76, 73, nullptr, 6}}},
      {"a new session after a stop keeps a pushed number the time allows",
       {{1000, 2, 500, 500}, {1002, 2, 501, 501}, {1020, 2, 510, 510, nullptr, 6}, {1022, 2, 511, 511, nullptr, 6}}},
      {"a source restarted after a stop (a new init segment) numbers on over the stop",
       {{1000, 2, 500, 500, nullptr, 5, 0, true},
        {1002, 2, 501, 501},
        {1020, 2, 510, 502, nullptr, 5, 0, true},
        {1022, 2, 511, 503}}},
      {"a packager restarted at 1 numbers on without a Warning",
       {{1000, 2, 1, 1}, {1002, 2, 2, 2}, {1010, 2, 1, 3, nullptr, 6}, {1012, 2, 2, 4, nullptr, 6}}},
      {"a new init segment opens a new session under the same session id",
       {{1000, 2, 898765432, 898765432, nullptr, 5, 0, true},
        {1002, 2, 898765433, 898765433},
        {1010, 2, 898765400, 898765434, nullptr, 5, 0, true},
        {1012, 2, 898765401, 898765435}}},
      {"a number back inside a session",
       {{1000, 2, 500, 500}, {1002, 2, 501, 501}, {1004, 2, 499, 502, "499 of res: cam track: 0 at 10040000 goes back from 501: stored as 502 after 501"}}},
      {"a number repeated on a fragment that continues the last one: one segment of two fragments",
       {{1000, 2, 500, 500}, {1002, 1, 501, 501}, {1003, 1, 501, 501}, {1004, 2, 502, 502}}},
      {"a number repeated on a fragment after a hole",
       {{1000, 2, 500, 500}, {1002, 2, 501, 501}, {1008, 2, 501, 502, "501 of res: cam track: 0 at 10080000 repeats the last one: stored as 502"}}},
      {"a jump of 2^31 where the segments meet",
       {{1000, 2, 500, 500}, {1002, 2, 501, 501}, {1004, 2, 2147484149u, 502, "2147484149 of res: cam track: 0 at 10040000 jumps further than 4 past 501"},
        {1006, 2, 2147484150u, 503}}},
      {"a jump of 2^31 across a hole",
       {{1000, 2, 500, 500}, {1002, 2, 501, 501}, {1010, 2, 2147484149u, 502, "jumps further than 10 past 501 in 8 s: stored as 502"}}},
      {"another source pushing the highest number after a stop",
       {{1000, 2, 500, 500}, {1002, 2, 501, 501}, {1040, 2, kTop, 502, "4294967295 of res: cam track: 0 at 10400000 jumps further", 9},
        {1042, 2, 0, 503, "is 0: stored as 503", 9}}},
      {"numbers that wrap near the top",
       {{1000, 2, kTop - 1, 1, "4294967294 of res: cam track: 0 at 10000000 cannot begin a numbering"},
        {1002, 2, kTop, 2},
        {1004, 2, 0, 3, "is 0: stored as 3 after 2"},
        {1006, 2, 1, 4}}},
      {"every fragment numbered 0",
       {{1000, 2, 0, 1, "cannot begin a numbering"}, {1002, 2, 0, 2, "is 0: stored as 2 after 1"}, {1004, 2, 0, 3, "is 0: stored as 3 after 2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto r = make();
    for (const auto& p : c.pushes) {
      SCOPED_TRACE(p.at);
      // Warnings are held to one a minute per track: each push that warns comes a minute later
      // (the others at once: a source quiet for that long has its newest segment listed, and a
      // further fragment of it would begin a segment of its own).
      if (p.warning) storage.clock->advanceSeconds(61);
      if (p.init) {
        ASSERT_TRUE(fileInit(*r, tsInit("cam", p.track, ticks(p.at))));
      }
      const size_t warnings = numberWarnings(log).size();
      auto f = fragment("cam", p.track, p.sequence, ticks(p.at), ticks(p.duration), "x", p.session);
      EXPECT_EQ(file(*r, f), p.stored);
      const auto records = numberWarnings(log);
      if (p.warning) {
        ASSERT_EQ(records.size(), warnings + 1) << log.text();
        EXPECT_NE(records.back().find(p.warning), std::string::npos) << records.back();
      } else {
        EXPECT_EQ(records.size(), warnings) << log.text();
      }
    }
    // The entries keep the numbers answered.
    std::map<uint16_t, std::vector<uint32_t>> wanted;
    for (const auto& p : c.pushes) wanted[p.track].push_back(p.stored);
    for (const auto& [track, numbers] : wanted) {
      std::vector<uint32_t> stored;
      for (const auto& [time, entry] : r->newestItem()->getTrackEntries(track)) stored.push_back(entry->sequence);
      EXPECT_EQ(stored, numbers) << "track " << track;
    }
  }
}

// A faulty pusher's Warnings come at most once a minute per track, the next one counting
// those held back.
TEST_F(ResourceTest, NumbersThatDoNotFollowAreWarnedOfOnceAMinute) {
  LogCapture log;
  auto r = make();
  file(*r, fragment("cam", 0, 7, ticks(1000), ticks(2), "x"));
  for (int i = 1; i < 10; ++i) file(*r, fragment("cam", 0, 0, ticks(1000 + 2 * i), ticks(2), "x"));
  EXPECT_EQ(log.records("W").size(), 1u) << log.text();
  storage.clock->advanceSeconds(60);
  file(*r, fragment("cam", 0, 0, ticks(1020), ticks(2), "x"));
  const auto warnings = log.records("W");
  ASSERT_EQ(warnings.size(), 2u) << log.text();
  EXPECT_NE(warnings.back().find("is 0: stored as 17 after 16 (8 more such fragments"), std::string::npos)
      << warnings.back();
}

// A source whose keyframes come further apart than the ingest's target makes the pushed
// numbers skip where segments meet: said once per track, as storages fed by several ingests
// of it then number apart.
TEST_F(ResourceTest, ASkipWhereSegmentsMeetIsReportedOncePerTrack) {
  LogCapture log;
  auto r = make();
  for (uint16_t track : {1, 2})
    for (uint32_t i = 0; i < 5; ++i) file(*r, fragment("cam", track, 500 + 2 * i, ticks(1000 + 4 * i), ticks(4), "x"));
  EXPECT_EQ(log.count("skip from 500 to 502 where its segments meet: stored as 501"), 2u) << log.text();
  EXPECT_EQ(log.count("Numbers pushed for res: cam track: 1 skip"), 1u);
  EXPECT_EQ(log.records("WE").size(), 2u) << log.text();
}

// After a restart nothing is known of what was pushed before: the stored entries tell.
TEST_F(ResourceTest, AfterARestartTheStoredNumbersGoOn) {
  struct Case {
    const char* name;
    double at;
    uint32_t sequence;
    uint32_t stored;
  } cases[] = {
      {"segments that meet number on", 1004, 510, 502},
      {"a hole keeps a pushed number the time allows", 1010, 505, 505},
      {"a hole with a pushed number too far numbers on", 1010, 600, 502},
      {"a hole with a pushed number back numbers on", 1010, 400, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Storage fresh;
    auto writer = std::make_shared<StorageResource>(fresh.models, "cam", 3600, 600, 20, "disk", fresh.clock);
    file(*writer, fragment("cam", 0, 500, ticks(1000), ticks(2), "a"));
    file(*writer, fragment("cam", 0, 501, ticks(1002), ticks(2), "b"));
    auto restarted = std::make_shared<StorageResource>(fresh.models, "cam", 3600, 600, 20, "disk", fresh.clock);
    restarted->indexFromDataModel(fresh.models->findExact("disk"));
    EXPECT_EQ(file(*restarted, fragment("cam", 0, c.sequence, ticks(c.at), ticks(2), "c")), c.stored);
  }
}

// A pushed number is kept only where the track can number on from it (as a track's first
// number leaves about a year of numbers above it): one nearer the top is refused with a
// Warning and the fragment is numbered on, so that the track goes on taking the fragments
// after it. Fragments of one tick make the time allow any jump.
TEST_F(ResourceTest, APushedNumberTheTrackCannotNumberOnFromIsNotKept) {
  constexpr uint32_t kLastKept = 4294967294u - (1u << 25);  // 4261412862
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t pushed;
    uint32_t stored;
  };
  const Case cases[] = {
      {"the top, which the edge keeps for itself", 1, 4294967295u, 2},
      {"the highest number", 1, 4294967294u, 2},
      {"just above the last kept", 1, kLastKept + 1, 2},
      {"the last kept", 1, kLastKept, kLastKept},
      {"the top after the highest first number", kLastKept, 4294967295u, kLastKept + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage fresh;
    LogCapture log;
    auto r = std::make_shared<StorageResource>(fresh.models, "cam", 3600, 600, 20, "mem", fresh.clock);
    const uint64_t t0 = ticks(1000);
    ASSERT_EQ(file(*r, fragment("cam", 0, c.first, t0, 1, "a")), c.first);
    // Far enough that the time allows the jump: one number a tick.
    const uint64_t t1 = t0 + (c.pushed - c.first) + 10;
    EXPECT_EQ(file(*r, fragment("cam", 0, c.pushed, t1, 1, "b")), c.stored);
    const bool refused = c.stored != c.pushed;
    EXPECT_EQ(log.contains("Pushed media sequence " + std::to_string(c.pushed) +
                           " of res: cam track: 0 at " + std::to_string(t1) +
                           " is too near the highest number to number on from: stored as " +
                           std::to_string(c.first + 1) + " after " + std::to_string(c.first)),
              refused)
        << log.text();
    // Ordinary fragments after it are stored, numbered on.
    for (uint32_t n = 1; n <= 3; ++n) {
      EXPECT_EQ(file(*r, fragment("cam", 0, 100 + n, t1 + n, 1, "c")), c.stored + n) << n;
    }
    size_t entries = 0;
    for (const auto& item : r->items()) entries += item->getTrackEntries(0).size();
    EXPECT_EQ(entries, 5u);
  }
}

// No number follows the highest one: a track whose stored number is at the top (reached by
// numbering on, or stored so before) begins its numbers again as a first segment does, with
// a Warning, and goes on taking fragments.
TEST_F(ResourceTest, ATrackAtTheHighestNumberBeginsItsNumbersAgain) {
  struct Case {
    uint32_t top;     // stored before
    uint32_t pushed;  // pushed next
    uint32_t stored;
  };
  for (const Case& c : {Case{4294967294u, 5, 5}, Case{4294967295u, 5, 5}, Case{4294967294u, 4294967295u, 1},
                        Case{4294967294u, 0, 1}}) {
    for (const bool restart : {false, true}) {
      // After a restart the top is read from what is stored.
      SCOPED_TRACE(std::to_string(c.top) + " then " + std::to_string(c.pushed) + (restart ? " after a restart" : ""));
      Storage fresh;
      LogCapture log;
      auto r = std::make_shared<StorageResource>(fresh.models, "cam", 3600, 600, 20, "disk", fresh.clock);
      file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "a"));
      auto top = fragment("cam", 0, c.top, ticks(1002), ticks(2), "b");
      auto entry = std::make_shared<resource::ResourceEntry>(std::make_shared<::resource::Fragment>(top));
      ASSERT_TRUE(r->newestItem()->addEntry(0, top.data, entry));
      if (restart) {
        r = std::make_shared<StorageResource>(fresh.models, "cam", 3600, 600, 20, "disk", fresh.clock);
        r->indexFromDataModel(fresh.models->findExact("disk"));
      }
      EXPECT_EQ(file(*r, fragment("cam", 0, c.pushed, ticks(1004), ticks(2), "c")), c.stored);
      EXPECT_EQ(file(*r, fragment("cam", 0, c.pushed + 1, ticks(1006), ticks(2), "d")), c.stored + 1);
      EXPECT_TRUE(log.contains("Media sequence of res: cam track: 0 has reached the highest number " +
                               std::to_string(c.top) + ": fragment at " + std::to_string(ticks(1004)) + " (pushed " +
                               std::to_string(c.pushed) + ") stored as " + std::to_string(c.stored) +
                               ", numbers begin again"))
          << log.text();
      EXPECT_EQ(log.count("[E]"), 0u) << log.text();
    }
  }
}

// The lines a pusher causes with each frame come at most once a minute per resource and
// track, the next one counting those held back: a connection that alternates two session ids,
// numbers at the top, a blocked resource.
TEST_F(ResourceTest, LinesAPusherCausesWithEveryFrameComeOnceAMinute) {
  constexpr uint32_t kFrames = 2000;
  struct Case {
    const char* name;
    const char* line;
    std::function<uint32_t(StorageResource&, uint32_t)> push;  // the number stored
    bool stored;
  };
  const Case cases[] = {
      {"two session ids in turn", "Session changed for res: cam track: 0",
       [](StorageResource& r, uint32_t n) {
         return file(r, fragment("cam", 0, n + 1, ticks(1000) + uint64_t{n} * 1000, 1000, "x", n % 2 == 0 ? 1 : 2));
       },
       true},
      {"the top number each frame", "Pushed media sequence 4294967295",
       [](StorageResource& r, uint32_t n) {
         return file(r, fragment("cam", 0, n == 0 ? 1 : 4294967295u, ticks(1000) + uint64_t{n} * 1000, 1, "x"));
       },
       true},
      {"a blocked resource", "Skipped entry for cam because resource is blocked.",
       [](StorageResource& r, uint32_t n) {
         r.update(3600, 0, 20, "mem", 30);
         return file(r, fragment("cam", 0, n + 1, ticks(1000) + uint64_t{n} * 1000, 1000, "x"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage fresh;
    auto r = std::make_shared<StorageResource>(fresh.models, "cam", 3600, 600, 20, "mem", fresh.clock);
    LogCapture log;
    uint32_t stored = 0;
    for (uint32_t n = 0; n < kFrames; ++n) stored += c.push(*r, n) != 0 ? 1 : 0;
    EXPECT_EQ(stored, c.stored ? kFrames : 0u);
    const size_t first = log.count(c.line);
    EXPECT_GE(first, 1u) << log.text().substr(0, 2000);
    EXPECT_LE(log.records("WEI").size(), 4u) << log.text().substr(0, 2000);
    // A minute later the next one says how many were held back.
    fresh.clock->advanceSeconds(61);
    c.push(*r, kFrames);
    EXPECT_EQ(log.count(c.line), first + 1);
    EXPECT_TRUE(log.contains("more such fragments since the last")) << log.text().substr(0, 2000);
  }
}

TEST_F(ResourceTest, OneSourceAtATimeWithATimeOut) {
  LogCapture log;
  auto r = make();
  EXPECT_TRUE(r->acceptSource(1));
  EXPECT_FALSE(r->acceptSource(2));
  storage.clock->advanceSeconds(30);
  EXPECT_FALSE(r->acceptSource(2));
  storage.clock->advanceMillis(999);
  EXPECT_FALSE(r->acceptSource(2));  // 30.999 s count as 30 whole seconds
  storage.clock->advanceMillis(1);
  EXPECT_TRUE(r->acceptSource(2));
  EXPECT_TRUE(log.contains("Source 1 timed out for resource cam, replacing with 2"));
  EXPECT_EQ(r->currentSource(), 2);
  r->releaseSource(1);  // not the current one
  EXPECT_EQ(r->currentSource(), 2);
  r->releaseSource(2);
  EXPECT_TRUE(r->acceptSource(3));
}

TEST_F(ResourceTest, InitSegmentsWithinThreeSecondsShareAStreamsItem) {
  auto r = make();
  for (double t : {100.0, 102.0, 103.0}) EXPECT_TRUE(fileInit(*r, tsInit("cam", 1, ticks(t))));
  EXPECT_EQ(r->streamsItemCount(), 1u);
  EXPECT_TRUE(fileInit(*r, tsInit("cam", 1, ticks(104))));
  EXPECT_EQ(r->streamsItemCount(), 2u);
  EXPECT_EQ(r->newestStreamsItem()->startTime(), 104u);
  auto stream = r->newestStreamsItem()->getStream(1);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->initData(), std::vector<uint8_t>{0x47});
}

TEST_F(ResourceTest, StaleStreamsItemsAreDroppedBehindTheOldestItem) {
  struct Case {
    double oldestItem;
    std::vector<uint64_t> remaining;
  };
  for (const Case& c : {Case{250, {200, 300}}, Case{199, {100, 200, 300}}, Case{300, {300}}}) {
    auto r = make(3600, 1);
    for (double t : {100.0, 200.0, 300.0}) fileInit(*r, tsInit("cam", 1, ticks(t)));
    file(*r, fragment("cam", 1, 1, ticks(c.oldestItem), ticks(2), "x"));
    // The first fragment joins the item made for the first init segment; drop that one.
    while (r->itemCount() > 1) r->removeOldestItem(true);
    r->dropStaleStreamsItems();
    std::vector<uint64_t> times;
    for (double t : {100.0, 200.0, 300.0}) {
      auto si = r->findStreamsItem(ticks(t));
      if (si && si->startTime() == static_cast<uint64_t>(t)) times.push_back(si->startTime());
    }
    EXPECT_EQ(times, c.remaining) << c.oldestItem;
  }
}

TEST_F(ResourceTest, FailedAppendIsNotFiledNorNumbered) {
  std::ofstream(storage.root() / "broken") << "x";
  auto r = make(3600, 600, 20, "disk", "broken");
  EXPECT_EQ(file(*r, fragment("broken", 0, 1, ticks(1000), ticks(2), "data")), 0u);
  EXPECT_TRUE(r->newestItem()->getEntries().empty());
}

TEST_F(ResourceTest, BlockedResourceFilesNothing) {
  LogCapture log;
  auto r = make(3600, 0);
  EXPECT_TRUE(r->blocked());
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "data")), 0u);
  EXPECT_EQ(r->itemCount(), 0u);
  EXPECT_TRUE(log.contains("Skipped entry for cam because resource is blocked."));
  r->update(3600, 600, 20, "mem", 30);
  EXPECT_EQ(file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "data")), 1u);
}

TEST_F(ResourceTest, RemovalAndIdleItemCollection) {
  // Items of the memory model are never candidates: their entries can't be loaded back.
  auto inMemory = make(3600, 1, 20, "mem", "live");
  file(*inMemory, fragment("live", 0, 1, ticks(1000), ticks(2), "a"));
  std::multimap<int64_t, resource::ItemPtr> none;
  inMemory->collectItems(none);
  EXPECT_TRUE(none.empty());

  auto r = make(3600, 1, 20, "disk");
  file(*r, fragment("cam", 0, 1, ticks(1000), ticks(2), "a"));
  std::multimap<int64_t, resource::ItemPtr> idle;
  r->collectItems(idle);
  EXPECT_EQ(idle.size(), 1u);  // a resource's only item is a candidate
  EXPECT_FALSE(r->removeOldestItem(true));

  file(*r, fragment("cam", 0, 2, ticks(1010), ticks(2), "b"));
  idle.clear();
  r->collectItems(idle);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle.begin()->second->startTime(), 1000u);

  EXPECT_TRUE(r->removeOldestItem(true));
  EXPECT_TRUE(r->removeOldestItem(false));
  EXPECT_EQ(r->itemCount(), 0u);
}

TEST_F(ResourceTest, LiveListsKeepTheNewestPayloads) {
  auto r = make(3600, 600, 2);
  std::vector<std::weak_ptr<std::vector<uint8_t>>> payloads;
  for (uint32_t s = 1; s <= 3; ++s) {
    auto f = fragment("cam", 0, s, ticks(1000 + 2 * s), ticks(2), "p" + std::to_string(s));
    payloads.push_back(f.data);
    file(*r, f);
  }
  EXPECT_TRUE(payloads[0].expired());
  EXPECT_FALSE(payloads[1].expired());
  EXPECT_FALSE(payloads[2].expired());
}

TEST_F(ResourceTest, StartUpIndexingKeepsTheFirstModelsItemAtEqualTimes) {
  auto writer = make(3600, 600, 20, "disk");
  fileInit(*writer, tsInit("cam", 1, ticks(1000)));
  file(*writer, fragment("cam", 1, 1, ticks(1000), ticks(2), "data"));
  auto reader = make();
  reader->indexFromDataModel(storage.models->findExact("disk"));
  ASSERT_EQ(reader->itemCount(), 1u);
  EXPECT_EQ(reader->newestItem()->getDataModelName(), "disk");
  EXPECT_EQ(reader->newestStreamsTime(), 1000u);
  EXPECT_TRUE(reader->newestItem()->isUnloaded());
  EXPECT_EQ(reader->newestItem()->getEntries()[1].size(), 1u);
}

}  // namespace

}  // namespace chunkvault
