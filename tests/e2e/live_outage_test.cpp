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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/road.h"
#include "tests/support/udp_relay.h"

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
    // (Listed with what follows it too: a newer segment whose sound stopped inside it is
    // listed as stored once it has waited a while for the rest.)
    const bool shown = stored && listed && *listed >= stored->first;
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
// looked for is the newest with its sound (the MPEG-TS playlist may list the one after it as
// well, once that has waited for the rest of its sound).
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

namespace {

// The starts (1/10000 s) of the segments of `track` the road's chunkvault holds from `from`.
std::vector<uint64_t> storedStarts(TempDir& dir, Road& road, const std::string& rid, uint16_t track, uint64_t from) {
  static const std::regex entry(R"re("syncTime":"(\d+)")re");
  const HttpAnswer a = curlRequest(dir, road.vaultHttp, "POST", "/time",
                                   R"({"resource_id":")" + rid + R"(","track_id":)" + std::to_string(track) +
                                       R"(,"time":)" + std::to_string(from) + R"(,"round_count":400,"round_sequence":1})");
  std::vector<uint64_t> starts;
  for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), entry); it != std::sregex_iterator(); ++it)
    starts.push_back(std::stoull((*it)[1].str()));
  return starts;
}

// A player reading a live media playlist every half second: what every answer listed, and
// what a player of it meets that it must not.
struct PlaylistReader {
  PlaylistReader(Road& road, std::string path) : road(road), path(std::move(path)) {}
  Road& road;
  std::string path;
  std::map<int, int> statuses;               // HTTP status -> answers
  std::map<std::string, uint64_t> numbers;   // segment name -> its media sequence number
  std::set<uint64_t> listed;                 // the starts of every segment listed
  std::vector<std::string> faults;           // a number changed, a gap entry, a window went back
  std::map<std::string, uint64_t> counts;    // segment name -> the discontinuities before it
  std::vector<std::string> countFaults;      // a segment's discontinuity count changed
  std::optional<MediaPlaylist> shown;        // the newest window answered
  size_t answers = 0;
  // From `from` on (once the window has filled), the shortest window answered.
  bool measuring = false;
  double leastSeconds = 1e9;
  size_t leastCount = 0;
  std::string leastText;
  double shortTime = 0;  // seconds of answers under three target durations, by the polls' pace
  // From `measuring` on: the longest the newest listed segment stood still (seconds, from
  // the answer that first listed it to the one that first listed a newer one).
  std::optional<Clock::time_point> newestSince;
  double longestStill = 0;
  int largestTarget = 0;  // from `measuring` on: the largest target duration announced

  static uint64_t startOf(const std::string& uri) {
    static const std::regex name(R"(time-(\d+)\.)");
    std::smatch m;
    return std::regex_search(uri, m, name) ? std::stoull(m[1].str()) : 0;
  }
  static double secondsOf(const MediaPlaylist& p) {
    double seconds = 0;
    for (const auto& e : p.entries) seconds += std::stod(e.extinf);
    return seconds;
  }

  std::optional<MediaPlaylist> poll() {
    const HttpAnswer a = road.get(path);
    ++statuses[a.status];
    if (a.status != 200) return std::nullopt;
    MediaPlaylist p = readMediaPlaylist(a.body);
    if (!p.mediaSequence || p.entries.empty()) return std::nullopt;
    ++answers;
    uint64_t count = p.discontinuitySequence;
    for (size_t i = 0; i < p.entries.size(); ++i) {
      const auto& e = p.entries[i];
      if (e.discontinuityBefore) ++count;
      auto [at, first] = counts.try_emplace(e.uri, count);
      if (at->second != count)
        countFaults.push_back(e.uri + " after " + std::to_string(count) + " discontinuities, before after " +
                              std::to_string(at->second));
      if (e.gap) faults.push_back("a gap entry " + e.uri);
      const uint64_t number = *p.mediaSequence + i;
      auto [it, added] = numbers.try_emplace(e.uri, number);
      if (it->second != number)
        faults.push_back(e.uri + " numbered " + std::to_string(number) + " after " + std::to_string(it->second));
      listed.insert(startOf(e.uri));
    }
    if (shown) {
      const uint64_t first = startOf(p.entries.front().uri), last = startOf(p.entries.back().uri);
      if (first < startOf(shown->entries.front().uri) || last < startOf(shown->entries.back().uri))
        faults.push_back("went back to " + p.entries.front().uri + "-" + p.entries.back().uri);
    }
    const bool newer = !shown || startOf(p.entries.back().uri) > startOf(shown->entries.back().uri);
    if (measuring && newer) {
      if (newestSince && shown)
        longestStill = std::max(longestStill, std::chrono::duration<double>(Clock::now() - *newestSince).count());
      newestSince = Clock::now();
    }
    if (!shown || startOf(p.entries.back().uri) >= startOf(shown->entries.back().uri)) shown = p;
    if (measuring) {
      const double seconds = secondsOf(p);
      if (seconds < leastSeconds) {
        leastSeconds = seconds;
        leastCount = p.entries.size();
        leastText = a.body;
      }
      if (p.targetDuration && seconds < 3.0 * *p.targetDuration - 0.05) shortTime += 0.5;
      if (p.targetDuration) largestTarget = std::max(largestTarget, *p.targetDuration);
    }
    return p;
  }
  // Polls at a player's pace for `span`.
  void pollFor(std::chrono::milliseconds span) {
    const auto from = Clock::now();
    for (auto next = from; Clock::now() - from < span; next += 500ms) {
      std::this_thread::sleep_until(next);
      poll();
    }
  }
  // The stored segments from the first listed to the newest listed that no answer listed.
  std::vector<uint64_t> unlisted(TempDir& dir, const std::string& rid, uint16_t track) {
    std::vector<uint64_t> missing;
    if (listed.empty()) return missing;
    const uint64_t newest = *listed.rbegin();
    for (uint64_t start : storedStarts(dir, road, rid, track, *listed.begin()))
      if (start <= newest && !listed.count(start)) missing.push_back(start);
    return missing;
  }
  std::string report() const {
    std::ostringstream out;
    out << answers << " answers;";
    for (const auto& [status, n] : statuses) out << " " << n << " x " << status << ";";
    out << " the shortest " << leastCount << " segments / " << leastSeconds << " s; " << shortTime
        << " s of answers under three target durations; the newest stood still " << longestStill << " s at most";
    return out.str();
  }
};

// One feedtap (2 s segments) into the only chunkvault, an edgecast (segment_count 4) before
// it, and a live source of 25 frames a second with a keyframe every 2 s.
struct FeedtapRoad {
  TempDir dir;
  Road road{dir};
  std::unique_ptr<Process> source;
  PlaylistReader reader{road, "/cam1/tracks-t0/index.m3u8"};
  bool start(int count = 4, const std::string& extra = "") {
    return road.startVault() &&
           road.startEdge(R"([{"id":"cam1","segment_count":)" + std::to_string(count) + "}]", extra) &&
           road.startFeedtap("cam1", 2);
  }
  // The source sends to the feedtap's port, or to `port`.
  void startSource(int seconds, int port = 0) {
    LivePicture picture;
    picture.encoder = {"-preset", "ultrafast", "-g", "50"};
    const std::string target = port == 0 ? road.udpTarget() : "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
    source = std::make_unique<Process>(liveStreamCommand({target}, seconds, {}, picture), dir.file("encoder.log"));
  }
  // Reads the live playlist until its window is full, then counts what is answered from there.
  bool filled(size_t count = 4) {
    const bool full = waitUntil([&] { return reader.poll() && reader.shown->entries.size() >= count; }, 60s);
    reader.statuses.clear();
    return full;
  }
};

class OneFeedtap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg"}), "");
    ASSERT_TRUE(r.start()) << road.logs();
  }
  FeedtapRoad r;
  Road& road = r.road;
  PlaylistReader& reader = r.reader;
};

}  // namespace

// One feedtap into one chunkvault, its input lost for 3 s and then for 7 s (a hole of one
// source session: nothing fills it). Every answer of the live playlist lists at least three
// target durations, no segment stored before a hole leaves the window at once (the window
// stays before the hole until the side after it lasts that long), every stored segment is
// listed, each with one number, and no gap entry.
TEST_F(OneFeedtap, AfterAnInputLossTheWindowKeepsThreeTargetDurationsAndListsEveryStoredSegment) {
  testsupport::UdpRelay relay(road.udpPort);
  r.startSource(150, relay.port());
  ASSERT_TRUE(r.filled()) << road.logs();
  reader.measuring = true;
  reader.pollFor(8s);
  for (auto loss : {3s, 7s}) {
    relay.setDropping(true);
    reader.pollFor(loss);
    relay.setDropping(false);
    reader.pollFor(24s);
  }
  std::printf("%s\n", reader.report().c_str());
  EXPECT_TRUE(reader.faults.empty()) << reader.faults.size() << ", the first: " << reader.faults.front();
  EXPECT_GE(reader.leastSeconds, 3.0 * 2 - 0.05) << reader.leastText << road.logs();
  EXPECT_EQ(reader.statuses.size(), 1u) << "every answer 200: " << reader.report();
  const std::vector<uint64_t> missing = reader.unlisted(r.dir, "cam1", 0);
  EXPECT_TRUE(missing.empty()) << missing.size() << " stored segments never listed, the first " << missing.front();
}

// As above with an input loss of 25 s, wider than ten segments of the grid (a camera that
// reboots): too many numbers for gap entries, so the media sequence moves on by the hole's
// cells after it, and still no answer lists less than three target durations (the window
// stays on the side before until the side after lasts so) and every stored segment is listed.
TEST_F(OneFeedtap, AfterAnInputLossWiderThanTenSegmentsTheWindowKeepsThreeTargetDurations) {
  testsupport::UdpRelay relay(road.udpPort);
  r.startSource(150, relay.port());
  ASSERT_TRUE(r.filled()) << road.logs();
  reader.measuring = true;
  reader.pollFor(8s);
  relay.setDropping(true);
  reader.pollFor(25s);
  relay.setDropping(false);
  reader.pollFor(24s);
  // The two segments the hole lies between: its numbers are the grid's cells it spans.
  std::map<uint64_t, uint64_t> byStart;
  for (const auto& [uri, number] : reader.numbers) byStart[PlaylistReader::startOf(uri)] = number;
  uint64_t widest = 0, before = 0, after = 0;
  for (auto it = byStart.begin(); it != byStart.end() && std::next(it) != byStart.end(); ++it) {
    const auto next = std::next(it);
    if (next->first - it->first > widest) {
      widest = next->first - it->first;
      before = it->second;
      after = next->second;
    }
  }
  std::printf("%s; the hole %.1f s, numbers %llu -> %llu\n", reader.report().c_str(), widest / 10000.0,
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
  EXPECT_GT(widest, 200000u) << "the loss made a hole of more than 20 s";
  const double cells = static_cast<double>(widest) / 20000.0;
  EXPECT_NEAR(static_cast<double>(after - before), cells, 1.0) << "the numbers move on by the hole's cells";
  EXPECT_TRUE(reader.faults.empty()) << reader.faults.size() << ", the first: " << reader.faults.front();
  EXPECT_TRUE(reader.countFaults.empty()) << reader.countFaults.size() << ", the first: " << reader.countFaults.front();
  EXPECT_GE(reader.leastSeconds, 3.0 * 2 - 0.05) << reader.leastText << road.logs();
  EXPECT_EQ(reader.statuses.size(), 1u) << "every answer 200: " << reader.report();
  const std::vector<uint64_t> missing = reader.unlisted(r.dir, "cam1", 0);
  EXPECT_TRUE(missing.empty()) << missing.size() << " stored segments never listed, the first " << missing.front();
}

// The only chunkvault restarted three times under a feedtap (stopped for 10 s each), the
// live playlist read every half second: it is never answered 404, every segment the storage
// holds is listed (the window goes on from the segment after the newest it listed, whatever
// the storage took in at once), each with one number, and it never goes back.
TEST_F(OneFeedtap, RestartsOfTheOnlyStorageListEveryStoredSegmentAndNever404) {
  r.startSource(200);
  ASSERT_TRUE(r.filled()) << road.logs();
  for (int restart = 0; restart < 3; ++restart) {
    reader.pollFor(restart == 0 ? 6s : 25s);
    ASSERT_TRUE(road.stopVault()) << road.vaultLog();
    reader.pollFor(10s);
    ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  }
  reader.pollFor(25s);
  std::printf("%s\n", reader.report().c_str());
  EXPECT_EQ(reader.statuses.count(404), 0u) << reader.report() << road.logs();
  EXPECT_TRUE(reader.faults.empty()) << reader.faults.size() << ", the first: " << reader.faults.front();
  const std::vector<uint64_t> missing = reader.unlisted(r.dir, "cam1", 0);
  EXPECT_TRUE(missing.empty()) << missing.size() << " stored segments never listed, the first " << missing.front()
                               << "\n" << road.logs();
}

// fmp4push of 1 s video fragments and 0.96 s AAC fragments (45 frames of 1024 at 48 kHz, as
// ffmpeg's HLS fMP4 muxer writes them with -hls_time 0.96): the audio's numbers run ahead of
// the video's. The only chunkvault stopped for 14 s: the MPEG-TS playlist of both tracks
// lists segment_count segments before, goes on from the held window after (never more than
// what came meanwhile beyond its count), and its head moves on soon after the storage is back
// and with the stream from there.
TEST(LiveOutage, TracksCutApartKeepTheirWindowAndMoveOnAfterAnOutage) {
  if (!Road::programsBuilt() || programPath("fmp4push").empty()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg"}), "");
  TempDir dir;
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":5}])")) << road.logs();
  std::vector<std::string> encoder = fmp4EncoderCommand(dir, 150);
  // The audio's segments (the second output's) 0.96 s long.
  const auto audio = std::find(encoder.begin(), encoder.end(), "1:a");
  ASSERT_NE(audio, encoder.end());
  *std::find(audio, encoder.end(), "1") = "0.96";
  Process pusher(fmp4pushCommand(programPath("fmp4push"), dir, road.pushPort, "cam1"), dir.file("fmp4push.log"));
  Process source(encoder, dir.file("encoder.log"));
  PlaylistReader reader(road, "/cam1/tracks-v1a2/index.m3u8");
  ASSERT_TRUE(waitUntil([&] { return reader.poll() && reader.shown->entries.size() >= 5; }, 60s))
      << road.logs() << pusher.log() << source.log();
  reader.statuses.clear();
  reader.pollFor(20s);
  EXPECT_EQ(reader.shown->entries.size(), 5u) << reader.shown->entries.size();
  const uint64_t heldNewest = PlaylistReader::startOf(reader.shown->entries.back().uri);

  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  reader.pollFor(14s);
  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  const auto back = Clock::now();
  // The head moves on soon after the storage is back (it stood still for half a minute when
  // a record without the video track counted as the stream's start).
  EXPECT_TRUE(waitUntil(
      [&] {
        reader.poll();
        return PlaylistReader::startOf(reader.shown->entries.back().uri) > heldNewest;
      },
      20s, 500ms))
      << road.logs();
  std::printf("the head moved on %.1f s after the storage was back\n",
              std::chrono::duration<double>(Clock::now() - back).count());
  reader.pollFor(30s);
  const MediaPlaylist last = *reader.shown;
  const uint64_t newest = PlaylistReader::startOf(last.entries.back().uri);
  std::printf("%s; after: %zu segments, the head %.1f s past the held one\n", reader.report().c_str(),
              last.entries.size(), (newest - heldNewest) / 10000.0);
  EXPECT_TRUE(reader.faults.empty()) << reader.faults.size() << ", the first: " << reader.faults.front();
  // The head moved on with the stream: 14 s away and 30 s since.
  EXPECT_GE(newest, heldNewest + 35 * 10000) << road.logs();
  // segment_count and what came in meanwhile, never more.
  EXPECT_LE(last.entries.size(), 5u + 16u) << last.entries.size();
  EXPECT_EQ(reader.statuses.count(404), 0u) << reader.report();
  const std::vector<uint64_t> missing = reader.unlisted(dir, "cam1", 1);
  EXPECT_TRUE(missing.empty()) << missing.size() << " stored segments never listed, the first " << missing.front();
}

// Two 3 s losses of input 5 s apart, under windows of 4 and of 10 segments (target 2): the
// input between them gives too little for a window of three target durations, so the window
// stays on the side before the first loss until the side after the second lasts that long,
// and then lists that side. No answer lists less than three target durations, and the newest
// listed segment stands still no longer than the losses and what came between them, three
// of the target durations announced, and a target duration for the segment to be made and
// stored.
TEST(LiveOutage, TwoLossesFiveSecondsApartNeverListUnderThreeTargetDurations) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg"}), "");
  constexpr auto kLoss = 3s, kBetween = 5s;
  for (int count : {4, 10}) {
    SCOPED_TRACE(count);
    FeedtapRoad r;
    ASSERT_TRUE(r.start(count)) << r.road.logs();
    testsupport::UdpRelay relay(r.road.udpPort);
    r.startSource(120, relay.port());
    ASSERT_TRUE(r.filled(static_cast<size_t>(count))) << r.road.logs();
    r.reader.measuring = true;
    r.reader.pollFor(6s);
    for (int loss = 0; loss < 2; ++loss) {
      relay.setDropping(true);
      r.reader.pollFor(kLoss);
      relay.setDropping(false);
      r.reader.pollFor(loss == 0 ? kBetween : 24s);
    }
    std::printf("segment_count %d: %s\n", count, r.reader.report().c_str());
    EXPECT_TRUE(r.reader.faults.empty()) << r.reader.faults.size() << ", the first: " << r.reader.faults.front();
    EXPECT_GE(r.reader.leastSeconds, 3.0 * 2 - 0.05) << r.reader.leastText << r.road.logs();
    const double episode = std::chrono::duration<double>(2 * kLoss + kBetween).count();
    // A segment cut across a loss lasts longer and raises the announced target: the side after
    // the second loss is listed once it lasts three of that target.
    const int target = std::max(2, r.reader.largestTarget);
    EXPECT_LE(r.reader.longestStill, episode + 3 * target + 2) << "target " << target << ": " << r.reader.report();
    EXPECT_EQ(r.reader.statuses.size(), 1u) << "every answer 200: " << r.reader.report();
  }
}

// The only chunkvault stopped for 10 s, edgecast restarted 4 s into the stop: once the
// storage is back (and the feedtap has sent again what it kept), the restarted edge goes on
// from the first window it answered, as one that held through the outage does: every segment
// the storage holds is listed, none passed over, and no window goes back.
TEST_F(OneFeedtap, AnEdgeRestartedWhileTheOnlyStorageIsDownListsEveryStoredSegment) {
  r.startSource(120);
  ASSERT_TRUE(r.filled()) << road.logs();
  reader.pollFor(6s);
  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  reader.pollFor(4s);
  ASSERT_TRUE(road.stopEdge()) << road.logs();
  ASSERT_TRUE(road.restartEdge()) << road.logs();
  reader.pollFor(6s);
  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  reader.pollFor(20s);
  std::printf("%s\n", reader.report().c_str());
  EXPECT_TRUE(reader.faults.empty()) << reader.faults.size() << ", the first: " << reader.faults.front();
  const std::vector<uint64_t> missing = reader.unlisted(r.dir, "cam1", 0);
  EXPECT_TRUE(missing.empty()) << missing.size() << " stored segments never listed, the first " << missing.front()
                               << "\n" << road.logs();
}

// Two edgecasts before the only chunkvault, which stops for 10 s: the first is read every half
// second through the stop (it holds its window and catches up with what came meanwhile), the
// second only from when the storage is back. Within the hold period after the storage is back
// both answer the same window, and go on so: a player behind a balancer of the two sees one
// window start.
TEST_F(OneFeedtap, TwoEdgesListTheSameWindowWithinTheHoldPeriodAfterAnOutage) {
  TempDir dirE2("vexa-window-e2");
  Road second(dirE2);
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(R"([{"id":"cam1","segment_count":4}])", R"(,"live_hold_period":30)")) << second.logs();
  PlaylistReader other(second, "/cam1/tracks-t0/index.m3u8");
  r.startSource(150);
  ASSERT_TRUE(r.filled()) << road.logs();
  reader.pollFor(6s);
  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  reader.pollFor(10s);
  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  const auto back = Clock::now();
  size_t longest = 0;  // the first edge catches up with more than its count
  // The same window on both, by the end of the hold period (30 s, and a segment's making):
  // the two may be a segment apart for a moment (one edge has the newest segment a little
  // before the other), never more.
  double lastApart = 0;  // seconds after the storage was back
  size_t both = 0;
  for (auto next = Clock::now(); Clock::now() - back < 45s; next += 500ms) {
    std::this_thread::sleep_until(next);
    const auto a = reader.poll();
    if (a) longest = std::max(longest, a->entries.size());
    const auto b = other.poll();
    if (!a || !b) continue;
    ++both;
    const auto apart = [](uint64_t x, uint64_t y) { return (x > y ? x - y : y - x) > 1; };
    if (apart(*a->mediaSequence, *b->mediaSequence) || apart(a->entries.size(), b->entries.size()))
      lastApart = std::chrono::duration<double>(Clock::now() - back).count();
  }
  std::printf("the first edge listed %zu segments after the outage; the two windows last apart %.1f s after the "
              "storage was back (%zu answers of both)\n",
              longest, lastApart, both);
  EXPECT_GT(longest, 4u) << "no catch-up: the test did not make what it means to";
  EXPECT_GT(both, 40u) << road.logs() << second.logs();
  EXPECT_LE(lastApart, 30.0 + 2 + 1) << "the hold period and a segment";
  EXPECT_TRUE(reader.faults.empty()) << reader.faults.size() << ", the first: " << reader.faults.front();
  EXPECT_TRUE(other.faults.empty()) << other.faults.size() << ", the first: " << other.faults.front();
}
