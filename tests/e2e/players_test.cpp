// Real players in headless Chromium (tests/players/run.mjs) play what edgecast serves from a
// chunkvault filled while they play: two live MPEG-TS sources through feedtap (one of them
// restarts its encoder while a player reads it) and a resource pushed as fragmented MP4 in
// real time (video, audio and subtitle tracks), clear and encrypted: HLS (MPEG-TS, fMP4,
// AES-128, SAMPLE-AES with one key and with a key per three segments, the latter also with
// slow licences, WebVTT subtitles of both forms) and DASH (live, time-shifted, 'cenc' with the
// keys handed to the browser's ClearKey system), and a second pushed resource whose packager
// restarts while players read it (fMP4 HLS and DASH across the new session), and a third
// whose packager loses one second in eight (hls.js over the discontinuity after each lost
// second, MPEG-TS and fMP4). The cases share
// one browser, as many at a time as there are cores, at most eight (the cases across the
// restarts together, first); the runner prints each case's time to first frame and the
// player versions. The pushed media and the live sources go on for as long as the players take.
// PLAYERS_FILTER=<regular expression> plays only the matching cases. The tests after it play,
// each with a road of its own: a live fMP4 master across a restart of its only storage, a
// source with scene cuts (hls.js and Shaka Player), a source that stops and starts over
// (hls.js, and ffmpeg as a player), and hls.js through a balancer in front of two edges
// reading two storages across kills, restarts, breaks and an input loss on one path.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <iostream>
#include <thread>

#include <json/writer.h>

#include "edgecast/tests/fake_key_server.h"
#include "edgecast/tests/key_service.h"
#include "mp4/decode_time.h"
#include "mp4/init_segment.h"
#include "tests/e2e/road.h"
#include "tests/support/udp_relay.h"
#include "tests/e2e/two_fmp4_storages.h"
#include "tests/e2e/two_storages.h"
#include "tests/support/alternating_proxy.h"
#include "transport/resource/subtitle_entry.h"

namespace {

using namespace e2e;

const std::string kPlayers = std::string(VEXA_SOURCE_DIR) + "/tests/players";

// An init segment and one-second fragments of `seconds` of synthetic media, cut by ffmpeg's
// HLS muxer (fMP4 segments on a one-second grid).
struct Fragments {
  std::string init;
  std::vector<std::string> media;
};

std::unique_ptr<Process> encodeFragments(TempDir& dir, const std::string& name, std::vector<std::string> input,
                                         int seconds) {
  fs::create_directories(dir.path() / name);
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), input.begin(), input.end());
  const std::string out = dir.file(name);
  argv.insert(argv.end(), {"-t", std::to_string(seconds), "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                           "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                           "-hls_segment_filename", out + "/seg-%d.m4s", out + "/index.m3u8"});
  return std::make_unique<Process>(argv, dir.file(name + ".log"));
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ffmpeg's fragments start their decode times at 0. A live packager stamps them on the clock
// of the storage times the pusher gives each fragment (seconds since 1970): the DASH timeline
// and the WebVTT timestamp map are written in storage time, so the media has to agree.
void shiftDecodeTimes(Fragments& f, uint64_t seconds) {
  const mp4::InitSegment init = mp4::parseInitSegment(bytesOf(f.init));
  ASSERT_TRUE(init.movie && !init.movie->tracks.empty());
  const uint64_t timescale = init.movie->tracks.front().timescale();
  ASSERT_NE(timescale, 0u);
  for (auto& fragment : f.media) {
    auto moved = mp4::shiftDecodeTimes(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(fragment.data()), fragment.size()), seconds * timescale);
    ASSERT_TRUE(moved) << moved.error().message;
    ASSERT_EQ(*moved, 1u);
  }
}

Fragments readFragments(TempDir& dir, const std::string& name, uint64_t startSeconds) {
  Fragments f;
  f.init = readFile(dir.file(name + "/init.mp4"));
  for (int i = 0; fs::exists(dir.file(name + "/seg-" + std::to_string(i) + ".m4s")); ++i)
    f.media.push_back(readFile(dir.file(name + "/seg-" + std::to_string(i) + ".m4s")));
  shiftDecodeTimes(f, startSeconds);
  return f;
}

// What a storage keeps for a subtitle fragment: one cue over the fragment's second.
std::string subtitleCue(uint64_t time, size_t index) {
  return resource::subtitleEntry(time, 10000, "Cue " + std::to_string(index));
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A case of run.mjs: `player` playing the live stream at `url` for `minTime` seconds of media
// from its first frame; with `group`, it starts with the others of that group.
Json::Value liveCase(const std::string& name, const std::string& player, const std::string& url, int minTime,
                     const std::string& group = "") {
  Json::Value one;
  one["name"] = name;
  one["player"] = player;
  one["url"] = url;
  one["live"] = true;
  one["minTime"] = minTime;
  if (!group.empty()) one["group"] = group;
  return one;
}

// A case of a live playlist whose only storage restarts while it plays (the case's "player"
// set): Shaka Player without the program date times (5.2.12 throws a TypeError in
// HlsParser.setProgramDateTimeRegionsFromIndex_ once a live playlist moves on past a
// discontinuity with a jump of its date), and both players retrying a segment that answers
// an error through the outage, as players of a service whose storage may restart are set to
// (their defaults give up within a few seconds): hls.js's own fragment policy but for the
// retries after an error answer.
void playThroughAStorageRestart(Json::Value& one) {
  if (one["player"].asString() == "shaka") {
    one["shakaConfig"]["manifest"]["hls"]["ignoreManifestProgramDateTime"] = true;
    Json::Value& retry = one["shakaConfig"]["streaming"]["retryParameters"];
    retry["maxAttempts"] = 20;
    retry["baseDelay"] = 1000;
    retry["backoffFactor"] = 1;
    retry["fuzzFactor"] = 0.5;
    retry["timeout"] = 30000;
    return;
  }
  Json::Value& policy = one["hlsConfig"]["fragLoadPolicy"]["default"];
  policy["maxTimeToFirstByteMs"] = 10000;
  policy["maxLoadTimeMs"] = 120000;
  policy["timeoutRetry"]["maxNumRetry"] = 4;
  policy["timeoutRetry"]["retryDelayMs"] = 0;
  policy["timeoutRetry"]["maxRetryDelayMs"] = 0;
  policy["errorRetry"]["maxNumRetry"] = 60;
  policy["errorRetry"]["retryDelayMs"] = 1000;
  policy["errorRetry"]["maxRetryDelayMs"] = 2000;
}

// run.mjs playing the cases of `spec` (see tests/players/run.mjs) in a browser of its own,
// from <dir>/cases.json, its output in <dir>/players.log.
class PlayersRun {
 public:
  PlayersRun(TempDir& dir, const Json::Value& spec) {
    writeFile(dir.file("cases.json"), Json::writeString(Json::StreamWriterBuilder(), spec));
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"node", kPlayers + "/run.mjs", dir.file("cases.json")}, dir.file("players.log"));
  }
  // Waits until every case of `group` shows its first frame (or has failed): whether that
  // came within `limit` (or the run ended first).
  bool waitPlaying(const std::string& group, std::chrono::seconds limit) {
    return waitUntil([&] { return countOf(output(), "playing: " + group) > 0 || !process_->running(); }, limit, 100ms);
  }
  bool running() { return process_->running(); }
  // Waits for the run's end (each case waits with limits of its own; `limit` bounds the
  // whole run) and prints its output: its exit code, -1 when it did not end.
  int finish(std::chrono::seconds limit) {
    const int code = process_->wait(limit).value_or(-1);
    std::cout << output();
    return code;
  }
  std::string output() const { return process_->ownLog(); }

 private:
  std::unique_ptr<Process> process_;
};

// Stops the live encoder `source` as an operator stops one and, once it has ended and `gap`
// has passed, starts `command` in its place (into the same output: its timestamps start
// over); whether the old one ended within 30 s. SIGINT ends ffmpeg on a whole frame. Killed,
// it may die in the middle of writing a frame (likely on a busy machine), and the frame cut
// short before the break makes Chromium's decoder fail; the new encoder starts once the old
// one has ended, so the two streams never interleave.
bool restartEncoder(std::unique_ptr<Process>& source, std::chrono::milliseconds gap,
                    const std::vector<std::string>& command, const std::string& log) {
  source->signal(SIGINT);
  const bool ended = source->wait(30s).has_value();
  std::this_thread::sleep_for(gap);  // the outage itself, not a wait for readiness
  source = std::make_unique<Process>(command, log);
  return ended;
}

class Players : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Road::programsBuilt()) << "the programs are not built";
    ASSERT_EQ(missingTools({"curl", "ffmpeg", "node"}), "");
    const char* chromium = std::getenv("CHROMIUM");
    ASSERT_TRUE(fs::exists(chromium ? chromium : "/usr/bin/chromium") && fs::exists(kPlayers + "/node_modules/playwright-core"))
        << "chromium and the players are missing (make deps installs them)";
  }

  // Pushes the fragments of the tracks of `id` from `from` (storage ticks) on: those whose
  // second has passed at once, the rest each as soon as its second has passed, until
  // stopped. The fragments are pushed over and over, their decode times moved on by the
  // length of each round. With `gapEvery`, one second of every `gapEvery` is left out of
  // every track (a packager that lost a fragment): the storage holds a hole there.
  void startPusher(const std::string& id, std::thread& pusher, uint64_t from, size_t gapEvery = 0) {
    pusher = std::thread([this, id, from, gapEvery] {
      Fragments v = videoRaw, a = audioRaw;
      shiftDecodeTimes(v, from / 10000);
      shiftDecodeTimes(a, from / 10000);
      PushSender sender(road.pushPort);
      bool ok = sender.push(id, 1, 0, from, 0, v.init) && sender.push(id, 2, 0, from, 0, a.init) &&
                sender.push(id, 3, 0, from, 0, readFile(std::string(VEXA_FIXTURES_DIR) + "/subtitles/init.mp4"));
      const size_t count = std::min(v.media.size(), a.media.size());
      for (size_t i = 0; ok && !stop; ++i) {
        const size_t k = i % count;
        if (k == 0 && i > 0) {
          shiftDecodeTimes(v, count);
          shiftDecodeTimes(a, count);
        }
        const uint64_t t = from + i * 10000;
        if (!waitForSecond(t + 10000)) break;
        if (gapEvery != 0 && i % gapEvery == gapEvery / 2) continue;
        const auto sequence = static_cast<uint32_t>(i + 1);
        ok = sender.push(id, 1, sequence, t, 10000, v.media[k]) && sender.push(id, 2, sequence, t, 10000, a.media[k]) &&
             sender.push(id, 3, sequence, t, 10000, subtitleCue(t, i));
      }
      if (!ok) pushFailed = true;
    });
  }

  // Pushes video and audio of `id` as startPusher does until `restartNow` is set; then, as a
  // packager that restarts does, nothing for kRestartGap seconds, a new init for each track
  // (a new session in the storage) and fragments of the new encoding (`video2`: another
  // frame rate, so another timescale than the first init's) whose decode times start over
  // on the storage clock at the new session's start. Sets `restartSeconds` to that start.
  // Each session's fragments are pushed over and over, as startPusher does.
  void startRestartingPusher(const std::string& id) {
    restartPusher = std::thread([this, id] {
      PushSender sender(road.pushPort);
      bool ok = sender.push(id, 1, 0, base, 0, video.init) && sender.push(id, 2, 0, base, 0, audio.init);
      Fragments v = video, a = audio;
      size_t count = std::min(v.media.size(), a.media.size());  // fragments of one round
      uint64_t start = base;  // the session's first fragment time
      size_t first = 0;       // the index of the session's first fragment
      uint32_t sequence = 0;
      for (size_t i = 0; ok && !stop; ++i) {
        if (restartNow && restartSeconds == 0) {
          start = base + (i + kRestartGap) * 10000;
          first = i + kRestartGap;
          v = video2Raw;
          a = audioRaw;
          count = std::min(v.media.size(), a.media.size());
          shiftDecodeTimes(v, start / 10000);
          shiftDecodeTimes(a, start / 10000);
          restartSeconds = start / 10000;
          i = first;
        }
        const size_t k = (i - first) % count;
        if (k == 0 && i > first) {
          shiftDecodeTimes(v, count);
          shiftDecodeTimes(a, count);
        }
        const uint64_t t = start + (i - first) * 10000;
        if (!waitForSecond(t + 10000)) break;
        if (restartSeconds != 0 && i == first)
          ok = sender.push(id, 1, 0, t, 0, v.init) && sender.push(id, 2, 0, t, 0, a.init);
        ++sequence;
        ok = ok && sender.push(id, 1, sequence, t, 10000, v.media[k]) &&
             sender.push(id, 2, sequence, t, 10000, a.media[k]);
        if (restartSeconds != 0) ++pushedAfterRestart;
      }
      if (!ok) pushFailed = true;
    });
  }

  // Waits until the wall clock reaches `time` (storage ticks); false when stopped first.
  bool waitForSecond(uint64_t time) {
    const auto due = std::chrono::system_clock::time_point(std::chrono::seconds(time / 10000));
    std::unique_lock<std::mutex> lock(stopMutex);
    return !stopped.wait_until(lock, due, [&] { return stop.load(); });
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(stopMutex);
      stop = true;
    }
    stopped.notify_all();
    if (pusher.joinable()) pusher.join();
    if (gapPusher.joinable()) gapPusher.join();
    if (restartPusher.joinable()) restartPusher.join();
  }

  static constexpr uint64_t kRestartGap = 2;  // seconds without media while the packager restarts
  static constexpr int kSourceSeconds = 3600;  // the live sources outlast the test
  static constexpr uint64_t kShiftWindow = 60;  // seconds a time-shifted MPD lists
  static constexpr uint64_t kArchiveSeconds = kShiftWindow;  // "vod"'s history before the others'

  TempDir dir;
  Road road{dir};
  Fragments video, audio;  // decode times from `base`: the restarting packager's first media
  Fragments videoRaw, audioRaw, video2Raw;  // decode times from 0 (video2: the restarted packager's)
  uint64_t base = 0;
  std::thread pusher, gapPusher, restartPusher;
  std::mutex stopMutex;
  std::condition_variable stopped;
  std::atomic<bool> stop{false}, pushFailed{false}, restartNow{false};
  std::atomic<uint64_t> restartSeconds{0};
  std::atomic<uint32_t> pushedAfterRestart{0};
};

TEST_F(Players, HlsJsDashJsAndShakaPlayWhatEdgecastServes) {
  // The pushed media: a minute of one-second fragments per track from a few seconds back,
  // so that some history is stored at once ("vod" from kArchiveSeconds further back: the
  // time-shifted viewers play from there).
  const uint64_t startSeconds = static_cast<uint64_t>(std::time(nullptr)) - 6;
  base = startSeconds * 10000;
  {
    auto v = encodeFragments(dir, "video", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-c:v", "libx264",
                                            "-preset", "veryfast", "-profile:v", "main", "-pix_fmt", "yuv420p", "-g",
                                            "25", "-keyint_min", "25", "-sc_threshold", "0", "-b:v", "400k"},
                             60);
    auto a = encodeFragments(dir, "audio", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac",
                                            "-b:a", "64k", "-ac", "2"},
                             60);
    // The restarted packager's encoder runs at another frame rate: its track has another
    // timescale, so only the new init reads its decode times right.
    auto v2 = encodeFragments(dir, "video2", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-c:v", "libx264",
                                              "-preset", "veryfast", "-profile:v", "main", "-pix_fmt", "yuv420p", "-g",
                                              "30", "-keyint_min", "30", "-sc_threshold", "0", "-b:v", "400k"},
                              40);
    ASSERT_EQ(v->wait(60s), 0) << v->log();
    ASSERT_EQ(a->wait(60s), 0) << a->log();
    ASSERT_EQ(v2->wait(60s), 0) << v2->log();
  }
  videoRaw = readFragments(dir, "video", 0);
  audioRaw = readFragments(dir, "audio", 0);
  video = videoRaw;
  audio = audioRaw;
  shiftDecodeTimes(video, startSeconds);
  shiftDecodeTimes(audio, startSeconds);
  video2Raw = readFragments(dir, "video2", 0);
  if (HasFatalFailure()) return;
  ASSERT_GE(video.media.size(), 50u);
  ASSERT_GE(audio.media.size(), 50u);
  ASSERT_GE(video2Raw.media.size(), 30u);

  // Keys: edgecast fetches each as hex from /keys/..., a player gets the raw bytes from /play/...
  edgecast::testsupport::FakeKeyServer keys;
  const std::string aesKey = "0123456789abcdef";
  for (const std::string id : {"vodaes", "vodsaes"}) {
    keys.set(keys.path(id, 0), {200, hex(aesKey) + "\n", {}});
    keys.set("/play/" + id + "/0.key", {200, aesKey, {{"Access-Control-Allow-Origin", "*"}}});
  }
  // SAMPLE-AES with key rotation: a key of its own for every three segments, as many as the
  // pushed media reaches while the players run.
  for (uint32_t index = 0; index < 2000; ++index) {
    char rotated[17];
    std::snprintf(rotated, sizeof rotated, "rotkey-%09u", index);
    keys.set(keys.path("vodsaesrot", index), {200, hex(rotated) + "\n", {}});
    keys.set("/play/vodsaesrot/" + std::to_string(index) + ".key",
             {200, rotated, {{"Access-Control-Allow-Origin", "*"}}});
  }
  const std::string keyServers = R"(,"encrypt_key_server":")" + keys.urlTemplate() +
                                 R"(","decrypt_key_server":"http://)" + keys.hostPort() +
                                 R"(/play/${id}/${sequence}.key")";

  // Common Encryption keys come from the cloud key service (a stand-in here); the players get
  // the same key as ClearKey.
  edgecast::testsupport::KeyServiceStandIn keyService;
  ASSERT_TRUE(keyService.ready()) << keyService.failure();
  const edgecast::testsupport::KeyServiceStandIn::Block kid{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const edgecast::testsupport::KeyServiceStandIn::Block cencKey{'c', 'e', 'n', 'c', '-', 'k', 'e', 'y',
                                                                 '-', 'f', 'o', 'r', '-', 'v', 'o', 'd'};
  keyService.answer("200 OK", edgecast::testsupport::KeyServiceStandIn::keysAnswer({{"AUDIO", {kid, cencKey}}}));
  const std::string cencSettings = R"(,"wv_server":")" + keyService.endpoint() + R"(","wv_provider":"vexa","wv_key":")" +
                                   std::string(64, '7') + R"(","wv_iv":")" + std::string(32, '9') + R"(")";

  ASSERT_TRUE(road.startVault()) << road.logs();
  startPusher("vod", pusher, base - kArchiveSeconds * 10000);
  startPusher("vodgap", gapPusher, base, 8);
  startRestartingPusher("vodrestart");
  ASSERT_TRUE(road.startFeedtap(std::vector<std::string>{"cam", "restart"}, 1)) << road.logs();
  // The live sources run until the test ends them.
  Process camSource(liveStreamCommand({road.udpTarget("cam")}, kSourceSeconds), dir.file("cam-source.log"));
  auto restartSource = std::make_unique<Process>(liveStreamCommand({road.udpTarget("restart")}, kSourceSeconds),
                                                 dir.file("restart-source.log"));
  ASSERT_TRUE(waitUntil([&] { return road.listed("vod") && road.listed("vodgap") && road.listed("vodrestart"); }, 10s))
      << road.logs();
  // The cases across a restart start four at once, past the cores: on a busy machine a
  // player among them can fall behind by more than a short window (24 s seen, with every
  // test of the suite running beside it), and the player then leaps ahead into the window,
  // which the skip check across the restart counts as skipped media unless the player says
  // it was behind the window's start. Their pushed resource lists a minute, as a DVR window.
  // The resource with lost seconds lists ten: a starved player that reads its playlist two
  // seconds apart while the storage catches up on a burst of pushes can find the window moved
  // past the segment after its last one, and hls.js then waits for that segment for ever.
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam","segment_count":6},{"id":"restart","segment_count":6},)"
                             R"({"id":"vod","segment_count":6},{"id":"vodarchive","storage_id":"vod","segment_count":)" +
                             std::to_string(kShiftWindow) + R"(},{"id":"vodgap","segment_count":10},{"id":"vodrestart","segment_count":60},)"
                             R"({"id":"vodaes","storage_id":"vod","segment_count":6,"encrypt":true)" +
                             keyServers + R"(},{"id":"vodsaes","storage_id":"vod","segment_count":6,"encrypt":true,)"
                             R"("encrypt_sampleaes":true)" + keyServers +
                             R"(},{"id":"vodsaesrot","storage_id":"vod","segment_count":6,"encrypt":true,)"
                             R"("encrypt_sampleaes":true,"key_rotation":3)" + keyServers +
                             R"(},{"id":"voddrm","storage_id":"vod","segment_count":6,"encrypt":true,"encrypt_cenc":true}])",
                             cencSettings))
      << road.logs();

  struct Case {
    std::string name, player, path;
    bool live = true;
    bool discontinuity = false;
    bool textCues = false;
    bool clearKeys = false;
    double maxSkipSeconds = -1;  // how far the video may run ahead of the wall clock (< 0: any)
    double minTime = -1;  // seconds of media to play past the first frame (< 0: the runner's own)
    bool ownBreak = false;  // the break is in the stream itself (a hole), not a restart the test makes
    double licenceDelay = 0;  // seconds each licence of the page's key system arrives late (Shaka Player)
  };
  // The cases across a restart start together, and the restarts wait until all of them play.
  // Across the packager's restart a player skips the outage, and no more.
  const double restartSkip = kRestartGap + 1.0;
  // Over a lost second (a discontinuity after it) a player skips that second.
  const double gapSkip = 2.0;
  // A time-shifted viewer's position moves on with its session (uuid). Its MPD lists the
  // resource's segment count of one-second segments from that position, ending at the
  // session's "now", and a player starts the suggested presentation delay (30 s at most)
  // behind that end. Over a window of a few seconds a player that took long between reading
  // the MPD and asking its first segment (up to 18 s seen on a busy machine) found its start
  // behind the window and waited for it there; "vodarchive" lists kShiftWindow seconds, which
  // leaves a slow player half a minute. The asked time lies that far back in the stored media,
  // so that the first window is whole.
  const auto shifted = [&](const std::string& uuid) {
    return "/vodarchive/time-" + std::to_string(startSeconds - kArchiveSeconds + 2) + ".mpd?uuid=" + uuid;
  };
  const std::vector<Case> cases = {
      {"live HLS of an MPEG-TS source", "hls.js", "/cam/tracks-t0/index.m3u8"},
      {"live HLS of an MPEG-TS source", "shaka", "/cam/tracks-t0/index.m3u8"},
      {"live fMP4 HLS", "hls.js", "/vod/tracks-v1/index.fmp4.m3u8"},
      {"live AES-128 HLS", "hls.js", "/vodaes/tracks-v1a2/index.m3u8"},
      {"live AES-128 HLS", "shaka", "/vodaes/tracks-v1a2/index.m3u8"},
      {"live HLS across an encoder restart", "hls.js", "/restart/tracks-t0/index.m3u8", true, true},
      {"live fMP4 HLS across a packager restart", "hls.js", "/vodrestart/index.fmp4.m3u8", true, true, false, false,
       restartSkip},
      {"live DASH across a packager restart", "dash.js", "/vodrestart/index.mpd", true, true, false, false, restartSkip},
      {"live DASH across a packager restart", "shaka", "/vodrestart/index.mpd", true, true, false, false, restartSkip},
      {"live master playlist, MPEG-TS", "hls.js", "/vod/index.m3u8"},
      {"live master playlist, fMP4 with an audio group", "hls.js", "/vod/index.fmp4.m3u8"},
      {"live master playlist, MPEG-TS", "shaka", "/vod/index.m3u8"},
      {"WebVTT subtitles of the master playlist", "hls.js", "/vod/index.fmp4.m3u8", true, false, true},
      {"WebVTT subtitles of the MPEG-TS master playlist", "hls.js", "/vod/index.m3u8", true, false, true},
      {"live HLS over a lost segment", "hls.js", "/vodgap/tracks-v1a2/index.m3u8", true, true, false, false, gapSkip,
       -1, true},
      {"live fMP4 HLS over a lost segment", "hls.js", "/vodgap/tracks-v1/index.fmp4.m3u8", true, true, false, false,
       gapSkip, -1, true},
      {"live DASH", "dash.js", "/vod/index.mpd"},
      {"live DASH", "shaka", "/vod/index.mpd"},
      {"time-shifted DASH", "dash.js", shifted("dashjs")},
      {"time-shifted DASH", "shaka", shifted("shaka")},
      {"live DASH, cenc with ClearKey", "dash.js", "/voddrm/index.mpd", true, false, false, true},
      {"live DASH, cenc with ClearKey", "shaka", "/voddrm/index.mpd", true, false, false, true},
      // hls.js decrypts SAMPLE-AES only in MPEG-TS; edgecast writes it for fMP4 ('cbcs').
      {"SAMPLE-AES fMP4 HLS", "shaka", "/vodsaes/tracks-v1/index.fmp4.m3u8"},
      // A key of its own every 3 s: 12 s of media cross at least three key changes.
      {"SAMPLE-AES fMP4 HLS with key rotation", "shaka", "/vodsaesrot/tracks-v1/index.fmp4.m3u8", true, false, false,
       false, -1, 12},
      {"SAMPLE-AES fMP4 master playlist with key rotation", "shaka", "/vodsaesrot/index.fmp4.m3u8", true, false, false,
       false, -1, 12},
      // A licence that takes most of a key period: Shaka Player meets the next key id before
      // the licence of the last one has come, and reports it missing for a moment.
      {"SAMPLE-AES fMP4 HLS with key rotation and slow licences", "shaka", "/vodsaesrot/tracks-v1/index.fmp4.m3u8", true,
       false, false, false, -1, 12, false, 2.5},
  };
  // PLAYERS_FILTER (a regular expression) plays only the cases whose player and name match,
  // for a look at a few of them by hand.
  std::vector<Case> chosen;
  const char* filter = std::getenv("PLAYERS_FILTER");
  for (const auto& c : cases)
    if (!filter || std::regex_search(c.player + " / " + c.name, std::regex(filter))) chosen.push_back(c);
  const bool acrossRestarts =
      std::any_of(chosen.begin(), chosen.end(), [](const Case& c) { return c.discontinuity && !c.ownBreak; });
  // Every playlist lists a few segments before the players start.
  for (const auto& c : chosen) {
    HttpAnswer a;
    ASSERT_TRUE(waitUntil(
        [&] {
          a = road.get(c.path);
          return a.status == 200 && (countOf(a.body, "#EXTINF") >= 4 || countOf(a.body, "#EXT-X-STREAM-INF") > 0 ||
                                     countOf(a.body, "<S ") >= 2);
        },
        20s, 200ms))
        << c.path << " " << a.status << "\n" << a.body << road.logs();
  }

  Json::Value spec;
  for (const auto& c : chosen) {
    Json::Value one;
    one["name"] = c.name;
    one["player"] = c.player;
    one["url"] = road.url(c.path);
    one["live"] = c.live;
    if (c.discontinuity) one["discontinuity"] = true;
    if (c.discontinuity && !c.ownBreak) one["group"] = "restart";
    if (c.textCues) one["textCues"] = true;
    if (c.maxSkipSeconds >= 0) one["maxSkipSeconds"] = c.maxSkipSeconds;
    if (c.minTime >= 0) one["minTime"] = c.minTime;
    if (c.licenceDelay > 0) one["licenceDelaySeconds"] = c.licenceDelay;
    if (c.clearKeys) one["clearKeys"][hex(std::string(kid.begin(), kid.end()))] = hex(std::string(cencKey.begin(), cencKey.end()));
    spec["cases"].append(one);
  }
  // The instrumented services of a sanitizer build serve several times slower: fewer players
  // at a time, so that each still gets its segments within a live window.
  if (kSanitizerBuild) spec["concurrency"] = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  writeFile(dir.file("cases.json"), Json::writeString(Json::StreamWriterBuilder(), spec));

  // Once every case across a restart plays (or has failed), the restarting source's encoder
  // stops and a new one starts as soon as it has ended (its timestamps start over), and the pushed
  // resource's packager restarts; those cases must play on across the mark.
  Process players({"node", kPlayers + "/run.mjs", dir.file("cases.json")}, dir.file("players.log"));
  const bool playing =
      waitUntil([&] { return countOf(players.ownLog(), "playing: restart") > 0 || !players.running(); }, 240s, 100ms);
  restartNow = true;
  const bool encoderEnded = restartEncoder(restartSource, 0ms, liveStreamCommand({road.udpTarget("restart")}, kSourceSeconds),
                                           dir.file("restart-source.log"));
  // Each case waits with limits of its own (run.mjs); this bounds the whole run.
  const auto code = players.wait(900s);
  const std::string out = players.ownLog();
  std::cout << out;
  EXPECT_TRUE(playing) << "the cases across a restart did not all start within 240 s\n" << out;
  EXPECT_TRUE(encoderEnded) << "the restarting source's encoder did not end within 30 s of SIGINT";
  EXPECT_EQ(code, 0) << out << road.logs();
  EXPECT_FALSE(pushFailed) << road.vaultLog();
  if (acrossRestarts) {
    EXPECT_NE(restartSeconds, 0u);
    EXPECT_GT(pushedAfterRestart, 0u);
  }
}

// The only chunkvault of a live fMP4 resource (ffmpeg's live fMP4 HLS of video and audio
// followed by fmp4push, with a subtitle track) stops for 14 s while hls.js and Shaka Player
// play its fMP4 master, and starts again: edgecast holds the live playlists (and the master)
// meanwhile, and both players play on past the outage (fmp4push keeps what the encoder
// writes meanwhile and pushes it once the storage is back).
//
// Shaka Player 5.2.12 is given "ignoreManifestProgramDateTime": with the program date times
// it throws a TypeError in HlsParser.setProgramDateTimeRegionsFromIndex_ once a live playlist
// moves on past a discontinuity with a jump of its date, and never buffers again. ffmpeg's
// own live fMP4 HLS paused 14 s and resumed with a discontinuity, served as static files,
// fails the same way (tests/players/pause_control.sh).
//
// A fragment listed in the moment before the storage stops, which no player had asked for
// yet, is nowhere the edge can take it from until the storage is back (503 meanwhile): both
// players retry a fragment that fails so through the outage, as players of a service whose
// storage may restart are set to (their defaults give up within a few seconds). A fragment
// that answers 404 is still not retried by hls.js.
TEST_F(Players, HlsJsAndShakaPlayTheFmp4MasterAcrossAStorageRestart) {
  const std::string fmp4push = programPath("fmp4push");
  ASSERT_FALSE(fmp4push.empty()) << "fmp4push is not built";
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"live","segment_count":6}])")) << road.logs();
  const std::vector<std::string> encoderCommand = fmp4EncoderCommand(dir, kSourceSeconds);
  Process pusherProcess(fmp4pushCommand(fmp4push, dir, road.pushPort, "live"), dir.file("fmp4push.log"));
  Process encoder(encoderCommand, dir.file("encoder.log"));

  const std::string master = "/live/index.fmp4.m3u8";
  HttpAnswer a;
  ASSERT_TRUE(waitUntil(
      [&] {
        a = road.get("/live/tracks-v1/index.fmp4.m3u8");
        return a.status == 200 && countOf(a.body, "#EXTINF") >= 4 && road.get(master).status == 200;
      },
      60s, 200ms))
      << a.status << "\n" << a.body << road.logs() << pusherProcess.log();

  Json::Value spec;
  for (const std::string player : {"hls.js", "shaka"}) {
    Json::Value one;
    one["name"] = "live fMP4 master across a 14 s storage restart";
    one["player"] = player;
    one["url"] = road.url(master);
    one["live"] = true;
    // Past the outage: what was listed before it reaches less than 15 s of media past the
    // first frame, and the live edge moves on by the outage while the players wait, so 35 s of
    // media take several seconds played after it. A fragment the storage had taken in but not
    // filed when it stopped is a hole, which a playlist marks with a discontinuity (a window
    // wholly after the hole just goes on, its media sequence further by the hole).
    one["minTime"] = 35;
    one["group"] = "restart";
    playThroughAStorageRestart(one);
    spec["cases"].append(one);
  }
  writeFile(dir.file("cases.json"), Json::writeString(Json::StreamWriterBuilder(), spec));
  Process players({"node", kPlayers + "/run.mjs", dir.file("cases.json")}, dir.file("players.log"));
  const bool playing =
      waitUntil([&] { return countOf(players.ownLog(), "playing: restart") > 0 || !players.running(); }, 120s, 100ms);
  // A few seconds of play before the storage goes.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  std::this_thread::sleep_for(14s);  // the outage itself, not a wait for readiness
  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  const auto code = players.wait(300s);
  const std::string out = players.ownLog();
  std::cout << out;
  EXPECT_TRUE(playing) << "the players did not both start within 120 s\n" << out;
  EXPECT_EQ(code, 0) << out << road.logs() << pusherProcess.log();
  EXPECT_NE(road.edgeLog().find("the live playlist built before is answered again"), std::string::npos);
}

// One feedtap (2 s segments) into the only chunkvault: hls.js and Shaka Player play its live
// MPEG-TS playlist while its input is lost for 3 s and then for 7 s (holes nothing fills: the
// window stays before each until the side after it lasts three target durations) and while
// the chunkvault restarts (10 s away; feedtap sends again what it kept). Both play on to the
// end of the media asked for, leaping over the holes and nothing else.
TEST_F(Players, HlsJsAndShakaPlayAcrossInputLossesAndARestartOfTheOnlyStorage) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startFeedtap("lossy", 2)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"lossy","segment_count":4}])", R"(,"live_hold_period":30)")) << road.logs();
  testsupport::UdpRelay relay(road.udpPort);
  LivePicture picture;
  picture.encoder = {"-preset", "ultrafast", "-g", "50"};
  Process source(liveStreamCommand({"udp://127.0.0.1:" + std::to_string(relay.port()) + "?pkt_size=1316"},
                                   kSourceSeconds, {}, picture),
                 dir.file("lossy-source.log"));
  const std::string live = "/lossy/tracks-t0/index.m3u8";
  HttpAnswer a;
  ASSERT_TRUE(waitUntil([&] { return (a = road.get(live)).status == 200 && countOf(a.body, "#EXTINF") >= 4; }, 60s,
                        200ms))
      << a.status << "\n" << a.body << road.logs() << source.log();

  Json::Value spec;
  for (const std::string player : {"hls.js", "shaka"}) {
    Json::Value one = liveCase("live HLS across input losses and a storage restart", player, road.url(live), 50, "lossy");
    // Over a hole only: never over segments stored before or after it.
    one["maxSkipSeconds"] = 10;
    playThroughAStorageRestart(one);
    spec["cases"].append(one);
  }
  spec["limits"]["playSeconds"] = 150;
  PlayersRun players(dir, spec);
  const bool playing = players.waitPlaying("lossy", 120s);
  // The losses and the outage themselves, not waits for readiness.
  std::this_thread::sleep_for(4s);
  relay.setDropping(true);
  std::this_thread::sleep_for(3s);
  relay.setDropping(false);
  std::this_thread::sleep_for(12s);
  relay.setDropping(true);
  std::this_thread::sleep_for(7s);
  relay.setDropping(false);
  std::this_thread::sleep_for(12s);
  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  const int code = players.finish(300s);
  EXPECT_TRUE(playing) << "the players did not both start within 120 s\n" << players.output();
  EXPECT_EQ(code, 0) << players.output() << road.logs();
}

// An encoder with scene-cut keyframes and B pictures (x264, GOPs of at most 3 s) through
// feedtap at a target duration of 2 s. Its picture changes 1.2 s after a change and again 3 s
// after that, and x264 puts a keyframe at each change: a segment can begin with two keyframes
// in its own cell of the grid and meet none in a later cell for more than two targets. hls.js
// and Shaka Player play 40 s of it, and every segment listed meanwhile begins with a keyframe
// (ffprobe), so that a player can start at any of them (cut between two keyframes, segments
// begin with pictures that need the ones before, which a player that starts there lacks).
TEST_F(Players, HlsJsAndShakaPlayASourceWithSceneCuts) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startFeedtap("scene", 2)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"scene","segment_count":6}])")) << road.logs();
  const LivePicture sceneCuts{
      "testsrc2=size=320x240:rate=25[a];smptehdbars=size=320x240:rate=25[b];[a][b]overlay=enable='lt(mod(t,4.2),1.2)'",
      {"-preset", "veryfast", "-pix_fmt", "yuv420p", "-x264-params", "keyint=75:min-keyint=12:scenecut=40:bframes=3"}};
  Process source(liveStreamCommand({road.udpTarget("scene")}, kSourceSeconds, {}, sceneCuts),
                 dir.file("scene-source.log"));
  const std::string live = "/scene/tracks-t0/index.m3u8";
  HttpAnswer a;
  ASSERT_TRUE(waitUntil([&] { return (a = road.get(live)).status == 200 && countOf(a.body, "#EXTINF") >= 4; }, 60s,
                        200ms))
      << a.status << "\n" << a.body << road.logs() << source.log();

  Json::Value spec;
  for (const std::string player : {"hls.js", "shaka"})
    spec["cases"].append(liveCase("live HLS of a source with scene cuts", player, road.url(live), 40));
  spec["limits"]["playSeconds"] = 120;
  PlayersRun players(dir, spec);
  std::set<std::string> listed;
  std::string notKeyframe;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const std::string& uri : segmentUris(road.get(live).body)) {
          if (!listed.insert(uri).second) continue;
          const HttpAnswer segment = road.get(uri.front() == '/' ? uri : "/scene/tracks-t0/" + uri);
          if (segment.status == 200 && !firstVideoPacketIsKeyframe(segment.bodyFile)) notKeyframe += " " + uri;
        }
        return !players.running();
      },
      400s, 1s));
  const int code = players.finish(10s);
  EXPECT_EQ(code, 0) << players.output() << road.get(live).body << road.logs();
  EXPECT_GE(listed.size(), 10u);
  EXPECT_EQ(notKeyframe, "") << "of " << listed.size() << " segments listed";
  EXPECT_TRUE(source.running()) << source.log();
}

// A live source through feedtap that stops for 2 s and starts over with timestamps from zero
// (a new encoder into the same UDP port) while hls.js and ffmpeg play it: every answer of the
// live playlist marks the restart with one EXT-X-DISCONTINUITY at most and lists no EXT-X-GAP,
// hls.js plays on across it, and ffmpeg, reading from the live edge a few seconds before it,
// reads on across it to the end of the media it was asked for.
TEST_F(Players, HlsJsAndFfmpegPlayAcrossASourceThatStopsAndStartsOver) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startFeedtap("restart", 2)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"restart","segment_count":6}])")) << road.logs();
  const std::vector<std::string> encoder = liveStreamCommand({road.udpTarget("restart")}, kSourceSeconds);
  auto source = std::make_unique<Process>(encoder, dir.file("restart-source.log"));
  const std::string live = "/restart/tracks-t0/index.m3u8";
  HttpAnswer a;
  ASSERT_TRUE(waitUntil([&] { return (a = road.get(live)).status == 200 && countOf(a.body, "#EXTINF") >= 4; }, 60s,
                        200ms))
      << a.status << "\n" << a.body << road.logs() << source->log();

  Json::Value spec;
  Json::Value one = liveCase("live HLS across a source that stops for 2 s and starts over", "hls.js", road.url(live),
                             4, "restart");
  one["discontinuity"] = true;
  spec["cases"].append(one);
  PlayersRun players(dir, spec);
  const bool playing = players.waitPlaying("restart", 120s);
  constexpr int kReadSeconds = 24;
  LivePlayer reader(dir, "ffmpeg", road.url(live), kReadSeconds);
  const bool reading = waitUntil([&] { return reader.played() >= 4 || !reader.process().running(); }, 60s, 100ms);
  const bool encoderEnded = restartEncoder(source, 2s, encoder, dir.file("restart-source.log"));

  // Every answer of the live playlist until both players are done.
  std::string withGap, withTwo, withOne;
  const bool done = waitUntil(
      [&] {
        const HttpAnswer now = road.get(live);
        const size_t tags = countOf(now.body, "#EXT-X-DISCONTINUITY\n");
        if (withGap.empty() && now.body.find("#EXT-X-GAP") != std::string::npos) withGap = now.body;
        if (withTwo.empty() && tags > 1) withTwo = now.body;
        if (withOne.empty() && tags == 1) withOne = now.body;
        return !players.running() && !reader.process().running();
      },
      180s, 500ms);
  const int code = players.finish(10s);
  const std::string out = players.output();
  EXPECT_TRUE(done) << "hls.js or ffmpeg still ran after 180 s\n" << out << reader.process().log();
  EXPECT_TRUE(playing) << "hls.js did not start within 120 s\n" << out;
  EXPECT_TRUE(reading) << "ffmpeg read " << reader.played() << " s of media within 60 s\n" << reader.process().log();
  EXPECT_TRUE(encoderEnded) << "the encoder did not end within 30 s of SIGINT";
  EXPECT_EQ(code, 0) << out << road.logs();
  EXPECT_EQ(reader.process().wait(0s), 0) << reader.process().log();
  EXPECT_GE(reader.played(), kReadSeconds - 1.0) << reader.process().log();
  EXPECT_EQ(withGap, "");
  EXPECT_EQ(withTwo, "");
  EXPECT_NE(withOne, "") << "no answer marked the restart\n" << road.logs();
}

// hls.js playing `path` of a two-storage layout `two` (started) through a balancer without
// stickiness, so that every request of the player goes to the other edgecast: every
// playlist, key and segment it gets from either edge must belong with what it got from the
// other, for `minTime` seconds of media from the first frame.
class HlsJsThroughABalancer {
 public:
  HlsJsThroughABalancer(TwoStorageRoads& two, const std::string& path, const std::string& name,
                        const std::string& group, int minTime, TempDir& dir)
      : two_(two), balancer_({two.e1Port(), two.e2Port()}), players_(dir, spec(path, name, group, minTime)) {
    playing_ = players_.waitPlaying(group, 120s);
  }

  // Waits for the player's end and checks it played through both edges.
  void finish() {
    const int code = players_.finish(300s);
    const std::string out = players_.output();
    EXPECT_NE(balancer_.port(), 0);
    EXPECT_TRUE(playing_) << "hls.js did not start within 120 s\n" << out;
    EXPECT_EQ(code, 0) << out << two_.logs();
    EXPECT_GT(balancer_.requests(0), 0u);
    EXPECT_GT(balancer_.requests(1), 0u);
  }

 private:
  Json::Value spec(const std::string& path, const std::string& name, const std::string& group, int minTime) const {
    Json::Value spec;
    spec["cases"].append(
        liveCase(name, "hls.js", "http://127.0.0.1:" + std::to_string(balancer_.port()) + path, minTime, group));
    spec["limits"]["playSeconds"] = 150;
    return spec;
  }

  TwoStorageRoads& two_;
  AlternatingProxy balancer_;
  PlayersRun players_;
  bool playing_ = false;
};

// hls.js plays `path` of the two-storage layout `two` (started) through the balancer while
// the storage the edges read is killed for 30 s, E2 restarts meanwhile and the storage comes
// back, for 60 s of media from the first frame (past the kill, the edge restart and the
// storage's return). `killAfter` runs once a few seconds have been played (what is to come
// before the kill goes there) and tells when the kill may come.
void playThroughABalancerAcrossAKillAndAnEdgeRestart(
    TwoStorageRoads& two, const std::string& path, const std::string& name, const std::string& group,
    const std::function<std::chrono::steady_clock::time_point()>& killAfter, TempDir& dir) {
  HlsJsThroughABalancer player(two, path, name, group, 60, dir);
  std::this_thread::sleep_for(3s);  // a few seconds of play
  std::this_thread::sleep_until(killAfter());
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(two.roadA.killVault()) << two.logs();
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(two.restartE2()) << two.logs();
  std::this_thread::sleep_until(killed + 30s);
  ASSERT_TRUE(two.roadA.restartVault()) << two.logs();
  player.finish();
}

// Two chunkvaults fed by two feedtaps from one epoch-locked source and two edgecasts reading
// both (two_storages.h): hls.js plays the AES-128 MPEG-TS playlist through the balancer. The
// kill comes once B lists whole segments only (two_storages.h).
TEST_F(Players, HlsJsPlaysThroughABalancerAlternatingTwoEdgesAcrossAStorageKillAndAnEdgeRestart) {
  TwoStorages two;
  ASSERT_TRUE(two.start());
  playThroughABalancerAcrossAKillAndAnEdgeRestart(two, TwoStorages::kLive,
                                                  "live AES-128 HLS through a balancer alternating two edgecasts",
                                                  "twoedges", [&] { return two.bWindowWhole(); }, dir);
}

// The line of `tag` in `playlist` ("none" without one).
std::string tagLine(const std::string& playlist, const std::string& tag) {
  const size_t at = playlist.find(tag);
  return at == std::string::npos ? std::string("none") : playlist.substr(at, playlist.find('\n', at) - at);
}

// Both edges of `two` asked for the live playlist until they answer one window (30 s at
// most): they give it the same media sequence and the same discontinuity count. E1's answer.
std::string expectOneWindowAlikeOnBothEdges(TwoStorages& two, TempDir& dir) {
  HttpAnswer e1, e2;
  EXPECT_TRUE(waitUntil(
      [&] {
        e1 = curlRequest(dir, two.e1Port(), "GET", TwoStorages::kLive);
        e2 = curlRequest(dir, two.e2Port(), "GET", TwoStorages::kLive);
        return e1.status == 200 && e2.status == 200 && segmentUris(e1.body) == segmentUris(e2.body);
      },
      30s))
      << "E1:\n" << e1.body << "E2:\n" << e2.body;
  for (const char* tag : {"#EXT-X-MEDIA-SEQUENCE:", "#EXT-X-DISCONTINUITY-SEQUENCE:"})
    EXPECT_EQ(tagLine(e2.body, tag), tagLine(e1.body, tag)) << "E1:\n" << e1.body << "E2:\n" << e2.body << two.logs();
  return e1.body;
}

// The input lost for 3 s on A's path only: A holds a hole where B's segments are whole (A's
// segment before it cut short); then A is killed (once both edges list segments after the
// hole) and E2 restarts, reading B alone, and A comes back. hls.js through the balancer plays
// on past all of it, and both edges then give one window the same media sequence and
// EXT-X-DISCONTINUITY-SEQUENCE (E2, which never read A's hole, counts it as E1 does).
TEST_F(Players, HlsJsPlaysThroughABalancerAcrossAnInputLossOnOnePathAStorageKillAndAnEdgeRestart) {
  TwoStorages two;
  ASSERT_TRUE(two.start());
  const auto playlists = [&] {
    return "--- E1\n" + curlRequest(dir, two.e1Port(), "GET", TwoStorages::kLive).body + "--- E2\n" +
           curlRequest(dir, two.e2Port(), "GET", TwoStorages::kLive).body;
  };
  playThroughABalancerAcrossAKillAndAnEdgeRestart(
      two, TwoStorages::kLive, "live AES-128 HLS through a balancer across an input loss on one path", "inputloss",
      [&] {
        std::this_thread::sleep_until(two.bWindowWhole());
        two.relayA.setDropping(true);
        std::this_thread::sleep_for(3s);  // the loss itself, not a wait for readiness
        two.relayA.setDropping(false);
        // Both edges list two segments that were not listed when the input came back.
        const std::vector<std::string> before = segmentUris(curlRequest(dir, two.e1Port(), "GET", TwoStorages::kLive).body);
        const auto past = [&](int port) {
          const std::vector<std::string> listed = segmentUris(curlRequest(dir, port, "GET", TwoStorages::kLive).body);
          return listed.size() >= 2 && std::find(before.begin(), before.end(), listed[listed.size() - 2]) == before.end();
        };
        EXPECT_TRUE(waitUntil([&] { return past(two.e1Port()) && past(two.e2Port()); }, 60s, 500ms)) << playlists();
        return std::chrono::steady_clock::now();
      },
      dir);
  EXPECT_GT(two.relayA.dropped(), 0u);
  expectOneWindowAlikeOnBothEdges(two, dir);
}

// A break in the source every edge must count and number alike: hls.js plays the AES-128
// MPEG-TS playlist of the two-storage layout through the balancer while the source stops
// for `gap` (a hole neither storage holds: one discontinuity), and E2 restarts once that hole
// has left the live window. E2, which never listed the hole, gives every segment the number
// E1 gives it and counts the hole as E1 does: both give every window the same
// EXT-X-DISCONTINUITY-SEQUENCE, and hls.js plays on through both.
void playThroughABalancerAcrossASourceBreak(std::chrono::seconds gap, TempDir& dir) {
  TwoStorages two;
  ASSERT_TRUE(two.start());
  HlsJsThroughABalancer player(two, TwoStorages::kLive,
                               "live AES-128 HLS through a balancer across a source break and an edge restart",
                               "sourcebreak", 50, dir);  // past the break, the edge restart and some play after it
  std::this_thread::sleep_for(3s);  // a few seconds of play
  two.restartSource(gap);
  // The break's tag has left E1's window: its count has taken it.
  auto countOn = [&](int port) {
    const HttpAnswer answer = curlRequest(dir, port, "GET", TwoStorages::kLive);
    const size_t at = answer.body.find("#EXT-X-DISCONTINUITY-SEQUENCE:");
    return at == std::string::npos ? -1 : std::stoi(answer.body.substr(at + 30));
  };
  EXPECT_TRUE(waitUntil([&] { return countOn(two.e1Port()) >= 1; }, 60s)) << two.logs();
  ASSERT_TRUE(two.restartE2()) << two.logs();
  const std::string e1 = expectOneWindowAlikeOnBothEdges(two, dir);
  EXPECT_NE(tagLine(e1, "#EXT-X-DISCONTINUITY-SEQUENCE:"), "none") << e1;
  player.finish();
}

// A break of 30 s, too wide for gap entries: a window begins after it.
TEST_F(Players, HlsJsPlaysThroughABalancerAcrossALongSourceBreakAndAnEdgeRestartAfterIt) {
  playThroughABalancerAcrossASourceBreak(30s, dir);
}

// A break of 4 s: the grid keeps its numbers with gap entries.
TEST_F(Players, HlsJsPlaysThroughABalancerAcrossAShortSourceBreakAndAnEdgeRestartAfterIt) {
  playThroughABalancerAcrossASourceBreak(4s, dir);
}

// The fMP4 counterpart: two chunkvaults fed by two fmp4push with one origin from one live
// encoder's fMP4 HLS and two edgecasts reading both (two_fmp4_storages.h): hls.js plays the
// AES-128 fMP4 master (video and audio) through the balancer.
TEST_F(Players, HlsJsPlaysTheFmp4MasterThroughABalancerAlternatingTwoEdgesAcrossAStorageKillAndAnEdgeRestart) {
  ASSERT_FALSE(programPath("fmp4push").empty()) << "fmp4push is not built";
  TwoFmp4Storages two;
  ASSERT_TRUE(two.start());
  playThroughABalancerAcrossAKillAndAnEdgeRestart(
      two, TwoFmp4Storages::kMaster, "live AES-128 fMP4 HLS through a balancer alternating two edgecasts", "twofmp4",
      [] { return std::chrono::steady_clock::now(); }, dir);
}

}  // namespace
