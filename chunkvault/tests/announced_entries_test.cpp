// What a storage has announced stays as it was: once a live lookup lists an entry, every
// later lookup answers it with the same number, time, length and bytes, and its segment
// (the entries of its number) neither grows nor loses entries, whatever the pusher sends
// afterwards: the rest of a segment after a stall, a resend after a reconnect, other bytes
// for a time already stored, or a track's part of a segment listed without it. What comes for
// a segment within the bound joins it before it is listed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chunkvault/src/resource/resource.h"
#include "chunkvault/tests/resource_test_support.h"

namespace chunkvault {

using namespace testsupport;
using resource::StorageResource;

namespace {

struct Push {
  uint16_t track;
  double at;        // seconds
  double duration;  // seconds
  uint32_t pushed;
  std::string payload;
  uint32_t stored;        // the number answered; 0: not stored
  int64_t waitMs = 100;   // the pusher's pause before it
  int64_t client = 1;     // the push connection (a new one after a reconnect)
};

// What a live lookup listed of one entry.
struct Listed {
  uint32_t sequence;
  uint64_t duration;
  uint64_t offset;
  uint64_t size;
  std::string bytes;
  bool operator==(const Listed&) const = default;
};

struct Case {
  const char* name;
  std::vector<Push> pushes;
  std::map<uint16_t, std::vector<uint32_t>> finallyListed;  // numbers per track, quiet at the end
  const char* said = nullptr;                               // a line the log holds at the end
};

class AnnouncedTest : public ::testing::Test {
 protected:
  Storage storage;
  // The disk model, and no payload kept in memory: bytes come back from the files.
  std::shared_ptr<StorageResource> r =
      std::make_shared<StorageResource>(storage.models, "cam", 3600, 600, 0, "disk", storage.clock);

  // The live window of every track (10 segments, as an edge asks), with the bytes.
  std::map<uint16_t, std::map<uint64_t, Listed>> window(const std::set<uint16_t>& tracks) {
    std::map<uint16_t, std::map<uint64_t, Listed>> out;
    for (uint16_t track : tracks) {
      resource::DataList data;
      auto found = r->getEntriesForTime(track, true, 10, 0, 0, &data);
      EXPECT_EQ(data.size(), found.entries.size());
      auto bytes = data.begin();
      for (const auto& e : found.entries) {
        std::string text = bytes == data.end() ? "<none>" : textOf(*bytes++);
        out[track][e->syncTime] = {e->sequence, e->duration, e->offset, e->dataSize, text};
      }
    }
    return out;
  }
};

TEST_F(AnnouncedTest, AListedEntryKeepsItsNumberLengthAndBytesAndItsSegmentStaysAsListed) {
  const Case cases[] = {
      {"a pusher going on without a pause: every fragment as pushed",
       {{1, 1000, 0.5, 5, "v5a", 5}, {2, 1000, 0.5, 5, "a5a", 5}, {1, 1000.5, 0.5, 5, "v5b", 5, 400},
        {2, 1000.5, 0.5, 5, "a5b", 5}, {1, 1001, 0.5, 6, "v6a", 6, 400}, {2, 1001, 0.5, 6, "a6a", 6},
        {1, 1001.5, 0.5, 6, "v6b", 6, 400}, {2, 1001.5, 0.5, 6, "a6b", 6}},
       {{1, {5, 5, 6, 6}}, {2, {5, 5, 6, 6}}}},
      {"sound a few seconds behind its picture, within the wait",
       {{1, 1000, 2, 5, "v5", 5}, {2, 1000, 2, 5, "a5", 5}, {1, 1002, 2, 6, "v6", 6, 2000},
        {2, 1002, 2, 6, "a6", 6, 3500}},
       {{1, {5, 6}}, {2, {5, 6}}}},
      {"a group pushed in 0.5 s chunks whose pusher stalls 6 s mid-group: the rest joins it, numbers as pushed",
       {{1, 1000, 0.5, 5, "5a", 5}, {1, 1000.5, 0.5, 5, "5b", 5}, {1, 1001, 0.5, 5, "5c", 5},
        {1, 1001.5, 0.5, 5, "5d", 5},
        {1, 1002, 0.5, 6, "6a", 6}, {1, 1002.5, 0.5, 6, "6b", 6}, {1, 1003, 0.5, 6, "6c", 6, 6000},
        {1, 1003.5, 0.5, 6, "6d", 6}, {1, 1004, 0.5, 7, "7a", 7}, {1, 1004.5, 0.5, 7, "7b", 7}},
       {{1, {5, 5, 5, 5, 6, 6, 6, 6, 7, 7}}}},
      {"the same pusher stalling 12 s, past the bound: the listed segment stays, its rest is refused",
       {{1, 1000, 0.5, 5, "5a", 5}, {1, 1000.5, 0.5, 5, "5b", 5}, {1, 1001, 0.5, 5, "5c", 5},
        {1, 1001.5, 0.5, 5, "5d", 5},
        {1, 1002, 0.5, 6, "6a", 6}, {1, 1002.5, 0.5, 6, "6b", 6}, {1, 1003, 0.5, 6, "6c", 0, 12000},
        {1, 1003.5, 0.5, 6, "6d", 0}, {1, 1004, 0.5, 7, "7a", 7}, {1, 1004.5, 0.5, 7, "7b", 7}},
       {{1, {5, 5, 5, 5, 6, 6, 7, 7}}},
       "(pushed 6) comes after its segment 6 was listed: not stored"},
      {"a pusher that reconnects and sends its last two segments again: nothing stored twice",
       {{1, 1000, 2, 5, "s5", 5}, {1, 1002, 2, 6, "s6", 6}, {1, 1004, 2, 7, "s7", 7}, {1, 1002, 2, 6, "s6", 0, 4000, 2},
        {1, 1004, 2, 7, "s7", 0, 100, 2}, {1, 1006, 2, 8, "s8", 8, 100, 2}},
       {{1, {5, 6, 7, 8}}},
       "was stored before as 6: not stored twice"},
      {"a segment sent again with other bytes: the stored one stays",
       {{1, 1000, 2, 5, "s5", 5}, {1, 1002, 2, 6, "s6", 6}, {1, 1002, 2, 6, "S6-other", 0, 4000},
        {1, 1002, 3, 6, "s6", 0}, {1, 1004, 2, 7, "s7", 7}},
       {{1, {5, 6, 7}}},
       "was stored before as 6 with other bytes or another duration: not stored"},
      {"time gone back into what is stored",
       {{1, 1000, 2, 5, "s5", 5}, {1, 1002, 2, 6, "s6", 6}, {1, 1001, 2, 7, "s7", 0, 4000}, {1, 1004, 2, 7, "s7", 7}},
       {{1, {5, 6, 7}}},
       "goes back into what the track holds: not stored"},
      {"sound that comes 8 s after its picture (a path held): stored, the segment is listed with it",
       {{1, 1000, 2, 5, "v5", 5}, {2, 1000, 2, 5, "a5", 5}, {1, 1002, 2, 6, "v6", 6}, {2, 1002, 2, 6, "a6", 6, 8000},
        {1, 1004, 2, 7, "v7", 7}, {2, 1004, 2, 7, "a7", 7}},
       {{1, {5, 6, 7}}, {2, {5, 6, 7}}}},
      {"sound that comes 12 s after its picture, past the bound: refused, only for its own segment",
       {{1, 1000, 2, 5, "v5", 5}, {2, 1000, 2, 5, "a5", 5}, {1, 1002, 2, 6, "v6", 6}, {2, 1002, 2, 6, "a6", 0, 12000},
        {1, 1004, 2, 7, "v7", 7}, {2, 1004, 2, 7, "a7", 7}},
       {{1, {5, 6, 7}}, {2, {5, 7}}},
       "belongs to segment 6, which was listed without it: not stored"},
      {"sound two segments behind whose part of a segment listed before comes: the newest listed stays listed",
       {{1, 1000, 2, 5, "v5", 5}, {2, 1000, 2, 5, "a5", 5}, {1, 1002, 2, 6, "v6", 6}, {1, 1004, 2, 7, "v7", 7},
        {2, 1002, 2, 6, "a6", 6, 8000}, {1, 1006, 2, 8, "v8", 8}},
       {{1, {5, 6, 7, 8}}, {2, {5, 6}}}},
      {"a stall mid-segment before the sound's part began: the picture's rest and the sound join their segment",
       {{1, 1000, 1, 5, "v5a", 5}, {2, 1000, 1, 5, "a5a", 5}, {1, 1001, 1, 5, "v5b", 5}, {2, 1001, 1, 5, "a5b", 5},
        {1, 1002, 1, 6, "v6a", 6}, {1, 1003, 1, 6, "v6b", 6, 6000}, {2, 1002, 1, 6, "a6a", 6},
        {2, 1003, 1, 6, "a6b", 6}, {1, 1004, 1, 7, "v7a", 7, 200}, {2, 1004, 1, 7, "a7a", 7},
        {1, 1005, 1, 7, "v7b", 7, 200}, {2, 1005, 1, 7, "a7b", 7}},
       {{1, {5, 5, 6, 6, 7, 7}}, {2, {5, 5, 6, 6, 7, 7}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    r = std::make_shared<StorageResource>(storage.models, std::string("cam-") + std::to_string(&c - cases), 3600, 600,
                                          0, "disk", storage.clock);
    std::set<uint16_t> tracks;
    for (const auto& p : c.pushes) tracks.insert(p.track);
    for (uint16_t track : tracks) ASSERT_TRUE(fileInit(*r, tsInit(r->rid(), track, ticks(1000))));
    // Everything listed so far, per track and syncTime, and the times of each number then.
    std::map<uint16_t, std::map<uint64_t, Listed>> announced;
    auto check = [&](const std::string& when) {
      const auto now = window(tracks);
      for (const auto& [track, entries] : announced) {
        std::map<uint32_t, std::set<uint64_t>> groupsThen, groupsNow;
        for (const auto& [time, e] : entries) groupsThen[e.sequence].insert(time);
        for (const auto& [time, e] : now.count(track) ? now.at(track) : std::map<uint64_t, Listed>{}) {
          if (groupsThen.count(e.sequence)) groupsNow[e.sequence].insert(time);
        }
        for (const auto& [time, e] : entries) {
          auto it = now.count(track) ? now.at(track).find(time) : std::map<uint64_t, Listed>::const_iterator{};
          ASSERT_TRUE(now.count(track) && it != now.at(track).end())
              << when << ": track " << track << " at " << time << " no longer listed";
          EXPECT_EQ(it->second, e) << when << ": track " << track << " at " << time << " listed otherwise";
        }
        EXPECT_EQ(groupsNow, groupsThen) << when << ": a listed segment of track " << track << " changed";
      }
      for (const auto& [track, entries] : now) announced[track].insert(entries.begin(), entries.end());
    };
    for (const auto& p : c.pushes) {
      storage.clock->advanceMillis(p.waitMs);
      check("before " + p.payload);
      if (p.client != 1) r->releaseSource(1);
      const uint32_t stored =
          file(*r, fragment(r->rid(), p.track, p.pushed, ticks(p.at), ticks(p.duration), p.payload), p.client);
      EXPECT_EQ(stored, p.stored) << p.payload;
      check("after " + p.payload);
    }
    storage.clock->advanceSeconds(30);
    check("at the end");
    for (const auto& [track, numbers] : c.finallyListed) {
      std::vector<uint32_t> listed;
      const auto last = window(tracks);
      if (last.count(track)) {
        for (const auto& [time, e] : last.at(track)) listed.push_back(e.sequence);
      }
      EXPECT_EQ(listed, numbers) << "track " << track;
    }
    if (c.said) {
      EXPECT_NE(log.text().find(c.said), std::string::npos) << log.text();
    }
  }
}

}  // namespace
}  // namespace chunkvault
