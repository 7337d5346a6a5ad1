// HLS playback through the whole road: ffmpeg sends a live MPEG-TS over UDP into feedtap,
// which stores it in a chunkvault; edgecast serves it from there as HLS media playlists and
// ffmpeg, as a player, plays the live playlist and a playlist of a past window.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road.h"

namespace {

using namespace e2e;

// What a media playlist says about its window.
struct Playlist {
  int64_t mediaSequence = -1;
  int targetDuration = 0;
  std::vector<std::string> uris;  // in order; the i-th has sequence mediaSequence + i

  static Playlist parse(const std::string& text) {
    Playlist p;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) p.mediaSequence = std::stoll(line.substr(22));
      if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) p.targetDuration = std::stoi(line.substr(22));
      if (!line.empty() && line[0] != '#') p.uris.push_back(line);
    }
    return p;
  }
  std::map<int64_t, std::string> bySequence() const {
    std::map<int64_t, std::string> m;
    for (size_t i = 0; i < uris.size(); ++i) m[mediaSequence + static_cast<int64_t>(i)] = uris[i];
    return m;
  }
};

class HlsPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Road::programsBuilt()) << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
  }

  // chunkvault, feedtap reading cam1 from a live ffmpeg source, and edgecast in front.
  void startAll() {
    ASSERT_TRUE(road.startVault()) << road.vaultLog();
    ASSERT_TRUE(road.startFeedtap("cam1"));
    source = std::make_unique<Process>(liveStreamCommand({road.udpTarget()}, 120), dir.file("source.log"));
    ASSERT_TRUE(road.startEdge("[]")) << road.edgeLog();
  }

  HttpAnswer get(const std::string& path) { return road.get(path); }

  // The live playlist once it lists `segments` segments.
  Playlist liveWith(size_t segments) {
    Playlist p;
    waitUntil(
        [&] {
          HttpAnswer a = get(kLive);
          if (a.status != 200) return false;
          p = Playlist::parse(a.body);
          return p.uris.size() >= segments;
        },
        60s, 200ms);
    return p;
  }

  // ffmpeg as a player: reads `seconds` of the playlist at `path` and decodes them.
  std::pair<int, std::string> play(const std::string& path, int seconds, const std::string& log) {
    return runLogged({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", road.url(path), "-t",
                      std::to_string(seconds), "-f", "null", "-"},
                     dir.file(log), 60s);
  }

  static constexpr const char* kLive = "/cam1/tracks-t0/index.m3u8";
  TempDir dir;
  Road road{dir};
  std::unique_ptr<Process> source;  // stopped before the road
};

TEST_F(HlsPlay, LiveAndArchivePlaylistsPlay) {
  startAll();
  ASSERT_FALSE(HasFatalFailure());
  const Playlist first = liveWith(4);
  const auto firstSeen = std::chrono::steady_clock::now();
  ASSERT_GE(first.uris.size(), 4u) << get(kLive).body << road.logs();
  ASSERT_GT(first.targetDuration, 0);
  ASSERT_GE(first.mediaSequence, 0);

  // A target duration after the first look (and before anything else can take time) the
  // window has moved on, and every segment still listed keeps its sequence number.
  Playlist second;
  ASSERT_TRUE(waitUntil(
      [&] {
        second = Playlist::parse(get(kLive).body);
        return std::chrono::steady_clock::now() - firstSeen >= std::chrono::seconds(first.targetDuration) &&
               second.mediaSequence > first.mediaSequence;
      },
      30s, 100ms))
      << second.mediaSequence;
  const auto before = first.bySequence();
  int common = 0;
  for (const auto& [sequence, uri] : second.bySequence()) {
    auto it = before.find(sequence);
    if (it != before.end()) {
      EXPECT_EQ(uri, it->second) << sequence;
      ++common;
    }
  }
  EXPECT_GT(common, 0) << "the two windows do not overlap";

  auto [code, out] = play(kLive, 4, "play-live.log");
  EXPECT_EQ(code, 0) << out << road.logs();
  EXPECT_EQ(out, "");  // ffmpeg at level "error" said nothing

  // A past window: the time of the oldest segment the first playlist listed (its file
  // name holds the time in 1/10000 s; the playlist URL takes whole seconds).
  const std::string& oldest = first.uris.front();
  ASSERT_EQ(oldest.rfind("time-", 0), 0u) << oldest;
  const uint64_t seconds = std::stoull(oldest.substr(5)) / 10000;
  const std::string archive = "/cam1/tracks-t0/time-" + std::to_string(seconds) + ".m3u8";
  HttpAnswer a = get(archive);
  ASSERT_EQ(a.status, 200) << a.body;
  const Playlist past = Playlist::parse(a.body);
  ASSERT_FALSE(past.uris.empty()) << a.body;
  EXPECT_LE(past.mediaSequence, first.mediaSequence + 1) << a.body;
  std::tie(code, out) = play(archive, 3, "play-archive.log");
  EXPECT_EQ(code, 0) << out << road.logs();
  EXPECT_EQ(out, "");
}

// What cannot be served is refused at once with its reason, not answered 200 and then failed
// further on: a file name that is not the grammar's as a whole, the fMP4 forms of a raw
// transport stream track; a request for several byte ranges gets the whole body.
TEST_F(HlsPlay, UrlsThatCannotBeServedAreRefusedAtOnce) {
  startAll();
  ASSERT_FALSE(HasFatalFailure());
  const Playlist live = liveWith(2);
  ASSERT_GE(live.uris.size(), 2u) << get(kLive).body << road.logs();

  struct Refusal {
    const char* path;
    int status;
    const char* body;
  } refusals[] = {
      {"/cam1/index.m3u8x", 404, "bad file name\n"},
      {"/cam1/tracks-t0/index.m3u8.bak", 404, "bad file name\n"},
      {"/cam1/tracks-t0/time-0.fmp4.m3u8", 404, "Can't make fMP4 playlist of a raw MPEG-TS track\n"},
      {"/cam1/tracks-t0/index.fmp4.m3u8", 404, "Can't make fMP4 playlist of a raw MPEG-TS track\n"},
      {"/cam1/tracks-t0/time-17000000000000.init.mp4", 404, "Can't make fMP4 of a raw MPEG-TS track\n"},
      {"/cam1/tracks-t0/time-17000000000000.mp4", 404, "Can't make fMP4 of a raw MPEG-TS track\n"},
  };
  for (const auto& r : refusals) {
    const HttpAnswer a = get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path << "\n" << a.body;
    EXPECT_EQ(a.body, r.body) << r.path;
  }
  // The MPEG-TS forms still answer, and the fMP4 master playlist names them.
  EXPECT_EQ(get("/cam1/index.m3u8").status, 200);
  const HttpAnswer master = get("/cam1/index.fmp4.m3u8");
  EXPECT_EQ(master.status, 200);
  EXPECT_NE(master.body.find("tracks-t0/time-0.m3u8\n"), std::string::npos) << master.body;

  const std::string segment = "/cam1/tracks-t0/" + live.uris.front();
  const HttpAnswer whole = get(segment);
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_GT(whole.body.size(), 7u);
  const HttpAnswer several = curlRequest(dir, road.edgeHttp, "GET", segment, "", {"-H", "Range: bytes=0-1,5-6"});
  EXPECT_EQ(several.status, 200) << several.headers;
  EXPECT_EQ(several.body, whole.body);
  EXPECT_EQ(several.headers.find("Content-Range"), std::string::npos) << several.headers;
  const HttpAnswer one = curlRequest(dir, road.edgeHttp, "GET", segment, "", {"-H", "Range: bytes=0-1"});
  EXPECT_EQ(one.status, 206) << one.headers;
  EXPECT_EQ(one.body, whole.body.substr(0, 2));
}

}  // namespace
