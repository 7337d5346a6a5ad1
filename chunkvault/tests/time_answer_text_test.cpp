// The "/time" answer text written straight from the stored entries must be, byte for byte,
// the document the storage API's writers (api::writeEntryAnswer / writeTracksAnswer, checked
// against Boost's JSON writer in the transport tests) make from the same entries, the way
// the storage answered before: entry records, each with the init in force at its time.

#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "chunkvault/src/resource/resource.h"
#include "chunkvault/src/resource/time_answer_text.h"
#include "chunkvault/tests/resource_test_support.h"
#include "transport/api/time_answer.h"

namespace chunkvault {

using namespace testsupport;
using resource::TimeAnswerText;

namespace {

struct Fields {
  uint64_t offset, dataSize, syncTime, fragmentTime, duration;
  uint32_t sequence, avgBitrate, peakBitrate;
  std::optional<uint64_t> initTime;
};

std::shared_ptr<resource::ResourceEntry> entryOf(const Fields& f) {
  auto e = std::make_shared<resource::ResourceEntry>(std::make_shared<::resource::Fragment>());
  e->offset = f.offset;
  e->dataSize = f.dataSize;
  e->syncTime = f.syncTime;
  e->fragmentTime = f.fragmentTime;
  e->duration = f.duration;
  e->sequence = f.sequence;
  e->avgBitrate = f.avgBitrate;
  e->peakBitrate = f.peakBitrate;
  return e;
}

api::TimeEntry recordOf(const Fields& f, uint16_t track) {
  api::TimeEntry e = entryOf(f)->toTimeEntry(track);
  e.initTime = f.initTime;
  return e;
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// Entries of every shape a field can take: zeros, the largest values, no init.
std::vector<Fields> shapes() {
  return {
      {0, 0, 0, 0, 0, 0, 0, 0, std::nullopt},
      {0, 188, 17971207340000, 17971207340000, 10000, 1, 0, 0, 1797120734},
      {kMax, kMax, kMax, kMax, kMax, kMax32, kMax32, kMax32, kMax},
      {9, 10, 99, 100, 999, 1000, 9999, 10000, 0},
      {123456789, 1, 16000000000000, 15999999990000, 20000, 7, 4000000, 5000000, std::nullopt},
  };
}

// n entries as a long archive holds them, 1 s apart.
std::vector<Fields> archiveOf(size_t n) {
  std::vector<Fields> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({i * 188, 188, 17971207340000 + i * 10000, 17971207340000 + i * 10000, 10000,
                   static_cast<uint32_t>(i + 1), 0, 0, 1797120734 + i / 600 * 600});
  }
  return out;
}

std::string entryAnswer(const std::vector<Fields>& entries, uint16_t track, size_t expected) {
  TimeAnswerText text(expected);
  text.beginEntryAnswer();
  for (const auto& f : entries) text.entry(*entryOf(f), track, f.initTime);
  text.endEntries();
  text.endAnswer();
  std::string joined;
  for (auto piece : text.pieces()) joined.append(piece);
  EXPECT_EQ(joined.size(), text.size());
  EXPECT_EQ(joined, text.str());
  return joined;
}

std::string oldEntryAnswer(const std::vector<Fields>& entries, uint16_t track) {
  std::vector<api::TimeEntry> records;
  for (const auto& f : entries) records.push_back(recordOf(f, track));
  return api::writeEntryAnswer(records);
}

TEST(TimeAnswerTextTest, EntryAnswersAreTheBytesOfTheApiWriter) {
  struct Case {
    const char* name;
    std::vector<Fields> entries;
    uint16_t track;
    size_t expected;  // what the first block is sized for
  };
  const std::vector<Case> cases = {
      {"no entry", {}, 0, 0},
      {"one entry", {shapes()[1]}, 0, 1},
      {"every shape", shapes(), 1, shapes().size()},
      {"largest track id", shapes(), 65535, 1},
      {"first block sized for none", archiveOf(50), 2, 0},
      // Past the first block and several later ones: entries never straddle two blocks.
      {"archive of 12000 entries", archiveOf(12000), 1, 12000},
      {"archive, first block too small", archiveOf(12000), 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entryAnswer(c.entries, c.track, c.expected), oldEntryAnswer(c.entries, c.track));
  }
}

TEST(TimeAnswerTextTest, TracksAnswersAreTheBytesOfTheApiWriter) {
  struct Case {
    const char* name;
    std::map<uint16_t, std::vector<Fields>> tracks;
  };
  const std::vector<Case> cases = {
      {"no track", {}},
      {"one track without entries", {{3, {}}}},
      {"one track", {{1, {shapes()[1]}}}},
      {"tracks with and without entries", {{0, shapes()}, {2, {}}, {7, {shapes()[3]}}, {65535, {}}}},
      {"large tracks", {{1, archiveOf(6000)}, {2, archiveOf(6000)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeAnswerText text(1);
    text.beginTracksAnswer();
    api::TracksEntries records;
    for (const auto& [track, entries] : c.tracks) {
      text.beginTrack(track);
      for (const auto& f : entries) text.entry(*entryOf(f), track, f.initTime);
      text.endEntries();
      auto& list = records[track];
      for (const auto& f : entries) list.push_back(recordOf(f, track));
    }
    text.endAnswer();
    EXPECT_EQ(text.str(), api::writeTracksAnswer(records));
  }
}

TEST(TimeAnswerTextTest, FreeBlocksKeptAreBounded) {
  {
    std::vector<TimeAnswerText> texts;
    for (size_t i = 0; i < TimeAnswerText::kKeptBlocks + 8; ++i) {
      texts.emplace_back(1000000);  // its first block is a whole block
      texts.back().beginEntryAnswer();
    }
  }
  EXPECT_EQ(TimeAnswerText::keptBlocks(), TimeAnswerText::kKeptBlocks);
  // A text made from kept blocks writes the same bytes as one made from fresh memory.
  const auto entries = archiveOf(9000);
  EXPECT_EQ(entryAnswer(entries, 1, entries.size()), oldEntryAnswer(entries, 1));
}

// The lookups answer what the old path answered: the entries found, written as records
// with the init in force at each entry's time, by the API writer.
struct TimeAnswerLookupTest : ::testing::Test {
  Storage storage;
  std::shared_ptr<resource::StorageResource> r = std::make_shared<resource::StorageResource>(
      storage.models, "cam", 86400, 10, 0, "disk", storage.clock);

  std::vector<api::TimeEntry> records(const resource::EntryList& entries, uint16_t track) {
    std::vector<api::TimeEntry> list;
    std::vector<uint64_t> times;
    for (const auto& e : entries) {
      list.push_back(e->toTimeEntry(track));
      times.push_back(e->syncTime);
    }
    auto inits = r->initTimesAt(times);
    for (size_t i = 0; i < list.size(); ++i) list[i].initTime = inits[i];
    return list;
  }
  std::string oldTrack(uint16_t track, bool round, uint32_t count, uint64_t time, uint64_t duration) {
    auto found = r->getEntriesForTime(track, round, count, time, duration);
    if (!found.stream || found.entries.empty()) return "";
    return api::writeEntryAnswer(records(found.entries, track));
  }
  std::string oldTracks(const std::set<uint16_t>& tracks, bool round, uint32_t count, uint64_t time,
                        uint64_t duration) {
    auto found = r->getTracksEntriesForTime(tracks, round, count, time, duration);
    if (found.empty()) return "";
    api::TracksEntries answer;
    for (uint16_t track : tracks) answer[track] = records(found[track], track);
    return api::writeTracksAnswer(answer);
  }
};

TEST_F(TimeAnswerLookupTest, LookupsAnswerTheOldBytes) {
  // Two sessions (the init changes at 1100), 2 s fragments over several 10 s items; track 2
  // only until 1050, track 3 has an init and no media.
  for (uint16_t track : {1, 2, 3}) ASSERT_TRUE(fileInit(*r, tsInit("cam", track, ticks(1000))));
  uint32_t sequence = 1;
  for (double t = 1000; t < 1200; t += 2, ++sequence) {
    if (t == 1100) {
      for (uint16_t track : {1, 2, 3}) ASSERT_TRUE(fileInit(*r, tsInit("cam", track, ticks(1100))));
    }
    ASSERT_NE(file(*r, fragment("cam", 1, sequence, ticks(t), ticks(2), std::string(1 + sequence % 7, 'x'))), 0u);
    if (t < 1050) {
      ASSERT_NE(file(*r, fragment("cam", 2, sequence, ticks(t), ticks(2), "ab")), 0u);
    }
  }
  struct Case {
    const char* name;
    std::set<uint16_t> tracks;  // empty: the one-track answer of track 1
    bool round;
    uint32_t count;
    double time, duration;
  };
  const std::vector<Case> cases = {
      {"6 s window", {}, false, 0, 1040, 6},
      {"window starting one tick into an entry", {}, false, 0, 1040.0001, 6},
      {"window starting inside an entry", {}, false, 0, 1041, 6},
      {"window ending at an item's edge", {}, false, 0, 1004, 6},
      {"window across the init change", {}, false, 0, 1096, 8},
      {"the first entry only", {}, false, 0, 1000, 1},
      {"the last entry", {}, false, 0, 1198, 2},
      {"window past the end", {}, false, 0, 1196, 60},
      {"the whole archive", {}, false, 0, 1000, 200},
      {"before the first entry", {}, false, 0, 900, 6},
      {"duration 0", {}, false, 0, 1040, 0},
      {"live window", {}, false, 0, 0, 6},
      {"live groups", {}, true, 3, 0, 0},
      {"groups from a time", {}, true, 2, 1041, 0},
      {"tracks with entries and an empty one", {1, 2, 3}, false, 0, 1040, 6},
      {"tracks after one ended", {1, 2}, false, 0, 1060, 6},
      {"tracks, one without init", {1, 4}, false, 0, 1040, 6},
      {"tracks live, one without media", {1, 3}, false, 0, 0, 6},
  };
  size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t time = c.time == 0 ? 0 : ticks(c.time);
    const uint64_t duration = ticks(c.duration);
    const std::string old = c.tracks.empty() ? oldTrack(1, c.round, c.count, time, duration)
                                             : oldTracks(c.tracks, c.round, c.count, time, duration);
    const std::string now = c.tracks.empty()
                                ? resource::timeAnswerForTrack(*r, 1, c.round, c.count, time, duration).str()
                                : resource::timeAnswerForTracks(*r, c.tracks, c.round, c.count, time, duration).str();
    EXPECT_EQ(now, old);
    answered += old.empty() ? 0 : 1;
  }
  // Only "before the first entry", "duration 0" and the track without init answer nothing.
  EXPECT_EQ(answered, cases.size() - 3);
}

}  // namespace
}  // namespace chunkvault
