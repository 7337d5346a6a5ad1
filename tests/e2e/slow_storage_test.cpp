// The whole road (a live source, feedtap, the only chunkvault and edgecast), the chunkvault
// reached through a link that turns slow: from some moment on it answers every request of
// edgecast 3 s after it came. A slow storage is not a gone one: a player that reloads the
// live playlist every second (and fetches the newest segment it lists beside, as players do)
// gets 200 every time within its time-out (10 s), and the window moves on with the feed.
//
// VEXA_PROGRAM_DIR names another build's programs to measure the same case against.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/road.h"
#include "tests/e2e/timed_request.h"
#include "tests/support/delaying_proxy.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The number of the newest segment a media playlist lists (media sequence and entries), and
// its URI; none when it lists none.
struct Newest {
  long long number = -1;
  std::string uri;
};
Newest newestOf(const std::string& playlist) {
  static const std::regex tag(R"(#EXT-X-MEDIA-SEQUENCE:(\d+))");
  std::smatch m;
  if (!std::regex_search(playlist, m, tag)) return {};
  Newest newest;
  long long entries = 0;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++entries;
    newest.uri = line;
  }
  if (entries > 0) newest.number = std::stoll(m[1].str()) + entries - 1;
  return newest;
}

// From the moment `http` turns slow (`late`), a player's reloads of `playlistPath` every second
// and its fetches of the newest segment each listed (once each) for 45 s: every answer 200
// within 10 s, and the window moving on with the feed.
void playsThroughASlowLink(Road& road, testsupport::DelayingProxy& http, std::chrono::milliseconds late,
                           const std::string& playlistPath, const std::string& segmentDir) {
  Newest before;
  ASSERT_TRUE(waitUntil([&] { return (before = newestOf(road.get(playlistPath).body)).number >= 4; }, 60s))
      << road.logs();

  http.setDelay(late);
  // Past the hold of a window built before (live_hold_period, 30 s).
  const LivePlay play = playLive(
      road.edgeHttp, playlistPath, segmentDir,
      [](const std::string& body) -> std::optional<std::pair<int64_t, std::string>> {
        const Newest listed = newestOf(body);
        if (listed.number < 0) return std::nullopt;
        return std::make_pair(static_cast<int64_t>(listed.number), listed.uri);
      },
      45s);
  const long long newest = std::max<long long>(before.number, play.newest.value_or(before.number));
  std::cout << "the only storage " << late.count() << " ms late: " << play.answers << " playlists, " << play.failed
            << " not 200, " << play.over << " over 10 s, slowest " << seconds(play.slowest) << " s; "
            << play.segmentsFailed << " of " << play.segments << " newest segments not 200 within 10 s (slowest "
            << play.slowestSegment.count() / 1000.0 << " s); newest listed " << newest - before.number
            << " segments on\n";
  EXPECT_EQ(play.failed, 0) << road.logs();
  EXPECT_EQ(play.over, 0) << road.logs();
  EXPECT_GT(play.segments, 0);
  EXPECT_EQ(play.segmentsFailed, 0) << road.logs();
  // The window moved on with the feed (some 22 segments in 45 s; it may lag a few seconds).
  EXPECT_GE(newest - before.number, 12) << road.logs();
}

// The only chunkvault and an edgecast that reaches its HTTP port through a link that can turn
// slow (its notification port, the next one, as it is).
struct SlowLinkRoad {
  TempDir dir;
  Road road{dir};
  std::unique_ptr<testsupport::DelayingProxy> http;
  bool start() {
    if (!road.startVault()) return false;
    http = std::make_unique<testsupport::DelayingProxy>(road.vaultHttp);
    if (http->port() == 0) return false;
    road.edgeStorages = {http->port()};
    return road.startEdge(R"([{"id":"cam1","segment_count":4}])");
  }
};

TEST(SlowStorage, TheOnlyStorageAnsweringLateKeepsTheLivePlaylistGoing) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg"}), "");
  SlowLinkRoad r;
  ASSERT_TRUE(r.start()) << r.road.logs();
  ASSERT_TRUE(r.road.startFeedtap("cam1", 2)) << r.road.logs();
  LivePicture picture;
  picture.encoder = {"-preset", "ultrafast", "-g", "50"};
  Process source(liveStreamCommand({r.road.udpTarget()}, 150, {}, picture), r.dir.file("encoder.log"));
  playsThroughASlowLink(r.road, *r.http, 3000ms, "/cam1/tracks-t0/index.m3u8", "/cam1/tracks-t0/");
}

// As above with a stream of fMP4 video and audio fragments (fmp4push), played as MPEG-TS of
// both tracks, the storage 2.5 s late: each segment is made from both tracks' stored
// fragments, which the edge reads of the slow storage together (the main track's bytes with
// the other's entries, then the other's bytes), so that it comes within the player's time-out
// too. (Read one after another, a segment took four answer times: 9.4 s here, 11.5 s with
// a storage 3 s late.)
TEST(SlowStorage, TheOnlyStorageAnsweringLateServesSegmentsOfTwoTracksInTime) {
  if (!Road::programsBuilt() || programPath("fmp4push").empty()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg"}), "");
  SlowLinkRoad r;
  ASSERT_TRUE(r.start()) << r.road.logs();
  Process pusher(fmp4pushCommand(programPath("fmp4push"), r.dir, r.road.pushPort, "cam1"), r.dir.file("fmp4push.log"));
  Process source(fmp4EncoderCommand(r.dir, 150), r.dir.file("encoder.log"));
  playsThroughASlowLink(r.road, *r.http, 2500ms, "/cam1/tracks-v1a2/index.m3u8", "/cam1/tracks-v1a2/");
}

}  // namespace
