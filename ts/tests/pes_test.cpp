/*
 * Checks the PES header writer and reader and the unwrapping of 33-bit timestamps. Headers are
 * compared with fixed bytes, read back after writing, and damaged one spot at a time to see the
 * reader refuse them. The unwrapper keeps state between calls, so the order of its steps matters.
 */
#include "ts/pes.h"

#include <gtest/gtest.h>

#include <vector>

namespace ts {
namespace {

TEST(TsPes, GoldenHeaderWithPtsAndDts) {
  uint8_t h[kMaxPesHeaderSize];
  const size_t n = writePesHeader(h, kStreamIdVideo, 0x1FFFFFFFFULL, 0x12345678ULL, 1000);
  // A timestamp is split into 3, 15 and 15 bits, each part followed by a marker bit 1: 0x12345678
  // gives 0, 0x2468 and 0x5678, hence 0x11, 0x48D1 and 0xACF1.
  const uint8_t expected[] = {0x00, 0x00, 0x01, 0xE0, 0x03, 0xF5,  // length 13 + 1000
                              0x84, 0xC0, 0x0A,
                              0x3F, 0xFF, 0xFF, 0xFF, 0xFF,        // PTS '0011', all ones
                              0x11, 0x48, 0xD1, 0xAC, 0xF1};       // DTS '0001' 0x12345678
  ASSERT_EQ(n, sizeof(expected));
  EXPECT_TRUE(std::equal(h, h + n, expected));
}

TEST(TsPes, HeaderRoundTripsAndDropsAnEqualDts) {
  struct Case {
    std::optional<uint64_t> pts, dts;
    size_t payload;
    size_t size;
    uint16_t length;
  };
  // A header is 9 bytes plus 5 per timestamp, and the length field counts from byte 6: 14 - 6 +
  // 371 = 379. The last case reaches exactly 0xFFFF, the largest length the field holds.
  const Case cases[] = {
      {900000, 900000, 371, 14, 379},        // equal DTS is left out
      {kTimestampWrap + 5, 7, 10, 19, 23},   // PTS taken modulo 2^33
      {std::nullopt, std::nullopt, 4, 9, 7},
      {1, 0, 0xFFFF, 19, 0},                 // too long for the field: unbounded
      {1, std::nullopt, 0xFFFF - 8, 14, 0xFFFF},
  };
  for (const Case& c : cases) {
    uint8_t h[kMaxPesHeaderSize];
    const size_t n = writePesHeader(h, kStreamIdAudio, c.pts, c.dts, c.payload);
    EXPECT_EQ(n, c.size);
    const auto read = readPesHeader(std::span<const uint8_t>(h, n));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->streamId, kStreamIdAudio);
    EXPECT_EQ(read->packetLength, c.length);
    EXPECT_EQ(read->headerSize, n);
    if (c.pts) {
      EXPECT_EQ(read->pts, *c.pts & kTimestampMask);
    } else {
      EXPECT_FALSE(read->pts);
    }
    // Size tells whether a DTS was written; c.dts would not, as an equal one is given but dropped.
    if (n == 19) {
      EXPECT_EQ(read->dts, *c.dts & kTimestampMask);
    } else {
      EXPECT_FALSE(read->dts);
    }
  }
}

TEST(TsPes, DamagedHeadersAreRefused) {
  uint8_t h[kMaxPesHeaderSize];
  const size_t n = writePesHeader(h, kStreamIdVideo, 10, 5, 100);
  EXPECT_FALSE(readPesHeader(std::span<const uint8_t>(h, n - 1)));  // header length past the data
  std::vector<uint8_t> marker(h, h + n);
  marker[13] &= 0xFE;  // PTS marker bit
  EXPECT_FALSE(readPesHeader(marker));
  std::vector<uint8_t> noStart(h, h + n);
  noStart[2] = 0x02;
  EXPECT_FALSE(readPesHeader(noStart));
  // A padding stream has no flags or timestamps after its length, so the header ends at byte 6.
  const uint8_t padding[] = {0, 0, 1, 0xBE, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto p = readPesHeader(padding);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->headerSize, 6u);
}

TEST(TsPes, UnwrapFollowsTheNearestWrap) {
  constexpr int64_t W = static_cast<int64_t>(kTimestampWrap);
  struct Step {
    uint64_t in;
    int64_t out;
  };
  // Each value is placed near the one before: 100 after 2^33 - 900 is 1000 ahead, not almost a
  // whole wrap back.
  const Step steps[] = {
      {kTimestampWrap - 900, W - 900},
      {100, W + 100},              // forward across the wrap
      {kTimestampWrap - 50, W - 50},  // a small step back
      {200, W + 200},
      {3 * 90000, W + 3 * 90000},
  };
  TimestampUnwrapper u;
  for (const Step& s : steps) EXPECT_EQ(u.unwrap(s.in), s.out) << s.in;

  TimestampUnwrapper back;
  EXPECT_EQ(back.unwrap(100), 100);
  EXPECT_EQ(back.unwrap(kTimestampWrap - 100), -100);  // before the start of the stream
  back.reset();
  // With no earlier value to compare with, the same input is taken as it stands.
  EXPECT_EQ(back.unwrap(kTimestampWrap - 100), W - 100);
}

}  // namespace
}  // namespace ts
