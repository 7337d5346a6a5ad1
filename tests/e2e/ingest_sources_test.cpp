// Sources as operators have them, through one feedtap into one chunkvault read by edgecast:
// an encoder with scene-cut keyframes and B pictures, and an encoder locked to UTC with a
// keyframe on every line of the 2 s grid whose frames are re-stamped a few ms either way.
// Every segment edgecast lists begins with a keyframe (ffprobe's packet flags), and on the
// source with a keyframe every target duration every segment lasts the target and the
// playlist announces that target.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/road.h"

namespace {

using namespace e2e;

constexpr int kTarget = 2;
constexpr int kSeconds = 24;

// ffmpeg sending `seconds` of synthetic H.264 + AAC live to `target`, with the encoder
// options `video` and the output options `output`.
std::vector<std::string> encoder(const std::string& target, const std::vector<std::string>& video,
                                 const std::vector<std::string>& output) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                                "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                "-t", std::to_string(kSeconds), "-map", "0:v", "-map", "1:a",
                                "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  argv.insert(argv.end(), video.begin(), video.end());
  argv.insert(argv.end(), {"-c:a", "aac", "-flush_packets", "1"});
  argv.insert(argv.end(), output.begin(), output.end());
  argv.insert(argv.end(), {"-f", "mpegts", "-pcr_period", "40", target});
  return argv;
}

// Output options whose program clock counts UTC (see epochLockedOptions) with the first
// frame's PCR on the next line of the 2 s grid a second or more away: ffmpeg's timestamps
// begin 1.4 s after the offset and its PCR runs 0.7 s behind them.
std::vector<std::string> onTheGridLines() {
  constexpr uint64_t kLead = 63000;  // 0.7 s
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const uint64_t line = (static_cast<uint64_t>(us) * 9 / 100 / 180000 + 2) * 180000 % kProgramClockWrap;
  char offset[32];
  std::snprintf(offset, sizeof offset, "%.6f",
                static_cast<double>((line + kProgramClockWrap - kLead) % kProgramClockWrap) / 90000.0);
  return {"-output_ts_offset", offset};
}

struct Listed {
  std::string uri;
  double duration;
};

std::vector<Listed> segmentsOf(const std::string& playlist) {
  static const std::regex entry(R"(#EXTINF:([0-9.]+),[^\n]*\n([^#\n][^\n]*))");
  std::vector<Listed> out;
  for (auto it = std::sregex_iterator(playlist.begin(), playlist.end(), entry); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[2].str(), std::stod((*it)[1].str())});
  }
  return out;
}

int targetDurationOf(const std::string& playlist) {
  static const std::regex target(R"(#EXT-X-TARGETDURATION:([0-9]+))");
  std::smatch m;
  return std::regex_search(playlist, m, target) ? std::stoi(m[1].str()) : -1;
}

TEST(IngestSources, SegmentsBeginWithKeyframesAndJitterKeepsTheTarget) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "ffprobe", "curl"}), "");
  TempDir dir;
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startFeedtap(std::vector<std::string>{"scene", "jitter"}, kTarget)) << road.logs();
  ASSERT_TRUE(waitUntil([&] { return road.feedtapLog().find("Successfully connected") != std::string::npos; }, 20s))
      << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"scene","segment_count":30},{"id":"jitter","segment_count":30}])"))
      << road.logs();

  // Scene cuts on a clock that runs on UTC (so the keyframes' places in the grid are
  // known): a keyframe 1.2 s into a segment, in its own cell, and the next 3 s later, more
  // than two targets after the segment began; B pictures.
  Process scene(encoder(road.udpTarget("scene"),
                        {"-bf", "3", "-g", "75", "-keyint_min", "12", "-force_key_frames",
                         "0,1.2,4.2,5.4,8.4,9.6,12.6,13.8,16.8,18.0,21.0,22.2"},
                        onTheGridLines()),
                dir.file("scene.log"));
  // A keyframe every 2 s on the lines, every video frame re-stamped by -3 to +3 ms.
  Process jitter(encoder(road.udpTarget("jitter"),
                         {"-bf", "0", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-bsf:v",
                          "setts=ts=TS+(mod(N*5\\,7)-3)*90"},
                         onTheGridLines()),
                 dir.file("jitter.log"));
  ASSERT_EQ(scene.wait(std::chrono::seconds(kSeconds + 60)), 0) << scene.log();
  ASSERT_EQ(jitter.wait(std::chrono::seconds(kSeconds + 60)), 0) << jitter.log();
  ASSERT_NE(road.feedtapLog().find("Program clock runs on UTC"), std::string::npos) << road.feedtapLog();

  struct Case {
    const char* id;
    bool keyframeEveryTarget;
  } cases[] = {{"scene", false}, {"jitter", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string live = "/" + std::string(c.id) + "/tracks-t0/index.m3u8";
    HttpAnswer playlist;
    std::vector<Listed> listed;
    // The last segment stays open until the next one begins: what the source sent before it
    // is listed once the playlist holds most of the stream.
    ASSERT_TRUE(waitUntil([&] { return (listed = segmentsOf((playlist = road.get(live)).body)).size() >= 6; }, 30s))
        << playlist.status << "\n" << playlist.body << road.logs();
    if (c.keyframeEveryTarget) {
      EXPECT_EQ(targetDurationOf(playlist.body), kTarget) << playlist.body;
    }
    // The first segment may be a partial one (the feedtap joined between two keyframes).
    for (size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE(listed[i].uri);
      if (c.keyframeEveryTarget && i > 0) {
        EXPECT_NEAR(listed[i].duration, kTarget, 0.01) << playlist.body;
      }
      EXPECT_LE(listed[i].duration, 2.0 * kTarget + 1.0) << playlist.body;
      const std::string path = listed[i].uri.front() == '/' ? listed[i].uri
                                                            : "/" + std::string(c.id) + "/tracks-t0/" + listed[i].uri;
      const HttpAnswer segment = road.get(path);
      ASSERT_EQ(segment.status, 200) << path;
      // The flags of its first video packet (a decoder would skip what comes before a keyframe).
      const ToolResult first = runTool({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1",
                                        "-show_entries", "packet=flags", "-of", "csv=p=0", segment.bodyFile});
      ASSERT_TRUE(first.ok()) << first.out;
      EXPECT_EQ(first.out.substr(0, 1), "K") << "the segment's first video packet: " << first.out;
    }
  }
}

}  // namespace
