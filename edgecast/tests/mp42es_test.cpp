/*
 * Checks the muxer that turns a stored MP4 audio track into a bare audio segment: an ID3 tag with
 * the start time, then the frames, with ADTS headers for AAC and as stored for AC-3. Fixtures go
 * in through mux(), and the output is compared with outside tools, with the samples read straight
 * from the source and with the MPEG-TS muxer's timestamps. Inputs that cannot be muxed must give a
 * set message and no output.
 */
#include "edgecast/src/muxer/mp42es.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "edgecast/tests/test_support.h"
#include "mp4/tests/media_tools.h"
#include "ts/packet.h"
#include "ts/pes.h"
#include "tests/support/tool.h"

namespace edgecast::muxer {
namespace {

using Bytes = std::vector<char>;
using ::testsupport::TempDir;
using ::testsupport::toolOutput;

// The media helpers return unsigned bytes while the muxers take vectors of char, so the bytes are
// copied across.
Bytes readBytes(const std::string& path) {
  const auto v = mp4::test::readFile(path);
  return Bytes(v.begin(), v.end());
}

Bytes stored(const std::string& fixture, int segment) {
  const auto v = mp4::test::fixtureSegment(fixture, segment);
  return Bytes(v.begin(), v.end());
}


// Reads the tag's time as a big-endian 64-bit number. It starts at byte 65: 10 bytes of ID3
// header, 10 of frame header and 45 of owner name with its closing zero.
uint64_t tagTime(std::span<const uint8_t> out) {
  uint64_t t = 0;
  for (int i = 65; i < 73; ++i) t = t << 8 | out[i];
  return t;
}

// The first sample's decode time of a stored audio track, in truncated 90 kHz ticks.
uint64_t firstTicks(const Bytes& audio) {
  auto input = TrackInput::open(std::span(reinterpret_cast<const uint8_t*>(audio.data()), audio.size()),
                                mp4::TrackType::Audio);
  EXPECT_TRUE(input);
  mp4::Sample sample;
  std::span<const uint8_t> data;
  EXPECT_EQ((*input)->reader().readSample(sample, data), kSuccess);
  // The cast drops the fraction instead of rounding: one tick at 48 kHz is 1.875 and gives 1.
  return static_cast<uint64_t>(static_cast<double>(sample.decodeTime) / (*input)->timescale() * 90000);
}

TEST(Mp42Es, Id3TagCarriesThe33BitStartTime) {
  const auto tag = id3TimestampTag(10 * 90000);
  const std::string head(tag.begin(), tag.begin() + 20);
  // The sizes nest: 0x35 is 53, the 45-byte owner and the 8-byte time, and 0x3F is 63, that frame
  // with its own 10-byte header. The length 20 is spelled out because the literal contains zero
  // bytes.
  EXPECT_EQ(head, std::string("ID3\x04\x00\x00\x00\x00\x00\x3F" "PRIV\x00\x00\x00\x35\x00\x00", 20));
  EXPECT_EQ(std::string(tag.begin() + 20, tag.begin() + 65),
            std::string("com.apple.streaming.transportStreamTimestamp\0", 45));
  const uint8_t tenSeconds[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0xBB, 0xA0};
  EXPECT_TRUE(std::equal(std::begin(tenSeconds), std::end(tenSeconds), tag.begin() + 65));
  // 30 hours are 9720000000 ticks, more than 33 bits hold, so the tag must carry what is left
  // after one wrap.
  const uint64_t thirtyHours = 30ull * 3600 * 90000;
  EXPECT_EQ(tagTime(id3TimestampTag(thirtyHours)), thirtyHours - ts::kTimestampWrap);
}

// An AAC segment: ffprobe reads it as AAC-LC 48 kHz stereo, it decodes to the source's
// frames, and its tag time is the TS segment's first audio PTS less the PCR offset.
TEST(Mp42Es, AacSegmentReadsBackAndAgreesWithTheTsSegment) {
  TempDir dir;
  const Bytes audio = stored("aac_lc", 1);
  // The muxer gets a copy, because the same bytes are needed again below as the source file and
  // for the TS muxer.
  Mp42Es muxer{Bytes(audio)};
  ASSERT_TRUE(muxer.mux()) << muxer.error().message << " " << muxer.error().detail;
  const auto& out = muxer.output();
  // This must stop the test on failure, since the next checks index past the tag.
  ASSERT_GT(out.size(), kId3TimestampTagSize);
  // 0xFF 0xF1 opens an ADTS header without a checksum, so the first frame follows the tag
  // directly.
  EXPECT_EQ(out[kId3TimestampTagSize], 0xFF);
  EXPECT_EQ(out[kId3TimestampTagSize + 1], 0xF1);

  const std::string aac = dir.file("seg.aac"), source = dir.file("source.mp4");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before a tool opens them.
  std::ofstream(aac, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  std::ofstream(source, std::ios::binary).write(audio.data(), static_cast<std::streamsize>(audio.size()));
  EXPECT_EQ(toolOutput({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,profile,sample_rate,channels", "-of",
                 "csv=p=0", aac}),
            "aac,LC,48000,2\n");
  EXPECT_EQ(toolOutput({"ffmpeg", "-nostdin", "-v", "error", "-i", aac, "-f", "null", "-"}), "");
  const auto expected = mp4::test::frameHashes(source, {}, "0:a");
  // Without this check, two empty lists of hashes would compare equal and prove nothing.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(mp4::test::frameHashes(aac, {}, "0:a"), expected);

  Mp42Ts tsMuxer{Bytes{}, Bytes(audio)};
  ASSERT_TRUE(tsMuxer.mux());
  const auto& stream = tsMuxer.output();
  std::optional<uint64_t> firstPts;
  // Goes packet by packet to the first one on the audio PID that starts a PES packet; tables and
  // continuation packets carry no PTS.
  for (size_t at = 0; at < stream.size() && !firstPts; at += ts::kPacketSize) {
    const ts::PacketSpan packet(stream.data() + at, ts::kPacketSize);
    if (ts::packetPid(packet.data()) != Mp42Ts::kAudioPid || !ts::payloadUnitStart(packet.data())) continue;
    firstPts = ts::readPesHeader(ts::packetPayload(packet))->pts;
  }
  ASSERT_TRUE(firstPts);
  EXPECT_EQ(tagTime(out) + Mp42Ts::kPcrOffset, *firstPts);
  EXPECT_EQ(tagTime(out), firstTicks(audio));
  // The first fragment holds 47 frames of 1024 samples, so this one starts at 48128 / 48000 s,
  // which is exactly 90240 ticks. Rounding and truncating therefore agree here.
  EXPECT_GT(tagTime(out), 90000u);  // the second fragment starts after 1 s
}

TEST(Mp42Es, Ac3FramesFollowTheTagAsStored) {
  const Bytes audio = stored("ac3", 0);
  Mp42Es muxer{Bytes(audio)};
  ASSERT_TRUE(muxer.mux());
  auto input = TrackInput::open(std::span(reinterpret_cast<const uint8_t*>(audio.data()), audio.size()),
                                mp4::TrackType::Audio);
  ASSERT_TRUE(input);
  // firstTicks() opens its own reader, so the one above still stands at the first sample for the
  // loop below.
  const auto tag = id3TimestampTag(firstTicks(audio));
  std::vector<uint8_t> expected(tag.begin(), tag.end());
  mp4::Sample sample;
  std::span<const uint8_t> data;
  while ((*input)->reader().readSample(sample, data) == kSuccess) expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(muxer.output(), expected);
}

TEST(Mp42Es, RefusedInputs) {
  Bytes mp3 = stored("aac_lc", 0);
  {
    const std::string_view view(mp3.data(), mp3.size());
    // The search starts at "esds" so that an earlier match is not patched. If "esds" is missing,
    // the inner npos makes the outer search fail too, and the one assertion covers both.
    const size_t at = view.find(std::string_view("\x40\x15", 2), view.find("esds"));
    ASSERT_NE(at, std::string_view::npos);
    mp3[at] = 0x6B;
  }
  struct Case {
    const char* name;
    Bytes input;
    const char* message;
  };
  // The truncated case is cut from the patched mp3 bytes but expects -10, not -18: the missing
  // data is reported before the codec.
  const Case cases[] = {
      {"mp3 in mp4a", mp3, "ERROR: failed to write samples (-18)"},
      {"no samples", readBytes(std::string(VEXA_FIXTURES_DIR) + "/aac_lc/init.mp4"),
       "ERROR: failed to write samples (-10)"},
      {"video", stored("h264_high", 0), "no suitable tracks found"},
      {"truncated", Bytes(mp3.begin(), mp3.end() - 100), "ERROR: failed to write samples (-10)"},
  };
  for (const Case& c : cases) {
    Mp42Es muxer{Bytes(c.input)};
    EXPECT_FALSE(muxer.mux()) << c.name;
    EXPECT_EQ(muxer.error().message, c.message) << c.name;
    EXPECT_TRUE(muxer.output().empty()) << c.name;
  }
}

}  // namespace
}  // namespace edgecast::muxer
