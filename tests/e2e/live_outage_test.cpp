// The only chunkvault stops under a live source and starts again; the source's pusher sends
// again what it kept meanwhile. The live playlist (a feedtap source) and the live MPD (an
// fMP4 source: fmp4push following a live encoder; feedtap's MPEG-TS is in no MPD) held
// through the outage then go on from the segment after the newest one they listed, so a
// player that played up to it finds its next segment instead of jumping over what the
// storage holds, and their windows never go back. And when the input of a feedtap stops while
// the storage runs, the newest segment stored is listed while input is away, not once it
// returns.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// A live media playlist's window: its media sequence and how many segments it lists.
struct Window {
  long long first = -1;
  long long count = 0;
  long long last() const { return first + count - 1; }
  std::string text;
};

std::optional<Window> windowOf(const HttpAnswer& a) {
  static const std::regex tag(R"(#EXT-X-MEDIA-SEQUENCE:(\d+))");
  std::smatch m;
  if (a.status != 200 || !std::regex_search(a.body, m, tag)) return std::nullopt;
  Window w{std::stoll(m[1].str()), 0, a.body};
  std::istringstream lines(a.body);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#' && line != "\r") ++w.count;
  if (w.count == 0) return std::nullopt;
  return w;
}

TEST(LiveOutage, TheWindowAfterAnOutageGoesOnFromTheHeldOne) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg"}), "");
  TempDir dir;
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])", R"(,"live_hold_period":60)")) << road.logs();
  ASSERT_TRUE(road.startFeedtap("cam1", 1)) << road.logs();
  Process source(liveStreamCommand({road.udpTarget()}, 120), dir.file("encoder.log"));
  const std::string live = "/cam1/tracks-t0/index.m3u8";

  std::optional<Window> shown;  // the newest window answered so far
  std::vector<std::string> wentBack;
  auto poll = [&]() -> std::optional<Window> {
    std::optional<Window> w = windowOf(road.get(live));
    if (!w) return w;
    if (shown && (w->first < shown->first || w->last() < shown->last()))
      wentBack.push_back(std::to_string(w->first) + "-" + std::to_string(w->last()) + " after " +
                         std::to_string(shown->first) + "-" + std::to_string(shown->last()));
    if (!shown || w->last() >= shown->last()) shown = w;
    return w;
  };
  ASSERT_TRUE(waitUntil([&] { return poll() && shown->count >= 4; }, 60s)) << road.logs();

  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  const auto down = Clock::now();
  for (auto next = down; Clock::now() - down < 10s; next += 500ms) {
    std::this_thread::sleep_until(next);  // a player's pace
    poll();
  }
  ASSERT_TRUE(shown);
  const Window held = *shown;

  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  std::optional<Window> after;
  ASSERT_TRUE(waitUntil(
      [&] {
        after = poll();
        return after && after->last() > held.last();
      },
      60s, 200ms))
      << held.text << road.logs();
  // The first window that moved on lists the segment after the held one's newest.
  EXPECT_LE(after->first, held.last() + 1) << "held:\n" << held.text << "after:\n" << after->text;
  EXPECT_GE(after->first, held.first) << "held:\n" << held.text << "after:\n" << after->text;

  // Later windows slide on from there and never go back.
  const long long reached = after->last();
  EXPECT_TRUE(waitUntil([&] { return poll() && shown->last() >= reached + 3; }, 30s)) << road.logs();
  EXPECT_TRUE(wentBack.empty()) << wentBack.size() << " windows went back, the first: " << wentBack.front();
}

// A live MPD's window: the video segments it lists (time -> duration, 1/10000 s, over every
// Period) and its timeShiftBufferDepth as written.
struct MpdWindow {
  std::map<uint64_t, uint64_t> video;
  std::string depth;
  std::string text;
  uint64_t first() const { return video.begin()->first; }
  uint64_t newest() const { return video.rbegin()->first; }
};

std::optional<MpdWindow> mpdWindowOf(const HttpAnswer& a) {
  if (a.status != 200) return std::nullopt;
  MpdWindow w;
  w.text = a.body;
  static const std::regex depth(R"re(timeShiftBufferDepth="([^"]+)")re");
  static const std::regex s(R"re(<S t="(\d+)" d="(\d+)"/>)re");
  std::smatch m;
  if (std::regex_search(a.body, m, depth)) w.depth = m[1];
  for (size_t at = 0; (at = a.body.find("media=\"tracks-v1/", at)) != std::string::npos; ++at) {
    const size_t end = a.body.find("</SegmentTimeline>", at);
    const std::string timeline = a.body.substr(at, end - at);
    for (std::sregex_iterator it(timeline.begin(), timeline.end(), s), last; it != last; ++it)
      w.video[std::stoull((*it)[1])] = std::stoull((*it)[2]);
  }
  if (w.video.empty()) return std::nullopt;
  return w;
}

// "PT<seconds>.<milliseconds>S" of a tick count, as an MPD writes a duration.
std::string mpdSeconds(uint64_t ticks) {
  char text[48];
  std::snprintf(text, sizeof text, "PT%llu.%03lluS", static_cast<unsigned long long>(ticks / 10000),
                static_cast<unsigned long long>(ticks % 10000 / 10));
  return text;
}

// An outage longer than the MPD's shortest window (10 s): a window cut to it after the outage
// would begin past the segment that follows the held MPD's newest.
TEST(LiveOutage, TheMpdAfterAnOutageGoesOnFromTheHeldOne) {
  if (!Road::programsBuilt() || programPath("fmp4push").empty()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "xmllint"}), "");
  TempDir dir;
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])", R"(,"live_hold_period":60)")) << road.logs();
  Process pusher(fmp4pushCommand(programPath("fmp4push"), dir, road.pushPort, "cam1"), dir.file("fmp4push.log"));
  Process encoder(fmp4EncoderCommand(dir, 180), dir.file("encoder.log"));
  const std::string live = "/cam1/index.mpd";

  std::optional<MpdWindow> shown;  // the newest window answered so far
  std::vector<std::string> wentBack;
  auto poll = [&]() -> std::optional<MpdWindow> {
    std::optional<MpdWindow> w = mpdWindowOf(road.get(live));
    if (!w) return w;
    if (shown && (w->first() < shown->first() || w->newest() < shown->newest()))
      wentBack.push_back(std::to_string(w->first()) + "-" + std::to_string(w->newest()) + " after " +
                         std::to_string(shown->first()) + "-" + std::to_string(shown->newest()));
    if (!shown || w->newest() >= shown->newest()) shown = w;
    return w;
  };
  ASSERT_TRUE(waitUntil([&] { return poll() && shown->video.size() >= 10; }, 60s))
      << road.logs() << pusher.log() << encoder.log();

  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  const auto down = Clock::now();
  for (auto next = down; Clock::now() - down < 14s; next += 500ms) {
    std::this_thread::sleep_until(next);  // a player's pace
    poll();
  }
  ASSERT_TRUE(shown);
  const MpdWindow held = *shown;
  const uint64_t next = held.newest() + held.video.rbegin()->second;  // the segment after the held newest

  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  std::optional<MpdWindow> after;
  ASSERT_TRUE(waitUntil(
      [&] {
        after = poll();
        return after && after->newest() > held.newest();
      },
      60s, 200ms))
      << held.text << road.logs();
  // The first window that moved on lists the held one and every segment after it (fmp4push
  // sent again all it kept: the storage holds them), and its depth is what it lists.
  const uint64_t skipped = after->first() > next ? after->first() - next : 0;
  std::printf("held MPD: %zu video segments up to %llu; the first after it: %zu from %llu to %llu, depth %s; "
              "%.1f s skipped\n",
              held.video.size(), static_cast<unsigned long long>(held.newest()), after->video.size(),
              static_cast<unsigned long long>(after->first()), static_cast<unsigned long long>(after->newest()),
              after->depth.c_str(), skipped / 10000.0);
  EXPECT_LE(after->first(), next) << skipped / 10000.0 << " s skipped\nheld:\n"
                                  << held.text << "after:\n" << after->text;
  EXPECT_EQ(after->first(), held.first()) << "held:\n" << held.text << "after:\n" << after->text;
  uint64_t listed = 0;
  for (auto it = after->video.begin(); it != after->video.end(); ++it) {
    listed += it->second;
    const auto following = std::next(it);
    if (following != after->video.end()) {
      EXPECT_EQ(it->first + it->second, following->first) << "a hole after " << it->first << "\n" << after->text;
    }
  }
  EXPECT_EQ(after->depth, mpdSeconds(listed)) << after->text;
  HttpAnswer saved = road.get(live);
  EXPECT_TRUE(runTool({"xmllint", "--noout", saved.bodyFile}).ok()) << saved.body;
  for (const auto& [t, d] : after->video)
    EXPECT_EQ(road.get("/cam1/tracks-v1/time-" + std::to_string(t) + ".mp4").status, 200) << t;

  // Later windows slide on from there and never go back.
  const uint64_t reached = after->newest();
  EXPECT_TRUE(waitUntil([&] { return poll() && shown->newest() >= reached + 30000; }, 30s)) << road.logs();
  EXPECT_TRUE(wentBack.empty()) << wentBack.size() << " windows went back, the first: " << wentBack.front();
}

// The start (1/10000 s) of a playlist's newest segment, named time-<start>.ts.
std::optional<uint64_t> newestListed(const HttpAnswer& a) {
  static const std::regex name(R"(time-(\d+)\.ts)");
  if (a.status != 200) return std::nullopt;
  const auto uris = segmentUris(a.body);
  std::smatch m;
  if (uris.empty() || !std::regex_search(uris.back(), m, name)) return std::nullopt;
  return std::stoull(m[1].str());
}

// A live source into the road's chunkvault, its input stopped and started again.
struct Input {
  std::function<std::unique_ptr<Process>(const std::string& log)> start;
  std::string rid;
  uint16_t track = 0;    // the main track, whose entries the segments are named by
  std::string playlist;  // of MPEG-TS segments of video and sound, 25 frames a second
  int stop = SIGTERM;    // how the source is stopped
  // A track pushed apart from the main one (0: none): a segment is whole once this track
  // brought its part too, so the newest segment looked for is the newest one it reaches.
  uint16_t soundTrack = 0;
};

// Stops the input for 10 s once the live playlist lists three segments, then starts it
// again. Expects the newest segment the storage holds to be listed while input is away, and
// served whole then (every frame of its length, with its sound); prints when it was listed.
void expectNewestListedWhileInputIsAway(TempDir& dir, Road& road, const Input& input) {
  auto source = input.start("source.log");
  // The storage's newest segment: its start and length (1/10000 s).
  // The entry of `track` at `time` (0: its newest): start and length (1/10000 s).
  auto storedAt = [&](uint16_t track, uint64_t time) -> std::optional<std::pair<uint64_t, uint64_t>> {
    static const std::regex entry(R"re("syncTime":"(\d+)".*"duration":"(\d+)")re");
    const std::string span = time == 0 ? R"("duration":1)" : R"("round_count":1,"round_sequence":1)";
    const HttpAnswer a = curlRequest(dir, road.vaultHttp, "POST", "/time",
                                     R"({"resource_id":")" + input.rid + R"(","track_id":)" + std::to_string(track) +
                                         R"(,"time":)" + std::to_string(time) + "," + span + "}");
    std::smatch m;
    if (a.status != 200 || !std::regex_search(a.body, m, entry)) return std::nullopt;
    return std::make_pair(std::stoull(m[1].str()), std::stoull(m[2].str()));
  };
  auto newestStored = [&]() -> std::optional<std::pair<uint64_t, uint64_t>> {
    if (input.soundTrack == 0) return storedAt(input.track, 0);
    const auto sound = storedAt(input.soundTrack, 0);
    if (!sound) return std::nullopt;
    return storedAt(input.track, sound->first + sound->second / 2);  // the segment its newest part is of
  };
  const std::string base = input.playlist.substr(0, input.playlist.rfind('/') + 1);
  auto fetch = [&](uint64_t start) { return road.get(base + "time-" + std::to_string(start) + ".ts"); };
  ASSERT_TRUE(waitUntil([&] { auto w = windowOf(road.get(input.playlist)); return w && w->count >= 3; }, 60s))
      << road.logs();

  source->signal(input.stop);
  ASSERT_TRUE(source->wait(20s).has_value());
  const auto stopped = Clock::now();
  const auto returns = stopped + 10s;
  // Since when (poll time) the playlist has listed the storage's newest segment, while input is away.
  std::optional<Clock::time_point> since;
  std::optional<std::pair<uint64_t, uint64_t>> newest;  // the storage's newest segment
  HttpAnswer served;                                     // that segment, fetched when first listed
  for (auto next = stopped; Clock::now() < returns; next += 250ms) {
    std::this_thread::sleep_until(next);
    const auto stored = newestStored();
    const auto listed = newestListed(road.get(input.playlist));
    const bool shown = stored && listed && *listed == stored->first;
    if (!shown || stored != newest) since.reset();
    if (shown && !since) {
      since = Clock::now();
      served = fetch(stored->first);
    }
    newest = stored;
  }
  ASSERT_TRUE(newest) << road.logs();
  std::optional<Clock::time_point> listedAt = since;
  // Not listed while input was away: when is it listed once input returns?
  source = input.start("source.again.log");
  if (!listedAt) {
    waitUntil(
        [&] {
          const auto listed = newestListed(road.get(input.playlist));
          if (!listed || *listed < newest->first) return false;
          listedAt = Clock::now();
          served = fetch(newest->first);
          return true;
        },
        30s, 250ms);
  }
  ASSERT_TRUE(listedAt) << "the newest segment stored at " << newest->first << " was never listed\n" << road.logs();
  const double after = std::chrono::duration<double>(*listedAt - stopped).count();
  std::printf("newest stored segment (%.2f s) listed %.2f s after input stopped; input returned after 10 s\n",
              static_cast<double>(newest->second) / 10000.0, after);
  EXPECT_LT(*listedAt, returns) << "listed " << after << " s after input stopped, once input had returned";

  ASSERT_EQ(served.status, 200) << road.logs();
  const std::string probed = toolOutput({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                         "stream=codec_name,nb_read_packets", "-of", "csv=p=0", served.bodyFile});
  const long frames = std::lround(static_cast<double>(newest->second) / 10000.0 * 25.0);
  EXPECT_NE(probed.find("aac,"), std::string::npos) << probed;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probed, m, std::regex(R"(h264,(\d+))"))) << probed;
  EXPECT_NEAR(std::stol(m[1].str()), frames, 1) << probed;
}

// feedtap pushes whole segments (here of 2 s): once its input stops, the newest one it
// stored is listed about a segment length later. Before, it was listed once input returned.
TEST(LiveOutage, TheNewestStoredSegmentIsListedSoonAfterInputStops) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "ffprobe"}), "");
  TempDir dir;
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])")) << road.logs();
  ASSERT_TRUE(road.startFeedtap("cam1", 2)) << road.logs();
  expectNewestListedWhileInputIsAway(
      dir, road,
      Input{[&](const std::string& log) {
              return std::make_unique<Process>(liveStreamCommand({road.udpTarget()}, 120), dir.file(log));
            },
            "cam1", 0, "/cam1/tracks-t0/index.m3u8"});
}

// The same under fmp4push, which pushes each track's segments whole (video, sound and
// subtitles, one fragment each, of 1 s): the encoder stops dead, as a lost input does (one
// stopped in order ends its sound before its picture, and its last segment has none). Killed
// between writing a segment's picture and its sound, its newest picture has no sound, and
// that segment waits a segment longer for it before it is listed without: the newest segment
// looked for is the newest with its sound.
TEST(LiveOutage, TheNewestPushedSegmentIsListedSoonAfterTheEncoderStops) {
  if (!Road::programsBuilt() || programPath("fmp4push").empty()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "ffprobe"}), "");
  TempDir dir;
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam2","segment_count":4}])")) << road.logs();
  Process pusher(fmp4pushCommand(programPath("fmp4push"), dir, road.pushPort, "cam2"), dir.file("fmp4push.log"));
  expectNewestListedWhileInputIsAway(
      dir, road,
      Input{[&](const std::string& log) { return std::make_unique<Process>(fmp4EncoderCommand(dir, 120), dir.file(log)); },
            "cam2", 1, "/cam2/tracks-v1a2/index.m3u8", SIGKILL, 2});
}

// A pusher whose source stops between a segment's picture and its sound, as an encoder killed
// between writing the two leaves it: the video's newest segment waits a while for its sound
// and is then listed without it while input is still away (and answers), the audio's newest
// being the one before. Before, it stayed unlisted until input returned.
TEST(LiveOutage, ASegmentWhoseSoundNeverComesIsListedWithoutIt) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  TempDir dir;
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  PushSender pusher(road.pushPort);
  ASSERT_TRUE(pusher.connected());
  const uint64_t cell = static_cast<uint64_t>(std::time(nullptr) - 600);
  auto name = [&](uint64_t k) { return "time-" + std::to_string((cell + k) * 10000) + ".mp4"; };
  constexpr uint64_t kWhole = 6;  // cells pushed whole; the next one brings its picture alone
  ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, cell * 10000, 0, "init.mp4"));
  for (uint64_t k = 0; k < kWhole; ++k) {
    ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", static_cast<uint32_t>(cell + k), (cell + k) * 10000, 10000,
                                  "seg-" + std::to_string(k % 3) + ".m4s"));
  }
  ASSERT_TRUE(pusher.push("cam1", 1, static_cast<uint32_t>(cell + kWhole), (cell + kWhole) * 10000, 10000,
                          fixture("h264_baseline", "seg-0.m4s")));
  const auto stopped = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam1"); }, 10s)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])")) << road.logs();
  auto newest = [](const HttpAnswer& playlist) {
    const std::vector<std::string> uris = segmentUris(playlist.body);
    return playlist.status != 200 || uris.empty() ? std::string() : uris.back().substr(0, uris.back().find('?'));
  };
  HttpAnswer video;
  ASSERT_TRUE(waitUntil([&] { return newest(video = road.get("/cam1/tracks-v1/index.fmp4.m3u8")) == name(kWhole); },
                        30s, 200ms))
      << video.status << "\n" << video.body << road.logs();
  std::printf("a segment without its sound listed %.2f s after the source stopped\n",
              std::chrono::duration<double>(Clock::now() - stopped).count());
  const HttpAnswer audio = road.get("/cam1/tracks-a2/index.fmp4.m3u8");
  EXPECT_EQ(newest(audio), name(kWhole - 1)) << audio.body;
  EXPECT_EQ(road.get("/cam1/tracks-v1/" + name(kWhole)).status, 200) << road.logs();
}

}  // namespace
