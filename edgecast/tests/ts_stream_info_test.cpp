// Codec strings and picture sizes read from transport streams, judged against what the
// MP4 layer reads from the same media's init segments and what ffprobe reports.
#include "edgecast/src/muxer/ts_stream_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "mp4/box_reader.h"
#include "mp4/codec_names.h"
#include "mp4/init_segment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace edgecast::muxer {
namespace {

using testsupport::haveTool;
using testsupport::missingTools;
using testsupport::runTool;
using testsupport::TempDir;

std::string fixturePath(const std::string& name) { return std::string(VEXA_FIXTURES_DIR) + "/" + name; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The codec string the MP4 layer makes from a fixture's init segment (its avcC or hvcC).
std::string initCodec(const std::string& dir) {
  const std::string init = readFile(fixturePath(dir + "/init.mp4"));
  const mp4::InitSegment parsed = mp4::parseInitSegment(bytesOf(init));
  const mp4::SampleEntry& entry = parsed.movie->tracks.at(0).sampleEntries.at(0);
  if (entry.avc) return mp4::avcCodecString(mp4::fourcc("avc1"), *entry.avc);
  if (entry.hevc) return mp4::hevcCodecString(mp4::fourcc("hvc1"), *entry.hevc);
  return "";
}

// The fixture's video and audio copied (or, for `audioCodec`, encoded) into one TS.
std::string makeTs(TempDir& dir, const std::string& video, const std::string& audio, const std::string& audioCodec) {
  const std::string v = dir.file(video + ".mp4"), a = dir.file(audio + ".mp4"), out = dir.file(video + audio + ".ts");
  std::ofstream(v, std::ios::binary) << readFile(fixturePath(video + "/init.mp4"))
                                     << readFile(fixturePath(video + "/seg-0.m4s"));
  std::ofstream(a, std::ios::binary) << readFile(fixturePath(audio + "/init.mp4"))
                                     << readFile(fixturePath(audio + "/seg-0.m4s"));
  const auto result = runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", v, "-i", a, "-map", "0:v", "-map",
                               "1:a", "-c:v", "copy", "-c:a", audioCodec, "-f", "mpegts", out});
  EXPECT_TRUE(result.ok()) << result.out;
  return readFile(out);
}

TEST(TsStreamInfo, CodecsAndSizeOfEachKindOfStream) {
  ASSERT_EQ(missingTools({"ffmpeg", "ffprobe"}), "");
  TempDir dir;
  struct Case {
    std::string video;
    std::string audio;
    std::string audioCodec;  // ffmpeg's audio encoder, "copy" to keep the fixture's
    std::string audioString;
  } cases[] = {
      {"h264_baseline", "aac_lc", "copy", "mp4a.40.2"},
      {"h264_high", "aac_lc", "copy", "mp4a.40.2"},
      {"hevc", "aac_lc", "copy", "mp4a.40.2"},
      {"h264_high", "ac3", "copy", "ac-3"},
      {"h264_baseline", "aac_lc", "mp2", "mp4a.40.33"},
      {"h264_baseline", "aac_lc", "libmp3lame", "mp4a.40.34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video + " " + c.audio + " " + c.audioCodec);
    if (c.audioCodec == "libmp3lame" && !runTool({"ffmpeg", "-v", "quiet", "-h", "encoder=libmp3lame"}).ok()) continue;
    const std::string ts = makeTs(dir, c.video, c.audio, c.audioCodec);
    ASSERT_FALSE(ts.empty());
    const TsStreamInfo info = describeTransportStream(bytesOf(ts));
    const std::string expectedVideo = initCodec(c.video);
    ASSERT_FALSE(expectedVideo.empty());
    EXPECT_EQ(info.codecs, (std::vector<std::string>{expectedVideo, c.audioString}));
    const std::string size = runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-of", "csv=p=0:s=x", dir.file(c.video + c.audio + ".ts")})
                                 .out;
    // ffprobe lists the stream under its program too: the first line is enough.
    EXPECT_EQ(std::to_string(info.width) + "x" + std::to_string(info.height), size.substr(0, size.find('\n')));
  }
}

// What cannot be read gives no codecs at all rather than a partial list.
TEST(TsStreamInfo, NothingWhenAStreamCannotBeNamed) {
  const std::string ts = readFile(fixturePath("h264_aac.ts"));
  ASSERT_GE(ts.size(), 188u * 40);
  const TsStreamInfo whole = describeTransportStream(bytesOf(ts));
  EXPECT_EQ(whole.codecs, (std::vector<std::string>{"avc1.64000C", "mp4a.40.2"}));
  // The SDT, PAT and PMT and one video packet: no SPS, no ADTS frame.
  const TsStreamInfo tablesOnly = describeTransportStream(bytesOf(ts.substr(0, 188 * 4)));
  EXPECT_TRUE(tablesOnly.codecs.empty());
  EXPECT_EQ(tablesOnly.width, 0u);
  // No tables at all, or no transport stream.
  EXPECT_TRUE(describeTransportStream(bytesOf(ts.substr(188 * 3, 188 * 20))).codecs.empty());
  EXPECT_TRUE(describeTransportStream(bytesOf(std::string(1000, 'x'))).codecs.empty());
  EXPECT_TRUE(describeTransportStream({}).codecs.empty());
}

// Sequence parameter sets read directly: a cropped 1080p H.264 High SPS, with an
// emulation-prevention byte, and damaged ones.
TEST(TsStreamInfo, SequenceParameterSets) {
  VideoParameters out;
  // ffmpeg/x264 1920x1080 High 4.0: 1088 lines cropped by 8.
  const std::vector<uint8_t> sps1080 = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0,
                                        0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c,
                                        0x60, 0xc6, 0x58};
  ASSERT_TRUE(readAvcSps(sps1080, out));
  EXPECT_EQ(out.codec, "avc1.640028");
  EXPECT_EQ(out.width, 1920u);
  EXPECT_EQ(out.height, 1080u);
  EXPECT_FALSE(readAvcSps(std::vector<uint8_t>(sps1080.begin(), sps1080.begin() + 6), out));
  EXPECT_FALSE(readAvcSps(std::vector<uint8_t>{0x68, 0x64, 0x00, 0x28}, out));  // a PPS
  EXPECT_FALSE(readHevcSps(sps1080, out));
}

// An H.264 High SPS with a scaling list: a delta_scale within -128..127 is read, one of
// 2^31 - 1 is not (adding it overflowed an int).
TEST(TsStreamInfo, ScalingListDeltaOutOfRangeIsNotRead) {
  const std::vector<uint8_t> inRange = {0x67, 0x64, 0x00, 0x1e, 0xad, 0x80, 0xfe, 0xff, 0xfe, 0x03, 0xc1, 0x41, 0xfa};
  VideoParameters out;
  ASSERT_TRUE(readAvcSps(inRange, out));
  EXPECT_EQ(out.width, 320u);
  EXPECT_EQ(out.height, 240u);
  const std::vector<uint8_t> outOfRange = {0x67, 0x64, 0x00, 0x1e, 0xad, 0x80, 0x00, 0x00, 0x00, 0xff,
                                           0xff, 0xff, 0xfe, 0xff, 0xfe, 0x03, 0xc1, 0x41, 0xfa};
  VideoParameters wrong;
  EXPECT_FALSE(readAvcSps(outOfRange, wrong));
}

// An H.264 SPS whose width in macroblocks makes 2^32 + 1920 pixels: not read as 1920 wide.
TEST(TsStreamInfo, PictureWiderThan32BitsIsNotRead) {
  // Baseline, pic_width_in_mbs_minus1 = 2^28 + 119, one macroblock high, no cropping.
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1e, 0xf8, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0xf1, 0xd0};
  VideoParameters out;
  EXPECT_FALSE(readAvcSps(sps, out));
  EXPECT_EQ(out.width, 0u);
  // The same SPS 120 macroblocks wide is read.
  const std::vector<uint8_t> narrow = {0x67, 0x42, 0xc0, 0x1e, 0xf8, 0x0f, 0x1d};
  ASSERT_TRUE(readAvcSps(narrow, out));
  EXPECT_EQ(out.width, 1920u);
  EXPECT_EQ(out.height, 16u);
}

}  // namespace
}  // namespace edgecast::muxer
