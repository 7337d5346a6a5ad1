/*
 * Checks two sides of SegmentRecord: the playlist names, lines and timings it derives from
 * fragment entries grouped by track, and the binary outputs it holds by kind. A record is built
 * for one main track, filled through addFragment, then queried; tests on invented data get their
 * entries from one helper, and the last test parses them from JSON instead. Times and durations
 * are in ticks of 1/10000 second, while init times are in whole seconds. The file-copy tests work
 * on static functions whose limit on open copies is shared across calls, so the lifetime of a held
 * Binary matters there.
 */
#include "edgecast/src/manifest/segment_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <sstream>
#include <thread>

#include "edgecast/src/resource/resource_entry.h"

namespace edgecast::manifest {
namespace {

// fragmentTime is set 5 ticks after syncTime so that a test can tell which of the two a getter
// returned. The default initTime, 1670000000 seconds, is 16700000000000 ticks, the form in which
// it appears in init names.
resource::ResourceEntry entry(uint16_t track, uint64_t syncTime, uint64_t duration,
                              uint32_t sequence = 7, uint64_t initTime = 1670000000) {
  resource::ResourceEntry e;
  e.trackId = track;
  e.syncTime = syncTime;
  e.fragmentTime = syncTime + 5;
  e.duration = duration;
  e.sequence = sequence;
  e.initTime = initTime;
  return e;
}

std::string extInf(const SegmentRecord& record, bool fmp4, bool vtt, const std::string& method,
                   const std::string& query) {
  std::ostringstream out;
  record.writeExtInf(fmp4, vtt, method, query, out);
  return out.str();
}

TEST(SegmentRecordTest, NamesAndLines) {
  SegmentRecord record(1);
  // The two entries of main track 1 add up to 20000 + 40000 = 60000 ticks, hence the 6.00 in the
  // lines below; the name takes the syncTime of the earlier one. Track 2 adds nothing to either
  // and serves the init name checks.
  record.addFragment(entry(1, 16700000000000, 20000));
  record.addFragment(entry(1, 16700000020000, 40000));
  record.addFragment(entry(2, 16700000000100, 59990, 7, 1670000001));

  // The method goes between the time and the extension, and with both flags set the name ends in
  // .fmp4.vtt. The query belongs to the URI in the playlist line and never to the segment name.
  struct Case {
    bool fmp4, vtt;
    std::string method, query, name, lines;
  } cases[] = {
      {false, false, "", "", "time-16700000000000.ts", "#EXTINF:6.00,\ntime-16700000000000.ts\n"},
      {false, false, "", "token=abc", "time-16700000000000.ts",
       "#EXTINF:6.00,\ntime-16700000000000.ts?token=abc\n"},
      {false, false, "aes", "", "time-16700000000000.aes.ts",
       "#EXTINF:6.00,\ntime-16700000000000.aes.ts\n"},
      {true, false, "cenc", "a=1&b=2", "time-16700000000000.cenc.mp4",
       "#EXTINF:6.00,\ntime-16700000000000.cenc.mp4?a=1&b=2\n"},
      {true, false, "", "", "time-16700000000000.mp4", "#EXTINF:6.00,\ntime-16700000000000.mp4\n"},
      {true, true, "", "", "time-16700000000000.fmp4.vtt", "#EXTINF:6.00,\ntime-16700000000000.fmp4.vtt\n"},
      {false, true, "", "", "time-16700000000000.vtt", "#EXTINF:6.00,\ntime-16700000000000.vtt\n"},
      {false, true, "cbcs", "", "time-16700000000000.cbcs.vtt",
       "#EXTINF:6.00,\ntime-16700000000000.cbcs.vtt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.query);
    EXPECT_EQ(record.getSegmentName(c.fmp4, c.vtt, c.method), c.name);
    EXPECT_EQ(extInf(record, c.fmp4, c.vtt, c.method, c.query), c.lines);
  }

  // Track -1 selects the record's main track.
  EXPECT_EQ(record.getInitName(-1, "cbcs"), "time-16700000000000.cbcs.init.mp4");
  EXPECT_EQ(record.getInitName(1, ""), "time-16700000000000.init.mp4");
  // Track 2 was added with initTime 1670000001, and times 10000 that gives 16700000010000: the
  // name follows the init's time and not the entry's syncTime, 16700000000100.
  EXPECT_EQ(record.getInitName(2, ""), "time-16700000010000.init.mp4");
  // A track without entries gives time zero instead of failing.
  EXPECT_EQ(record.getInitName(9, "aes"), "time-0.aes.init.mp4");
  EXPECT_EQ(record.getMapLine("", "token=abc"),
            "#EXT-X-MAP:URI=\"time-16700000000000.init.mp4?token=abc\"\n");
  EXPECT_EQ(record.getMapLine("cenc", ""), "#EXT-X-MAP:URI=\"time-16700000000000.cenc.init.mp4\"\n");
  // Named by the segment's own time rather than its init's.
  EXPECT_EQ(record.getMapLineHere("cbcs", "q=1"), "#EXT-X-MAP:URI=\"time-16700000000000.cbcs.init.mp4?q=1\"\n");
}

// 59990 ticks are 5.999 seconds, which two decimals round up to 6.00.
TEST(SegmentRecordTest, DurationOf59990TicksIsWrittenAs6) {
  SegmentRecord record(2);
  record.addFragment(entry(2, 100, 59990));
  EXPECT_EQ(extInf(record, false, false, "", ""), "#EXTINF:6.00,\ntime-100.ts\n");
}

// The main track is 3 but the one entry is on track 1: names, times and durations do not fall back
// to another track that has data.
TEST(SegmentRecordTest, EmptyMainTrackNamesTimeZero) {
  SegmentRecord record(3);
  record.addFragment(entry(1, 500, 10000));
  EXPECT_EQ(record.getSegmentName(false, false, ""), "time-0.ts");
  EXPECT_EQ(record.getSegmentName(true, false, ""), "time-0.mp4");
  EXPECT_EQ(record.getSegmentName(true, true, ""), "time-0.fmp4.vtt");
  EXPECT_EQ(record.getSequence(3), 0u);
  EXPECT_EQ(record.getDuration(3), 0.0f);
  EXPECT_EQ(record.getTime(3, 0), 0u);
  EXPECT_EQ(record.hasTrack(3), 0u);
  EXPECT_EQ(extInf(record, false, false, "", ""), "#EXTINF:0.00,\ntime-0.ts\n");
}

TEST(SegmentRecordTest, EntriesAreOrderedBySyncTimeAndTheFirstDuplicateStays) {
  SegmentRecord record(1);
  record.addFragment(entry(1, 300, 10000, 9));
  record.addFragment(entry(1, 100, 20000, 8));
  record.addFragment(entry(1, 100, 50000, 99));  // same syncTime: dropped
  EXPECT_EQ(record.hasTrack(1), 2u);
  EXPECT_EQ(record.getTime(1, 0), 100u);
  // The second argument selects the kind of time, not an entry: 105 is the first entry's
  // fragmentTime, 100 + 5, while the second entry starts at 300.
  EXPECT_EQ(record.getTime(1, 1), 105u);
  EXPECT_EQ(record.getSequence(1), 8u);
  // 20000 + 10000; the dropped duplicate's 50000 must not be counted.
  EXPECT_EQ(record.getDurationTicks(1), 30000u);
  EXPECT_FLOAT_EQ(record.getDuration(1), 3.0f);
}

TEST(SegmentRecordTest, MinDuration) {
  SegmentRecord empty(1);
  // With no entries the minimum stays at FLT_MAX, so a caller must not take the result for a real
  // duration.
  EXPECT_EQ(empty.getMinDuration(), FLT_MAX);

  SegmentRecord record(1);
  record.addFragment(entry(1, 0, 60000));
  record.addFragment(entry(2, 0, 59600));
  // The minimum looks beyond the main track: track 2's 5.96 seconds wins over track 1's 6.
  EXPECT_EQ(record.getMinDuration(), 59600.0f / 10000.0f);
}

TEST(SegmentRecordTest, BinariesAreKeptPerKindAndReplacedWithoutInvalidatingHolders) {
  SegmentRecord record(1);
  EXPECT_EQ(record.getBinary(SegmentRecord::BinaryType::Ts), nullptr);

  auto first = std::make_shared<std::vector<char>>(3, 'a');
  record.setBinary(SegmentRecord::BinaryType::Ts, first);
  SegmentRecord::Binary held = record.getBinary(SegmentRecord::BinaryType::Ts);
  record.setBinary(SegmentRecord::BinaryType::Ts, std::make_shared<std::vector<char>>(2, 'b'));
  // The record has moved on to the new buffer, so once this reference is gone it is `held` that
  // keeps the old bytes alive.
  first.reset();

  EXPECT_EQ(*held, std::vector<char>(3, 'a'));
  EXPECT_EQ(*record.getBinary(SegmentRecord::BinaryType::Ts), std::vector<char>(2, 'b'));
  EXPECT_EQ(record.getBinary(SegmentRecord::BinaryType::Mp4), nullptr);
}

// A kept output's file copy: the same bytes in a sealed file that lives as long as the
// Binary; small outputs and failures keep the input as it was.
TEST(SegmentRecordTest, FileCopiesHoldTheSameBytesSealed) {
  using Binary = SegmentRecord::Binary;
  // One byte under the minimum, the largest size that gets no copy.
  auto small = std::make_shared<std::vector<char>>(SegmentRecord::kFileCopyMinimum - 1, 's');
  Binary same = SegmentRecord::withFileCopy(small);
  EXPECT_EQ(same, small);
  EXPECT_EQ(SegmentRecord::fileCopyOf(same), -1);
  EXPECT_EQ(SegmentRecord::withFileCopy(nullptr), nullptr);

  std::vector<char> bytes(SegmentRecord::kFileCopyMinimum * 3 + 5);
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so a block copied to the
  // wrong place would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  auto input = std::make_shared<std::vector<char>>(bytes);
  Binary copied = SegmentRecord::withFileCopy(input);
  ASSERT_NE(copied, input);
  EXPECT_EQ(*copied, bytes);
  const int fd = SegmentRecord::fileCopyOf(copied);
  ASSERT_GE(fd, 0);
  // Ten bytes more than expected, so that a file longer than the input would make pread return a
  // larger count.
  std::vector<char> read(bytes.size() + 10);
  EXPECT_EQ(::pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(bytes.size()));
  read.resize(bytes.size());
  EXPECT_EQ(read, bytes);
  EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);  // sealed
  // A second copy is not made; the record weighs both the bytes and their copy.
  EXPECT_EQ(SegmentRecord::withFileCopy(copied), copied);
  SegmentRecord record(1);
  record.setBinary(SegmentRecord::BinaryType::Ts, copied);
  record.setBinary(SegmentRecord::BinaryType::Mp4, small);
  EXPECT_EQ(record.binaryBytes(), 2 * bytes.size() + small->size());
}

// At most kMaxFileCopies copies are open at once; past that outputs are kept without one,
// and a copy released makes room again.
TEST(SegmentRecordTest, FileCopiesAreBoundedInNumber) {
  using Binary = SegmentRecord::Binary;
  auto make = [] {
    // Exactly the minimum size, the smallest that gets a copy.
    return SegmentRecord::withFileCopy(std::make_shared<std::vector<char>>(SegmentRecord::kFileCopyMinimum, 'c'));
  };
  // Keeps the copies open; dropped at once, they would never reach the limit.
  std::vector<Binary> held;
  for (size_t i = 0; i < SegmentRecord::kMaxFileCopies; ++i) {
    held.push_back(make());
    ASSERT_GE(SegmentRecord::fileCopyOf(held.back()), 0) << i;
  }
  Binary over = make();
  EXPECT_EQ(SegmentRecord::fileCopyOf(over), -1);
  EXPECT_EQ(over->size(), SegmentRecord::kFileCopyMinimum);
  // Releases the last owner of one copy, which frees a place for the next call.
  held.pop_back();
  EXPECT_GE(SegmentRecord::fileCopyOf(make()), 0);
}

TEST(SegmentRecordTest, BinariesFromSeveralThreads) {
  SegmentRecord record(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&record, t] {
      // Four threads get kinds 1 to 4, one each. No other thread touches a thread's kind, so what
      // it has just set must be there when it reads back.
      auto type = static_cast<SegmentRecord::BinaryType>(1 + t % 7);
      for (int i = 0; i < 1000; ++i) {
        record.setBinary(type, std::make_shared<std::vector<char>>(1, static_cast<char>(i)));
        ASSERT_NE(record.getBinary(type), nullptr);
      }
    });
  }
  // The threads use the record by reference, so they must end before it goes out of scope.
  for (auto& thread : threads) thread.join();
}

TEST(SegmentRecordTest, EntryFromATimeAnswer) {
  // The numbers arrive as JSON strings, and the track key "2" becomes the integer key 2 looked up
  // below.
  auto read = resource::addEntries(
      R"({"tracks":{"2":[{"offset":"10","dataSize":"20","syncTime":"16700000000000",)"
      R"("fragmentTime":"16700000000100","duration":"60000","sequence":"42","avgBitrate":"1000",)"
      R"("peakBitrate":"2000","track_id":"2","initTime":"1670000000"}]}})");
  ASSERT_TRUE(read);
  SegmentRecord record(2);
  for (const auto& e : read->at(2)) record.addFragment(e);
  EXPECT_EQ(record.getSequence(2), 42u);
  // Selector 1 again, here giving the parsed fragmentTime.
  EXPECT_EQ(record.getTime(2, 1), 16700000000100u);
  EXPECT_EQ(record.getInitName(-1, ""), "time-16700000000000.init.mp4");
  const resource::ResourceEntry* first = record.firstEntry(2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->offset, 10u);
  EXPECT_EQ(first->peakBitrate, 2000u);
}

}  // namespace
}  // namespace edgecast::manifest
