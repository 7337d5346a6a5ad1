// fmp4push under a live encoder (ffmpeg's live fMP4 HLS of video and audio), through
// chunkvault and edgecast: a pusher started after the encoder, or restarted under it, stamps
// nothing ahead of the wall clock and the live playlist goes on; an encoder that starts over
// (its playlists numbered from 0 again) is pushed at once; one stopped (its playlists ended)
// and started again into the same directory is followed into its new run; one an hour into
// its decode times stays at the clock through the events of its playlists and files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mp4/decode_time.h"
#include "mp4/init_segment.h"
#include "tests/e2e/road.h"

namespace {

using namespace e2e;

// The storage times (1/10000 s) of the segments a playlist lists.
std::vector<int64_t> segmentTimes(const std::string& playlist) {
  static const std::regex name("time-([0-9]+)\\.ts");
  std::vector<int64_t> times;
  for (std::sregex_iterator m(playlist.begin(), playlist.end(), name), end; m != end; ++m)
    times.push_back(std::stoll((*m)[1].str()));
  return times;
}

int64_t nowTicks() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() * 10;
}

// The media sequence of an encoder's playlist; -1 before it is written.
long long mediaSequence(const std::string& playlist) {
  const std::string text = readFile(playlist);
  const size_t at = text.find("#EXT-X-MEDIA-SEQUENCE:");
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + 22));
}

class Fmp4PushLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt() || programPath("fmp4push").empty()) GTEST_SKIP() << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
    ASSERT_TRUE(road.startVault()) << road.logs();
    ASSERT_TRUE(road.startEdge(R"([{"id":"cam2","segment_count":4}])")) << road.logs();
  }

  std::unique_ptr<Process> startPusher(const std::string& log) {
    return std::make_unique<Process>(fmp4pushCommand(programPath("fmp4push"), dir, road.pushPort, "cam2"),
                                     dir.file(log));
  }
  std::unique_ptr<Process> startEncoder(const std::string& log) {
    return std::make_unique<Process>(fmp4EncoderCommand(dir, 120), dir.file(log));
  }

  // Reads the live playlist until it lists a segment that begins after `after`, within
  // `limit`: every answer from the first 200 on must be 200, and no segment may begin ahead
  // of the wall clock. Returns the newest segment's time, 0 when none came.
  int64_t followUntilAfter(int64_t after, std::chrono::seconds limit, std::string& trouble) {
    int64_t newest = 0;
    bool answered = false;
    waitUntil(
        [&] {
          const HttpAnswer a = road.get(live);
          const int64_t now = nowTicks();
          if (a.status != 200) {
            if (answered) trouble += "answered " + std::to_string(a.status) + " " + a.body + "\n";
            return false;
          }
          answered = true;
          for (int64_t t : segmentTimes(a.body)) {
            if (t > now) trouble += "lists time-" + std::to_string(t) + " at " + std::to_string(now) + "\n";
            newest = std::max(newest, t);
          }
          return newest > after;
        },
        limit);
    return newest > after ? newest : 0;
  }

  TempDir dir;
  Road road{dir};
  const std::string live = "/cam2/tracks-v1a2/index.m3u8";
};

// The encoder has run for a while when fmp4push starts; then fmp4push alone is restarted.
// Each pusher stamps the newest segment it finds to end at the wall clock, so the resource
// stays live through both.
TEST_F(Fmp4PushLive, APusherStartedLateOrRestartedUnderARunningEncoderKeepsTheResourceLive) {
  auto encoder = startEncoder("encoder.log");
  const std::string video = dir.file("hls/video/index.m3u8");
  ASSERT_TRUE(waitUntil([&] { return mediaSequence(video) >= 4; }, 60s)) << encoder->log();
  auto pusher = startPusher("fmp4push1.log");
  std::string trouble;
  const int64_t first = followUntilAfter(0, 30s, trouble);
  ASSERT_GT(first, 0) << trouble << pusher->log() << road.logs();
  EXPECT_EQ(trouble, "") << pusher->log();

  pusher->signal(SIGTERM);
  ASSERT_EQ(pusher->wait(20s), 0) << pusher->log();
  const int64_t stopped = nowTicks();
  // The encoder goes on alone for two segments.
  const long long sequence = mediaSequence(video);
  ASSERT_TRUE(waitUntil([&] { return mediaSequence(video) >= sequence + 2; }, 30s)) << encoder->log();
  auto second = startPusher("fmp4push2.log");
  EXPECT_GT(followUntilAfter(stopped, 30s, trouble), 0) << trouble << second->log() << road.logs();
  EXPECT_EQ(trouble, "") << second->log() << road.logs();
}

// The encoder is stopped hard and started again: its playlists start over from media
// sequence 0 (ffmpeg without append_list) and its decode times from 0. fmp4push says so and
// pushes the new run at once, as a new source session on the wall clock.
TEST_F(Fmp4PushLive, AnEncoderThatStartsOverIsPushedAtOnce) {
  auto pusher = startPusher("fmp4push.log");
  auto encoder = startEncoder("encoder1.log");
  const std::string video = dir.file("hls/video/index.m3u8");
  ASSERT_TRUE(waitUntil([&] { return mediaSequence(video) >= 10; }, 60s)) << encoder->log();
  std::string trouble;
  ASSERT_GT(followUntilAfter(0, 30s, trouble), 0) << trouble << pusher->log() << road.logs();

  encoder->signal(SIGKILL);
  encoder->wait(20s);
  const int64_t restarted = nowTicks();
  encoder = startEncoder("encoder2.log");
  // Within a few segments of the new run (the old one had reached sixteen).
  EXPECT_GT(followUntilAfter(restarted + 10000, 12s, trouble), 0) << trouble << pusher->log() << road.logs();
  EXPECT_EQ(trouble, "") << pusher->log() << road.logs();
  EXPECT_NE(pusher->log().find("starts over"), std::string::npos) << pusher->log();
}

// The encoder is stopped as an operator stops it (SIGINT: ffmpeg ends its playlists with
// #EXT-X-ENDLIST) and started again into the same directory, writing the same names from media
// sequence 0 again. fmp4push keeps running across the stop, pushes the second run as a new
// source session, and every segment of both runs is stored and listed.
TEST_F(Fmp4PushLive, AnEncoderStoppedAndStartedAgainIsFollowedIntoItsNextRun) {
  ASSERT_TRUE(road.stopEdge()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam2","segment_count":40}])")) << road.logs();
  // Playlists that keep every segment of a run, so the segments each run wrote can be counted.
  std::vector<std::string> command = fmp4EncoderCommand(dir, 120);
  for (size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == "-hls_list_size") command[i + 1] = "0";
  const std::string video = dir.file("hls/video/index.m3u8");
  const std::string audio = dir.file("hls/audio/index.m3u8");
  auto pusher = startPusher("fmp4push.log");

  // Each run: until its video lists `count` segments, then stopped; the segments each
  // playlist of the run lists at its end.
  auto runEncoder = [&](const std::string& log, int count) -> std::pair<size_t, size_t> {
    Process encoder(command, dir.file(log));
    // (The playlist of this run: the one before ended.)
    EXPECT_TRUE(waitUntil(
        [&] {
          const std::string v = readFile(video);
          return v.find("#EXT-X-ENDLIST") == std::string::npos && countOf(v, "#EXTINF") >= static_cast<size_t>(count);
        },
        60s))
        << encoder.log();
    encoder.signal(SIGINT);  // ffmpeg ends its outputs and exits with 255
    EXPECT_TRUE(encoder.wait(30s).has_value()) << encoder.log();
    const std::string v = readFile(video), a = readFile(audio);
    EXPECT_NE(v.find("#EXT-X-ENDLIST"), std::string::npos) << v;
    EXPECT_NE(a.find("#EXT-X-ENDLIST"), std::string::npos) << a;
    return {countOf(v, "#EXTINF"), countOf(a, "#EXTINF")};
  };
  const auto [video1, audio1] = runEncoder("encoder1.log", 4);
  ASSERT_TRUE(pusher->waitForLog("ended (#EXT-X-ENDLIST)", 20s, 2)) << pusher->log();
  ASSERT_TRUE(pusher->running()) << "fmp4push ended with the encoder's run\n" << pusher->log();
  const auto [video2, audio2] = runEncoder("encoder2.log", 4);
  ASSERT_TRUE(pusher->waitForLog("ended (#EXT-X-ENDLIST)", 20s, 4)) << pusher->log();
  EXPECT_EQ(countOf(pusher->log(), "starts over"), 2u) << pusher->log();
  EXPECT_EQ(countOf(pusher->log(), "a new source session"), 1u) << pusher->log();

  // The edge lists every segment of both runs (a segment of the video and audio tracks each).
  std::vector<int64_t> listed;
  const bool all = waitUntil(
      [&] {
        listed = segmentTimes(road.get(live).body);
        return listed.size() >= video1 + video2;
      },
      30s, 200ms);
  EXPECT_TRUE(all) << listed.size() << " listed of " << video1 << " + " << video2 << "\n"
                   << road.get(live).body << pusher->log() << road.logs();
  EXPECT_EQ(listed.size(), video1 + video2) << road.get(live).body;
  ASSERT_FALSE(listed.empty());
  // The storage holds each track's fragments of both runs, from the first one on.
  const std::string request = R"({"resource_id":"cam2","track_ids":[1,2],"time":")" + std::to_string(listed.front()) +
                              R"(","duration":"3600000"})";
  const HttpAnswer stored = curlRequest(dir, road.vaultHttp, "POST", "/time", request);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Json::Value tracks = parseJson(stored.body)["tracks"];
  EXPECT_EQ(tracks["1"].size(), video1 + video2) << stored.body;
  EXPECT_EQ(tracks["2"].size(), audio1 + audio2) << stored.body;

  pusher->signal(SIGTERM);
  EXPECT_EQ(pusher->wait(20s), 0) << pusher->log();
}


// A live encoder's fMP4 HLS output played into <dir>/hls/{video,audio} in real time from
// segments ffmpeg made beforehand, so that its playlists and files can go through what an
// encoder's do: a discontinuity, a touch or a hard link of its newest segment, a restart.
class PlayedEncoder {
 public:
  PlayedEncoder(TempDir& dir) : dir_(dir) {
    for (const char* track : {"video", "audio"}) fs::create_directories(dir.path() / "hls" / track);
  }

  // Makes `seconds` of 1 s segments of both tracks into <dir>/made/<run>; false (with
  // ffmpeg's output in `error`) when ffmpeg fails.
  bool make(const std::string& run, int seconds, std::string& error) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=320x240:rate=25:duration=" + std::to_string(seconds), "-f", "lavfi",
                                  "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds)};
    for (const std::string track : {"video", "audio"}) {
      const fs::path out = dir_.path() / "made" / run / track;
      fs::create_directories(out);
      if (track == "video") {
        argv.insert(argv.end(), {"-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min",
                                 "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
      } else {
        argv.insert(argv.end(), {"-map", "1:a", "-c:a", "aac", "-ac", "2"});
      }
      argv.insert(argv.end(), {"-f", "hls", "-hls_time", "1",
                               "-hls_list_size", "0", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename",
                               "init.mp4", "-hls_segment_filename", (out / "seg-%d.m4s").string(),
                               (out / "index.m3u8").string()});
    }
    Process ffmpeg(argv, dir_.file("made-" + run + ".log"));
    const auto code = ffmpeg.wait(std::chrono::seconds(120));
    error = ffmpeg.log();
    return code == 0;
  }

  // Starts writing run `run` (as made) from its first segment, its decode times from
  // `offset` seconds: its init, and a playlist from media sequence 0 over the names of the run
  // before (ffmpeg without append_list).
  void start(const std::string& run, uint64_t offset) {
    run_ = run;
    init_ = "init.mp4";
    offset_.clear();
    timescale_.clear();
    for (const char* track : {"video", "audio"}) {
      const std::string init = readFile(dir_.path() / "made" / run / track / "init.mp4");
      const mp4::InitSegment parsed =
          mp4::parseInitSegment(std::span(reinterpret_cast<const uint8_t*>(init.data()), init.size()));
      offset_.push_back(parsed.movie ? offset * parsed.movie->tracks.front().timescale() : 0);
      timescale_.push_back(parsed.movie ? parsed.movie->tracks.front().timescale() : 0);
    }
    made_ = 0;
    next_ = 0;
    mediaSequence_ = 0;
    listed_.clear();
    for (const char* track : {"video", "audio"})
      fs::copy_file(dir_.path() / "made" / run / track / "init.mp4", dir_.path() / "hls" / track / "init.mp4",
                    fs::copy_options::overwrite_existing);
  }
  // The decode times of the segments written from now on: `seconds` (a part of a second too)
  // after the made ones, in the same playlist.
  void decodeFrom(double seconds) {
    for (size_t track = 0; track < offset_.size(); ++track)
      offset_[track] = static_cast<uint64_t>(std::llround(seconds * static_cast<double>(timescale_[track])));
  }
  // The init the playlists name from now on (a copy of the run's init under `name`).
  void initNamed(const std::string& name) {
    for (const char* track : {"video", "audio"})
      fs::copy_file(dir_.path() / "hls" / track / "init.mp4", dir_.path() / "hls" / track / name,
                    fs::copy_options::overwrite_existing);
    init_ = name;
  }
  // Writes the run's next segment of each track and the playlists that list it, with a
  // discontinuity before it if asked; returns the wall clock when it was listed (its end).
  int64_t writeSegment(bool discontinuity = false) {
    const std::string name = "seg-" + std::to_string(next_) + ".m4s";
    for (size_t track = 0; track < 2; ++track) {
      const std::string kind = track == 0 ? "video" : "audio";
      std::string bytes = readFile(dir_.path() / "made" / run_ / kind / ("seg-" + std::to_string(made_) + ".m4s"));
      EXPECT_TRUE(mp4::shiftDecodeTimes(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()),
                                        offset_[track]));
      std::ofstream(dir_.path() / "hls" / kind / name, std::ios::binary | std::ios::trunc) << bytes;
    }
    listed_.push_back({name, discontinuity});
    if (listed_.size() > window) {
      listed_.erase(listed_.begin());
      ++mediaSequence_;
    }
    ++made_;
    ++next_;
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(mediaSequence_) + "\n#EXT-X-MAP:URI=\"" + init_ + "\"\n";
    for (const auto& [listed, before] : listed_)
      text += std::string(before ? "#EXT-X-DISCONTINUITY\n" : "") + "#EXTINF:1.000000,\n" + listed + "\n";
    for (const char* track : {"video", "audio"}) {
      const fs::path playlist = dir_.path() / "hls" / track / "index.m3u8";
      writeFile(playlist.string() + ".tmp", text);
      fs::rename(playlist.string() + ".tmp", playlist);
    }
    return nowTicks();
  }
  // The newest video segment's file.
  fs::path newest() const { return dir_.path() / "hls" / "video" / listed_.back().first; }

  size_t window = 6;  // the segments a playlist lists at most

 private:
  TempDir& dir_;
  std::string run_, init_ = "init.mp4";
  int made_ = 0, next_ = 0, mediaSequence_ = 0;
  std::vector<std::pair<std::string, bool>> listed_;
  std::vector<uint64_t> offset_;  // each track's decode time offset, in its time scale
  std::vector<uint64_t> timescale_;
};

// The storage times (sync time, duration; 1/10000 s) of the fragments of `track` of
// `resource` the chunkvault holds (the last 100 whole segments, and the newest fragment), in
// order.
std::vector<std::pair<int64_t, int64_t>> storedFragments(TempDir& dir, int vaultHttp, int track,
                                                         const std::string& resource = "cam2") {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto ask = [&](const std::string& rest) {
    const std::string request = R"({"resource_id":")" + resource + R"(","track_ids":[)" + std::to_string(track) +
                                "]," + rest + "}";
    const HttpAnswer stored = curlRequest(dir, vaultHttp, "POST", "/time", request);
    const Json::Value answer = parseJson(stored.body);
    for (const Json::Value& f : answer["tracks"][std::to_string(track)]) {
      const int64_t time = std::stoll(f["syncTime"].asString());
      if (out.empty() || time > out.back().first) out.push_back({time, std::stoll(f["duration"].asString())});
    }
  };
  ask(R"("time":"0","round_sequence":"1","round_count":"100")");
  // A time past the newest fragment answers it alone.
  ask(R"("time":")" + std::to_string(nowTicks() + 24 * 3600 * 10000LL) + R"(","duration":"10000")");
  return out;
}

// storedFragments of track 1 once the chunkvault holds `written` of them, or what it holds
// after 20 s.
std::vector<std::pair<int64_t, int64_t>> storedOnceAll(TempDir& dir, int vaultHttp, size_t written) {
  std::vector<std::pair<int64_t, int64_t>> stored;
  waitUntil(
      [&] {
        stored = storedFragments(dir, vaultHttp, 1);
        return stored.size() >= written;
      },
      20s, 100ms);
  return stored;
}

// An encoder an hour into its decode times (tfdt from 3,600 s) when fmp4push starts: its
// playlists show a discontinuity, its newest segment is touched and later hard-linked, its
// init's name flips, none of which restarts it, so every fragment is stored at the clock and the live playlist goes
// on. Then it restarts from decode time 0, which is followed at once as a new session, after
// what was stored.
TEST_F(Fmp4PushLive, AnEncoderAnHourInStaysAtTheClockThroughADiscontinuityATouchAHardLinkAndInitNames) {
  PlayedEncoder encoder(dir);
  std::string error;
  ASSERT_TRUE(encoder.make("hour", 18, error)) << error;
  ASSERT_TRUE(encoder.make("again", 6, error)) << error;

  // The encoder's pace: a segment a second.
  auto pace = std::chrono::steady_clock::now();
  auto write = [&](bool discontinuity = false) {
    pace += std::chrono::seconds(1);
    std::this_thread::sleep_until(pace);  // the encoder's own pace
    return encoder.writeSegment(discontinuity);
  };
  encoder.start("hour", 3600);
  size_t written = 0;
  for (; written < 3; ++written) write();
  auto pusher = startPusher("fmp4push.log");

  // Waits until the chunkvault holds every video segment written, then checks that the newest
  // begins no more than a segment past the clock and ends within a few seconds of when it was
  // written; says how far from that clock it was stored.
  std::string report;
  auto storedAtTheClock = [&](const std::string& event, int64_t writtenAt) {
    SCOPED_TRACE(event);
    const std::vector<std::pair<int64_t, int64_t>> stored = storedOnceAll(dir, road.vaultHttp, written);
    const int64_t now = nowTicks();
    ASSERT_TRUE(stored.size() >= written) << stored.size() << " of " << written << " stored\n" << pusher->log() << road.logs();
    EXPECT_EQ(stored.size(), written) << pusher->log();
    for (size_t i = 1; i < stored.size(); ++i) EXPECT_GT(stored[i].first, stored[i - 1].first) << "fragment " << i;
    const auto& [time, duration] = stored.back();
    char line[160];
    std::snprintf(line, sizeof line,
                  "after %s: the newest fragment stored ends %+.1f s from the clock it was written at\n",
                  event.c_str(), static_cast<double>(time + duration - writtenAt) / 10000);
    report += line;
    EXPECT_LE(time, now + 10000) << line << pusher->log();
    EXPECT_LE(time + duration, writtenAt + 30000) << line << pusher->log();
    EXPECT_GE(time + duration, writtenAt - 50000) << line << pusher->log();
  };
  storedAtTheClock("the start", nowTicks());

  written += 2;
  write();
  storedAtTheClock("two segments", write());
  // A discontinuity in both playlists (an input switched, an ad break).
  ++written;
  storedAtTheClock("a discontinuity", write(true));
  // The newest segment touched once it was pushed; told when the next one is listed.
  fs::path touched = encoder.newest();
  struct stat st {};
  ASSERT_EQ(::stat(touched.c_str(), &st), 0);
  const timespec times[2] = {{st.st_mtim.tv_sec - 60, 0}, {st.st_mtim.tv_sec - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), times, 0), 0);
  ++written;
  storedAtTheClock("a touch of the newest segment", write());
  // A hard link to the newest segment (a backup snapshot changes its change time).
  fs::create_hard_link(encoder.newest(), dir.file("hls/video/backup.m4s"));
  ++written;
  storedAtTheClock("a hard link to the newest segment", write());
  // The init's name flipping each segment.
  for (const char* name : {"init-a.mp4", "init-b.mp4", "init-a.mp4"}) {
    encoder.initNamed(name);
    ++written;
    storedAtTheClock(std::string("the init named ") + name, write());
  }
  const int64_t beforeLive = write();
  ++written;
  std::string trouble;
  EXPECT_GT(followUntilAfter(beforeLive - 30000, 20s, trouble), 0) << trouble << pusher->log() << road.logs();
  EXPECT_EQ(trouble, "") << pusher->log();
  EXPECT_EQ(countOf(pusher->log(), "a new source session"), 0u) << pusher->log();

  // The encoder restarts: decode times from 0, its playlists from media sequence 0.
  encoder.start("again", 0);
  written += 3;
  write();
  write();
  storedAtTheClock("a restart from decode time 0", write());
  EXPECT_EQ(countOf(pusher->log(), "a new source session"), 1u) << pusher->log();
  std::cout << report << std::flush;

  pusher->signal(SIGTERM);
  EXPECT_EQ(pusher->wait(20s), 0) << pusher->log();
}

// fmp4push restarted twice under a running encoder (stopped as an operator's upgrade stops it,
// then killed as a crash ends it), the encoder writing two segments while none runs: each
// restart goes on with the time line the run before kept, so the storage holds each segment's
// media once, the segments meet with no overlap and no gap, their numbers go on one by one, and
// the live playlist goes on at the clock.
TEST_F(Fmp4PushLive, APusherRestartedTwiceUnderARunningEncoderStoresEachSegmentOnce) {
  PlayedEncoder encoder(dir);
  std::string error;
  ASSERT_TRUE(encoder.make("run", 28, error)) << error;
  // The encoder writes at half past each wall clock second, so that a pusher can start a part
  // of a second either side of where an origin taken from the clock moves on.
  const int64_t wallMs = nowTicks() / 10;
  auto pace = std::chrono::steady_clock::now() + std::chrono::milliseconds((1500 - wallMs % 1000) % 1000);
  int64_t writtenAt = 0;
  size_t written = 0;
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i) {
      pace += std::chrono::seconds(1);
      std::this_thread::sleep_until(pace);  // the encoder's own pace
      writtenAt = encoder.writeSegment();
      ++written;
    }
  };
  // A pusher started `part` of a second from where the clock, less the end of the newest
  // segment (decode times from 3,600 s), reaches a whole second: an origin taken from the clock
  // at a part before that point and at one after it differs by a second.
  std::vector<std::unique_ptr<Process>> pushers;
  auto startAt = [&](double part) {
    const double behind = static_cast<double>(writtenAt) / 10000 - (3600.0 + static_cast<double>(written));
    double wait = std::ceil(behind) - behind + part;
    wait -= std::floor(wait);
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(writtenAt / 10)) +
                                  std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)));
    pushers.push_back(startPusher("fmp4push" + std::to_string(pushers.size() + 1) + ".log"));
  };
  encoder.start("run", 3600);
  write(3);
  startAt(-0.3);
  // Each pusher runs until what was written is stored; the next starts after two more segments.
  auto storedAll = [&] {
    return waitUntil([&] { return storedFragments(dir, road.vaultHttp, 1).size() >= written; }, 20s, 100ms);
  };
  write(5);
  ASSERT_TRUE(storedAll()) << pushers.back()->log() << road.logs();
  pushers.back()->signal(SIGTERM);
  ASSERT_EQ(pushers.back()->wait(20s), 0) << pushers.back()->log();
  write(2);
  startAt(0.2);
  write(5);
  ASSERT_TRUE(storedAll()) << pushers.back()->log() << road.logs();
  pushers.back()->signal(SIGKILL);
  pushers.back()->wait(20s);
  write(2);
  startAt(-0.3);
  write(5);
  const bool all = storedAll();
  std::string logs;
  for (const auto& p : pushers) logs += p->log();
  ASSERT_TRUE(all) << logs << road.logs();

  // Each track: every segment written stored once, meeting the one before.
  std::string report;
  for (const int track : {1, 2}) {
    SCOPED_TRACE("track " + std::to_string(track));
    const auto stored = storedFragments(dir, road.vaultHttp, track);
    EXPECT_EQ(stored.size(), written) << logs;
    double overlap = 0, gap = 0, off = 0;  // off: the most a segment lies from the first run's line
    int64_t expected = stored.empty() ? 0 : stored.front().first;
    for (size_t i = 0; i < stored.size(); ++i) {
      off = std::max(off, std::abs(static_cast<double>(stored[i].first - expected)) / 10000);
      expected += stored[i].second;
    }
    for (size_t i = 1; i < stored.size(); ++i) {
      const int64_t end = stored[i - 1].first + stored[i - 1].second;
      if (stored[i].first < end) overlap += static_cast<double>(end - stored[i].first) / 10000;
      if (stored[i].first > end + 1) gap += static_cast<double>(stored[i].first - end) / 10000;
    }
    char line[240];
    std::snprintf(line, sizeof line,
                  "track %d: %zu stored of %zu written, %.3f s overlapping, %.3f s apart, up to %.3f s off the first "
                  "run's line; the newest ends %+.2f s from the clock it was written at\n",
                  track, stored.size(), written, overlap, gap, off,
                  stored.empty() ? 0.0
                                 : static_cast<double>(stored.back().first + stored.back().second - writtenAt) / 10000);
    report += line;
    EXPECT_EQ(overlap, 0) << line;
    EXPECT_LE(gap, 0.001) << line;
    ASSERT_FALSE(stored.empty());
    EXPECT_LE(stored.back().first + stored.back().second, writtenAt + 10000) << line;
    EXPECT_GE(stored.back().first + stored.back().second, writtenAt - 30000) << line;
  }
  std::cout << report << std::flush;
  // The numbers the storage gave go on one by one.
  const std::string request =
      R"({"resource_id":"cam2","track_ids":[1],"time":"0","round_sequence":"1","round_count":"100"})";
  const Json::Value answer = parseJson(curlRequest(dir, road.vaultHttp, "POST", "/time", request).body);
  std::vector<long long> numbers;
  for (const Json::Value& f : answer["tracks"]["1"]) numbers.push_back(std::stoll(f["sequence"].asString()));
  ASSERT_FALSE(numbers.empty());
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
  // The restarted pushers said they went on; the live playlist goes on at the clock.
  for (size_t i = 1; i < pushers.size(); ++i)
    EXPECT_NE(pushers[i]->log().find("going on with the time line of the run before"), std::string::npos)
        << pushers[i]->log();
  write(3);
  std::string trouble;
  EXPECT_GT(followUntilAfter(writtenAt - 30000, 20s, trouble), 0) << trouble << logs << road.logs();
  EXPECT_EQ(trouble, "") << logs;
  pushers.back()->signal(SIGTERM);
  EXPECT_EQ(pushers.back()->wait(20s), 0) << pushers.back()->log();
}

// An encoder whose decode times flap between two time lines 1000.45 s apart for 20 segments (each
// flap a new source session) and then go on on one: every segment is stored, and once the
// flapping ended the stream is at the clock again, not held back by what the flaps added up to.
TEST_F(Fmp4PushLive, DecodeTimesThatFlapBetweenTwoTimeLinesLeaveTheStreamAtTheClock) {
  PlayedEncoder encoder(dir);
  std::string error;
  ASSERT_TRUE(encoder.make("run", 36, error)) << error;
  auto pace = std::chrono::steady_clock::now();
  int64_t writtenAt = 0;
  size_t written = 0;
  auto write = [&] {
    pace += std::chrono::seconds(1);
    std::this_thread::sleep_until(pace);  // the encoder's own pace
    writtenAt = encoder.writeSegment();
    ++written;
  };
  encoder.start("run", 3600);
  for (int i = 0; i < 3; ++i) write();
  auto pusher = startPusher("fmp4push.log");
  for (int i = 0; i < 3; ++i) write();
  for (int i = 0; i < 20; ++i) {
    encoder.decodeFrom(i % 2 == 0 ? 4600.45 : 3600);
    write();
  }
  encoder.decodeFrom(3600);
  for (int i = 0; i < 8; ++i) write();
  const std::vector<std::pair<int64_t, int64_t>> stored = storedOnceAll(dir, road.vaultHttp, written);
  const int64_t now = nowTicks();
  ASSERT_TRUE(stored.size() >= written) << stored.size() << " of " << written << " stored\n" << pusher->log() << road.logs();
  EXPECT_EQ(stored.size(), written) << pusher->log();
  const int64_t end = stored.back().first + stored.back().second;
  std::printf("after 20 flaps: the newest fragment stored ends %+.2f s from the clock it was written at, stored %.2f s "
              "after it\n",
              static_cast<double>(end - writtenAt) / 10000, static_cast<double>(now - writtenAt) / 10000);
  // A new session begins up to a second past the clock (its origin is whole seconds); what the
  // flaps added up to (about 0.45 s each) is gone.
  EXPECT_LE(end, writtenAt + 30000) << pusher->log();
  EXPECT_GE(end, writtenAt - 30000) << pusher->log();
  EXPECT_EQ(countOf(pusher->log(), "a new source session"), 20u) << pusher->log();
  pusher->signal(SIGTERM);
  EXPECT_EQ(pusher->wait(20s), 0) << pusher->log();
}

// What would begin more than a segment past the clock waits in fmp4push, with a line whose
// advice fits what was given: an encoder that writes faster than real time (no --origin), or an
// --origin that puts an encoder an hour in an hour ahead.
TEST_F(Fmp4PushLive, WhatWouldBeginPastTheClockWaitsWithAdviceThatFitsWhatWasGiven) {
  PlayedEncoder encoder(dir);
  std::string error;
  ASSERT_TRUE(encoder.make("run", 14, error)) << error;
  encoder.window = 20;
  struct Case {
    const char* name;
    bool origin;          // --origin now, with decode times from 3,600 s
    const char* advice;   // part of the line
    const char* not_;     // not in the log
  } cases[] = {
      {"faster than real time", false, "faster than real time", "leave --origin out"},
      {"an --origin an hour ahead", true, "--origin", "faster than real time"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string resource = "burst" + std::to_string(run++);
    encoder.start("run", c.origin ? 3600 : 0);
    encoder.writeSegment();
    std::vector<std::string> command = fmp4pushCommand(programPath("fmp4push"), dir, road.pushPort, resource);
    if (c.origin) command.insert(command.end(), {"--origin", std::to_string(nowTicks() / 10000)});
    Process pusher(command, dir.file(resource + ".log"));
    // Following: the first segment is pushed (with --origin, held back).
    ASSERT_TRUE(waitUntil(
        [&] {
          return !storedFragments(dir, road.vaultHttp, 1, resource).empty() ||
                 pusher.log().find("held back") != std::string::npos;
        },
        20s, 100ms))
        << pusher.log();
    // Twelve seconds of segments at once (all still listed).
    for (int i = 0; i < 12; ++i) encoder.writeSegment();
    ASSERT_TRUE(pusher.waitForLog("held back", 20s)) << pusher.log();
    EXPECT_NE(pusher.log().find(c.advice), std::string::npos) << pusher.log();
    EXPECT_EQ(pusher.log().find(c.not_), std::string::npos) << pusher.log();
    // What is stored begins no more than a segment past the clock: the segments written at
    // once go out as the clock reaches them (with --origin, in an hour).
    std::vector<std::pair<int64_t, int64_t>> stored;
    std::string ahead;
    const bool all = waitUntil(
        [&] {
          stored = storedFragments(dir, road.vaultHttp, 1, resource);
          const int64_t now = nowTicks();
          for (const auto& [time, duration] : stored)
            if (time > now + 10000) ahead += std::to_string(time) + " stored at " + std::to_string(now) + "\n";
          return stored.size() >= 13;
        },
        c.origin ? 0s : 45s, 200ms);
    EXPECT_EQ(ahead, "") << pusher.log();
    EXPECT_EQ(all, !c.origin) << stored.size() << " stored\n" << pusher.log();
    pusher.signal(SIGTERM);
    EXPECT_EQ(pusher.wait(20s), 0) << pusher.log();
  }
}

}  // namespace

// An encoder whose audio stops inside its last video segment (the sound cut 0.3 s before the
// picture, as a stream ended or cut mid-segment leaves it): the MPEG-TS playlist of both
// tracks lists that last segment too once the audio has plainly stopped, instead of holding
// it back for good as one whose audio is still arriving.
TEST_F(Fmp4PushLive, ALastSegmentWhoseAudioStoppedInsideItIsListed) {
  for (const char* track : {"video", "audio"}) fs::create_directories(dir.path() / "hls" / track);
  auto output = [&](const std::string& track) {
    std::vector<std::string> options = fmp4HlsOutput(dir, track);
    for (size_t i = 0; i + 1 < options.size(); ++i)
      if (options[i] == "-hls_list_size") options[i + 1] = "0";
    return options;
  };
  // Video: five 1 s segments and one of 0.52 s; audio: 5.22 s, ending inside the last one.
  std::vector<std::string> encode{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000", "-map", "0:v", "-t", "5.5", "-c:v",
                                  "libx264", "-preset", "veryfast", "-g", "25", "-keyint_min", "25", "-sc_threshold",
                                  "0", "-pix_fmt", "yuv420p"};
  for (const auto& a : output("video")) encode.push_back(a);
  for (const auto& a : std::vector<std::string>{"-map", "1:a", "-t", "5.2", "-c:a", "aac", "-ac", "2"})
    encode.push_back(a);
  for (const auto& a : output("audio")) encode.push_back(a);
  Process encoder(encode, dir.file("encoder.log"));
  ASSERT_EQ(encoder.wait(60s), 0) << encoder.log();
  ASSERT_NE(readFile(dir.file("hls/video/index.m3u8")).find("#EXTINF:0.520000,"), std::string::npos)
      << readFile(dir.file("hls/video/index.m3u8"));

  auto pusher = startPusher("fmp4push.log");
  std::string body;
  const bool listed = waitUntil(
      [&] {
        body = road.get(live).body;
        return body.find("#EXTINF:0.52,") != std::string::npos;
      },
      30s, 200ms);
  EXPECT_TRUE(listed) << body << pusher->log() << road.logs();
  // It is the newest segment, and the stored audio does end inside it.
  const std::vector<int64_t> times = segmentTimes(body);
  ASSERT_FALSE(times.empty()) << body;
  const std::string request = R"({"resource_id":"cam2","track_ids":[2],"time":")" + std::to_string(times.front()) +
                              R"(","duration":"3600000"})";
  const HttpAnswer stored = curlRequest(dir, road.vaultHttp, "POST", "/time", request);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Json::Value audio = parseJson(stored.body)["tracks"]["2"];
  ASSERT_FALSE(audio.empty()) << stored.body;
  const Json::Value& last = audio[audio.size() - 1];
  const int64_t audioEnd = std::stoll(last["syncTime"].asString()) + std::stoll(last["duration"].asString());
  EXPECT_GT(audioEnd, times.back()) << stored.body;
  EXPECT_LT(audioEnd, times.back() + 5200) << stored.body;

  pusher->signal(SIGTERM);
  EXPECT_EQ(pusher->wait(20s), 0) << pusher->log();
}
