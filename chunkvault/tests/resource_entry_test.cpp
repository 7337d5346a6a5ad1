/*
 * Checks how an index entry turns into bytes and back, and how a whole index file is read when
 * parts of it are damaged. An entry is made either from a fragment or from a stored record, and
 * its serialized form is fixed by a hand-written golden record. On disk a marker precedes each
 * record, and that framing lets the reader pick up again after garbage or a write that was cut
 * short. The table test and the torn-length test cover that recovery by comparing the sync times
 * that come back.
 */
#include "chunkvault/src/resource/resource_entry.h"

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "chunkvault/tests/test_support.h"

namespace chunkvault {

using resource::Bytes;
using resource::ResourceEntry;

namespace {

// Written by hand from the record layout, not by the code under test.
const Bytes kGolden = {
    0x76, 0x65, 0x78, 0x61, 0x5f, 0x65, 0x6e, 0x74, 0x72, 0x79,  // "vexa_entry"
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,              // offset 0x1122334455667788
    0xa0, 0x86, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,              // dataSize 100000
    0x2a, 0x00, 0x00, 0x00,                                      // sequence 42
    0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00,              // syncTime 0x0102030405
    0x06, 0x05, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00,              // fragmentTime 0x0102030506
    0x20, 0x4e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // duration 20000
    0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,              // avgBitrate 0x80000001
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,              // peakBitrate 0xffffffff
};

// The bitrates are chosen just past 32 bits: 2^32 has a low half of 0 and 2^32 + 1 has a low half
// of 1. No data is attached, which gives an entry with size 0.
std::shared_ptr<::resource::Fragment> testFragment() {
  auto f = std::make_shared<::resource::Fragment>();
  f->sequenceNum = 7;
  f->syncTime = 100;
  f->fragmentTime = 200;
  f->duration = 20000;
  f->avgBitrate = 4294967296ULL;  // 2^32: only the low half is kept
  f->peakBitrate = 4294967297ULL;
  return f;
}

// The fragment ends with this function and the entry holds its data weakly, so the returned entry
// knows the payload's size but can no longer reach the bytes.
std::shared_ptr<ResourceEntry> makeEntry(uint64_t syncTime, uint64_t offset = 0, uint64_t size = 10) {
  auto f = testFragment();
  f->syncTime = syncTime;
  f->data = std::make_shared<std::vector<uint8_t>>(size, 0xab);
  auto e = std::make_shared<ResourceEntry>(f);
  e->offset = offset;
  return e;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(ResourceEntryTest, GoldenRecordDecodesAndEncodesByteForByte) {
  // 70 is the 10-byte marker plus a 60-byte record: one 4-byte sequence and seven 8-byte numbers,
  // in little-endian order.
  ASSERT_EQ(kGolden.size(), 70u);
  // The constructor takes the bare record, so the marker is cut off first.
  Bytes record(kGolden.begin() + 10, kGolden.end());
  ResourceEntry e(record);
  EXPECT_EQ(e.offset, 0x1122334455667788ULL);
  EXPECT_EQ(e.dataSize, 100000u);
  EXPECT_EQ(e.sequence, 42u);
  EXPECT_EQ(e.syncTime, 0x0102030405ULL);
  EXPECT_EQ(e.fragmentTime, 0x0102030506ULL);
  EXPECT_EQ(e.duration, 20000u);
  EXPECT_EQ(e.avgBitrate, 0x80000001u);
  EXPECT_EQ(e.peakBitrate, 0xffffffffu);
  EXPECT_EQ(e.serialize(), record);
  EXPECT_EQ(e.serializeFramed(), kGolden);
}

TEST(ResourceEntryTest, RecordOfWrongSizeThrows) {
  // One byte too few or too many is refused, and so is 70, the size of a record with its marker
  // still on.
  for (size_t size : {0u, 59u, 61u, 70u}) {
    try {
      ResourceEntry e(Bytes(size, 0));
      FAIL() << size;
    } catch (const std::runtime_error& err) {
      // The text is compared letter for letter, so changing its spelling breaks this test.
      EXPECT_STREQ(err.what(), "Cant deserealize IndexFIle entry");
    }
  }
}

TEST(ResourceEntryTest, FromFragmentKeepsLowHalfOfBitratesAndWeakData) {
  auto f = testFragment();
  auto e = std::make_shared<ResourceEntry>(f);
  EXPECT_EQ(e->dataSize, 0u);  // no data
  EXPECT_EQ(e->avgBitrate, 0u);
  EXPECT_EQ(e->peakBitrate, 1u);
  EXPECT_EQ(e->sequence, 7u);
  Bytes rec = e->serialize();
  // Bytes 44 to 51 hold the average bitrate, after offset, size, sequence and three times. All 8
  // must be zero, which shows that the high half is not written either.
  EXPECT_EQ(Bytes(rec.begin() + 44, rec.begin() + 52), Bytes(8, 0));

  f->data = std::make_shared<std::vector<uint8_t>>(5, 1);
  auto withData = std::make_shared<ResourceEntry>(f);
  EXPECT_EQ(withData->dataSize, 5u);
  // The entry points at the fragment's own buffer and not at a copy. Once the fragment lets go of
  // it the pointer expires, so an entry does not keep a payload in memory.
  EXPECT_EQ(withData->data.lock(), f->data);
  f->data.reset();
  EXPECT_TRUE(withData->data.expired());
}

TEST(ResourceEntryTest, RoundTripAndLiveCount) {
  // The count is shared by the process, so only the difference is checked: the original and the
  // decoded entry add 2, and both are gone after the block.
  const int32_t before = ResourceEntry::liveCount();
  {
    auto e = makeEntry(123456789, 987654321, 4242);
    e->sequence = 99;
    ResourceEntry back(e->serialize());
    EXPECT_EQ(ResourceEntry::liveCount(), before + 2);
    EXPECT_EQ(back.serialize(), e->serialize());
    EXPECT_EQ(back.offset, 987654321u);
    EXPECT_EQ(back.dataSize, 4242u);
    EXPECT_TRUE(back.data.expired());
  }
  EXPECT_EQ(ResourceEntry::liveCount(), before);
}

TEST(ResourceEntryTest, PrintAndJson) {
  Bytes record(kGolden.begin() + 10, kGolden.end());
  ResourceEntry e(record);
  std::ostringstream s;
  e.print(s);
  EXPECT_EQ(s.str(),
            "ResourceEntry  : offset = 1234605616436508552, dataSize = 100000, sequence = 42, syncTime = "
            "4328719365, fragmentTime = 4328719622, duration = 20000, bitrate = 2147483649/4294967295");
  std::string json;
  // The record has no track, so the caller supplies it, here 3. Numbers become JSON strings, which
  // keeps 64-bit values exact for readers that parse numbers as doubles.
  api::appendTimeEntry(json, e.toTimeEntry(3));
  EXPECT_EQ(json,
            "{\"offset\":\"1234605616436508552\",\"dataSize\":\"100000\",\"syncTime\":\"4328719365\","
            "\"fragmentTime\":\"4328719622\",\"duration\":\"20000\",\"sequence\":\"42\",\"avgBitrate\":"
            "\"2147483649\",\"peakBitrate\":\"4294967295\",\"track_id\":\"3\"}");
}

struct ReadCase {
  const char* name;
  Bytes bytes;
  // With -1, records are not checked against the size of the data file.
  int64_t dataFileSize;
  std::vector<uint64_t> syncTimes;  // expected, in order
  bool warns;
};

TEST(ResourceEntryTest, ReadIndexRecordsTable) {
  const Bytes a = makeEntry(1000, 0, 10)->serializeFramed();
  const Bytes b = makeEntry(2000, 10, 10)->serializeFramed();
  const Bytes b2 = makeEntry(2000, 20, 10)->serializeFramed();
  const Bytes junk = {1, 2, 3};
  // 10 marker bytes and 30 of the 60 record bytes. A record that follows begins inside the span a
  // full one would cover, and must still be found.
  const Bytes torn(a.begin(), a.begin() + 40);  // a record cut short by a failed write
  // The size is overwritten after the entry is made, so the cap can be tested without allocating a
  // payload that large.
  auto sized = [](uint64_t dataSize) {
    auto e = makeEntry(3000, 0, 0);
    e->dataSize = dataSize;
    return e->serializeFramed();
  };
  const Bytes huge = sized(resource::kMaxFragmentDataSize + 1);
  const Bytes maxSize = sized(resource::kMaxFragmentDataSize);
  const Bytes markerOnly(resource::kIndexMarker.begin(), resource::kIndexMarker.end());

  // Incomplete bytes at the end and stray bytes between records are passed over silently, while a
  // torn record followed by a good one, or an impossible size or range, gives a warning. For the
  // data file limit, b starts at 10 and has 10 bytes, so it ends at 20: a file of 19 bytes drops
  // it and one of 20 keeps it.
  std::vector<ReadCase> cases = {
      {"empty", {}, -1, {}, false},
      {"69 bytes", Bytes(a.begin(), a.begin() + 69), -1, {}, false},
      {"70 bytes", a, -1, {1000}, false},
      {"garbage before and between", concat({junk, a, junk, b}), -1, {1000, 2000}, false},
      {"trailing partial record", concat({a, Bytes(b.begin(), b.begin() + 50)}), -1, {1000}, false},
      {"trailing marker only", concat({a, markerOnly}), -1, {1000}, false},
      {"same syncTime twice in order", concat({b, b2}), -1, {2000, 2000}, false},
      {"torn record then a good one", concat({torn, b}), -1, {2000}, true},
      {"good, torn, good", concat({a, torn, b}), -1, {1000, 2000}, true},
      {"data size over the cap", concat({huge, a}), -1, {1000}, true},
      {"data size at the cap", maxSize, -1, {3000}, false},
      {"past the data file end", concat({a, b}), 19, {1000}, true},
      {"exactly at the data file end", concat({a, b}), 20, {1000, 2000}, false},
  };
  for (auto& c : cases) {
    // A new capture per case keeps one case's warning from counting for the next.
    testsupport::LogCapture log;
    auto entries = resource::readIndexRecords(c.bytes, c.dataFileSize, "t.index");
    std::vector<uint64_t> got;
    for (auto& e : entries) got.push_back(e->syncTime);
    EXPECT_EQ(got, c.syncTimes) << c.name;
    EXPECT_EQ(log.contains("[W]"), c.warns) << c.name << "\n" << log.text();
  }
}

TEST(ResourceEntryTest, LaterDuplicateCarriesItsOwnValues) {
  auto entries = resource::readIndexRecords(concat({makeEntry(2000, 0, 10)->serializeFramed(),
                                                    makeEntry(2000, 10, 30)->serializeFramed()}),
                                            -1, "t.index");
  // Both records come back in file order, and the second has its own offset 10 and size 30 instead
  // of the first one's 0 and 10.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]->offset, 10u);
  EXPECT_EQ(entries[1]->dataSize, 30u);
}

// Every way a write can be cut short, at the start, in the middle and at the end of a file:
// the records around the torn one all come back.
TEST(ResourceEntryTest, EveryTornLengthLosesOnlyTheTornRecord) {
  constexpr size_t kRecords = 6;
  std::vector<Bytes> framed;
  // Record i covers data bytes 10 * i to 10 * i + 10, so the last ends at 60, exactly the data
  // size passed below. No record is lost to the range check, only to the cut.
  for (size_t i = 0; i < kRecords; ++i) framed.push_back(makeEntry(1000 * (i + 1), 10 * i, 10)->serializeFramed());
  testsupport::LogCapture log;  // keeps the Warnings out of the test output
  for (size_t torn : {size_t{0}, kRecords / 2, kRecords - 1}) {
    // Lengths 1 to 69 include cuts inside the marker as well as inside the record.
    for (size_t length = 1; length < resource::kFramedIndexRecordSize; ++length) {
      Bytes bytes;
      std::vector<uint64_t> expected;
      for (size_t i = 0; i < kRecords; ++i) {
        if (i == torn) {
          bytes.insert(bytes.end(), framed[i].begin(), framed[i].begin() + static_cast<std::ptrdiff_t>(length));
        } else {
          bytes.insert(bytes.end(), framed[i].begin(), framed[i].end());
          expected.push_back(1000 * (i + 1));
        }
      }
      std::vector<uint64_t> got;
      for (auto& e : resource::readIndexRecords(bytes, 10 * kRecords, "t.index")) got.push_back(e->syncTime);
      ASSERT_EQ(got, expected) << "record " << torn << " cut to " << length << " bytes";
    }
  }
}

}  // namespace chunkvault
