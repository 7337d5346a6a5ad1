// What players are told about a stream before they fetch it, and how each MPEG-TS segment
// begins, through the whole road: a 2 Mbit/s H.264 + AAC source through feedtap, and
// fMP4 tracks pushed straight into the storage.
//
// - Master playlists give BANDWIDTH as the highest segment rate of the window (RFC 8216
//   4.3.4.2), AVERAGE-BANDWIDTH, and for the raw transport stream CODECS and RESOLUTION
//   read from the stream itself; MPDs never give bandwidth="0".
// - Every MPEG-TS segment answered, raw or remuxed, opens with the PAT and then the PMT.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/road.h"

namespace {

using namespace e2e;

uint16_t pidOf(const std::string& bytes, size_t packet) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + packet * 188;
  return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// The segment opens with a PAT packet, then a packet of the PMT PID that PAT names; tsinfo
// (an outside reader) finds the program's streams within those two packets.
void expectOpensWithPatThenPmt(TempDir& dir, const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  ASSERT_GE(bytes.size(), 2u * 188);
  ASSERT_EQ(bytes.size() % 188, 0u);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  ASSERT_EQ(p[0], 0x47);
  EXPECT_EQ(pidOf(bytes, 0), 0);
  EXPECT_TRUE(p[1] & 0x40) << "the PAT starts in the first packet";
  // PAT: pointer field, then the table; the first program's PMT PID.
  const uint8_t* pat = p + 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
  pat += 1 + pat[0];
  ASSERT_EQ(pat[0], 0x00);
  const uint16_t pmtPid = static_cast<uint16_t>(((pat[10] & 0x1F) << 8) | pat[11]);
  EXPECT_EQ(pidOf(bytes, 1), pmtPid);
  EXPECT_TRUE(p[188 + 1] & 0x40) << "the PMT starts in the second packet";
  ASSERT_EQ(missingTools({"tsinfo"}), "");
  const std::string file = dir.file(name);
  writeFile(file, bytes);
  const auto info = runTool({"tsinfo", "-max", "2", file});
  EXPECT_NE(info.out.find("PMT"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("H.264"), std::string::npos) << info.out;
}

struct Listed {
  std::string name;
  double seconds = 0;
};
std::vector<Listed> listedSegments(const std::string& playlist) {
  std::vector<Listed> out;
  std::istringstream lines(playlist);
  double seconds = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#EXTINF:", 0) == 0) seconds = std::stod(line.substr(8));
    if (!line.empty() && line[0] != '#') out.push_back({line, seconds});
  }
  return out;
}

std::string attribute(const std::string& playlist, const std::string& name) {
  std::smatch m;
  if (std::regex_search(playlist, m, std::regex("[:,]" + name + "=(\"[^\"]*\"|[^,\\n]*)"))) return m[1];
  return "";
}

class StreamDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Road::programsBuilt()) << "the programs are not built";
    ASSERT_EQ(missingTools({"curl", "ffmpeg"}), "");
  }
  TempDir dir;
  Road road{dir};
};

TEST_F(StreamDescription, FeedtapSourceAt2MbitPerSecond) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])")) << road.logs();
  ASSERT_TRUE(road.startFeedtap("cam1", 1)) << road.logs();
  // 640x360 H.264 held near 2 Mbit/s, and AAC.
  Process encoder({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                   "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                   "9", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v",
                   "2M", "-maxrate", "2M", "-bufsize", "1M", "-c:a", "aac", "-flush_packets", "1", "-f", "mpegts",
                   "-pcr_period", "40", road.udpTarget()},
                  dir.file("encoder.log"));
  const std::string live = "/cam1/tracks-t0/index.m3u8";
  HttpAnswer playlist;
  ASSERT_TRUE(waitUntil([&] { return (playlist = road.get(live)).status == 200 && listedSegments(playlist.body).size() >= 4; },
                        30s))
      << playlist.status << playlist.body << road.logs();
  EXPECT_EQ(encoder.wait(60s), 0) << encoder.log();

  HttpAnswer master = road.get("/cam1/index.m3u8");
  ASSERT_EQ(master.status, 200) << master.body << road.logs();
  playlist = road.get(live);
  double peak = 0;
  for (const Listed& segment : listedSegments(playlist.body)) {
    HttpAnswer bytes = road.get("/cam1/tracks-t0/" + segment.name);
    ASSERT_EQ(bytes.status, 200) << segment.name;
    expectOpensWithPatThenPmt(dir, segment.name, bytes.body);
    peak = std::max(peak, bytes.body.size() * 8 / segment.seconds);
  }
  // The source is what the test means it to be, and the playlist says so.
  EXPECT_GT(peak, 1.0e6) << playlist.body;
  const std::string bandwidth = attribute(master.body, "BANDWIDTH");
  ASSERT_FALSE(bandwidth.empty()) << master.body;
  EXPECT_NE(bandwidth, "512000") << master.body;
  EXPECT_GE(std::stod(bandwidth), 0.5 * peak) << master.body << " peak " << peak;
  EXPECT_LE(std::stod(bandwidth), 3 * peak) << master.body << " peak " << peak;
  EXPECT_FALSE(attribute(master.body, "AVERAGE-BANDWIDTH").empty()) << master.body;
  EXPECT_EQ(attribute(master.body, "RESOLUTION"), "640x360") << master.body;
  const std::string codecs = attribute(master.body, "CODECS");
  EXPECT_TRUE(std::regex_match(codecs, std::regex("\"avc1\\.[0-9A-F]{6},mp4a\\.40\\.2\""))) << master.body;
}

// Pushed fMP4 tracks: their remuxed TS segments open with the tables too, and the master
// playlist and the MPD take their rates from the stored fragments' sizes (the pusher named
// none).
TEST_F(StreamDescription, PushedFragmentsRemuxedAndDescribed) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
  {
    PushSender pusher(road.pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pushVideoAndAudio(pusher, "cam2", 0, t0, 0, "init.mp4"));
    // Five segments: the storage answers a live window of three once a fifth has begun.
    for (uint32_t i = 0; i < 5; ++i) {
      const std::string segment = "seg-" + std::to_string(i % 3) + ".m4s";
      ASSERT_TRUE(pushVideoAndAudio(pusher, "cam2", i + 1, t0 + i * 10000, 10000, segment));
    }
  }
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam2"); }, 10s)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam2","segment_count":3}])")) << road.logs();

  // The rates of the pushed segments (video and audio fragments together, one second each).
  double peak = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string name = "time-" + std::to_string(t0 + i * 10000) + ".ts";
    HttpAnswer ts;
    ASSERT_TRUE(waitUntil([&] { return (ts = road.get("/cam2/tracks-v1a2/" + name)).status == 200; }, 15s))
        << ts.status << ts.body << road.logs();
    expectOpensWithPatThenPmt(dir, name, ts.body);
    peak = std::max<double>(peak, (fixture("h264_baseline", "seg-" + std::to_string(i) + ".m4s").size() +
                                   fixture("aac_lc", "seg-" + std::to_string(i) + ".m4s").size()) * 8.0);
  }
  for (const char* form : {"/cam2/index.m3u8", "/cam2/index.fmp4.m3u8"}) {
    HttpAnswer master = road.get(form);
    ASSERT_EQ(master.status, 200) << master.body << road.logs();
    const std::string bandwidth = attribute(master.body, "BANDWIDTH");
    ASSERT_FALSE(bandwidth.empty()) << master.body;
    EXPECT_GE(std::stod(bandwidth), peak) << form << master.body;
    EXPECT_LE(std::stod(bandwidth), 1.2 * peak) << form << master.body;
    EXPECT_FALSE(attribute(master.body, "AVERAGE-BANDWIDTH").empty()) << master.body;
  }
  HttpAnswer mpd = road.get("/cam2/index.mpd");
  ASSERT_EQ(mpd.status, 200) << mpd.body;
  EXPECT_EQ(mpd.body.find("bandwidth=\"0\""), std::string::npos) << mpd.body;
  EXPECT_NE(mpd.body.find("bandwidth=\""), std::string::npos) << mpd.body;
}

}  // namespace
