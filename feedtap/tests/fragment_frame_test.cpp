/*
 * Builds frames with encodeFragmentFrame and checks them in two ways: byte by byte at fixed
 * offsets, and by handing them to the transport's parseFragment. The offset checks pin the wire
 * layout on its own terms, so a mistake shared by writer and reader would still show. The round
 * trip then proves that both sides agree, down to serializeFragment reproducing the same bytes.
 */
#include "feedtap/src/resource/fragment_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/resource/fragment.h"

namespace feedtap {

namespace {

// Reads `width` bytes from `at`, lowest byte first. Each byte is widened before the shift, since
// shifting a promoted int by 32 or more is undefined. `width` must not exceed 8, and the caller
// must have checked the size: nothing here tests the bounds.
uint64_t le(const std::vector<uint8_t>& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

TEST(FragmentFrame, HeaderFieldsSitAtTheirOffsets) {
  const std::vector<uint8_t> payload = {0x47, 1, 2, 3, 4};
  // The values are picked to expose mix-ups: a negative session id, a sequence number of four
  // different bytes, and two times 10 units apart.
  auto f = resource::encodeFragmentFrame(-2, "cam1", 0x01020304, 17000000000000ul,
                                         17000000000010ul, 10040, payload);
  // 9 marker + 8 size + 50 id + 4 session + 3 zero + 4 sequence + five 8-byte fields = 118 bytes
  // ahead of the payload.
  ASSERT_EQ(f.size(), 118u + payload.size());
  EXPECT_EQ(std::string(f.begin(), f.begin() + 9), "tra-ta-ta");
  EXPECT_EQ(le(f, 9, 8), payload.size());
  EXPECT_EQ(std::string(f.begin() + 17, f.begin() + 21), "cam1");
  for (size_t i = 21; i < 67; ++i) EXPECT_EQ(f[i], 0) << "id padding at " << i;
  EXPECT_EQ(le(f, 67, 4), 0xfffffffeu);
  EXPECT_EQ(f[71], 0);
  EXPECT_EQ(f[72], 0);
  EXPECT_EQ(f[73], 0);
  EXPECT_EQ(le(f, 74, 4), 0x01020304u);
  EXPECT_EQ(le(f, 78, 8), 17000000000000ul);
  EXPECT_EQ(le(f, 86, 8), 17000000000010ul);
  EXPECT_EQ(le(f, 94, 8), 10040u);
  // 400000 / 10040 truncates to 39; multiplying first keeps the precision.
  EXPECT_EQ(le(f, 102, 8), 5u * 8 * 10000 / 10040);  // bit/s over 1.004 s
  EXPECT_EQ(le(f, 110, 8), 5u * 8 * 10000 / 10040);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 118, f.end()), payload);
}

// Both bitrate fields carry the segment's size over its duration, in bit/s.
TEST(FragmentFrame, BitrateFieldsAreTheSegmentsRate) {
  struct Case {
    size_t bytes;
    unsigned long duration;  // 1/10000 s
    uint64_t bitrate;
  } cases[] = {
      {250000, 10000, 2000000},     // 2 Mbit/s over one second
      {1250000, 20000, 5000000},    // 5 Mbit/s over two seconds
      {188, 800, 18800},            // a short segment
      {1, 0, 0},                    // the init frame: no duration, no rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto f = resource::encodeFragmentFrame(1, "cam1", 3, 100, 100, c.duration, std::vector<uint8_t>(c.bytes, 0x47));
    EXPECT_EQ(le(f, 102, 8), c.bitrate);
    EXPECT_EQ(le(f, 110, 8), c.bitrate);
    auto [fragment, consumed] = ::resource::parseFragment(f, ::resource::fragmentMarker());
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->avgBitrate, c.bitrate);
    EXPECT_EQ(fragment->peakBitrate, c.bitrate);
  }
}

TEST(FragmentFrame, InitFrameIsOneTsByteWithDurationZero) {
  // The payload size still counts the single byte, so the frame is 118 + 1 long.
  auto f = resource::encodeFragmentFrame(1700000000, "cam1", 0, 5, 5, 0, {0x47});
  ASSERT_EQ(f.size(), 119u);
  EXPECT_EQ(le(f, 9, 8), 1u);
  EXPECT_EQ(le(f, 74, 4), 0u);
  EXPECT_EQ(le(f, 94, 8), 0u);
  EXPECT_EQ(f[118], 0x47);
}

struct RoundTripCase {
  std::string id;
  std::string expectedRid;
  size_t payloadSize;
};

TEST(FragmentFrame, TheTransportReaderReadsBackWhatWasWritten) {
  const std::string id50(50, 'a');
  const RoundTripCase cases[] = {
      {"cam1", "cam1", 0},
      {"cam1", "cam1", 188 * 7},
      {id50, id50, 188},  // fills the field, no terminating zero
      {id50 + "b", id50, 188},  // cut to the field
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.payloadSize);
    // Since 7 is odd, the pattern repeats only every 256 bytes, so a shifted or lost byte shows.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto frame = resource::encodeFragmentFrame(123456, c.id, 42, 99990000, 99990001, 10000, payload);
    // Two frames back to back, the way a connection carries them.
    std::vector<uint8_t> stream = frame;
    stream.insert(stream.end(), frame.begin(), frame.end());
    auto [fragment, consumed] = ::resource::parseFragment(stream, ::resource::fragmentMarker());
    ASSERT_TRUE(fragment) << c.id;
    // Parsing must stop at the end of the first frame although a second follows.
    EXPECT_EQ(consumed, frame.size());
    EXPECT_EQ(fragment->rid, c.expectedRid);
    EXPECT_EQ(fragment->sessionId, 123456);
    EXPECT_EQ(fragment->trackId, 0);
    EXPECT_EQ(fragment->sequenceNum, 42u);
    EXPECT_EQ(fragment->syncTime, 99990000u);
    EXPECT_EQ(fragment->fragmentTime, 99990001u);
    EXPECT_EQ(fragment->duration, 10000u);
    EXPECT_EQ(fragment->avgBitrate, c.payloadSize * 8);  // over one second
    EXPECT_EQ(fragment->peakBitrate, c.payloadSize * 8);
    // Required for the empty payload too: an empty buffer, not a null one.
    ASSERT_TRUE(fragment->data);
    EXPECT_EQ(*fragment->data, payload);
    // And writing the parsed fragment again gives the same bytes.
    EXPECT_EQ(::resource::serializeFragment(*fragment), frame);
  }
}

}  // namespace

}  // namespace feedtap
