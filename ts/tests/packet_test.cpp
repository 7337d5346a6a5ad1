/*
 * Checks the packet writers against the packet readers and against bytes worked out by hand. Units
 * and sections are written to a growing vector, which is then examined packet by packet for
 * framing, stuffing, counters and payload. A ContinuityCounters object carries its state from one
 * write to the next, so the counter values expected late in a test depend on the writes before
 * them.
 */
#include "ts/packet.h"

#include <gtest/gtest.h>

#include <numeric>

namespace ts {
namespace {

// The bytes count up from start and wrap after 255, so a dropped or swapped byte shows in a
// comparison.
std::vector<uint8_t> sequence(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Reassembles the payload of a packet run and checks the framing of every packet.
std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& out, uint16_t pid) {
  std::vector<uint8_t> payload;
  // The output must be whole packets, since each span takes kPacketSize bytes from at.
  for (size_t at = 0; at < out.size(); at += kPacketSize) {
    const PacketSpan packet(out.data() + at, kPacketSize);
    EXPECT_EQ(packet[0], kSyncByte);
    EXPECT_EQ(packetPid(packet.data()), pid);
    const auto p = packetPayload(packet);
    payload.insert(payload.end(), p.begin(), p.end());
  }
  return payload;
}

TEST(TsPacket, PayloadSizesAroundOnePacketAreFramedWithTheRightStuffing) {
  struct Case {
    size_t size;
    size_t packets;
    int lastAdaptationLength;  // -1: no adaptation field in the last packet
  };
  // A packet has 184 bytes after its header. One payload byte leaves 183, of which the length byte
  // takes one, so the length is 182; 183 payload bytes leave room for the length byte alone, with
  // value 0. 185 bytes put one byte in a second packet, stuffed like the first case.
  const Case cases[] = {
      {1, 1, 182},   {182, 1, 1}, {183, 1, 0},    // one byte of stuffing: length 0, no flags
      {184, 1, -1},  {185, 2, 182}, {368, 2, -1}, {367, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = sequence(c.size);
    const std::span<const uint8_t> pieces[] = {data};
    ContinuityCounters counters;
    std::vector<uint8_t> out;
    writePayloadUnit(out, 0x102, counters, pieces);
    ASSERT_EQ(out.size(), c.packets * kPacketSize);
    EXPECT_EQ(payloadOf(out, 0x102), data);
    const uint8_t* last = out.data() + out.size() - kPacketSize;
    if (c.lastAdaptationLength < 0) {
      // In these two bits 0x10 means payload only and 0x30 an adaptation field followed by
      // payload.
      EXPECT_EQ(last[3] & 0x30, 0x10);
    } else {
      EXPECT_EQ(last[3] & 0x30, 0x30);
      EXPECT_EQ(last[4], c.lastAdaptationLength);
      // With length 0 there is no flags byte: byte 5 is already payload.
      if (c.lastAdaptationLength > 0) {
        EXPECT_EQ(last[5], 0x00);  // no flags, then 0xFF stuffing
      }
      // The length counts from byte 5 on, so the field ends just before 5 + length.
      for (int i = 6; i < 5 + c.lastAdaptationLength; ++i) EXPECT_EQ(last[i], 0xFF);
    }
    for (size_t at = 0; at < out.size(); at += kPacketSize) {
      EXPECT_EQ(payloadUnitStart(out.data() + at), at == 0);
      if (at + kPacketSize < out.size()) {
        EXPECT_EQ(out[at + 3] & 0x30, 0x10) << "adaptation field mid-unit";
      }
    }
  }
}

TEST(TsPacket, GoldenPacketWithPcrAndStuffing) {
  const uint8_t data[] = {0xAB, 0xCD};
  const std::span<const uint8_t> pieces[] = {data};
  ContinuityCounters counters;
  std::vector<uint8_t> out;
  writePayloadUnit(out, 0x101, counters, pieces, Pcr{0x123456789ULL, 0x155});
  ASSERT_EQ(out.size(), kPacketSize);
  // The 33-bit base is stored top bits first: 0x123456789 >> 1 is 0x91A2B3C4. Its last bit, six
  // reserved ones and the top bit of 0x155 make 0xFF, and the low extension byte is 0x55. The
  // adaptation length is 181, as its length byte and two payload bytes share the 184.
  const uint8_t head[] = {0x47, 0x41, 0x01, 0x30, 183 - 2, 0x10, 0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0x55};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), out.begin()));
  EXPECT_EQ(out[186], 0xAB);
  EXPECT_EQ(out[187], 0xCD);
  const auto pcr = readPcr(PacketSpan(out.data(), kPacketSize));
  ASSERT_TRUE(pcr);
  EXPECT_EQ(pcr->base, 0x123456789ULL);
  EXPECT_EQ(pcr->extension, 0x155);
}

TEST(TsPacket, PiecesAreJoinedAcrossPacketBoundaries) {
  const auto a = sequence(100, 0), b = sequence(0), c = sequence(300, 100), d = sequence(1, 7);
  const std::span<const uint8_t> pieces[] = {a, b, c, {}, d};  // empty pieces, one without data
  ContinuityCounters counters;
  std::vector<uint8_t> out;
  // The PCR costs 8 bytes of the first packet: length, flags and six for the PCR itself. That
  // packet then ends 76 bytes into c, and the last one takes the final 40 of c together with d.
  writePayloadUnit(out, 0x44, counters, pieces, Pcr{1, 0});
  std::vector<uint8_t> joined(a);
  joined.insert(joined.end(), c.begin(), c.end());
  joined.insert(joined.end(), d.begin(), d.end());
  EXPECT_EQ(payloadOf(out, 0x44), joined);
  EXPECT_EQ(out.size(), 3 * kPacketSize);  // 401 bytes: 176 + 184 + 41
}

TEST(TsPacket, ContinuityCountersRunPerPidAndWrap) {
  ContinuityCounters counters;
  const auto data = sequence(10);
  const std::span<const uint8_t> pieces[] = {data};
  std::vector<uint8_t> out;
  // Ten bytes fit one packet, so each PID gets ten, interleaved; a counter shared between the PIDs
  // would advance by two.
  for (int i = 0; i < 20; ++i) writePayloadUnit(out, i % 2 == 0 ? 0x100 : 0x200, counters, pieces);
  uint8_t expectA = 0, expectB = 0;
  for (size_t at = 0; at < out.size(); at += kPacketSize) {
    uint8_t& expect = packetPid(out.data() + at) == 0x100 ? expectA : expectB;
    EXPECT_EQ(continuityCounter(out.data() + at), expect);
    expect = (expect + 1) & 0x0F;
  }
  // The loop compares only packets that are there; this shows that ten of them were on 0x100.
  EXPECT_EQ(expectA, 10);
}

TEST(TsPacket, ClosingTheCycleEndsOnCounter15) {
  for (size_t before : {0, 1, 14, 15}) {
    // From counter 0, a unit ending on 15 must take a multiple of 16 packets. Sixteen bytes can
    // give 16 packets one byte each, while 2944 bytes plus a PCR exceed 16 packets and run into
    // another cycle.
    for (size_t size : {16, 300, 184 * 16}) {
      SCOPED_TRACE(std::to_string(before) + " " + std::to_string(size));
      ContinuityCounters counters;
      std::vector<uint8_t> out;
      const auto small = sequence(1);
      const std::span<const uint8_t> one[] = {small};
      for (size_t i = 0; i < before; ++i) writePayloadUnit(out, 0x101, counters, one);
      const size_t start = out.size();
      const auto data = sequence(size);
      const std::span<const uint8_t> pieces[] = {data};
      writePayloadUnit(out, 0x101, counters, pieces, Pcr{1, 0}, true);
      EXPECT_EQ(continuityCounter(out.data() + out.size() - kPacketSize), 15);
      EXPECT_EQ(counters.peek(0x101), 0);
      // The small units that moved the counter still stand in front, so the unit under test is cut
      // out before its payload is compared.
      const std::vector<uint8_t> unit(out.begin() + static_cast<ptrdiff_t>(start), out.end());
      EXPECT_EQ(payloadOf(unit, 0x101), data);
      EXPECT_TRUE(readPcr(PacketSpan(unit.data(), kPacketSize)));
    }
  }
}

TEST(TsPacket, EmptyPayloadWritesNothing) {
  ContinuityCounters counters;
  std::vector<uint8_t> out;
  // A PCR alone does not bring about a packet either.
  writePayloadUnit(out, 0x100, counters, {}, Pcr{5, 0});
  EXPECT_TRUE(out.empty());
}

TEST(TsPacket, SectionsCarryAPointerFieldAndFill) {
  ContinuityCounters counters;
  std::vector<uint8_t> out;
  const auto small = sequence(20);
  writeSection(out, 0, counters, small);
  ASSERT_EQ(out.size(), kPacketSize);
  EXPECT_EQ(out[1], 0x40);
  EXPECT_EQ(out[3], 0x10);
  EXPECT_EQ(out[4], 0x00);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), out.begin() + 5));
  // Header 4, pointer field 1 and section 20 end at byte 25. The fill is part of the payload, as
  // byte 3 announces no adaptation field.
  EXPECT_TRUE(std::all_of(out.begin() + 25, out.end(), [](uint8_t b) { return b == 0xFF; }));

  const auto big = sequence(200);  // 183 + 17
  writeSection(out, 0, counters, big);
  ASSERT_EQ(out.size(), 3 * kPacketSize);
  EXPECT_EQ(out[kPacketSize + 3], 0x11);
  EXPECT_EQ(out[2 * kPacketSize + 1], 0x00);  // no unit start on the continuation
  EXPECT_EQ(out[2 * kPacketSize + 3], 0x12);
  EXPECT_EQ(out[2 * kPacketSize + 4], 183);   // continues right after the header

  std::vector<uint8_t> flagged;
  // The output is new but the counters are not: 0 to 2 are used up, so these packets carry 3 and
  // 4. The length and flags bytes and the pointer field leave 181 bytes for the section.
  writeSection(flagged, 0, counters, big, true);
  ASSERT_EQ(flagged.size(), 2 * kPacketSize);
  const uint8_t head[] = {0x47, 0x40, 0x00, 0x33, 0x01, 0x80, 0x00};  // adaptation field, then pointer
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), flagged.begin()));
  EXPECT_EQ(flagged[7], 0);  // the section follows the pointer field
  EXPECT_EQ(flagged[kPacketSize + 3], 0x14);  // no adaptation field on the continuation
  EXPECT_EQ(flagged[kPacketSize + 4], 181);   // 200 - 181 bytes went into the first packet
}

TEST(TsPacket, PayloadOfAMalformedAdaptationFieldIsEmpty) {
  std::vector<uint8_t> p(kPacketSize, 0);
  p[0] = kSyncByte;
  p[3] = 0x30;
  p[4] = 184;  // claims more than the packet holds
  EXPECT_TRUE(packetPayload(PacketSpan(p.data(), kPacketSize)).empty());
  // Length 1 covers the flags byte alone; a PCR would need a length of at least 7.
  p[4] = 1;
  p[5] = 0x10;  // PCR flag, but too short for it
  EXPECT_FALSE(readPcr(PacketSpan(p.data(), kPacketSize)));
}

}  // namespace
}  // namespace ts
