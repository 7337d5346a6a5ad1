// MPEG-DASH through the running services: an fMP4 resource (a video and an audio track) is
// pushed into chunkvault in real time, edgecast serves its live and time-shifted MPDs, and
// ffmpeg's DASH demuxer plays them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "edgecast/tests/key_service.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr int kSegments = 60;  // one second each: a minute of source, stopped with the test
constexpr int kBacklog = 6;    // segments already in the storage when the test starts

using Block = std::array<uint8_t, 16>;
const Block kKid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Block kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char* kKeyHex = "00112233445566778899aabbccddeeff";

// The media of the resource: fMP4 init and one-second fragments per track, made once.
struct Media {
  std::string videoInit, audioInit;
  std::vector<std::string> video, audio;
};

const Media* media() {
  static TempDir dir("vexa-dash-media");
  static std::unique_ptr<Media> made = [] {
    auto m = std::make_unique<Media>();
    auto make = [&](const std::string& name, std::vector<std::string> input) {
      const std::string out = dir.file(name);
      fs::create_directories(out);
      std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
      argv.insert(argv.end(), input.begin(), input.end());
      argv.insert(argv.end(), {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
                               "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", out + "/seg-%d.m4s",
                               out + "/index.m3u8"});
      return runTool(argv, {60s, true});
    };
    const std::string seconds = std::to_string(kSegments);
    auto v = make("video", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=" + seconds, "-c:v", "libx264",
                            "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt",
                            "yuv420p"});
    auto a = make("audio", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-c:a",
                            "aac", "-b:a", "64k", "-ac", "2"});
    if (!v.ok() || !a.ok()) return std::unique_ptr<Media>();
    m->videoInit = readFile(dir.file("video/init.mp4"));
    m->audioInit = readFile(dir.file("audio/init.mp4"));
    for (int i = 0; i < kSegments; ++i) {
      m->video.push_back(readFile(dir.file("video/seg-" + std::to_string(i) + ".m4s")));
      m->audio.push_back(readFile(dir.file("audio/seg-" + std::to_string(i) + ".m4s")));
      if (m->video.back().empty() || m->audio.back().empty()) return std::unique_ptr<Media>();
    }
    return m;
  }();
  return made.get();
}

// The MPD's segment and init paths of every representation, relative to the resource.
std::set<std::string> segmentPaths(const std::string& mpd) {
  std::set<std::string> paths;
  const std::regex templ(R"re(initialization="([^"]+)" media="([^"]+)\$Time\$([^"]*)" ><SegmentTimeline>)re");
  const std::regex s(R"re(<S t="(\d+)" d="\d+"/>)re");
  for (std::sregex_iterator it(mpd.begin(), mpd.end(), templ), end; it != end; ++it) {
    paths.insert((*it)[1]);
    const size_t from = static_cast<size_t>(it->position(0));
    const size_t to = mpd.find("</SegmentTimeline>", from);
    const std::string timeline = mpd.substr(from, to - from);
    for (std::sregex_iterator t(timeline.begin(), timeline.end(), s); t != end; ++t)
      paths.insert(std::string((*it)[2]) + std::string((*t)[1]) + std::string((*it)[3]));
  }
  return paths;
}

// The largest segment time of the MPD.
uint64_t lastTime(const std::string& mpd) {
  uint64_t last = 0;
  const std::regex s(R"re(<S t="(\d+)")re");
  for (std::sregex_iterator it(mpd.begin(), mpd.end(), s), end; it != end; ++it)
    last = std::max<uint64_t>(last, std::stoull((*it)[1]));
  return last;
}

// Where the MPD's segments end (largest t + d) and its availability start, both 1/10000 s.
uint64_t windowEnd(const std::string& mpd) {
  uint64_t end = 0;
  const std::regex s(R"re(<S t="(\d+)" d="(\d+)")re");
  for (std::sregex_iterator it(mpd.begin(), mpd.end(), s), last; it != last; ++it)
    end = std::max<uint64_t>(end, std::stoull((*it)[1]) + std::stoull((*it)[2]));
  return end;
}
int64_t availabilityStart(const std::string& mpd) {
  std::smatch m;
  const std::regex a(R"re(availabilityStartTime="(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)\.(\d+)Z")re");
  if (!std::regex_search(mpd, m, a)) return -1;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return static_cast<int64_t>(timegm(&tm)) * 10000 + std::stoi(m[7]) * 10;
}

class EdgecastDash : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = programPath("chunkvault");
    edge = programPath("edgecast");
    ASSERT_FALSE(vault.empty() || edge.empty()) << "chunkvault and edgecast are not built";
    ASSERT_EQ(missingTools({"ffmpeg", "curl", "xmllint"}), "");
    ASSERT_NE(media(), nullptr) << "ffmpeg could not make the test media";
    ASSERT_TRUE(keyService.ready()) << keyService.failure();
    keyService.answer("200 OK", edgecast::testsupport::KeyServiceStandIn::keysAnswer({{"AUDIO", {kKid, kKey}}}));
    fs::create_directories(dir.path() / "logs");
    vaultProcess = startVault();
    ASSERT_TRUE(vaultProcess && vaultProcess->running());
    edgeProcess = startEdge();
    ASSERT_TRUE(edgeProcess && edgeProcess->running()) << edgeLog();
    startPushing();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (pusher.joinable()) pusher.join();
  }

  void writeVaultConfig() {
    vaultHttp = freeTcpPortPair();
    vaultPush = freeTcpPort();
    writeFile(dir.file("chunkvault.json"),
              R"({"http_port":)" + std::to_string(vaultHttp) + R"(,"tcp_port":)" + std::to_string(vaultPush) +
                  R"(,"admin_password":"s3cret","data_models":[{"id":"mem","type":"memory"}]})");
  }
  std::unique_ptr<Process> startVault() {
    writeVaultConfig();
    return startChunkvault(dir, vault, vaultHttp, [&] { writeVaultConfig(); });
  }
  void writeEdgeConfig() {
    edgeHttp = freeTcpPort();
    // "drm1" is the same stored resource with Common Encryption.
    writeFile(dir.file("edgecast.json"),
              R"({"storages":["127.0.0.1:)" + std::to_string(vaultHttp) + R"("],"storage_refresh_period":1,"http_port":)" +
                  std::to_string(edgeHttp) + R"(,"log_folder":")" + dir.file("logs") +
                  R"(","admin_password":"s3cret","stat_password":"peek","wv_server":")" + keyService.endpoint() +
                  R"(","wv_provider":"vexa","wv_key":")" + std::string(64, '7') + R"(","wv_iv":")" +
                  std::string(32, '9') + R"(","resources":[{"id":"drm1","storage_id":"cam1","segment_count":4,"encrypt":true,)"
                  R"("encrypt_cenc":true}]})");
  }
  std::string edgeLog() const { return edgecastLog(dir); }
  std::unique_ptr<Process> startEdge() {
    writeEdgeConfig();
    return startEdgecast(dir, edge, [&] { writeEdgeConfig(); });
  }

  // A live source: the backlog at once, then one segment of each track per second, each
  // filed when its second has passed, as an encoder delivers them.
  void startPushing() {
    const int64_t start = static_cast<int64_t>(std::time(nullptr)) - kBacklog;
    t0 = static_cast<uint64_t>(start) * 10000;
    pusher = std::thread([this, start] {
      PushSender push(vaultPush);
      const Media& m = *media();
      bool ok = push.push("cam1", 1, 0, t0, 0, m.videoInit) && push.push("cam1", 2, 0, t0, 0, m.audioInit);
      for (int i = 0; ok && i < kSegments; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        // Paces the source at real time; the stop request ends the wait.
        wake.wait_until(lock, std::chrono::system_clock::from_time_t(start + i + 1), [&] { return stopping; });
        if (stopping) break;
        lock.unlock();
        const uint64_t at = t0 + static_cast<uint64_t>(i) * 10000;
        ok = push.push("cam1", 1, i + 1, at, 10000, m.video[i]) && push.push("cam1", 2, i + 1, at, 10000, m.audio[i]);
        pushed = i + 1;
      }
    });
  }

  HttpAnswer get(const std::string& path) { return curlRequest(dir, edgeHttp, "GET", path); }

  // ffmpeg's DASH demuxer plays `seconds` of the manifest's video at its pace (-re), as a
  // player does. It starts a live MPD at the oldest segment listed and reloads the MPD before
  // every segment: when the segment it wants next has left the window meanwhile, it goes on
  // from the window's start. On a busy machine its start-up alone outlasts a segment, so it
  // skips ahead then, as a player behind a live window does; what is checked is that it plays
  // on and that every segment it asked for was answered.
  struct Played {
    bool ok = false;
    std::string errors;           // what ffmpeg printed besides its progress lines
    int frames = 0;               // video frames played
    std::vector<uint64_t> video;  // the times of the video segments asked for, in order
    std::string failed;           // the report's lines about requests that failed
    std::string report;           // ffmpeg's verbose log: what it asked for and what it was answered
  };
  Played play(const std::string& path, int seconds, const std::string& keyHex = "") {
    static std::atomic<int> plays{0};
    const std::string report = dir.file("ffmpeg-" + std::to_string(++plays) + ".log");
    std::vector<std::string> argv{"env", "FFREPORT=file=" + report + ":level=40", "ffmpeg", "-hide_banner", "-nostdin",
                                  "-nostats", "-v", "error", "-progress", "pipe:1", "-re"};
    if (!keyHex.empty()) argv.insert(argv.end(), {"-decryption_key", keyHex});
    // The source has 25 pictures a second.
    argv.insert(argv.end(), {"-i", "http://127.0.0.1:" + std::to_string(edgeHttp) + path, "-frames:v",
                             std::to_string(25 * seconds), "-f", "null", "-"});
    // At a fifth of real time, as seen on a loaded machine, with its start-up.
    ToolResult r = runTool(argv, {std::chrono::seconds(10 * seconds + 30), true});
    Played p;
    p.ok = r.ok();
    std::istringstream lines(r.out);
    const std::regex progress(R"re([a-z_0-9]+=.*)re");
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_match(line, progress)) {
        p.errors += line + "\n";
      } else if (line.rfind("frame=", 0) == 0) {
        p.frames = std::stoi(line.substr(6));
      }
    }
    p.report = readFile(report);
    std::istringstream log(p.report);
    const std::regex asked(R"re(DASH request for url '[^']*/tracks-v\d+/time-(\d+)\.(cenc\.)?mp4')re");
    for (std::string line; std::getline(log, line);) {
      std::smatch m;
      if (std::regex_search(line, m, asked)) p.video.push_back(std::stoull(m[1]));
      if (line.find("Failed to open") != std::string::npos || line.find("HTTP error") != std::string::npos)
        p.failed += line + "\n";
    }
    return p;
  }
  // The checks of a play of `seconds` (see play).
  void expectPlayed(const Played& played, int seconds) {
    SCOPED_TRACE(played.report + edgeLog());
    EXPECT_TRUE(played.ok) << played.errors;
    EXPECT_EQ(played.errors, "");
    EXPECT_GE(played.frames, 25 * seconds);
    EXPECT_EQ(played.failed, "");
    ASSERT_GE(played.video.size(), static_cast<size_t>(seconds));
    for (size_t i = 1; i < played.video.size(); ++i) EXPECT_GT(played.video[i], played.video[i - 1]) << i;
  }

  edgecast::testsupport::KeyServiceStandIn keyService;
  TempDir dir;
  std::string vault, edge;
  int vaultHttp = 0, vaultPush = 0, edgeHttp = 0;
  std::unique_ptr<Process> vaultProcess, edgeProcess;
  uint64_t t0 = 0;
  std::thread pusher;
  std::mutex mutex;
  std::condition_variable_any wake;
  bool stopping = false;
  std::atomic<int> pushed{0};
};

TEST_F(EdgecastDash, LiveManifestAdvancesItsSegmentsAnswerAndFfmpegPlaysIt) {
  // edgecast learns where the resource is at its next storage refresh.
  HttpAnswer first;
  ASSERT_TRUE(waitUntil([&] { return (first = get("/cam1/index.mpd")).status == 200; }, 10s)) << first.body << edgeLog();
  const int seen = pushed.load();
  ASSERT_TRUE(waitUntil([&] { return pushed.load() > seen; }, 5s));
  HttpAnswer second;
  ASSERT_TRUE(waitUntil(
      [&] { return (second = get("/cam1/index.mpd")).status == 200 && lastTime(second.body) > lastTime(first.body); },
      5s))
      << first.body << second.body;
  EXPECT_EQ(lastTime(second.body) - lastTime(first.body) >= 10000, true);
  auto lint = runTool({"xmllint", "--noout", second.bodyFile}, {20s, true});
  EXPECT_TRUE(lint.ok()) << lint.out;

  const std::set<std::string> paths = segmentPaths(second.body);
  ASSERT_GE(paths.size(), 2u * 5u) << second.body;  // per track an init and at least four segments
  for (const std::string& path : paths) {
    HttpAnswer segment = get("/cam1/" + path);
    EXPECT_EQ(segment.status, 200) << path;
    EXPECT_FALSE(segment.body.empty()) << path;
  }

  expectPlayed(play("/cam1/index.mpd", 3), 3);
}

TEST_F(EdgecastDash, TimeShiftedManifestPlaysFromItsTime) {
  const int64_t from = static_cast<int64_t>(t0 / 10000) + 1;
  const std::string path = "/cam1/time-" + std::to_string(from) + ".mpd?uuid=player1";
  const int64_t sessionStart = std::time(nullptr);  // at or before the session's first request
  HttpAnswer mpd;
  ASSERT_TRUE(waitUntil([&] { return (mpd = get(path)).status == 200; }, 10s)) << mpd.body << edgeLog();
  // The window starts at the asked time, and segment time t was live at
  // availabilityStartTime + t: an availability start that lies before now by the shift.
  EXPECT_NE(mpd.body.find("<S t=\"" + std::to_string(from * 10000) + "\""), std::string::npos) << mpd.body;
  EXPECT_EQ(mpd.body.find("availabilityStartTime=\"1970-01-01T00:00:00.000Z\""), std::string::npos);
  // The window ends at "now" on the shifted clock, as a live window does: every segment it
  // lists is out (a player waits for segments whose availability lies ahead).
  const auto now = static_cast<int64_t>(std::time(nullptr)) * 10000;
  const int64_t end = availabilityStart(mpd.body) + static_cast<int64_t>(windowEnd(mpd.body));
  EXPECT_LE(end, now + 10000) << mpd.body;
  EXPECT_GE(end, now - 30000) << mpd.body;

  const Played played = play(path, 3);
  expectPlayed(played, 3);
  // The session's window moves on with the wall clock, never faster: ffmpeg at its start asks
  // for no segment past the position plus the one it reads ahead (a second of rounding more).
  if (!played.video.empty()) {
    const int64_t elapsed = std::time(nullptr) - sessionStart;
    EXPECT_LE(played.video.back(), static_cast<uint64_t>(from + elapsed + 2) * 10000) << played.report;
  }
}

// VLC 3 reloads a live MPD no more often than every 5 s, whatever its update period says, and
// numbers the segments of each reload on from those it knew: segments that entered and left
// the window between two reloads are jumped over. cam1's own window is 4 one-second segments;
// VLC plays its live MPD across several reloads, fetching every video segment in turn, and its
// stream does not end. (VLC's play time counts from the MPD's availability start, 1970, so a
// --run-time bound would end play at once: VLC is stopped by the test instead.)
TEST_F(EdgecastDash, VlcPlaysTheLiveManifestAcrossItsReloadsWithoutJumpingOverSegments) {
  ASSERT_EQ(missingTools({"cvlc", "setpriv"}), "");
  HttpAnswer mpd;
  ASSERT_TRUE(waitUntil([&] { return (mpd = get("/cam1/index.mpd")).status == 200; }, 10s)) << mpd.body << edgeLog();

  // VLC refuses to run as root: then it runs as nobody, with a home of its own.
  TempDir home("vexa-vlc-home");
  fs::permissions(home.path(), fs::perms::all);
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.insert(argv.end(), {"env", "HOME=" + home.str(), "cvlc", "--intf", "dummy", "--vout", "dummy", "--aout", "dummy",
                           "--play-and-exit", "-vvv",
                           "http://127.0.0.1:" + std::to_string(edgeHttp) + "/cam1/index.mpd"});
  constexpr size_t kReloads = 5;  // about 25 s of play
  std::string log;
  {
    Process vlc(argv, dir.file("vlc.log"));
    ASSERT_TRUE(vlc.started());
    // The first reload comes as VLC opens the MPD; the others at least 5 s apart. A stream
    // that ends ends VLC (--play-and-exit).
    waitUntil([&] { return !vlc.running() || countOf(vlc.log(), "Updated MPD") >= kReloads + 1; }, 90s);
    EXPECT_TRUE(vlc.running()) << "VLC ended";
    vlc.signal(SIGTERM);
    vlc.wait(10s);
    log = vlc.ownLog();
  }
  ASSERT_GE(countOf(log, "Updated MPD"), kReloads + 1) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);

  // The video segments VLC asked for: one after the other, none left out.
  std::set<uint64_t> times;
  const std::regex get(R"re(GET /cam1/tracks-v1/time-(\d+)\.mp4 )re");
  for (std::sregex_iterator it(log.begin(), log.end(), get), end; it != end; ++it) times.insert(std::stoull((*it)[1]));
  ASSERT_GE(times.size(), 20u) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  std::string jumps;
  for (auto it = std::next(times.begin()); it != times.end(); ++it)
    if (*it - *std::prev(it) != 10000) jumps += std::to_string(*std::prev(it)) + " -> " + std::to_string(*it) + "\n";
  EXPECT_EQ(jumps, "");
  // Every answer VLC had was a success, and its input of the MPD never reached an end (VLC's
  // own media library, read before, ends with the same line).
  EXPECT_EQ(countOf(log, "HTTP/1.1 4"), 0u);
  EXPECT_EQ(countOf(log, "HTTP/1.1 5"), 0u);
  const size_t input = log.find("Creating an input for 'index.mpd'");
  ASSERT_NE(input, std::string::npos);
  EXPECT_EQ(log.find("EOF reached", input), std::string::npos);
}

// ffmpeg's DASH demuxer passes no key to the segments it reads, so the 'cenc' segments the
// MPD names are read one at a time behind their init segment: decrypted with the key they
// give the pictures and sound of the same segment of the clear resource.
TEST_F(EdgecastDash, CommonEncryptedManifestNamesSegmentsThatPlayWithTheKey) {
  HttpAnswer mpd;
  ASSERT_TRUE(waitUntil([&] { return (mpd = get("/drm1/index.mpd")).status == 200; }, 10s)) << mpd.body << edgeLog();
  EXPECT_NE(mpd.body.find("cenc:default_KID=\"10325476-98ba-dcfe-0123-456789abcdef\""), std::string::npos)
      << mpd.body;
  auto lint = runTool({"xmllint", "--noout", mpd.bodyFile}, {20s, true});
  EXPECT_TRUE(lint.ok()) << lint.out;
  // The clear resource is known to edgecast once a manifest of it was asked for.
  ASSERT_EQ(get("/cam1/index.mpd").status, 200);

  auto fetch = [&](const std::string& path) {
    HttpAnswer a = get(path);
    EXPECT_EQ(a.status, 200) << path << edgeLog();
    return a.body;
  };
  // `seekable` false: ffmpeg reads the file as a stream, each moof when its samples come.
  auto frames = [&](const std::string& bytes, const std::string& keyHex, bool seekable = true) {
    writeFile(dir.file("play.mp4"), bytes);
    // Quiet: without the key the decoder's complaints are expected; the hashes judge.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "quiet"};
    if (!seekable) argv.insert(argv.end(), {"-seekable", "0"});
    if (!keyHex.empty()) argv.insert(argv.end(), {"-decryption_key", keyHex});
    argv.insert(argv.end(), {"-i", dir.file("play.mp4"), "-f", "framemd5", "-"});
    std::vector<std::string> hashes;
    std::istringstream lines(runTool(argv).out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
  };
  auto clearOf = [](std::string path) { return path.erase(path.find(".cenc"), 5); };

  int checked = 0;
  for (const std::string track : {"tracks-v1/", "tracks-a2/"}) {
    std::string init;
    std::vector<std::string> media;
    for (const std::string& path : segmentPaths(mpd.body)) {
      if (path.rfind(track, 0) != 0) continue;
      if (path.find(".cenc.init.mp4") != std::string::npos) init = path;
      else media.push_back(path);
    }
    ASSERT_FALSE(init.empty()) << mpd.body;
    ASSERT_GE(media.size(), 3u) << mpd.body;
    const std::string protectedInit = fetch("/drm1/" + init), clearInit = fetch("/cam1/" + clearOf(init));
    std::string protectedAll = protectedInit, clearAll = clearInit;
    for (const std::string& path : media) {
      SCOPED_TRACE(path);
      ASSERT_NE(path.find(".cenc.mp4"), std::string::npos);
      const std::string protectedPart = fetch("/drm1/" + path), clearPart = fetch("/cam1/" + clearOf(path));
      const auto expected = frames(clearInit + clearPart, "");
      ASSERT_GE(expected.size(), 20u);  // a second of pictures or of sound frames
      EXPECT_EQ(frames(protectedInit + protectedPart, kKeyHex), expected);
      EXPECT_NE(frames(protectedInit + protectedPart, ""), expected);
      protectedAll += protectedPart;
      clearAll += clearPart;
      ++checked;
    }
    // All of them one after the other behind the init segment, as a player appends them
    // (the names sort by time), read as a stream: reading a file, ffmpeg (5.1) parses
    // moofs ahead and then decrypts earlier samples with the encryption info of the moof
    // it parsed last.
    EXPECT_EQ(frames(protectedAll, kKeyHex, false), frames(clearAll, "", false)) << track;
  }
  EXPECT_GE(checked, 6);
  EXPECT_EQ(keyService.requests(), 1);
}

}  // namespace
