// Previews and WebVTT segments of pushed resources, through a real chunkvault and a real
// edgecast: live and archive pictures (JPEG checked against ffmpeg's decode of the same
// stored frame, MP4 decoded to the same picture), and the ".vtt" segments of a subtitle
// track read back by ffprobe as the cues of the WebVTT fixture.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/picture.h"

namespace {

using namespace e2e;

const std::string kFixtures = VEXA_FIXTURES_DIR;

class EdgecastPreviewWebVtt : public ::testing::Test {
 protected:
  void SetUp() override {
    vaultProgram = programPath("chunkvault");
    edgeProgram = programPath("edgecast");
    ASSERT_FALSE(vaultProgram.empty() || edgeProgram.empty()) << "chunkvault and edgecast are not built";
    ASSERT_EQ(missingTools({"curl"}), "");
    fs::create_directories(dir.path() / "store");
    fs::create_directories(dir.path() / "logs");
    // Whole seconds two minutes back: archive times are asked in whole seconds.
    t0 = static_cast<uint64_t>(std::time(nullptr) - 120) * 10000;
  }

  void pickVaultPorts() {
    vaultPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    writeFile(dir.file("chunkvault.json"),
              R"({"http_port":)" + std::to_string(vaultPort) + R"(,"tcp_port":)" + std::to_string(pushPort) +
                  R"(,"admin_password":"s3cret","data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" +
                  dir.file("store") + R"("}]})");
  }
  void startVault() {
    pickVaultPorts();
    vault = startChunkvault(dir, vaultProgram, vaultPort, [&] { pickVaultPorts(); });
    ASSERT_EQ(curlRequest(dir, vaultPort, "GET", "/ping").status, 200) << vault->log();
  }

  std::string edgeLog() const { return edgecastLog(dir); }
  void writeEdgeConfig() {
    edgePort = freeTcpPort();
    writeFile(dir.file("edgecast.json"), R"({"storages": ["127.0.0.1:)" + std::to_string(vaultPort) +
                                             R"("], "storage_refresh_period": 1, "http_port": )" +
                                             std::to_string(edgePort) + R"(, "log_folder": ")" + dir.file("logs") +
                                             R"(", "admin_password": "s3cret", "resources": [{"id": "cam1", "segment_count": 4}]})");
  }
  void startEdge() {
    writeEdgeConfig();
    edge = startEdgecast(dir, edgeProgram, [&] { writeEdgeConfig(); });
    ASSERT_NE(edgeLog().find("Listening on port"), std::string::npos) << edge->log() << edgeLog();
  }

  // Pushes the H.264 fixture as track 1 of cam1: its init, then fragments i = 0..2 at t0 + i s.
  void pushVideo(PushSender& pusher) {
    ASSERT_TRUE(pusher.push("cam1", 1, 0, t0, 0, readFile(kFixtures + "/h264_baseline/init.mp4")));
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(pusher.push("cam1", 1, i + 1, t0 + i * 10000, 10000, fragment(i)));
  }
  static std::string fragment(uint32_t i) {
    return readFile(kFixtures + "/h264_baseline/seg-" + std::to_string(i) + ".m4s");
  }

  HttpAnswer get(const std::string& path) { return curlRequest(dir, edgePort, "GET", path); }
  // Asks until the answer is 200 (the storage may not have filed the fragments yet).
  HttpAnswer getWhenReady(const std::string& path) {
    HttpAnswer a;
    waitUntil([&] { return (a = get(path)).status == 200; }, 20s);
    return a;
  }

  // The stored form of fragment i (init and the fragment) as a file.
  std::string storedFile(uint32_t i) {
    const std::string path = dir.file("stored" + std::to_string(i) + ".mp4");
    writeFile(path, readFile(kFixtures + "/h264_baseline/init.mp4") + fragment(i));
    return path;
  }

  void expectJpegOf(const HttpAnswer& answer, uint32_t i) {
    ASSERT_EQ(answer.status, 200) << answer.body << edgeLog();
    ASSERT_GT(answer.body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(answer.body[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(answer.body[1]), 0xD8);
    const ToolResult probe = runTool(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", answer.bodyFile});
    EXPECT_EQ(probe.out, "mjpeg,320,180\n");
    EXPECT_GE(psnr(firstPictureRgb(answer.bodyFile), firstPictureRgb(storedFile(i))), 35.0) << "fragment " << i;
  }

  TempDir dir;
  std::string vaultProgram, edgeProgram;
  int vaultPort = 0, pushPort = 0, edgePort = 0;
  uint64_t t0 = 0;
  std::unique_ptr<Process> vault, edge;
};

TEST_F(EdgecastPreviewWebVtt, LiveAndArchivePreviewsOfAPushedResource) {
  startVault();
  {
    PushSender pusher(pushPort);
    ASSERT_TRUE(pusher.connected());
    pushVideo(pusher);
  }
  startEdge();

  // Live: the newest fragment's first picture.
  const HttpAnswer live = getWhenReady("/cam1/preview.jpg");
  expectJpegOf(live, 2);
  const HttpAnswer liveMp4 = get("/cam1/preview.mp4");
  ASSERT_EQ(liveMp4.status, 200);
  const std::string want2 = firstPictureMd5(storedFile(2));
  ASSERT_FALSE(want2.empty());
  EXPECT_EQ(firstPictureMd5(liveMp4.bodyFile), want2);

  // Archive, one second after the first fragment: the second one, by time and by date.
  const std::time_t second = static_cast<std::time_t>(t0 / 10000 + 1);
  std::tm utc{};
  gmtime_r(&second, &utc);
  char date[64];
  std::strftime(date, sizeof date, "/cam1/%Y/%m/%d/%H/%M/%Spreview.jpg", &utc);
  const HttpAnswer byDate = get(date);
  expectJpegOf(byDate, 1);
  const HttpAnswer byTime = get("/cam1/time-" + std::to_string(second) + ".preview.jpg");
  ASSERT_EQ(byTime.status, 200);
  EXPECT_EQ(byTime.body, byDate.body);
  const HttpAnswer archiveMp4 = get("/cam1/time-" + std::to_string(second) + ".preview.mp4");
  ASSERT_EQ(archiveMp4.status, 200);
  const std::string want1 = firstPictureMd5(storedFile(1));
  ASSERT_FALSE(want1.empty());
  EXPECT_EQ(firstPictureMd5(archiveMp4.bodyFile), want1);

  EXPECT_EQ(get("/cam1/tracks-v9/time-" + std::to_string(second) + ".preview.jpg").status, 404) << "no such track";
}

// What a storage keeps for a subtitle fragment: the fixture's two cues (0-1 s and 1-2.5 s)
// as subtitle entries from the fragment's time on.
std::string storedSubtitles(uint64_t time) {
  char text[160];
  std::snprintf(text, sizeof text, "#SUBTITLES|%015" PRIu64 "|10000\nFirst line\n#SUBTITLES|%015" PRIu64
                "|15000\nSecond line\n", time, time + 10000);
  return text;
}

TEST_F(EdgecastPreviewWebVtt, WebVttSegmentsOfAPushedSubtitleTrack) {
  startVault();
  {
    PushSender pusher(pushPort);
    ASSERT_TRUE(pusher.connected());
    pushVideo(pusher);
    ASSERT_TRUE(pusher.push("cam1", 3, 0, t0, 0, readFile(kFixtures + "/subtitles/init.mp4")));
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(pusher.push("cam1", 3, i + 1, t0 + i * 10000, 10000, storedSubtitles(t0 + i * 10000)));
  }
  startEdge();

  // The storage describes track 3 as subtitles (what the master playlist lists), once it
  // has filed what the closed push connection carried.
  HttpAnswer info;
  Json::Value streams;
  ASSERT_TRUE(waitUntil(
      [&] {
        info = curlRequest(dir, vaultPort, "POST", "/mediainfo", R"({"resource_id":"cam1","time":"0"})");
        streams = parseJson(info.body)["streams"];
        return info.status == 200 && streams.size() == 2u;
      },
      10s))
      << info.status << " " << info.body;
  EXPECT_EQ(streams[1]["id"].asString(), "3");
  EXPECT_EQ(streams[1]["mediainfo"]["tracks"][0]["type"].asString(), "Subtitles") << info.body;

  const uint64_t time = t0 + 10000;
  const HttpAnswer vtt = getWhenReady("/cam1/tracks-s3/time-" + std::to_string(time) + ".vtt");
  ASSERT_EQ(vtt.status, 200) << vtt.body << edgeLog();
  EXPECT_EQ(vtt.body, "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:" + std::to_string((time * 9) % 8589934592ULL) +
                          ",LOCAL:00:00:00.000\n\n00:00:00.000 --> 00:00:01.000\nFirst line\n\n"
                          "00:00:01.000 --> 00:00:02.500\nSecond line\n\n");

  // ffprobe reads the same cues from our segment as from the fixture.
  const auto cues = [](const std::string& path) {
    const ToolResult r = runTool({"ffprobe", "-v", "error", "-f", "webvtt", "-show_entries",
                                  "packet=pts_time,duration_time", "-of", "csv=p=0", path});
    EXPECT_TRUE(r.ok()) << r.out;
    return r.out;
  };
  EXPECT_EQ(cues(vtt.bodyFile), cues(kFixtures + "/subtitles.vtt"));
  EXPECT_EQ(cues(vtt.bodyFile), "0.000000,1.000000\n1.000000,1.500000\n");

  // The master playlist lists the subtitle rendition; its media playlist names ".vtt"
  // segments that are served.
  const HttpAnswer master = getWhenReady("/cam1/time-" + std::to_string(t0 / 10000) + ".fmp4.m3u8");
  ASSERT_EQ(master.status, 200) << master.body << edgeLog();
  const std::string uriKey = "URI=\"";
  const size_t rendition = master.body.find("#EXT-X-MEDIA:TYPE=SUBTITLES");
  ASSERT_NE(rendition, std::string::npos) << master.body;
  const size_t uri = master.body.find(uriKey, rendition);
  ASSERT_NE(uri, std::string::npos) << master.body;
  const size_t uriEnd = master.body.find('"', uri + uriKey.size());
  const std::string subtitlePlaylist = master.body.substr(uri + uriKey.size(), uriEnd - uri - uriKey.size());
  EXPECT_EQ(subtitlePlaylist.rfind("tracks-s3/", 0), 0u) << master.body;
  const HttpAnswer playlist = getWhenReady("/cam1/" + subtitlePlaylist);
  ASSERT_EQ(playlist.status, 200) << playlist.body << edgeLog();
  std::vector<std::string> names;
  std::istringstream lines(playlist.body);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') names.push_back(line.substr(0, line.find('?')));
  ASSERT_FALSE(names.empty()) << playlist.body;
  for (const std::string& name : names) {
    EXPECT_EQ(name.substr(name.size() - 4), ".vtt") << playlist.body;
    const HttpAnswer segment = get("/cam1/tracks-s3/" + name);
    EXPECT_EQ(segment.status, 200) << name;
    EXPECT_EQ(segment.body.rfind("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:", 0), 0u) << name << segment.body;
    EXPECT_EQ(cues(segment.bodyFile), cues(kFixtures + "/subtitles.vtt")) << name;
  }

  // A time with no segment of the track.
  EXPECT_EQ(get("/cam1/tracks-s3/time-" + std::to_string(t0 - 36000000) + ".vtt").status, 404);
}

}  // namespace
