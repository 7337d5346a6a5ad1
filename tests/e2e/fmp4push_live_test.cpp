// fmp4push under a live encoder (ffmpeg's live fMP4 HLS of video and audio), through
// chunkvault and edgecast: a pusher started after the encoder, or restarted under it, stamps
// nothing ahead of the wall clock and the live playlist goes on; an encoder that starts over
// (its playlists numbered from 0 again) is pushed at once; one stopped (its playlists ended)
// and started again into the same directory is followed into its new run.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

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
