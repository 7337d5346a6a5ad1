// edgecast as a process in front of two storages inside the test that hold one live stream:
// A, which serves it, and a standby B. Players of A are never held up by the standby, whatever
// it does: a standby that turns hung (it lists the resource and answers nothing else), also
// where A's window holds a hole or a segment shorter than its cell (which other storages are
// asked about) and where A's feed ordinarily lags the clock by a few seconds; a short segment
// asked for just after the standby turned hung. A standby whose entries run ahead of the clock, whose
// clock runs fast, or whose listing flips every second, takes the resource at most while A's
// feed stopped, lists nothing from the future, and gives it back once A's feed resumes, with
// at most one switch each way. A standby that missed one request before A's feed stops is
// followed. A serving storage that turns hung holds a live playlist about a target duration
// only, with a standby or without; one that answers late is waited for: what only it holds
// is served, and as the only storage it keeps the live playlist going.
//
// VEXA_STANDBY_EDGECAST names another edgecast program to run the same cases against (a
// build to compare with); the tests print what they measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edgecast/tests/fake_storage.h"
#include "tests/e2e/road.h"
#include "tests/e2e/timed_request.h"
#include "transport/api/list_answer.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"
#include "web/client.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kTicks = 10000;           // per second
constexpr uint64_t kSegment = 2 * kTicks;    // the stream's segment, on the 2 s grid
const std::string kPlaylist = "/cam1/tracks-v1/index.fmp4.m3u8";

uint64_t nowTicks() {
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) *
         10;
}

std::string media(const std::string& name) { return readFile(fs::path(VEXA_FIXTURES_DIR) / "h264_high" / name); }

// A storage holding cam1's live stream of track 1 as an ingest fed from the source would: one
// segment per cell of the 2 s grid, numbered by its cell, listed once it has ended and
// `lagMs` more. Its times run `shiftMs` ahead of the source's (a standby whose clock runs
// fast), and with `listAheadMs` it lists segments that long before they end (entries past
// the clock); without `servesAhead` it holds no bytes of a segment that has not ended on the
// source's clock yet ("/data" answers 404: it lists media it cannot serve). The feed stops while `stopped` (nothing new is listed) and goes on when it is
// cleared (what the source sent meanwhile is missing). Cells whose number is 0 modulo 6 are missing while `holes`, 3 modulo 6 half as
// long while `shortCells`. "/data" answers a fixture fragment for a listed segment (404 for
// anything else); while `hung` every request but "/list" is taken and never answered.
class LiveStorage {
 public:
  LiveStorage() : from_(nowTicks() / kSegment - 30) {
    server.setList(api::writeListAnswer({"cam1"}));
    server.setResponder([this](const std::string& path, const std::string& body) { return answer(path, body); });
  }

  std::string address() const { return server.address(); }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stoppedAt_ = nowTicks();
  }
  // The feed goes on from now: what the source sent meanwhile is not held.
  void goOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stoppedAt_) gaps_.emplace_back(*stoppedAt_, nowTicks());
    stoppedAt_.reset();
  }
  void hang() {
    for (const char* path : {"/time", "/mediainfo", "/data"}) server.holdPosts(path);
  }
  // Only the next `count` "/time" requests are taken and never answered.
  void missTimeRequests(size_t count) { server.holdPosts("/time", count); }

  std::atomic<int64_t> shiftMs{0};
  std::atomic<uint64_t> lagMs{0};
  std::atomic<uint64_t> listAheadMs{0};
  std::atomic<bool> servesAhead{true};
  std::atomic<bool> holes{false};
  std::atomic<bool> shortCells{false};

 private:
  struct Segment {
    uint64_t start, duration;
    uint32_t number;
  };
  // What it lists now, oldest first.
  std::vector<Segment> listed() {
    std::optional<uint64_t> stoppedAt;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stoppedAt = stoppedAt_;
      gaps = gaps_;
    }
    const uint64_t now = nowTicks();
    const int64_t shift = shiftMs.load() * 10;
    std::vector<Segment> out;
    for (uint64_t cell = from_;; ++cell) {
      const uint64_t start = cell * kSegment;
      // Listed once ended (on the source's clock) plus the lag, less what is listed ahead.
      if (start + kSegment + lagMs.load() * 10 > now + listAheadMs.load() * 10) break;
      if (stoppedAt && start + kSegment > *stoppedAt) break;
      if (holes && cell % 6 == 0) continue;
      if (std::any_of(gaps.begin(), gaps.end(), [&](const auto& gap) {
            return start + kSegment > gap.first && start < gap.second;
          }))
        continue;
      const uint64_t duration = shortCells && cell % 6 == 3 ? kSegment / 2 : kSegment;
      const uint64_t shifted = static_cast<uint64_t>(static_cast<int64_t>(start) + shift);
      out.push_back(Segment{shifted, duration, static_cast<uint32_t>(shifted / kSegment)});
    }
    return out;
  }
  api::TimeEntry entryOf(const Segment& s) const {
    api::TimeEntry e;
    e.trackId = 1;
    e.sequence = s.number;
    e.syncTime = e.fragmentTime = s.start;
    e.duration = s.duration;
    e.dataSize = 100;
    e.initTime = from_ * kSegment / kTicks;
    return e;
  }
  std::pair<int, std::string> answer(const std::string& path, const std::string& body) {
    if (path == "/mediainfo") return {200, ""};
    auto request = api::readStorageRequest(body);
    if (!request.value) return {400, ""};
    const api::StorageRequest& r = *request.value;
    const std::vector<Segment> segments = listed();
    // The segment that holds the time, else the first after it.
    auto holding = std::find_if(segments.begin(), segments.end(),
                                [&](const Segment& s) { return s.start + s.duration > r.time; });
    if (path == "/data") {
      if (r.time == 0 && !segments.empty()) holding = std::prev(segments.end());
      if (holding == segments.end() || holding->start > r.time + 5) return {404, ""};
      if (!servesAhead && holding->start - static_cast<uint64_t>(shiftMs.load() * 10) + holding->duration > nowTicks())
        return {404, ""};
      return {200, r.round_count ? media("init.mp4") + media("seg-1.m4s") : media("init.mp4")};
    }
    std::vector<api::TimeEntry> entries;
    if (r.time == 0) {
      const size_t count = std::max<size_t>(r.round_count, 1);
      for (size_t i = segments.size() > count ? segments.size() - count : 0; i < segments.size(); ++i)
        entries.push_back(entryOf(segments[i]));
    } else if (r.round_count != 0) {
      for (auto it = holding; it != segments.end() && entries.size() < r.round_count; ++it) entries.push_back(entryOf(*it));
    } else if (r.duration != 0) {
      for (const Segment& s : segments)
        if (s.start + s.duration > r.time && s.start < r.time + r.duration) entries.push_back(entryOf(s));
    } else if (holding != segments.end()) {
      entries.push_back(entryOf(*holding));
    }
    const bool track = r.track_ids.empty() ? r.track_id == 1 : r.track_ids.count(1) != 0;
    if (entries.empty() || !track) return {200, ""};
    return {200, api::writeTracksAnswer({{1, entries}})};
  }

  const uint64_t from_;  // the first cell held
  std::mutex mutex_;
  std::optional<uint64_t> stoppedAt_;
  std::vector<std::pair<uint64_t, uint64_t>> gaps_;  // [stopped, resumed)

 public:
  // Last: stopped before what its answers read goes (an edge may still be asking).
  edgecast::testsupport::FakeStorage server;
};

Timed timedGet(int port, const std::string& path) { return timedRequest(port, "GET", path); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The segments a media playlist lists: their start times (1/10000 s) and URIs, in order.
std::vector<std::pair<uint64_t, std::string>> segmentsIn(const std::string& playlist) {
  static const std::regex uri(R"(^(?:.*/)?time-(\d+)[^/\s]*$)");
  std::vector<std::pair<uint64_t, std::string>> out;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    if (std::regex_match(line, m, uri)) out.emplace_back(std::stoull(m[1].str()), line);
  }
  return out;
}

long long mediaSequence(const std::string& playlist) {
  static const std::regex tag(R"(#EXT-X-MEDIA-SEQUENCE:(\d+))");
  std::smatch m;
  return std::regex_search(playlist, m, tag) ? std::stoll(m[1].str()) : -1;
}

class EdgecastStandby : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* other = std::getenv("VEXA_STANDBY_EDGECAST");
    program = other && *other ? other : programPath("edgecast");
    if (program.empty()) GTEST_SKIP() << "the edgecast program is not built";
    fs::create_directories(dir.path() / "logs");
  }

  bool startEdge(const std::vector<std::string>& storages, int segmentCount = 4) {
    std::string list;
    for (const auto& s : storages) list += std::string(list.empty() ? "" : ",") + "\"" + s + "\"";
    auto write = [&] {
      port = freeTcpPort();
      writeFile(dir.file("edgecast.json"), R"({"http_port":)" + std::to_string(port) + R"(,"storages":[)" + list +
                                               R"(],"log_folder":")" + dir.file("logs") +
                                               R"(","storage_refresh_period":1,"resources":[{"id":"cam1","segment_count":)" +
                                               std::to_string(segmentCount) + "}]}");
    };
    write();
    fs::remove(dir.file("logs/edgecast.log"));
    edge = startEdgecast(dir, program, write);
    return edge->running() && edgecastLog(dir).find("Listening on port") != std::string::npos;
  }
  // Until the live playlist answers with segments.
  bool playing() {
    return waitUntil([&] { return !segmentsIn(timedGet(port, kPlaylist).body).empty(); }, 30s);
  }
  // Until the newest segment the live playlist lists is a later one than it lists now.
  bool movedOn() {
    const auto firstSeen = segmentsIn(timedGet(port, kPlaylist).body);
    if (firstSeen.empty()) return false;
    return waitUntil(
        [&] {
          const auto now = segmentsIn(timedGet(port, kPlaylist).body);
          return !now.empty() && now.back().first > firstSeen.back().first;
        },
        20s);
  }
  std::string log() const { return edgecastLog(dir); }

  TempDir dir;
  std::string program;
  int port = 0;
  std::unique_ptr<Process> edge;
};

// Players that each ask the live playlist and its newest segment, over and over; with
// `shortOnes`, also every segment it lists as half a segment.
class Players {
 public:
  Players(int port, int count, bool shortOnes = false) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, shortOnes] {
        while (!stop_) {
          const Timed playlist = timedGet(port, kPlaylist);
          note(playlist, "playlist");
          const auto segments = segmentsIn(playlist.body);
          if (!segments.empty()) note(timedGet(port, "/cam1/tracks-v1/" + segments.back().second), "segment");
          for (const auto& [time, uri] : segments) {
            const size_t info = playlist.body.rfind("#EXTINF:", playlist.body.find(uri));
            if (!shortOnes || info == std::string::npos || playlist.body.compare(info, 12, "#EXTINF:1.00") != 0)
              continue;
            note(timedGet(port, "/cam1/tracks-v1/" + uri), "short segment");
            std::lock_guard<std::mutex> lock(mutex_);
            ++shortAsked_;
          }
          std::this_thread::sleep_for(200ms);  // a player's pace between reloads
        }
      });
    }
  }
  ~Players() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  Clock::duration longest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_;
  }
  std::string slowest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slowest_;
  }
  int asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  int failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  int shortAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shortAsked_;
  }

 private:
  void note(const Timed& t, const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++asked_;
    if (t.status != 200) ++failed_;
    if (t.took > longest_) {
      longest_ = t.took;
      slowest_ = std::string(what) + " " + std::to_string(t.status) + " after " + std::to_string(seconds(t.took)) + " s";
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  Clock::duration longest_{};
  std::string slowest_;
  int asked_ = 0, failed_ = 0, shortAsked_ = 0;
};

// A standby that lists cam1 and turns hung while four players play A's stream, whose feed
// ordinarily runs 3 s behind the clock (the stall rule asked the standby in steady state),
// and whose windows hold holes and short segments (the other storages are asked about both)
// or none: no answer waits for the standby's request time-out (10 s), before, when and after
// its requests time out.
TEST_F(EdgecastStandby, AHungStandbyHoldsUpNoPlayerOfTheServingStorage) {
  for (const bool gaps : {false, true}) {
    SCOPED_TRACE(gaps ? "holes and short segments" : "whole segments");
    LiveStorage a, b;
    for (LiveStorage* s : {&a, &b}) {
      s->holes = gaps;
      s->shortCells = gaps;
      s->lagMs = 3000;
    }
    ASSERT_TRUE(startEdge({a.address(), b.address()})) << log();
    ASSERT_TRUE(playing()) << log();
    Players players(port, 4);
    ASSERT_TRUE(waitUntil([&] { return players.asked() >= 8; }, 30s));
    const size_t askedBefore = b.server.postsTo("/time").size();
    b.hang();
    const auto hung = Clock::now();
    // Until the standby's first request has timed out (where one was asked), and a while after.
    waitUntil([&] { return log().find("HTTP Client exception on") != std::string::npos; }, 20s);
    const int before = players.asked();
    EXPECT_TRUE(waitUntil([&] { return players.asked() >= before + 24; }, 40s));
    players.stop();
    std::cout << (gaps ? "holes and short segments" : "whole segments") << ": slowest answer: " << players.slowest()
              << ", " << players.asked() << " answers, " << players.failed() << " not 200, "
              << b.server.heldCount() << " requests held by the standby over " << seconds(Clock::now() - hung)
              << " s (" << askedBefore << " \"/time\" asked of it before)\n";
    // Usually milliseconds; waiting for the standby took its 10 s time-out.
    EXPECT_LT(players.longest(), std::min<Clock::duration>(scaled(4s), 8s)) << players.slowest() << "\n" << log();
    EXPECT_EQ(players.failed(), 0) << log();
    // Where A's windows hold what the standby might fill, it is asked (and left unanswered).
    if (gaps) {
      EXPECT_GT(b.server.heldCount(), 0u) << "the standby was never asked";
    }
    edge.reset();
  }
}

// A live window holding a segment shorter than its cell (the other storages are asked whether
// they hold a fuller copy of it), asked for by ten players, each then asking for the short
// segments it lists, while the standby turns hung: every answer comes without waiting for the
// standby's time-out.
TEST_F(EdgecastStandby, AShortSegmentIsServedWhileAStandbyIsHung) {
  LiveStorage a, b;
  for (LiveStorage* s : {&a, &b}) s->shortCells = true;
  ASSERT_TRUE(startEdge({a.address(), b.address()})) << log();
  ASSERT_TRUE(playing()) << log();
  Players players(port, 10, true);
  ASSERT_TRUE(waitUntil([&] { return players.shortAsked() >= 10; }, 30s)) << log();
  b.hang();
  EXPECT_TRUE(waitUntil([&] { return b.server.heldCount() > 0; }, 30s)) << "the standby was never asked";
  const int before = players.shortAsked();
  EXPECT_TRUE(waitUntil([&] { return players.shortAsked() >= before + 30; }, 40s));
  players.stop();
  std::cout << "slowest answer: " << players.slowest() << ", " << players.asked() << " answers, "
            << players.shortAsked() << " of short segments\n";
  EXPECT_LT(players.longest(), std::min<Clock::duration>(scaled(4s), 8s)) << players.slowest() << "\n" << log();
  EXPECT_EQ(players.failed(), 0) << log();
}

// A's feed stops for 12 s (16 s) and resumes, beside a standby that claims newer media:
// entries that begin 3 s past the clock (whose bytes it may not hold before they end), the
// real entries 5 s later (a fast clock), or a listing that flips every second between those
// and the true one. No listed segment begins past the clock, the newest listed segment always
// answers (but while no storage holds it; from A's resuming on, always), no number is listed
// under two URIs, the media sequence never goes back, the resource moves at most once each
// way, and once A's feed resumes it is read from A again and its newest segments answer.
TEST_F(EdgecastStandby, AStandbyThatClaimsNewerMediaTakesNothingForGood) {
  struct Case {
    const char* what;
    int64_t shiftMs;
    uint64_t listAheadMs;
    bool flips;
    bool servesAhead;
    std::chrono::seconds stopped;
  };
  const std::vector<Case> cases = {
      {"entries 3 s past the clock", 0, 5000, false, true, 12s},
      {"the real entries 5 s later (a fast clock)", 5000, 0, false, true, 12s},
      {"a listing that flips every second", 5000, 0, true, true, 12s},
      {"entries 3 s past the clock, stored once they end", 0, 5000, false, false, 16s},
      {"entries 3 s past the clock every other second, stored once they end", 0, 5000, true, false, 16s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveStorage a, b;
    b.shiftMs = c.shiftMs;
    b.listAheadMs = c.listAheadMs;
    b.servesAhead = c.servesAhead;
    a.server.holdList(true);
    ASSERT_TRUE(startEdge({a.address(), b.address()})) << log();
    // A serves: its list is counted before anything is asked (the first storage to answer
    // its list would serve).
    ASSERT_TRUE(waitUntil([&] { return b.server.listRequests >= 1 && a.server.listRequests >= 1; }, 20s));
    a.server.holdList(false);
    ASSERT_TRUE(waitUntil([&] { return a.server.listRequests >= 2; }, 20s));
    ASSERT_TRUE(playing()) << log();
    std::atomic<bool> flipping{c.flips};
    std::thread flipper([&] {
      for (bool ahead = false; flipping; ahead = !ahead) {
        b.shiftMs = ahead ? c.shiftMs : 0;
        b.listAheadMs = ahead ? c.listAheadMs : 0;
        std::this_thread::sleep_for(1s);  // the standby's own pace
      }
    });
    struct Seen {
      long long sequence = -1;
      uint64_t newest = 0;
      int status = 0;
      Clock::time_point at;
      bool pastClock = false;
    };
    std::vector<Seen> seen;
    std::map<long long, std::set<std::string>> uris;  // number -> the URIs listed under it
    auto poll = [&](Clock::duration lasting) {
      for (const auto until = Clock::now() + lasting; Clock::now() < until;) {
        const uint64_t asked = nowTicks();
        const Timed playlist = timedGet(port, kPlaylist);
        Seen s;
        s.at = Clock::now();
        const auto segments = segmentsIn(playlist.body);
        if (!segments.empty()) {
          s.sequence = mediaSequence(playlist.body);
          s.newest = segments.back().first;
          for (size_t i = 0; i < segments.size(); ++i) uris[s.sequence + static_cast<long long>(i)].insert(segments[i].second);
          s.pastClock = std::any_of(segments.begin(), segments.end(),
                                    [&](const auto& seg) { return seg.first > nowTicks(); });
          s.status = timedGet(port, "/cam1/tracks-v1/" + segments.back().second).status;
          if (s.pastClock) ADD_FAILURE() << "listed past the clock (asked at " << asked << "):\n" << playlist.body;
        }
        seen.push_back(s);
        std::this_thread::sleep_for(250ms);  // a player's pace between reloads
      }
    };
    poll(4s);
    a.stop();
    poll(c.stopped);
    a.goOn();
    const auto resumed = Clock::now();
    poll(14s);
    flipping = false;
    flipper.join();

    const std::string text = log();
    const size_t away = countOf(text, "has no new media for resource cam1");
    const size_t back = countOf(text, "has new media for resource cam1 again");
    std::ostringstream summary;
    int notServed = 0, notServedSince = 0, notServedAfter = 0, answered = 0, resumedAnswers = 0;
    for (const Seen& s : seen) {
      if (s.sequence < 0) continue;
      ++answered;
      if (s.at > resumed) ++resumedAnswers;
      if (s.status != 200) {
        ++notServed;
        if (s.at > resumed) ++notServedSince;
        if (s.at > resumed + 3 * 2s) ++notServedAfter;
      }
    }
    size_t twice = 0;
    std::string twiceListed;
    for (const auto& [number, listed] : uris) {
      if (listed.size() < 2) continue;
      ++twice;
      twiceListed += "\n" + std::to_string(number) + ":";
      for (const std::string& uri : listed) twiceListed += " " + uri;
    }
    summary << seen.size() << " polls, " << answered << " with segments; newest segment not 200 in " << notServed
            << " (" << notServedSince << " of " << resumedAnswers << " after A resumed, " << notServedAfter
            << " more than 3 segments after); " << twice << " numbers listed under two URIs; " << away
            << " switches away, " << back << " back";
    std::cout << c.what << ": " << summary.str() << "\n";
    EXPECT_GE(answered * 10, static_cast<int>(seen.size()) * 9) << summary.str();
    EXPECT_EQ(notServedSince, 0) << summary.str() << "\n" << text;
    EXPECT_EQ(twice, 0u) << summary.str() << twiceListed;
    EXPECT_LE(away, 1u) << summary.str();
    EXPECT_LE(back, 1u) << summary.str();
    EXPECT_EQ(away, back) << "the resource stays on the standby: " << summary.str() << "\n" << text;
    const Seen* last = nullptr;
    for (const Seen& s : seen) {
      if (s.sequence < 0) continue;
      if (last) {
        EXPECT_GE(s.sequence, last->sequence) << summary.str();
      }
      last = &s;
    }
    edge.reset();
  }
}

// The storage serving cam1 turns hung (it lists the resource and answers nothing else), with
// a standby beside it or alone: the next live playlist, and every one after it, answers
// within about a target duration (2 s here; the storage's request time-out is 10 s), from
// the standby, whose newest segment answers too, or with the window built before.
TEST_F(EdgecastStandby, AHungServingStorageHoldsThePlaylistAboutATargetDurationOnly) {
  for (const bool standby : {true, false}) {
    SCOPED_TRACE(standby ? "with a standby" : "the only storage");
    LiveStorage a, b;
    std::vector<std::string> storages{a.address()};
    if (standby) storages.push_back(b.address());
    a.server.holdList(true);
    ASSERT_TRUE(startEdge(storages)) << log();
    // A serves: its list is counted before anything is asked.
    ASSERT_TRUE(waitUntil([&] { return a.server.listRequests >= 1 && (!standby || b.server.listRequests >= 1); }, 20s));
    a.server.holdList(false);
    ASSERT_TRUE(waitUntil([&] { return a.server.listRequests >= 2; }, 20s));
    ASSERT_TRUE(playing()) << log();
    // Until a window built before is held: one whose segments were made, before a newer one.
    ASSERT_TRUE(movedOn()) << log();
    a.hang();
    const auto hung = Clock::now();
    // When the slowest answer came (from the hang) and how long it took.
    Clock::duration slowest{}, slowestAt{};
    int answers = 0, failed = 0, segmentsFailed = 0;
    // A player's reloads through the standby's taking over and the hung storage's time-out.
    while (Clock::now() - hung < 14s) {
      const Timed playlist = timedGet(port, kPlaylist);
      const auto segments = segmentsIn(playlist.body);
      ++answers;
      if (playlist.took > slowest) {
        slowest = playlist.took;
        slowestAt = Clock::now() - hung;
      }
      if (playlist.status != 200 || segments.empty()) {
        ++failed;
        ADD_FAILURE() << "answered " << playlist.status << ":\n" << playlist.body;
      } else if (standby && timedGet(port, "/cam1/tracks-v1/" + segments.back().second).status != 200) {
        ++segmentsFailed;
      }
      std::this_thread::sleep_for(250ms);  // a player's pace between reloads
    }
    std::cout << (standby ? "with a standby" : "the only storage") << ": slowest playlist " << seconds(slowest)
              << " s (answered " << seconds(slowestAt) << " s after the hang), " << answers << " answers, " << failed
              << " failed, " << segmentsFailed << " newest segments not 200\n";
    EXPECT_LT(slowest, std::min<Clock::duration>(scaled(5s), 8s)) << log();
    EXPECT_EQ(segmentsFailed, 0) << log();
    EXPECT_EQ(failed, 0) << log();
    edge.reset();
  }
}

// A standby whose one "/time" request times out (it answers its list all along, and every
// request after that one) is followed when A's feed stops: the request it misses is the first
// it gets (in steady state, where the stall rule asked it, or at the stall); it is asked again
// after that one timed out. A's feed ordinarily runs 3 s behind the clock.
TEST_F(EdgecastStandby, AStandbyThatMissedOneRequestIsFollowedWhenTheServingFeedStops) {
  LiveStorage a, b;
  a.lagMs = 3000;
  b.lagMs = 3000;
  ASSERT_TRUE(startEdge({a.address(), b.address()})) << log();
  ASSERT_TRUE(playing()) << log();
  ASSERT_TRUE(waitUntil([&] { return !b.server.postsTo("/time").empty(); }, 30s)) << log();
  b.missTimeRequests(1);
  Players players(port, 1);
  // Steady state: a stall rule that asks the standby while A's feed goes on has its request
  // time out meanwhile (one that asks nobody then does not).
  waitUntil([&] { return log().find("HTTP Client exception on info request") != std::string::npos; }, 15s);
  a.stop();
  const auto stopped = Clock::now();
  // A segment that begins after A's feed stopped comes from the standby.
  const uint64_t stoppedAt = nowTicks();
  std::optional<Clock::duration> followed;
  waitUntil(
      [&] {
        const auto segments = segmentsIn(timedGet(port, kPlaylist).body);
        if (!segments.empty() && segments.back().first >= stoppedAt) followed = Clock::now() - stopped;
        return followed.has_value();
      },
      50s, 250ms);
  players.stop();
  std::cout << "followed the standby after " << (followed ? seconds(*followed) : -1.0) << " s\n";
  ASSERT_TRUE(followed) << "the edge never followed the standby\n" << log();
  // The threshold (A's lag and two segments), at most the missed request's time-out (10 s),
  // and the standby's answer told.
  EXPECT_LT(*followed, scaled(35s)) << log();
  b.server.releasePosts();
}

// A storage S beside A that answers every request late (by a little less than the bounded
// wait of a read, 2 s here, and by more: 3 s) while A's feed stops for 6 s, so that only S
// holds the segments of that time: every segment the edge lists, those only S holds among
// them, is served (200), within a player's time-out. The playlists stay 200.
TEST_F(EdgecastStandby, ASegmentOnlyASlowStorageHoldsIsServed) {
  for (const int lateMs : {1500, 3000}) {
    SCOPED_TRACE("S answers " + std::to_string(lateMs) + " ms late");
    LiveStorage a, s;
    s.server.delayMs = lateMs;
    a.server.holdList(true);
    // A window of 8 segments: what fills A's hole is listed for a while, however slowly S tells it.
    ASSERT_TRUE(startEdge({a.address(), s.address()}, 8)) << log();
    // A serves: its list is counted before anything is asked.
    ASSERT_TRUE(waitUntil([&] { return a.server.listRequests >= 1 && s.server.listRequests >= 1; }, 20s));
    a.server.holdList(false);
    ASSERT_TRUE(playing()) << log();
    const uint64_t stoppedAt = nowTicks();
    a.stop();
    std::this_thread::sleep_for(6s);
    const uint64_t resumedAt = nowTicks();
    a.goOn();
    // What A lacks: the segments that end after its feed stopped and begin before it resumed.
    auto onlyOnS = [&](uint64_t start) { return start + kSegment > stoppedAt && start < resumedAt; };
    std::map<std::string, int> status;  // of each segment listed, asked once
    int onlySOnes = 0, playlistsFailed = 0;
    Clock::duration slowest{};
    const auto until = Clock::now() + 40s;
    while (Clock::now() < until) {
      const Timed playlist = timedGet(port, kPlaylist);
      if (playlist.status != 200) ++playlistsFailed;
      for (const auto& [start, uri] : segmentsIn(playlist.body)) {
        if (status.count(uri) != 0) continue;
        const Timed segment = timedGet(port, "/cam1/tracks-v1/" + uri);
        status[uri] = segment.status;
        slowest = std::max(slowest, segment.took);
        if (onlyOnS(start)) ++onlySOnes;
        EXPECT_EQ(segment.status, 200) << uri << (onlyOnS(start) ? " (only S holds it)" : "") << ": "
                                       << segment.body;
      }
      std::this_thread::sleep_for(500ms);  // a player's pace between reloads
    }
    int failed = 0;
    for (const auto& [uri, code] : status) failed += code != 200 ? 1 : 0;
    std::cout << "S " << lateMs << " ms late: " << status.size() << " segments listed, " << onlySOnes
              << " only S holds; " << failed << " not 200 (404: "
              << std::count_if(status.begin(), status.end(), [](const auto& e) { return e.second == 404; })
              << "); slowest segment " << seconds(slowest) << " s; " << playlistsFailed << " playlists not 200\n";
    EXPECT_GT(onlySOnes, 0) << "nothing only S holds was listed\n" << log();
    EXPECT_LT(slowest, 10s) << log();
    EXPECT_EQ(playlistsFailed, 0) << log();
    edge.reset();
  }
}

// The only storage turns slow: from some moment on it answers every request 3 s late (its
// answers come; none is lost). A player that reloads the live playlist every second (and
// fetches the newest segment it lists beside, as players do) gets 200 every time, within its
// time-out (10 s), the window moves on with the storage's feed, and the newest segment it
// lists is served within the time-out too.
TEST_F(EdgecastStandby, TheOnlyStorageAnsweringLateKeepsTheLivePlaylistGoing) {
  LiveStorage a;
  ASSERT_TRUE(startEdge({a.address()})) << log();
  ASSERT_TRUE(playing()) << log();
  ASSERT_TRUE(movedOn()) << log();
  a.server.delayMs = 3000;
  const uint64_t slowFrom = nowTicks();
  // Past the hold of a window built before (live_hold_period, 30 s).
  const LivePlay play = playLive(
      port, kPlaylist, "/cam1/tracks-v1/",
      [](const std::string& body) -> std::optional<std::pair<int64_t, std::string>> {
        const auto listed = segmentsIn(body);
        if (listed.empty()) return std::nullopt;
        return std::make_pair(static_cast<int64_t>(listed.back().first), listed.back().second);
      },
      45s);
  const uint64_t newest = static_cast<uint64_t>(play.newest.value_or(0));
  std::cout << "the only storage 3 s late: " << play.answers << " playlists, " << play.failed << " not 200, "
            << play.over << " over 10 s, slowest " << seconds(play.slowest) << " s; " << play.segmentsFailed << " of "
            << play.segments << " newest segments not 200 within 10 s (slowest "
            << play.slowestSegment.count() / 1000.0 << " s); newest listed "
            << (static_cast<double>(newest) - slowFrom) / kTicks << " s after the storage turned slow\n";
  EXPECT_EQ(play.failed, 0) << log();
  EXPECT_EQ(play.over, 0) << log();
  EXPECT_GT(play.segments, 0);
  EXPECT_EQ(play.segmentsFailed, 0) << log();
  // The window moved on: its newest segment began well after the storage turned slow.
  EXPECT_GT(newest, slowFrom + 20 * kTicks) << log();
}

}  // namespace
