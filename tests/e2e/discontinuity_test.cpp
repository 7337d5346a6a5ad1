// Source restarts through the whole road: where a source's timestamps start over, the
// playlists edgecast writes carry EXT-X-DISCONTINUITY at that segment, and ffmpeg reads
// across it without stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <thread>

#include "tests/e2e/road.h"
#include "tests/support/paced_udp.h"

namespace {

using namespace e2e;

// The segment names of a media playlist in order, "#EXT-X-DISCONTINUITY" where it stands.
std::vector<std::string> playlistShape(const std::string& playlist) {
  std::vector<std::string> shape;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line == "#EXT-X-DISCONTINUITY" || (!line.empty() && line[0] != '#')) shape.push_back(line);
  }
  return shape;
}

// What ffmpeg read: its exit code, the video frames it decoded and its error output.
struct Read {
  int code = -1;
  int frames = 0;
  std::string errors;
};
// What an ffmpeg run that wrote a frame list to `frames` read.
Read framesRead(int code, std::string errors, const std::string& frames) {
  Read read;
  read.code = code;
  read.errors = std::move(errors);
  std::istringstream lines(readFile(frames));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') ++read.frames;
  return read;
}

// Decoded video frames of what ffmpeg reads from `url` within `seconds` of media.
Read readWithFfmpeg(TempDir& dir, const std::string& url, int seconds, bool fromStart) {
  static int runs = 0;
  const std::string frames = dir.file("frames" + std::to_string(++runs) + ".txt");
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-v", "error"};
  if (fromStart) argv.insert(argv.end(), {"-live_start_index", "0"});
  argv.insert(argv.end(), {"-i", url, "-dts_delta_threshold", "1", "-t", std::to_string(seconds), "-map", "0:v:0", "-f", "framemd5", frames});
  auto [code, errors] = runLogged(argv, frames + ".log", std::chrono::seconds(60));
  return framesRead(code, errors, frames);
}

// ffmpeg reads the segments of one playlist answer, as they were listed, to their end. A
// time-shifted window moves on with the wall clock, so a player reading it as live may find
// its oldest segments gone when a loaded machine makes it slow; this reads what was listed.
Read readListedWithFfmpeg(TempDir& dir, const std::string& playlist, const std::string& base) {
  static int runs = 0;
  std::string listed;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#EXT-X-PLAYLIST-TYPE", 0) == 0 || line == "#EXT-X-ENDLIST") continue;
    listed += (!line.empty() && line[0] != '#' ? base + line : line) + "\n";
  }
  listed += "#EXT-X-ENDLIST\n";
  const std::string path = dir.file("listed" + std::to_string(++runs) + ".m3u8");
  writeFile(path, listed);
  const std::string frames = path + ".frames";
  auto [code, errors] = runLogged({"ffmpeg", "-nostdin", "-y", "-v", "error", "-protocol_whitelist", "file,http,tcp",
                                   "-i", path, "-dts_delta_threshold", "1", "-map", "0:v:0", "-f", "framemd5", frames},
                                  frames + ".log", std::chrono::seconds(60));
  return framesRead(code, errors, frames);
}

class SourceRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Road::programsBuilt()) << "the programs are not built";
    ASSERT_EQ(missingTools({"curl", "ffmpeg", "xmllint"}), "");
  }
  TempDir dir;
  Road road{dir};
};

// A pusher whose packager restarted: a new init segment, then fragments whose decode times
// start over from 0. The TS and the fMP4 playlists mark the first fragment after it.
TEST_F(SourceRestart, PushedFragmentsWhoseDecodeTimesStartOver) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
  const uint64_t restart = t0 + 100000;  // ten seconds on: a new source session in the storage
  {
    PushSender pusher(road.pushPort);
    ASSERT_TRUE(pusher.connected());
    // The sender keeps one session id, so the second session's sequence numbers go on
    // from the first's (as the storage numbers a new session).
    uint32_t sequence = 0;
    for (uint64_t session : {t0, restart}) {
      ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, session, 0, "init.mp4"));
      for (uint32_t i = 0; i < 3; ++i) {
        const std::string segment = "seg-" + std::to_string(i) + ".m4s";
        ++sequence;
        ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", sequence, session + i * 10000, 10000, segment));
      }
    }
  }
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam1"); }, 10s)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])")) << road.logs();

  auto name = [](uint64_t t, const char* extension) { return "time-" + std::to_string(t) + extension; };
  // The live window (the newest complete segments) holds the restart.
  const std::vector<std::string> expected{name(t0 + 10000, ".ts"), name(t0 + 20000, ".ts"), "#EXT-X-DISCONTINUITY",
                                          name(restart, ".ts"), name(restart + 10000, ".ts")};
  HttpAnswer ts;
  ASSERT_TRUE(waitUntil([&] { return (ts = road.get("/cam1/tracks-v1a2/index.m3u8")).status == 200; }, 15s))
      << ts.status << ts.body << road.logs();
  EXPECT_EQ(playlistShape(ts.body), expected) << ts.body;
  for (const auto& segment : playlistShape(ts.body)) {
    if (segment[0] == '#') continue;
    HttpAnswer bytes = road.get("/cam1/tracks-v1a2/" + segment);
    EXPECT_EQ(bytes.status, 200) << segment << " " << bytes.body.substr(0, 200);
  }
  EXPECT_EQ(ts.body.find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos) << ts.body;

  // fMP4: the new session's init segment follows the tag and the date of the segment after it.
  HttpAnswer fmp4 = road.get("/cam1/tracks-v1/index.fmp4.m3u8");
  ASSERT_EQ(fmp4.status, 200) << fmp4.body;
  const size_t tag = fmp4.body.find("#EXT-X-DISCONTINUITY\n");
  ASSERT_NE(tag, std::string::npos) << fmp4.body;
  const size_t date = fmp4.body.find("#EXT-X-PROGRAM-DATE-TIME:", tag);
  EXPECT_EQ(date, tag + 21) << fmp4.body;
  EXPECT_EQ(fmp4.body.find("#EXT-X-MAP:URI=\"" + name(restart, ".init.mp4") + "\""), fmp4.body.find('\n', date) + 1)
      << fmp4.body;

  // DASH: the live MPD starts a second Period at the restart, with the new session's init
  // segment, and every segment it names is served.
  HttpAnswer mpd = road.get("/cam1/index.mpd");
  ASSERT_EQ(mpd.status, 200) << mpd.body << road.logs();
  ASSERT_NE(mpd.body.find("<Period start=\"PT0S\" id=\"1\">"), std::string::npos) << mpd.body;
  ASSERT_NE(mpd.body.find("id=\"2\">"), std::string::npos) << mpd.body;
  EXPECT_NE(mpd.body.find(name(restart, ".init.mp4")), std::string::npos) << mpd.body;
  EXPECT_NE(mpd.body.find("presentationTimeOffset=\"" + std::to_string(restart) + "\""), std::string::npos) << mpd.body;
  writeFile(dir.file("live.mpd"), mpd.body);
  EXPECT_TRUE(runTool({"xmllint", "--noout", dir.file("live.mpd")}).ok()) << mpd.body;
  for (uint64_t t : {t0 + 20000, restart}) {
    EXPECT_EQ(road.get("/cam1/tracks-v1/" + name(t, ".mp4")).status, 200) << t;
    EXPECT_EQ(road.get("/cam1/tracks-a2/" + name(t, ".mp4")).status, 200) << t;
  }

  // ffmpeg reads the TS window from its start across the restart (its HLS reader takes no
  // new init segment in the middle of an fMP4 playlist: that form is left to the players).
  const Read read = readWithFfmpeg(dir, road.url("/cam1/tracks-v1a2/index.m3u8"), 3, true);
  EXPECT_EQ(read.code, 0) << read.errors;
  EXPECT_EQ(read.errors, "");
  EXPECT_GE(read.frames, 70) << "three seconds at 25 frames per second";
  // The new session's fMP4 segment plays behind its own init segment.
  HttpAnswer init = road.get("/cam1/tracks-v1/" + name(restart, ".init.mp4"));
  HttpAnswer media = road.get("/cam1/tracks-v1/" + name(restart, ".mp4"));
  ASSERT_EQ(init.status, 200) << init.body;
  ASSERT_EQ(media.status, 200) << media.body;
  writeFile(dir.file("restart.mp4"), init.body + media.body);
  auto [code, errors] = runLogged({"ffmpeg", "-nostdin", "-v", "error", "-i", dir.file("restart.mp4"), "-f", "null", "-"},
                                  dir.file("restart.log"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errors, "");
}

// The live window slides, one pushed segment at a time, over a packager restart, with
// segments of uneven lengths (down to 0.08 s, as from a source whose clock jumps). Every
// answer is checked: the restart's segment carries EXT-X-DISCONTINUITY while a segment
// stands before it in the window; from the answer in which it opens the window (its tag
// gone) on, EXT-X-DISCONTINUITY-SEQUENCE is 1. EXT-X-TARGETDURATION is never 0 and never
// below a listed EXTINF rounded to the nearest second.
// Two chunkvaults hold one stream (b's times 5 ms later, as a second feedtap cuts it); a lost
// the second segment. edgecast reading a lists that segment from b in the archive playlist,
// with the bytes an edgecast reading b alone serves for it, and ffmpeg reads the window
// through. With b stopped the hole keeps its number as an EXT-X-GAP entry, the segment after
// it begins a discontinuity, and the window's media sequence stays the same.
TEST_F(SourceRestart, ASegmentOneStorageLostIsListedFromTheOther) {
  TempDir dirB;
  Road b(dirB);
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(b.startVault()) << b.logs();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
  constexpr uint64_t kSkew = 50;
  // The segments `held` of the stream (1 s each), pushed with the storage's times `shift`
  // later.
  auto push = [&](Road& into, uint64_t shift, const std::vector<uint64_t>& held) {
    PushSender pusher(into.pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, t0 + shift, 0, "init.mp4"));
    uint32_t sequence = 0;
    for (uint64_t i : held) {
      const std::string media = "seg-" + std::to_string(i % 3) + ".m4s";
      ++sequence;
      ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", sequence, t0 + shift + i * 10000, 10000, media));
    }
  };
  push(road, 0, {0, 2, 3});
  push(b, kSkew, {0, 1, 2, 3});
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam1") && b.listed("cam1"); }, 10s)) << road.logs() << b.logs();
  road.moreStorages = {b.vaultHttp};
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":3}])")) << road.logs();
  ASSERT_TRUE(b.startEdge(R"([{"id":"cam1","segment_count":3}])")) << b.logs();

  auto name = [](uint64_t t) { return "time-" + std::to_string(t) + ".ts"; };
  const std::string archive = "/cam1/tracks-v1a2/time-" + std::to_string(t0 / 10000) + ".m3u8?uuid=";
  int viewers = 0;  // each request a new viewer, whose window starts at the time asked
  auto shapeOf = [&](HttpAnswer& answer) {
    const std::string viewer = "viewer" + std::to_string(++viewers);
    answer = road.get(archive + viewer);
    std::vector<std::string> shape = playlistShape(answer.body);
    for (std::string& line : shape) {  // the names without the viewer's query
      if (const size_t query = line.find("?uuid=" + viewer); query != std::string::npos) line.erase(query);
    }
    return shape;
  };
  const std::vector<std::string> filled{name(t0), name(t0 + 10000 + kSkew), name(t0 + 20000)};
  HttpAnswer playlist;
  ASSERT_TRUE(waitUntil([&] { return shapeOf(playlist) == filled; }, 20s)) << playlist.body << road.logs();
  EXPECT_EQ(playlist.body.find("#EXT-X-GAP"), std::string::npos) << playlist.body;
  const long long sequence = std::stoll(playlist.body.substr(playlist.body.find("#EXT-X-MEDIA-SEQUENCE:") + 22));

  // The segment from b: the bytes b's own edgecast serves.
  const HttpAnswer fromB = road.get("/cam1/tracks-v1a2/" + filled[1]);
  const HttpAnswer atB = b.get("/cam1/tracks-v1a2/" + filled[1]);
  EXPECT_EQ(fromB.status, 200) << fromB.body.substr(0, 200);
  EXPECT_EQ(atB.status, 200) << atB.body.substr(0, 200);
  EXPECT_FALSE(fromB.body.empty());
  EXPECT_TRUE(fromB.body == atB.body) << fromB.body.size() << " bytes against " << atB.body.size();
  HttpAnswer atOnlyB;
  ASSERT_TRUE(waitUntil([&] { return (atOnlyB = b.get(archive + "ffmpeg2")).status == 200; }, 20s)) << b.logs();
  const Read whole = readListedWithFfmpeg(dir, playlist.body, road.url("/cam1/tracks-v1a2/"));
  const Read fromOnlyB = readListedWithFfmpeg(dir, atOnlyB.body, b.url("/cam1/tracks-v1a2/"));
  EXPECT_EQ(playlistShape(atOnlyB.body).size(), filled.size()) << atOnlyB.body;
  EXPECT_EQ(whole.code, 0) << whole.errors;
  EXPECT_GT(whole.frames, 0) << whole.errors;
  EXPECT_EQ(whole.frames, fromOnlyB.frames) << whole.errors << fromOnlyB.errors;
  // The MPD lists the segment from b in one Period, and its fMP4 form is b's too.
  const std::string mpdPath = "/cam1/time-" + std::to_string(t0 / 10000) + ".mpd?uuid=";
  HttpAnswer mpd = road.get(mpdPath + "mpd1");
  ASSERT_EQ(mpd.status, 200) << mpd.body;
  EXPECT_NE(mpd.body.find("t=\"" + std::to_string(t0 + 10000 + kSkew) + "\""), std::string::npos) << mpd.body;
  EXPECT_EQ(mpd.body.find("id=\"2\">"), std::string::npos) << mpd.body;
  writeFile(dir.file("filled.mpd"), mpd.body);
  EXPECT_TRUE(runTool({"xmllint", "--noout", dir.file("filled.mpd")}).ok()) << mpd.body;
  const std::string fmp4 = "/cam1/tracks-v1/time-" + std::to_string(t0 + 10000 + kSkew) + ".mp4";
  const HttpAnswer fmp4FromB = road.get(fmp4);
  EXPECT_EQ(fmp4FromB.status, 200);
  EXPECT_TRUE(fmp4FromB.body == b.get(fmp4).body);

  // b is gone: the hole is marked, and no number moves. (The pusher is quiet: the storage
  // answers its newest segment too, whole as pushed.)
  ASSERT_TRUE(b.killVault()) << b.vaultLog();
  const std::vector<std::string> holed{name(t0), name(t0 + 10000), "#EXT-X-DISCONTINUITY", name(t0 + 20000),
                                       name(t0 + 30000)};
  ASSERT_TRUE(waitUntil([&] { return shapeOf(playlist) == holed; }, 20s)) << playlist.body << road.logs();
  EXPECT_NE(playlist.body.find("#EXT-X-GAP\n#EXTINF:1.00,\n" + name(t0 + 10000) + "?uuid="), std::string::npos)
      << playlist.body;
  EXPECT_EQ(std::stoll(playlist.body.substr(playlist.body.find("#EXT-X-MEDIA-SEQUENCE:") + 22)), sequence)
      << playlist.body;
  // The MPD begins a second Period after the hole.
  mpd = road.get(mpdPath + "mpd2");
  ASSERT_EQ(mpd.status, 200) << mpd.body;
  EXPECT_NE(mpd.body.find("id=\"2\">"), std::string::npos) << mpd.body;
  EXPECT_EQ(mpd.body.find(std::to_string(t0 + 10000 + kSkew)), std::string::npos) << mpd.body;
  // No storage holds the missing segment: it is not answered with another one.
  EXPECT_EQ(road.get("/cam1/tracks-v1a2/" + name(t0 + 10000)).status, 404);
  // ffmpeg, reading the segments that answer listed, asks for the gap's file too (404) and
  // reads on: the frames of the segments on both sides of it, three segments as the whole
  // window had.
  const Read holedRead = readListedWithFfmpeg(dir, playlist.body, road.url("/cam1/tracks-v1a2/"));
  EXPECT_EQ(holedRead.code, 0) << holedRead.errors;
  EXPECT_EQ(holedRead.frames, whole.frames) << holedRead.errors;
}

TEST_F(SourceRestart, LiveWindowSlidesOverARestart) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
  PushSender pusher(road.pushPort);
  ASSERT_TRUE(pusher.connected());
  struct Segment {
    uint64_t time;
    uint64_t duration;
    bool restart;  // the first of a new session: new init segments first
  };
  std::vector<Segment> segments;
  uint64_t at = t0;
  for (uint64_t d : {10000, 10000, 16000, 800}) segments.push_back({at, d, false}), at += d;
  at += 5000;  // the new session starts a little later
  bool first = true;
  for (uint64_t d : {10000, 800, 10000, 14000, 10000, 10000, 10000}) segments.push_back({at, d, first}), at += d, first = false;
  const uint64_t restart = segments[4].time;

  uint32_t sequence = 0;
  auto push = [&](const Segment& s) {
    if (sequence == 0 || s.restart) {
      EXPECT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, s.time, 0, "init.mp4"));
    }
    const std::string media = "seg-" + std::to_string(sequence % 3) + ".m4s";
    ++sequence;
    EXPECT_TRUE(pushVideoAndAudio(pusher, "cam1", sequence, s.time, s.duration, media));
  };
  push(segments[0]);
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam1"); }, 10s)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":3}])")) << road.logs();

  // A segment is listed once the next one has arrived, or once the pusher has been quiet
  // for a while: each one pushed is waited for as the newest listed.
  const std::string restartName = "time-" + std::to_string(restart);
  for (size_t i = 1; i < segments.size(); ++i) {
    push(segments[i]);
    if (i < 4) continue;
    const Segment& listed = segments[i];
    const std::string newest = "time-" + std::to_string(listed.time);
    for (const char* path : {"/cam1/tracks-v1a2/index.m3u8", "/cam1/tracks-v1/index.fmp4.m3u8"}) {
      SCOPED_TRACE(std::string(path) + " after " + newest);
      HttpAnswer answer;
      std::vector<std::string> shape;
      ASSERT_TRUE(waitUntil(
          [&] {
            answer = road.get(path);
            shape = playlistShape(answer.body);
            return answer.status == 200 && !shape.empty() && shape.back().rfind(newest, 0) == 0;
          },
          15s))
          << answer.status << answer.body << road.logs();
      const std::string& text = answer.body;
      // The target duration against every listed duration.
      const size_t target = text.find("#EXT-X-TARGETDURATION:");
      ASSERT_NE(target, std::string::npos) << text;
      const int targetDuration = std::stoi(text.substr(target + 22));
      EXPECT_GE(targetDuration, 1) << text;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#EXTINF:", 0) == 0) {
          EXPECT_GE(targetDuration, static_cast<int>(std::lround(std::stod(line.substr(8))))) << text;
        }
      }
      // Where the restart stands decides the tag and the count.
      const auto restartAt = std::find_if(shape.begin(), shape.end(),
                                          [&](const std::string& s) { return s.rfind(restartName, 0) == 0; });
      const bool tagged = restartAt != shape.end() && restartAt != shape.begin() && *(restartAt - 1) == "#EXT-X-DISCONTINUITY";
      const bool inside = restartAt != shape.end() && restartAt != shape.begin();
      const bool gone = restart <= listed.time && !inside;  // opens the window or left it
      EXPECT_EQ(tagged, inside) << text;
      EXPECT_EQ(std::count(shape.begin(), shape.end(), "#EXT-X-DISCONTINUITY"), inside ? 1 : 0) << text;
      if (gone) {
        EXPECT_NE(text.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos) << text;
      }
    }
  }

  // A second edgecast, started once the restart has left the window (as an edge restarted
  // behind a balancer), gives the same window the same count, and the MPD the same Periods,
  // as the edge that listed it. It is asked first for windows wholly after the restart, then
  // for a time-shifted one that holds it, then for the live one again: the count of the live
  // window never moves.
  // Ten more seconds of the new session: the MPD's window (10 s) then begins after the
  // restart as well.
  for (int i = 0; i < 11; ++i) {
    segments.push_back({at, 10000, false});
    at += 10000;
    push(segments.back());
  }
  const std::string newest = "time-" + std::to_string(segments.back().time);
  HttpAnswer caughtUp;
  ASSERT_TRUE(waitUntil(
      [&] {
        caughtUp = road.get("/cam1/tracks-v1a2/index.m3u8");
        return caughtUp.body.find(newest) != std::string::npos;
      },
      15s))
      << caughtUp.body << road.logs();
  TempDir edgeDir;
  Road second(edgeDir);
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(R"([{"id":"cam1","segment_count":3}])")) << second.logs();
  const std::string shifted = "/cam1/tracks-v1a2/time-" + std::to_string(restart / 10000 - 1) + ".m3u8";
  // The MPD first: its Periods (ids, starts) are the listing edge's.
  auto periods = [](const std::string& mpd) {
    std::vector<std::string> lines;
    for (size_t at = mpd.find("<Period "); at != std::string::npos; at = mpd.find("<Period ", at + 1))
      lines.push_back(mpd.substr(at, mpd.find('>', at) - at));
    return lines;
  };
  HttpAnswer freshMpd;
  ASSERT_TRUE(waitUntil([&] { return (freshMpd = second.get("/cam1/index.mpd")).status == 200; }, 15s))
      << freshMpd.body << second.logs();
  const HttpAnswer listedMpd = road.get("/cam1/index.mpd");
  EXPECT_EQ(periods(freshMpd.body), periods(listedMpd.body)) << freshMpd.body << listedMpd.body;
  EXPECT_EQ(periods(listedMpd.body).size(), 1u) << listedMpd.body;
  char restartPeriod[64];
  std::snprintf(restartPeriod, sizeof(restartPeriod), "<Period start=\"PT%llu.%03lluS\" id=\"2\"",
                static_cast<unsigned long long>(restart / 10000), static_cast<unsigned long long>(restart % 10000 / 10));
  EXPECT_NE(listedMpd.body.find(restartPeriod), std::string::npos) << listedMpd.body;
  for (const char* path : {"/cam1/tracks-v1a2/index.m3u8", "/cam1/tracks-v1/index.fmp4.m3u8"}) {
    SCOPED_TRACE(path);
    const HttpAnswer listed = road.get(path);
    HttpAnswer fresh;
    ASSERT_TRUE(waitUntil([&] { return (fresh = second.get(path)).status == 200; }, 15s)) << fresh.body << second.logs();
    EXPECT_EQ(playlistShape(fresh.body), playlistShape(listed.body)) << fresh.body << listed.body;
    EXPECT_NE(listed.body.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << listed.body;
    EXPECT_NE(fresh.body.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << fresh.body << second.logs();
  }
  const HttpAnswer window = second.get(shifted);
  ASSERT_EQ(window.status, 200) << window.body;
  EXPECT_NE(window.body.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << window.body;
  EXPECT_EQ(window.body.find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos) << window.body;
  const HttpAnswer again = second.get("/cam1/tracks-v1a2/index.m3u8");
  EXPECT_NE(again.body.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << again.body;
}

// A hole every storage lost (the source itself stopped for two segments, its clock going on)
// is counted as a source restart is: by an edgecast that was not asked for the resource
// while the hole passed through the window, and by one started after it had left.
TEST_F(SourceRestart, AHoleNoStorageFillsIsCountedByEveryEdge) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 600) * 10000;
  PushSender pusher(road.pushPort);
  ASSERT_TRUE(pusher.connected());
  ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, t0, 0, "init.mp4"));
  auto push = [&](uint32_t i) {
    const std::string media = "seg-" + std::to_string(i % 3) + ".m4s";
    EXPECT_TRUE(pushVideoAndAudio(pusher, "cam1", i + 1, t0 + i * 10000, 10000, media));
  };
  auto name = [&](uint32_t i) { return "time-" + std::to_string(t0 + i * 10000) + ".ts"; };
  // A live playlist that lists the segment (the newest pushed is listed once the pusher has
  // been quiet for a while).
  auto listing = [](Road& edge, const std::string& segment) {
    HttpAnswer answer;
    const bool listed = waitUntil(
        [&] {
          answer = edge.get("/cam1/tracks-v1a2/index.m3u8");
          return answer.status == 200 && answer.body.find(segment) != std::string::npos;
        },
        15s);
    EXPECT_TRUE(listed) << segment << "\n" << answer.status << answer.body << edge.logs();
    return answer.body;
  };
  for (uint32_t i = 0; i < 6; ++i) push(i);
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam1"); }, 10s)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":3}])")) << road.logs();
  const std::string before = listing(road, name(5));
  EXPECT_EQ(before.find("#EXT-X-DISCONTINUITY"), std::string::npos) << before;

  // Segments 6 and 7 never come; nobody asks the edgecast while the hole passes.
  for (uint32_t i = 8; i < 14; ++i) push(i);
  const std::string after = listing(road, name(13));
  EXPECT_EQ(playlistShape(after), (std::vector<std::string>{name(11), name(12), name(13)})) << after;
  EXPECT_NE(after.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << after << road.logs();

  TempDir edgeDir;
  Road second(edgeDir);
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(R"([{"id":"cam1","segment_count":3}])")) << second.logs();
  const std::string fresh = listing(second, name(13));
  EXPECT_EQ(playlistShape(fresh), playlistShape(after)) << fresh;
  EXPECT_NE(fresh.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << fresh << second.logs();
}

// One pusher into one chunkvault, numbered by the cell of a 1 s grid as an ingest numbers
// it, read by two edgecasts. A jittery source first (keyframes a little off the grid, one
// segment of 1.5 s): the live playlist's EXT-X-TARGETDURATION rises once to cover it and
// does not come down while the window slides on (the stream goes on for less than a
// minute). Then the source stops for 2 s and restarts (a new source session, which the
// storage numbers by its grid cell, leaving two numbers out):
// the live window lists the restart as one EXT-X-DISCONTINUITY with no EXT-X-GAP (lasting
// three of the raised target), and an edgecast started while the restart is in the window
// lists the same segments under the same media sequence.
TEST_F(SourceRestart, ARestartOfAGridNumberedSourceIsOneDiscontinuityWithoutGapEntriesOnBothEdges) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t cell = static_cast<uint64_t>(std::time(nullptr) - 600);  // the first cell, in seconds
  PushSender pusher(road.pushPort);
  ASSERT_TRUE(pusher.connected());
  struct Segment {
    uint64_t time;  // ticks
    uint64_t duration;
    bool restart;
  };
  std::vector<Segment> segments;
  // Starts from the first cell's, in ticks: keyframes up to 0.1 s off the grid, and a 1.5 s
  // segment from cell 5.
  const std::vector<uint64_t> starts = {0, 10200, 20000, 31000, 40000, 50000, 65000, 70000, 80000, 90000, 100000, 110000};
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : 120000;
    segments.push_back({cell * 10000 + starts[i], end - starts[i], false});
  }
  const size_t restart = segments.size();
  for (uint64_t k = 0; k < 6; ++k) segments.push_back({(cell + 14 + k) * 10000, 10000, k == 0});
  size_t pushed = 0;
  auto push = [&] {
    const Segment& s = segments[pushed];
    if (pushed == 0 || s.restart) {
      EXPECT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, s.time, 0, "init.mp4"));
    }
    // The storage's number: the grid cell the segment starts in.
    const auto number = static_cast<uint32_t>(s.time / 10000);
    EXPECT_TRUE(pushVideoAndAudio(pusher, "cam1", number, s.time, s.duration, "seg-" + std::to_string(pushed % 3) + ".m4s"));
    ++pushed;
  };
  push();
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam1"); }, 10s)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])")) << road.logs();
  const std::string live = "/cam1/tracks-v1a2/index.m3u8";
  auto name = [&](size_t i) { return "time-" + std::to_string(segments[i].time) + ".ts"; };
  // The live playlist of `edge` once it lists segment `i` as its newest.
  auto listing = [&](Road& edge, const std::string& path, size_t i) {
    HttpAnswer answer;
    const std::string newest = name(i).substr(0, name(i).size() - 3);
    const bool listed = waitUntil(
        [&] {
          answer = edge.get(path);
          const auto shape = playlistShape(answer.body);
          return answer.status == 200 && !shape.empty() && shape.back().rfind(newest, 0) == 0;
        },
        15s);
    EXPECT_TRUE(listed) << path << " " << newest << "\n" << answer.status << answer.body << edge.logs();
    return answer.body;
  };
  auto targetOf = [](const std::string& text) {
    const size_t at = text.find("#EXT-X-TARGETDURATION:");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 22));
  };

  std::vector<int> targets;
  while (pushed < restart) {
    push();
    // The storage's newest segment, listed once the pusher has been quiet for a while.
    const std::string text = listing(road, live, pushed - 1);
    targets.push_back(targetOf(text));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("#EXTINF:", 0) == 0) {
        EXPECT_GE(targets.back(), std::lround(std::stod(line.substr(8)))) << text;
      }
  }
  // 1 until the 1.5 s segment is listed, then 2, also once it has left the window.
  std::vector<int> expected(targets.size(), 2);
  std::fill(expected.begin(), expected.begin() + 4, 1);
  EXPECT_EQ(targets, expected);

  // The restart, with two segments of the new session after it: a window of three targets
  // of 2 s, six segments of 1 s where the count is four.
  while (pushed < restart + 3) push();
  const std::string across = listing(road, live, restart + 2);
  EXPECT_EQ(across.find("#EXT-X-GAP"), std::string::npos) << across;
  const std::vector<std::string> shape = playlistShape(across);
  EXPECT_EQ(shape, (std::vector<std::string>{name(restart - 3), name(restart - 2), name(restart - 1),
                                             "#EXT-X-DISCONTINUITY", name(restart), name(restart + 1),
                                             name(restart + 2)}))
      << across;

  TempDir edgeDir;
  Road second(edgeDir);
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(R"([{"id":"cam1","segment_count":4}])")) << second.logs();
  auto mediaSequence = [](const std::string& text) {
    const size_t at = text.find("#EXT-X-MEDIA-SEQUENCE:");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  for (const std::string& path : {live, std::string("/cam1/tracks-v1/index.fmp4.m3u8")}) {
    SCOPED_TRACE(path);
    const std::string first = listing(road, path, restart + 2);
    const std::string fresh = listing(second, path, restart + 2);
    for (const std::string* text : {&first, &fresh}) {
      EXPECT_EQ(text->find("#EXT-X-GAP"), std::string::npos) << *text;
      const std::vector<std::string> lines = playlistShape(*text);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "#EXT-X-DISCONTINUITY"), 1)
          << *text;
    }
    EXPECT_EQ(playlistShape(fresh), playlistShape(first)) << fresh << first;
    EXPECT_FALSE(mediaSequence(first).empty()) << first;
    EXPECT_EQ(mediaSequence(fresh), mediaSequence(first)) << fresh << first;
  }
}

// One pusher into one chunkvault, numbered by the cell of a 1 s grid, whose source stopped
// for two cells with its clock going on (a hole of one source session that nothing fills):
// no live playlist lists a gap entry for it; the window stays before the hole until the side
// after it lasts three target durations, then begins after the hole, under the grid's
// numbers, and an edgecast that listed the segments before it and one started after it give
// the same media sequence and discontinuity sequence.
TEST_F(SourceRestart, AHoleNothingFillsInAGridNumberedSourceIsNeverAGapEntry) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t cell = static_cast<uint64_t>(std::time(nullptr) - 600);
  PushSender pusher(road.pushPort);
  ASSERT_TRUE(pusher.connected());
  ASSERT_TRUE(pushVideoAndAudio(pusher, "cam1", 0, cell * 10000, 0, "init.mp4"));
  auto push = [&](uint64_t k) {
    const uint64_t t = (cell + k) * 10000;
    EXPECT_TRUE(pushVideoAndAudio(pusher, "cam1", static_cast<uint32_t>(cell + k), t, 10000,
                                  "seg-" + std::to_string(k % 3) + ".m4s"));
  };
  auto name = [&](uint64_t k) { return "time-" + std::to_string((cell + k) * 10000) + ".ts"; };
  const std::string live = "/cam1/tracks-v1a2/index.m3u8";
  auto listing = [&](Road& edge, uint64_t k) {
    HttpAnswer answer;
    const bool listed = waitUntil(
        [&] {
          answer = edge.get(live);
          const auto shape = playlistShape(answer.body);
          return answer.status == 200 && !shape.empty() && shape.back() == name(k);
        },
        15s);
    EXPECT_TRUE(listed) << name(k) << "\n" << answer.status << answer.body << edge.logs();
    return answer.body;
  };
  auto line = [](const std::string& text, const std::string& tag) {
    const size_t at = text.find(tag);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  for (uint64_t k = 0; k < 7; ++k) push(k);
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam1"); }, 10s)) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])")) << road.logs();
  listing(road, 5);
  push(7);
  listing(road, 6);
  // Cells 8 and 9 never come.
  for (uint64_t k = 10; k < 13; ++k) push(k);
  const std::string after = listing(road, 12);
  EXPECT_EQ(after.find("#EXT-X-GAP"), std::string::npos) << after;
  EXPECT_EQ(playlistShape(after), (std::vector<std::string>{name(10), name(11), name(12)})) << after;
  EXPECT_EQ(line(after, "#EXT-X-MEDIA-SEQUENCE:"), "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(cell + 10)) << after;

  TempDir edgeDir;
  Road second(edgeDir);
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(R"([{"id":"cam1","segment_count":4}])")) << second.logs();
  const std::string fresh = listing(second, 12);
  EXPECT_EQ(fresh.find("#EXT-X-GAP"), std::string::npos) << fresh;
  EXPECT_EQ(playlistShape(fresh), playlistShape(after)) << fresh;
  EXPECT_EQ(line(fresh, "#EXT-X-MEDIA-SEQUENCE:"), line(after, "#EXT-X-MEDIA-SEQUENCE:")) << fresh;
  EXPECT_EQ(line(fresh, "#EXT-X-DISCONTINUITY-SEQUENCE:"), line(after, "#EXT-X-DISCONTINUITY-SEQUENCE:"))
      << fresh << after;
}

// One pusher into one chunkvault, numbered by the cells of a 1 s grid, of two resources that
// each lose one fragment of one track alone (cam1 its audio, cam2 its video; the other track
// whole), as a storage killed between the two tracks' fragments does. The video and audio
// renditions of each fMP4 master give every segment they both list one discontinuity number
// (the window's EXT-X-DISCONTINUITY-SEQUENCE and the tags before it, which players align the
// renditions by): live as the window slides across the loss, and time-shifted across it and
// after it, on the edge that saw the loss and on one started after it. The audio's own lost
// fragment breaks no time line; the video's lost one breaks the audio's too.
TEST_F(SourceRestart, AFragmentLostOnOneTrackAloneGivesTheRenditionsOneDiscontinuityCount) {
  struct Case {
    std::string rid;
    uint16_t lostTrack;  // 1 video, 2 audio
  };
  const std::vector<Case> cases = {{"cam1", 2}, {"cam2", 1}};
  constexpr uint64_t kLoss = 6;  // the cell whose fragment one track lacks
  constexpr uint64_t kCells = 12;
  ASSERT_TRUE(road.startVault()) << road.logs();
  const uint64_t cell = static_cast<uint64_t>(std::time(nullptr) - 600);
  PushSender pusher(road.pushPort);
  ASSERT_TRUE(pusher.connected());
  for (const Case& c : cases) ASSERT_TRUE(pushVideoAndAudio(pusher, c.rid, 0, cell * 10000, 0, "init.mp4"));
  auto push = [&](uint64_t k) {
    const uint64_t t = (cell + k) * 10000;
    const std::string media = "seg-" + std::to_string(k % 3) + ".m4s";
    for (const Case& c : cases) {
      if (k != kLoss || c.lostTrack != 1) {
        EXPECT_TRUE(pusher.push(c.rid, 1, static_cast<uint32_t>(cell + k), t, 10000, fixture("h264_baseline", media)));
      }
      if (k != kLoss || c.lostTrack != 2) {
        EXPECT_TRUE(pusher.push(c.rid, 2, static_cast<uint32_t>(cell + k), t, 10000, fixture("aac_lc", media)));
      }
    }
  };
  auto name = [&](uint64_t k) { return "time-" + std::to_string((cell + k) * 10000) + ".mp4"; };
  // The discontinuity number of every segment a playlist lists, by name (without a query).
  auto numbers = [](const std::string& text) {
    std::map<std::string, int> numbered;
    const MediaPlaylist playlist = readMediaPlaylist(text);
    int number = static_cast<int>(playlist.discontinuitySequence);
    for (const MediaPlaylist::Entry& entry : playlist.entries) {
      if (entry.discontinuityBefore) ++number;
      numbered[entry.uri.substr(0, entry.uri.find('?'))] = number;
    }
    return numbered;
  };
  // Adds the numbers of `text` to `seen`; false where a segment already there has another one.
  auto agrees = [&](std::map<std::string, int>& seen, const std::string& text) {
    bool same = true;
    for (const auto& [segment, number] : numbers(text))
      same = seen.emplace(segment, number).first->second == number && same;
    return same;
  };
  // An audio window that lists the cells on both sides of the loss: how many times it breaks
  // between them, by resource (the video lost a fragment: once; the audio: never).
  std::map<std::string, std::vector<int>> audioAcross;
  auto noteAcross = [&](const std::string& rid, const std::string& audio) {
    const std::map<std::string, int> numbered = numbers(audio);
    if (numbered.count(name(kLoss - 1)) != 0 && numbered.count(name(kLoss + 1)) != 0)
      audioAcross[rid].push_back(numbered.at(name(kLoss + 1)) - numbered.at(name(kLoss - 1)));
  };
  // The live playlist of `rendition` once it lists cell k as its newest segment.
  auto listing = [&](Road& edge, const std::string& rid, const std::string& rendition, uint64_t k) {
    HttpAnswer answer;
    const std::string path = "/" + rid + "/" + rendition + "/index.fmp4.m3u8";
    const bool listed = waitUntil(
        [&] {
          answer = edge.get(path);
          const auto shape = playlistShape(answer.body);
          return answer.status == 200 && !shape.empty() && shape.back() == name(k);
        },
        15s);
    EXPECT_TRUE(listed) << path << " " << name(k) << "\n" << answer.status << answer.body << edge.logs();
    return answer.body;
  };

  for (uint64_t k = 0; k < 4; ++k) push(k);
  ASSERT_TRUE(waitUntil([&] { return road.listed("cam1") && road.listed("cam2"); }, 10s)) << road.logs();
  const std::string resources = R"([{"id":"cam1","segment_count":4},{"id":"cam2","segment_count":4}])";
  ASSERT_TRUE(road.startEdge(resources)) << road.logs();
  for (const Case& c : cases) {
    const HttpAnswer master = road.get("/" + c.rid + "/index.fmp4.m3u8");
    ASSERT_EQ(master.status, 200) << master.body << road.logs();
    for (const char* rendition : {"tracks-v1/", "tracks-a2/"})
      EXPECT_NE(master.body.find(rendition), std::string::npos) << master.body;
  }

  // Every number each resource's windows gave a segment, on either edge.
  std::map<std::string, std::map<std::string, int>> seen;
  // Live, one cell at a time: the renditions list the same newest segment (nothing moves the
  // windows between the two answers). At the loss one track's newest is the cell before, and
  // a rendition whose track lost a fragment no storage fills lists the side before that hole
  // until the side after it lasts three target durations (cells 7-9).
  for (uint64_t k = 3; k < kCells; ++k) {
    if (k > 3) push(k);
    if (k >= kLoss && k < kLoss + 3) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rid + ", live up to cell " + std::to_string(k));
      const std::string video = listing(road, c.rid, "tracks-v1", k);
      const std::string audio = listing(road, c.rid, "tracks-a2", k);
      EXPECT_TRUE(agrees(seen[c.rid], video)) << video;
      EXPECT_TRUE(agrees(seen[c.rid], audio)) << audio << video;
      noteAcross(c.rid, audio);
    }
  }

  TempDir edgeDir;
  Road second(edgeDir);
  second.edgeStorages = {road.vaultHttp};
  ASSERT_TRUE(second.startEdge(resources)) << second.logs();
  int viewers = 0;
  for (const Case& c : cases) {
    // The edge started after the loss, asked for the audio first.
    for (const char* rendition : {"tracks-a2", "tracks-v1"}) {
      const std::string fresh = listing(second, c.rid, rendition, kCells - 1);
      EXPECT_TRUE(agrees(seen[c.rid], fresh)) << c.rid << "\n" << fresh;
    }
    // Time-shifted windows from the cell before the loss (across it, where the audio is
    // whole) and from two cells after it, each request a new viewer, whose window begins at
    // the time asked.
    for (const uint64_t from : {kLoss - 1, kLoss + 2}) {
      for (Road* edge : {&second, &road}) {
        for (const std::string rendition : {"tracks-a2", "tracks-v1"}) {
          SCOPED_TRACE(c.rid + " " + rendition + ", window from cell " + std::to_string(from));
          const std::string path = "/" + c.rid + "/" + rendition + "/time-" + std::to_string(cell + from) +
                                   ".fmp4.m3u8?uuid=viewer" + std::to_string(++viewers);
          const HttpAnswer window = edge->get(path);
          ASSERT_EQ(window.status, 200) << window.body << edge->logs();
          EXPECT_TRUE(agrees(seen[c.rid], window.body)) << window.body;
          if (rendition == "tracks-a2") noteAcross(c.rid, window.body);
        }
      }
    }
    // Across the loss, the audio breaks where the video lost a fragment, and only there: a
    // window of the whole audio lists both sides of the video's loss a count apart; the audio's
    // own loss leaves every number 0 in both renditions, before it and after it.
    const std::vector<int>& breaks = audioAcross[c.rid];
    EXPECT_EQ(breaks, std::vector<int>(breaks.size(), c.lostTrack == 1 ? 1 : 0)) << c.rid;
    if (c.lostTrack == 1) {
      EXPECT_FALSE(breaks.empty()) << c.rid << ": no audio window lists both sides of the loss";
    } else {
      EXPECT_TRUE(seen[c.rid].count(name(kLoss - 1)) && seen[c.rid].count(name(kLoss + 1))) << c.rid;
      for (const auto& [segment, number] : seen[c.rid]) EXPECT_EQ(number, 0) << c.rid << " " << segment;
    }
  }
}

// A live MPEG-TS source through feedtap whose encoder is stopped and started again (its
// timestamps start over) while ffmpeg reads the live playlist of its raw transport stream.
TEST_F(SourceRestart, LiveEncoderRestartThroughFeedtap) {
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])")) << road.logs();
  ASSERT_TRUE(road.startFeedtap("cam1", 1)) << road.logs();

  auto encoder = [&](int seconds) {
    return std::make_unique<Process>(liveStreamCommand({road.udpTarget()}, seconds, clearOfWallClockOptions()),
                                     dir.file("encoder.log"));
  };
  auto first = encoder(7);
  const std::string live = "/cam1/tracks-t0/index.m3u8";
  HttpAnswer playlist;
  ASSERT_TRUE(waitUntil([&] { return (playlist = road.get(live)).status == 200; }, 20s))
      << playlist.status << playlist.body << road.logs();
  // The reader starts on the live edge and must read on across the restart.
  Read read;
  std::thread reader([&] { read = readWithFfmpeg(dir, road.url(live), 8, false); });
  EXPECT_EQ(first->wait(30s), 0) << first->log();
  const int64_t restart = std::time(nullptr);
  auto second = encoder(12);
  EXPECT_EQ(second->wait(40s), 0) << second->log();
  reader.join();
  EXPECT_EQ(read.code, 0) << read.errors << road.logs();
  EXPECT_EQ(read.errors, "");
  EXPECT_GE(read.frames, 8 * 25 - 30) << "eight seconds at 25 frames per second";

  // Time-shifted windows around the restart: one of them holds both sessions, with one tag
  // between them (the restart's stored time is the ingest's, not the test's clock).
  std::string both;
  for (int64_t t = restart - 6; t <= restart + 3 && both.empty(); ++t) {
    playlist = road.get("/cam1/tracks-t0/time-" + std::to_string(t) + ".m3u8");
    const auto shape = playlistShape(playlist.body);
    const auto tag = std::find(shape.begin(), shape.end(), "#EXT-X-DISCONTINUITY");
    if (playlist.status == 200 && tag != shape.end() && tag != shape.begin() && tag + 1 != shape.end()) {
      both = playlist.body;
      EXPECT_EQ(std::count(shape.begin(), shape.end(), "#EXT-X-DISCONTINUITY"), 1) << both;
      EXPECT_EQ(both.find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos) << both;
    }
  }
  EXPECT_FALSE(both.empty()) << "no window holds the restart\n" << playlist.body << road.feedtapLog();
}

// A live source whose program clock and timestamps jump 59 s ahead for half a second (a
// corrupted burst, a backup encoder whose clock is ahead), then go on as before. feedtap takes
// the jump as a break, not as input lost (the wall clock did not move 59 s), so every segment
// keeps being stamped near the wall clock: the live playlist keeps answering and lists the
// segments after the burst, none named ahead of the wall clock.
TEST_F(SourceRestart, ABurstOfTimestampsFarAheadKeepsTheTimeLineOnTheWallClock) {
  constexpr int kSeconds = 22;
  constexpr double kBurstAt = 8.0;
  const std::string file = dir.file("source.ts");
  std::vector<std::string> make{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", std::to_string(kSeconds), "-map", "0:v",
                                "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac"};
  const std::vector<std::string> offset = clearOfWallClockOptions();
  make.insert(make.end(), offset.begin(), offset.end());
  make.insert(make.end(), {"-f", "mpegts", "-pcr_period", "40", "-y", file});
  auto [made, madeLog] = runLogged(make, dir.file("make.log"), 60s);
  ASSERT_EQ(made, 0) << madeLog;
  std::string stream = readFile(file);
  const std::vector<double> at = testsupport::pcrSendTimes(stream);
  size_t from = 0;
  while (from < at.size() && at[from] < kBurstAt) ++from;
  size_t to = from;
  while (to < at.size() && at[to] < kBurstAt + 0.5) ++to;
  ASSERT_GT(to, from);
  ASSERT_GT(at.back(), kSeconds - 2.0);
  testsupport::shiftTimestamps(stream, from, to, 59 * 90000);

  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])")) << road.logs();
  ASSERT_TRUE(road.startFeedtap("cam1", 2)) << road.logs();
  std::atomic<bool> stop{false};
  std::atomic<bool> sent{false};
  const auto started = std::chrono::system_clock::now();
  std::thread sender([&] {
    testsupport::sendPaced(road.udpPort, stream, at, &stop);
    sent = true;
  });
  struct StopSender {
    std::atomic<bool>& stop;
    std::thread& sender;
    ~StopSender() {
      stop = true;
      if (sender.joinable()) sender.join();
    }
  } stopSender{stop, sender};

  const std::string live = "/cam1/tracks-t0/index.m3u8";
  const std::regex segmentName("time-([0-9]+)\\.ts");
  auto nowTicks = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() * 10;
  };
  // Storage time (1/10000 s) of the wall clock when the burst was sent, and 4 s after it.
  const int64_t burst = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count() * 10 +
                        static_cast<int64_t>(kBurstAt * 10000);
  HttpAnswer playlist;
  ASSERT_TRUE(waitUntil([&] { return (playlist = road.get(live)).status == 200; }, 20s))
      << playlist.status << playlist.body << road.logs();
  int64_t newest = 0;
  int64_t mostAhead = INT64_MIN;
  int failures = 0;
  std::string failed;
  while (!sent.load()) {
    playlist = road.get(live);
    const int64_t now = nowTicks();
    if (playlist.status != 200) {
      ++failures;
      failed = std::to_string(playlist.status) + " " + playlist.body;
    }
    for (std::sregex_iterator m(playlist.body.begin(), playlist.body.end(), segmentName), end; m != end; ++m) {
      const int64_t t = std::stoll((*m)[1].str());
      newest = std::max(newest, t);
      mostAhead = std::max(mostAhead, t - now);
    }
    waitUntil([&] { return sent.load(); }, 200ms);
  }
  EXPECT_EQ(failures, 0) << failed << road.logs();
  // Segments that began well after the burst were listed, none of them named ahead of the
  // wall clock by more than the second a time line is pinned within (a segment is listed once
  // the one after it began).
  EXPECT_GT(newest, burst + 40000) << playlist.body << road.feedtapLog();
  EXPECT_LE(mostAhead, 10000) << playlist.body;
  const std::string log = road.feedtapLog();
  EXPECT_NE(log.find("UTC timestamp reset on discontinuity"), std::string::npos) << log;
  EXPECT_EQ(log.find("Hole of "), std::string::npos) << log;
}

}  // namespace
