// Pushed fMP4 resources whose tracks are not cut alike, served as MPEG-TS by edgecast from a
// real chunkvault and read by ffprobe and ffmpeg: audio fragments of 1024-sample frames
// (47 frames, 1.0027 s) that drift against one-second video fragments, once starting with
// the video and once 30 ms before it; and resources with video alone and with audio alone.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "mp4/box_reader.h"
#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"
#include "tests/e2e/road.h"

namespace {

using namespace e2e;

std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One track as a packager pushes it: its init segment and fragments, each with the decode
// times of its samples (in the track's time scale) and its end.
struct Track {
  std::string init;
  uint32_t timescale = 0;
  struct Fragment {
    std::string bytes;
    std::vector<uint64_t> samples;
    uint64_t end = 0;
  };
  std::vector<Fragment> fragments;

  // Storage times are media times in 1/10000 s.
  uint64_t ticks(uint64_t t) const { return t * 10000 / timescale; }
};

// `seconds` of synthetic media cut by ffmpeg's HLS muxer into fMP4 fragments of `fragment`
// seconds (an audio fragment ends at the first frame boundary past its time).
Track encode(TempDir& dir, const std::string& name, std::vector<std::string> input, int seconds,
             const std::string& fragment = "1") {
  fs::create_directories(dir.path() / name);
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), input.begin(), input.end());
  const std::string out = dir.file(name);
  argv.insert(argv.end(), {"-t", std::to_string(seconds), "-f", "hls", "-hls_time", fragment, "-hls_playlist_type", "vod",
                           "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                           "-hls_segment_filename", out + "/seg-%d.m4s", out + "/index.m3u8"});
  Track track;
  const ToolResult made = runTool(argv, {std::chrono::seconds(120), true});
  EXPECT_TRUE(made.ok()) << made.out;
  track.init = readFile(out + "/init.mp4");
  const mp4::InitSegment init = mp4::parseInitSegment(bytesOf(track.init));
  EXPECT_TRUE(init.movie && !init.movie->tracks.empty());
  if (!init.movie || init.movie->tracks.empty()) return track;
  track.timescale = init.movie->tracks.front().timescale();
  for (int i = 0; fs::exists(out + "/seg-" + std::to_string(i) + ".m4s"); ++i) {
    Track::Fragment f{readFile(out + "/seg-" + std::to_string(i) + ".m4s"), {}, 0};
    track.fragments.push_back(std::move(f));
  }
  return track;
}

// Adds `offset` (track time scale) to every fragment's decode time, as a live packager stamps
// its media on the storage clock, and reads the samples' decode times.
void restamp(Track& track, int64_t offset) {
  const mp4::InitSegment init = mp4::parseInitSegment(bytesOf(track.init));
  ASSERT_TRUE(init.movie);
  for (auto& fragment : track.fragments) {
    int shifted = 0;
    mp4::BoxReader top(bytesOf(fragment.bytes));
    while (auto moof = top.next()) {
      if (moof->type != mp4::fourcc("moof")) continue;
      mp4::BoxReader trafs = top.children(*moof);
      while (auto traf = trafs.next()) {
        if (traf->type != mp4::fourcc("traf")) continue;
        const auto tfdt = trafs.children(*traf).find(mp4::fourcc("tfdt"));
        // ffmpeg writes 64-bit times: version 1, 8 bytes behind the version and flags.
        ASSERT_TRUE(tfdt && tfdt->payload.size() == 12 && tfdt->payload[0] == 1);
        char* at = fragment.bytes.data() + (tfdt->payload.data() + 4 - bytesOf(fragment.bytes).data());
        uint64_t t = 0;
        for (int i = 0; i < 8; ++i) t = t << 8 | static_cast<uint8_t>(at[i]);
        t = static_cast<uint64_t>(static_cast<int64_t>(t) + offset);
        for (int i = 7; i >= 0; --i, t >>= 8) at[i] = static_cast<char>(t & 0xff);
        ++shifted;
      }
    }
    ASSERT_EQ(shifted, 1);
    auto read = mp4::readFragments(bytesOf(fragment.bytes), init.movie->trackExtends);
    ASSERT_TRUE(read) << read.error().message;
    fragment.samples.clear();
    for (const mp4::Fragment& f : *read) {
      for (const mp4::TrackFragment& t : f.tracks) {
        for (const mp4::Sample& s : t.samples) {
          fragment.samples.push_back(s.decodeTime);
          fragment.end = s.decodeTime + s.duration;
        }
      }
    }
    ASSERT_FALSE(fragment.samples.empty());
  }
}

// Pushes the tracks of a resource (video as track 1, audio as track 2; either may be
// missing) in storage time order, as a live packager sends them.
void push(PushSender& pusher, const std::string& rid, const Track* video, const Track* audio) {
  struct Item {
    uint64_t time;
    uint16_t track;
    const Track* from;
    size_t index;
  };
  std::vector<Item> items;
  for (auto [track, from] : {std::pair<uint16_t, const Track*>{1, video}, {2, audio}}) {
    if (from == nullptr) continue;
    ASSERT_TRUE(pusher.push(rid, track, 0, from->ticks(from->fragments.front().samples.front()), 0, from->init));
    for (size_t i = 0; i < from->fragments.size(); ++i) {
      items.push_back({from->ticks(from->fragments[i].samples.front()), track, from, i});
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time < b.time; });
  for (const Item& item : items) {
    const Track::Fragment& f = item.from->fragments[item.index];
    const uint64_t start = item.from->ticks(f.samples.front());
    ASSERT_TRUE(pusher.push(rid, item.track, static_cast<uint32_t>(item.index + 1), start,
                            item.from->ticks(f.end) - start, f.bytes));
  }
}

constexpr int64_t kWrap = int64_t{1} << 33;

// The whole second, about ten minutes back, where an archive of `seconds` is pushed: moved
// further back where its timestamps would cross a wrap of the 33-bit 90 kHz clock (every
// 26.5 hours), which the expected timestamps below are not unwrapped across.
uint64_t archiveBase(uint64_t seconds) {
  uint64_t base = static_cast<uint64_t>(std::time(nullptr) - 600);
  auto cell = [](uint64_t s) { return static_cast<unsigned __int128>(s) * 90000 / kWrap; };
  while (cell(base - 2) != cell(base + seconds + 2)) base -= seconds + 4;
  return base;
}

// The PES timestamps of a transport stream file by stream kind, as ffprobe reads them.
std::map<std::string, std::vector<int64_t>> timestamps(const std::string& file) {
  const ToolResult probe = runTool({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts", "-of",
                                    "csv=p=0", file});
  std::map<std::string, std::vector<int64_t>> out;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || comma + 1 >= line.size() || line.substr(comma + 1) == "N/A") continue;
    out[line.substr(0, comma)].push_back(std::stoll(line.substr(comma + 1)) % kWrap);
  }
  return out;
}

// a - b on the 33-bit clock.
int64_t clockDifference(int64_t a, int64_t b) {
  int64_t d = ((a - b) % kWrap + kWrap) % kWrap;
  return d >= kWrap / 2 ? d - kWrap : d;
}

// The PES timestamps (90 kHz, 33 bits) of the stored audio samples of 48 kHz `audio` up to
// the end of the video segment named `last` (segments are named by the video's times);
// empty when no video fragment starts there.
std::vector<int64_t> storedAudio(const Track& video, const Track& audio, const std::string& last) {
  const uint64_t lastStart = std::stoull(last.substr(5));
  uint64_t spanEnd = 0;
  for (const auto& f : video.fragments) {
    if (video.ticks(f.samples.front()) == lastStart) spanEnd = f.end;
  }
  std::vector<int64_t> stored;
  if (spanEnd == 0) return stored;
  for (const auto& f : audio.fragments) {
    for (uint64_t t : f.samples) {
      if (static_cast<unsigned __int128>(t) * video.timescale < static_cast<unsigned __int128>(spanEnd) * 48000) {
        stored.push_back(static_cast<int64_t>((t * 15 / 8 + 10000) % static_cast<uint64_t>(kWrap)));
      }
    }
  }
  return stored;
}

class EdgecastTrackSpans : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Road::programsBuilt()) << "the programs are not built";
    ASSERT_EQ(missingTools({"curl", "ffmpeg", "ffprobe"}), "");
  }

  // Every segment a playlist lists answers 200 with video and audio that start within
  // 100 ms of each other; their audio timestamps, in the order listed, are returned.
  std::vector<int64_t> checkSegments(const std::string& directory, const std::string& playlistPath,
                                     std::vector<std::string>* names = nullptr,
                                     const std::vector<std::string>& extra = {}) {
    const HttpAnswer playlist = curlRequest(dir, road.edgeHttp, "GET", directory + playlistPath, "", extra);
    EXPECT_EQ(playlist.status, 200) << playlist.body << road.edgeLog();
    const std::vector<std::string> listed = segmentUris(playlist.body);
    EXPECT_GE(listed.size(), 3u) << playlist.body;
    std::vector<int64_t> audio;
    for (const std::string& name : listed) {
      const HttpAnswer segment = road.get(directory + name);
      EXPECT_EQ(segment.status, 200) << directory << name << ": " << segment.body;
      if (segment.status != 200) continue;
      auto stamps = timestamps(segment.bodyFile);
      EXPECT_FALSE(stamps["video"].empty()) << name;
      EXPECT_FALSE(stamps["audio"].empty()) << name;
      if (stamps["video"].empty() || stamps["audio"].empty()) continue;
      EXPECT_LT(std::abs(clockDifference(stamps["video"].front(), stamps["audio"].front())), 9000)
          << directory << name << ": video " << stamps["video"].front() << ", audio " << stamps["audio"].front();
      audio.insert(audio.end(), stamps["audio"].begin(), stamps["audio"].end());
    }
    if (names) *names = listed;
    return audio;
  }

  // Whether edgecast answers the A/V archive playlist of `rid` from `time` within 15 s; says
  // what it answered last where it does not.
  ::testing::AssertionResult archiveListed(const std::string& rid, const std::string& time) {
    HttpAnswer last;
    if (waitUntil([&] { return (last = road.get("/" + rid + "/tracks-v1a2/time-" + time + ".m3u8")).status == 200; },
                  15s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last.status << " " << last.body << road.edgeLog();
  }

  TempDir dir;
  Road road{dir};
};

TEST_F(EdgecastTrackSpans, AudioFragmentsThatDoNotLineUpWithTheVideoArePlayedWholeAndInPlace) {
  Track video = encode(dir, "video",
                       {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0"},
                       12);
  const Track sound = encode(dir, "audio",
                             {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac", "-b:a",
                              "64k", "-ac", "2"},
                             13);
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(video.fragments.size(), 12u);
  ASSERT_EQ(sound.timescale, 48000u);

  // Ten minutes back on whole seconds; "lead" has its sound start 30 ms before its picture.
  const uint64_t base = archiveBase(13);
  restamp(video, static_cast<int64_t>(base * video.timescale));
  Track drift = sound, lead = sound;
  restamp(drift, static_cast<int64_t>(base * 48000));
  restamp(lead, static_cast<int64_t>(base * 48000) - 1440);
  ASSERT_FALSE(HasFailure());
  // The audio fragments do not line up with the video's: they drift by 2.7 ms a second.
  ASSERT_NE(drift.ticks(drift.fragments[3].samples.front()), video.ticks(video.fragments[3].samples.front()));

  ASSERT_TRUE(road.startVault()) << road.vaultLog();
  {
    PushSender pusher(road.pushPort);
    ASSERT_TRUE(pusher.connected());
    push(pusher, "drift", &video, &drift);
    push(pusher, "lead", &video, &lead);
    push(pusher, "cam", &video, nullptr);
    push(pusher, "radio", nullptr, &drift);
  }
  ASSERT_TRUE(waitUntil([&] { return road.listed("drift") && road.listed("lead") && road.listed("cam") &&
                                     road.listed("radio"); }, 10s))
      << road.vaultLog();
  ASSERT_TRUE(road.startEdge(R"([{"id":"drift","segment_count":8},{"id":"lead","segment_count":8},)"
                             R"({"id":"cam","segment_count":8},{"id":"radio","segment_count":8}])"))
      << road.edgeLog();
  const std::string time = std::to_string(base);
  ASSERT_TRUE(archiveListed("lead", time));

  for (const auto& [rid, audio] : {std::pair<std::string, const Track*>{"drift", &drift}, {"lead", &lead}}) {
    SCOPED_TRACE(rid);
    // The archive from the resource's first segment: a playlist at a date-time lists the whole
    // window asked for.
    std::vector<std::string> names;
    const std::vector<int64_t> heard =
        checkSegments("/" + rid + "/tracks-v1a2/", "time-" + time + ".m3u8", &names,
                      {"-H", "X-Vexa-Last-Datetime: " + time});
    ASSERT_FALSE(names.empty());
    // Every stored audio sample up to the end of the last listed segment, each once and in
    // order: the first segment also carries the sound before the first picture.
    const std::vector<int64_t> stored = storedAudio(video, *audio, names.back());
    ASSERT_GT(stored.size(), 300u);
    EXPECT_EQ(heard.size(), stored.size());
    EXPECT_TRUE(heard == stored) << "the segments' audio is not the stored audio, once each";

    // The live window.
    checkSegments("/" + rid + "/tracks-v1a2/", "index.m3u8");
    // The selection's order does not matter: the video leads.
    EXPECT_EQ(road.get("/" + rid + "/tracks-a2v1/index.m3u8").body, road.get("/" + rid + "/tracks-v1a2/index.m3u8").body);
  }

  // Video alone and audio alone: ffmpeg plays the master playlist in both forms.
  for (const std::string& master : {"/cam/time-" + time + ".m3u8", "/cam/time-" + time + ".fmp4.m3u8",
                                   "/radio/time-" + time + ".m3u8", "/radio/time-" + time + ".fmp4.m3u8"}) {
    SCOPED_TRACE(master);
    const HttpAnswer listing = road.get(master);
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_NE(listing.body.find("#EXT-X-STREAM-INF:"), std::string::npos) << listing.body;
    // Each play is a viewer of its own: from one address and User-Agent, the same time asked
    // again continues the earlier viewer's session, whose position the wall clock has moved
    // on (past the stored media when the machine is slow).
    static int viewers = 0;
    const std::string viewer = "?uuid=player" + std::to_string(++viewers);
    const ToolResult played = runTool({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-live_start_index",
                                       "0", "-i", road.url(master + viewer), "-t", "2", "-f", "framecrc", "-"},
                                      {std::chrono::seconds(60), false});
    EXPECT_TRUE(played.ok()) << played.out;
    size_t frames = 0;
    std::istringstream lines(played.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') ++frames;
    }
    // Two seconds: 50 pictures, or 93 frames of sound.
    EXPECT_GE(frames, 45u) << played.out;
  }
}

// Audio cut shorter than the video (45 AAC frames, 0.96 s, beside one-second video
// fragments), stored some minutes ago: every segment of the archive carries the audio of
// its span, so some carry two audio fragments' worth and some one. Each track is numbered
// on by its own fragments, so from the 25th second on the audio's numbers run ahead of the
// video's: the audio fragment at a segment's start carries the number of a later segment.
TEST_F(EdgecastTrackSpans, AudioFragmentsShorterThanTheVideoReachEverySegmentOfTheArchive) {
  Track video = encode(dir, "video",
                       {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0"},
                       40);
  Track sound = encode(dir, "audio",
                       {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac", "-b:a", "64k",
                        "-ac", "2"},
                       41, "0.96");
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(video.fragments.size(), 40u);
  ASSERT_GE(sound.fragments.size(), 42u);
  // Ten minutes back, as the others: no segment of it lies near the live edge.
  const uint64_t base = archiveBase(41);
  restamp(video, static_cast<int64_t>(base * video.timescale));
  restamp(sound, static_cast<int64_t>(base * 48000));
  ASSERT_FALSE(HasFailure());
  // 45 frames of 1024 samples a fragment.
  ASSERT_EQ(sound.fragments[1].samples.size(), 45u);

  ASSERT_TRUE(road.startVault()) << road.vaultLog();
  {
    PushSender pusher(road.pushPort);
    ASSERT_TRUE(pusher.connected());
    push(pusher, "short", &video, &sound);
  }
  ASSERT_TRUE(waitUntil([&] { return road.listed("short"); }, 10s)) << road.vaultLog();
  ASSERT_TRUE(road.startEdge(R"([{"id":"short","segment_count":40}])")) << road.edgeLog();
  const std::string time = std::to_string(base);
  const std::vector<std::string> window = {"-H", "X-Vexa-Last-Datetime: " + time};
  ASSERT_TRUE(archiveListed("short", time));

  std::vector<std::string> names;
  const std::vector<int64_t> heard =
      checkSegments("/short/tracks-v1a2/", "time-" + time + ".m3u8", &names, window);
  ASSERT_GE(names.size(), 36u);
  const std::vector<int64_t> stored = storedAudio(video, sound, names.back());
  EXPECT_EQ(heard.size(), stored.size());
  EXPECT_TRUE(heard == stored) << "the segments' audio is not the stored audio, once each";
}

// A resource whose storage items are short (a new item every two seconds or so): the
// segments whose fragments lie on both sides of an item boundary answer like the others, in
// every form, with the stored audio once each.
TEST_F(EdgecastTrackSpans, SegmentsAcrossStorageItemBoundariesAnswerInEveryForm) {
  Track video = encode(dir, "video",
                       {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0"},
                       12);
  Track sound = encode(dir, "audio",
                       {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac", "-b:a", "64k",
                        "-ac", "2"},
                       13);
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(video.fragments.size(), 12u);
  const uint64_t base = archiveBase(13);
  restamp(video, static_cast<int64_t>(base * video.timescale));
  restamp(sound, static_cast<int64_t>(base * 48000));
  ASSERT_FALSE(HasFailure());

  road.vaultResources = R"([{"id":"short","depth":86400,"file_limit":2}])";
  ASSERT_TRUE(road.startVault()) << road.vaultLog();
  {
    PushSender pusher(road.pushPort);
    ASSERT_TRUE(pusher.connected());
    push(pusher, "short", &video, &sound);
  }
  // Everything pushed is filed once the last fragment of each track is found.
  auto filed = [&](uint16_t track, const Track& t) {
    const uint64_t last = t.ticks(t.fragments.back().samples.front());
    const std::string body = R"({"resource_id":"short","track_ids":[")" + std::to_string(track) + R"("],"time":")" +
                             std::to_string(last) + R"(","duration":"1","has_init":"0"})";
    return curlRequest(dir, road.vaultHttp, "POST", "/time", body).body.find(R"("syncTime":")" +
                                                                               std::to_string(last)) !=
           std::string::npos;
  };
  ASSERT_TRUE(waitUntil([&] { return filed(1, video) && filed(2, sound); }, 20s)) << road.vaultLog();
  // The stored items: one directory each, beside the init directories.
  size_t items = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "store" / "short")) {
    if (entry.is_directory() && entry.path().extension() != ".init") ++items;
  }
  ASSERT_GE(items, 4u) << "the pushed media should cross at least three item boundaries";

  ASSERT_TRUE(road.startEdge(R"([{"id":"short","segment_count":16}])")) << road.edgeLog();
  const std::string time = std::to_string(base);
  const std::vector<std::string> window = {"-H", "X-Vexa-Last-Datetime: " + time};
  ASSERT_TRUE(archiveListed("short", time));

  // MPEG-TS of both tracks: every listed segment, its audio in place and whole.
  std::vector<std::string> names;
  const std::vector<int64_t> heard =
      checkSegments("/short/tracks-v1a2/", "time-" + time + ".m3u8", &names, window);
  ASSERT_GE(names.size(), 10u);
  const std::vector<int64_t> stored = storedAudio(video, sound, names.back());
  ASSERT_GT(stored.size(), 400u);
  EXPECT_EQ(heard.size(), stored.size());
  EXPECT_TRUE(heard == stored) << "the segments' audio is not the stored audio, once each";

  // fMP4 of each track alone: every listed segment answers.
  for (const std::string tracks : {"tracks-v1", "tracks-a2"}) {
    SCOPED_TRACE(tracks);
    const HttpAnswer playlist =
        curlRequest(dir, road.edgeHttp, "GET", "/short/" + tracks + "/time-" + time + ".fmp4.m3u8", "", window);
    ASSERT_EQ(playlist.status, 200) << playlist.body << road.edgeLog();
    const std::vector<std::string> listed = segmentUris(playlist.body);
    EXPECT_GE(listed.size(), 10u) << playlist.body;
    for (const std::string& name : listed) {
      const HttpAnswer segment = road.get("/short/" + tracks + "/" + name);
      EXPECT_EQ(segment.status, 200) << name << ": " << segment.body;
    }
  }
}

}  // namespace
