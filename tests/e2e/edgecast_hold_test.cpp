// A live fMP4 resource (ffmpeg's live fMP4 HLS followed by fmp4push: video, audio and a
// subtitle track) whose only chunkvault restarts for 14 s under its players: while edgecast
// holds the live playlists it built before, what they list keeps its promises. Every init,
// key and subtitle segment edgecast served before the restart answers 200, the master
// playlist answers as its media playlists do, nothing listed answers 404 (what cannot be had
// while no storage answers is a 503, to ask again), and ffmpeg playing the fMP4 master goes on
// playing once the storage is back.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edgecast/tests/fake_key_server.h"
#include "tests/e2e/road.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr auto kOutage = std::chrono::seconds(14);

// What a playlist lists, each URI resolved against the playlist's own path ("/live/index.fmp4.m3u8").
struct Listed {
  enum Kind { Playlist, Init, Key, Subtitle, Media };
  Kind kind;
  std::string uri;  // a path on edgecast, or an absolute URL (keys)
};

std::string resolve(const std::string& playlist, const std::string& uri) {
  if (uri.rfind("http://", 0) == 0 || uri.rfind("/", 0) == 0) return uri;
  return playlist.substr(0, playlist.rfind('/') + 1) + uri;
}

std::vector<Listed> listedIn(const std::string& playlist, const std::string& text) {
  static const std::regex attribute(R"(URI="([^"]+)\")");
  std::vector<Listed> listed;
  std::istringstream lines(text);
  bool variantNext = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::smatch m;
    if (line[0] == '#') {
      variantNext = line.rfind("#EXT-X-STREAM-INF", 0) == 0;
      if (!std::regex_search(line, m, attribute) || m[1].str().rfind("data:", 0) == 0) continue;
      const std::string uri = resolve(playlist, m[1].str());
      if (line.rfind("#EXT-X-MEDIA:", 0) == 0) listed.push_back({Listed::Playlist, uri});
      if (line.rfind("#EXT-X-MAP:", 0) == 0) listed.push_back({Listed::Init, uri});
      if (line.rfind("#EXT-X-KEY:", 0) == 0) listed.push_back({Listed::Key, uri});
      continue;
    }
    const std::string uri = resolve(playlist, line);
    if (variantNext || uri.find(".m3u8") != std::string::npos) {
      listed.push_back({Listed::Playlist, uri});
    } else {
      listed.push_back({uri.find(".vtt") != std::string::npos ? Listed::Subtitle : Listed::Media, uri});
    }
    variantNext = false;
  }
  return listed;
}

// The status of one GET of `uri` (edgecast's path, or a key URL on the loopback), -1 without one.
int statusOf(int edgePort, const std::string& uri) {
  int port = edgePort;
  std::string path = uri;
  if (uri.rfind("http://", 0) == 0) {
    const size_t colon = uri.find(':', 7), slash = uri.find('/', 7);
    port = std::atoi(uri.substr(colon + 1, slash - colon - 1).c_str());
    path = uri.substr(slash);
  }
  return rawStatus(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                   scaled(std::chrono::milliseconds(10000)));
}

class EdgecastHold : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt() || programPath("fmp4push").empty()) GTEST_SKIP() << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg"}), "");
  }

  // fmp4push following ffmpeg's live fMP4 HLS of video and audio, with a subtitle track, into
  // the chunkvault as resource `id` (as `make demo` does).
  void startSource(const std::string& id) {
    for (const char* track : {"video", "audio"}) fs::create_directories(dir.path() / "hls" / track);
    pusher = std::make_unique<Process>(fmp4pushCommand(programPath("fmp4push"), dir, road.pushPort, id),
                                       dir.file("fmp4push.log"));
    auto output = [&](const std::string& track) { return fmp4HlsOutput(dir, track); };
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                                  "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000", "-t", "300", "-map", "0:v", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25",
                                  "-sc_threshold", "0"};
    for (const auto& a : output("video")) argv.push_back(a);
    for (const auto& a : std::vector<std::string>{"-map", "1:a", "-c:a", "aac", "-ac", "2"}) argv.push_back(a);
    for (const auto& a : output("audio")) argv.push_back(a);
    encoder = std::make_unique<Process>(argv, dir.file("encoder.log"));
  }

  // Every playlist of a master and what each lists, read now: (path, text) of each playlist
  // and the rest it lists. Empty when one of them does not answer 200.
  struct Reading {
    std::map<std::string, std::string> playlists;
    std::vector<Listed> listed;
    std::string fault;
  };
  Reading read(const std::string& master) {
    Reading r;
    std::vector<std::string> pending{master};
    while (!pending.empty()) {
      const std::string path = pending.back();
      pending.pop_back();
      if (r.playlists.count(path)) continue;
      const HttpAnswer a = road.get(path);
      if (a.status != 200) {
        r.fault += path + " answered " + std::to_string(a.status) + " " + a.body + "\n";
        continue;
      }
      r.playlists[path] = a.body;
      for (const Listed& l : listedIn(path, a.body)) {
        if (l.kind == Listed::Playlist) {
          pending.push_back(l.uri);
        } else {
          r.listed.push_back(l);
        }
      }
    }
    return r;
  }

  TempDir dir;
  Road road{dir};
  std::unique_ptr<Process> pusher, encoder;
};

TEST_F(EdgecastHold, WhatTheHeldPlaylistsListKeepsAnsweringWhileTheOnlyStorageRestarts) {
  // SAMPLE-AES with a key of its own every three segments: a key line and an init per key
  // period, named by the period's first segment. fmp4push numbers by the grid (the seconds
  // since 1970 here), so the key server answers any index.
  edgecast::testsupport::FakeKeyServer keys;
  keys.setFallback([](const std::string& path) -> std::optional<edgecast::testsupport::FakeKeyServer::Answer> {
    static const std::regex named(R"(^/(keys|play)/livesaes/([0-9]+)\.key$)");
    std::smatch m;
    if (!std::regex_match(path, m, named)) return std::nullopt;
    char key[17];
    std::snprintf(key, sizeof key, "holdkey-%08llu", std::stoull(m[2].str()) % 100000000ULL);
    if (m[1] == "play") return edgecast::testsupport::FakeKeyServer::Answer{200, std::string(key, 16), {}};
    std::string hex;
    for (unsigned char c : std::string(key, 16)) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    return edgecast::testsupport::FakeKeyServer::Answer{200, hex + "\n", {}};
  });
  ASSERT_TRUE(road.startVault()) << road.logs();
  // The playlists are held for a minute from their last build: the outage below lasts up to
  // 25 s, and on a busy machine the last build before it can come several seconds earlier
  // (the checks of what was served take that long), past the default 30 s.
  ASSERT_TRUE(road.startEdge(R"([{"id":"live","segment_count":6},{"id":"livesaes","storage_id":"live",)"
                             R"("segment_count":6,"encrypt":true,"encrypt_sampleaes":true,"key_rotation":3,)"
                             R"("encrypt_key_server":")" + keys.urlTemplate() +
                             R"(","decrypt_key_server":"http://)" + keys.hostPort() +
                             R"(/play/${id}/${sequence}.key"}])",
                             R"(,"live_hold_period":60)"))
      << road.logs();
  startSource("live");
  const std::vector<std::string> masters = {"/live/index.fmp4.m3u8", "/livesaes/index.fmp4.m3u8"};

  // Every playlist lists a few segments (and a subtitle playlist its segments).
  Reading before;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& master : masters) {
          before = read(master);
          if (!before.fault.empty() || before.playlists.size() < 4) return false;
          for (const auto& [path, text] : before.playlists)
            if (path != master && countOf(text, "#EXTINF") < 4) return false;
        }
        return true;
      },
      60s, 500ms))
      << before.fault << road.logs() << (pusher ? pusher->log() : "");

  LivePlayer player(dir, "player", road.url(masters.front()));
  ASSERT_TRUE(waitUntil([&] { return player.played() >= 2; }, 30s)) << player.process().log();

  // What a player has been served: every init, key, subtitle and media segment listed now.
  std::set<std::string> served;
  for (const auto& master : masters) {
    const Reading now = read(master);
    ASSERT_EQ(now.fault, "");
    for (const Listed& l : now.listed) {
      if (served.count(l.uri)) continue;
      const int status = statusOf(road.edgeHttp, l.uri);
      ASSERT_EQ(status, 200) << l.uri;
      served.insert(l.uri);
    }
  }
  std::set<Listed::Kind> kinds;
  for (const auto& master : masters)
    for (const Listed& l : read(master).listed) kinds.insert(l.kind);
  ASSERT_EQ(kinds, (std::set<Listed::Kind>{Listed::Init, Listed::Key, Listed::Subtitle, Listed::Media}));

  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  const auto down = Clock::now();
  std::vector<std::string> faults;  // what answered wrong, with when
  int polls = 0;
  // At least kOutage, and at least kPolls rounds (a loaded machine takes more than a second
  // for one), within the live hold period.
  constexpr int kPolls = 5;
  const auto longest = std::chrono::seconds(25);
  for (auto next = down; (Clock::now() - down < kOutage || polls < kPolls) && Clock::now() - down < longest;
       next += 1s) {
    std::this_thread::sleep_until(next);  // a player's pace, once a second
    ++polls;
    const std::string at = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down).count());
    for (const auto& master : masters) {
      const Reading held = read(master);
      if (!held.fault.empty()) faults.push_back(at + " ms: " + held.fault);
      for (const Listed& l : held.listed) {
        const int status = statusOf(road.edgeHttp, l.uri);
        const bool promised = served.count(l.uri) && l.kind != Listed::Media;
        if ((promised && status != 200) || status == 404 || status == -1)
          faults.push_back(at + " ms: " + l.uri + " answered " + std::to_string(status) + "\n");
      }
    }
  }
  EXPECT_GE(polls, kPolls);
  EXPECT_TRUE(faults.empty()) << faults.size() << " wrong answers, the first ones:\n"
                              << [&] {
                                   std::string text;
                                   for (size_t i = 0; i < std::min<size_t>(faults.size(), 20); ++i) text += faults[i];
                                   return text;
                                 }()
                              << road.edgeLog();
  const double playedInOutage = player.played();

  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  // The live playlist moves on once fmp4push has pushed what it kept to the new chunkvault,
  // and ffmpeg plays what comes after the outage.
  EXPECT_TRUE(waitUntil([&] { return player.played() >= playedInOutage + 4; }, 60s))
      << player.played() << " s played, " << playedInOutage << " s when the storage came back\n"
      << player.process().log() << road.logs();
  EXPECT_TRUE(player.process().running()) << player.process().log();
  EXPECT_NE(road.edgeLog().find("the live master playlist built before is answered again"), std::string::npos)
      << road.edgeLog();
}

}  // namespace
