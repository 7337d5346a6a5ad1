// The steps the request processes share, where one rule now serves several processes.

#include "edgecast/src/server/process_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/storage_answers.h"
#include "edgecast/tests/test_support.h"
#include "edgecast/tests/timeline_storage.h"

namespace edgecast::server {
namespace {

// A record whose tracks last the given ticks each (track ids 1, 2, ...).
std::shared_ptr<manifest::SegmentRecord> recordOf(const std::vector<uint64_t>& durations) {
  auto record = std::make_shared<manifest::SegmentRecord>(1);
  uint16_t track = 1;
  for (uint64_t duration : durations) {
    resource::ResourceEntry entry;
    entry.trackId = track++;
    entry.syncTime = 17000000000000;
    entry.duration = duration;
    entry.sequence = 7;
    record->addFragment(entry);
  }
  return record;
}

// One lifetime for live media playlists, master playlists and MPDs: the first segment's
// shortest track in whole seconds, at most a day (media playlists had no cap before).
TEST(PlaylistCacheLifetime, ShortestTrackInWholeSecondsAtMostADay) {
  struct Case {
    const char* name;
    std::vector<uint64_t> durations;  // ticks per track
    unsigned seconds;
  };
  const std::vector<Case> cases = {
      {"no track", {}, 0},
      {"zero duration", {0}, 0},
      {"under a second", {9999}, 0},
      {"whole seconds rounded down", {65000}, 6},
      {"the shortest track", {60000, 40000}, 4},
      {"a day", {864000000}, 86400},
      {"longer than a day", {3 * 864000000ULL}, 86400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(playlistCacheLifetime(*recordOf(c.durations)), c.seconds) << c.name;
  }
}

// While no storage answers, a live playlist is answered again as long as players wait for
// one that does not move: the hold period, and four target durations when they are longer.
TEST(StaleKeepSeconds, TheHoldPeriodAndAtLeastFourTargetDurations) {
  struct Case {
    const char* name;
    double target;
    uint64_t hold;
    unsigned seconds;
  };
  const std::vector<Case> cases = {
      {"1 s segments", 1.0, 30, 30},
      {"2 s segments", 2.0, 30, 30},
      {"10 s segments", 10.0, 30, 40},
      {"a longer hold", 6.0, 60, 60},
      {"no hold", 1.5, 0, 8},
      {"no target duration", 0.0, 0, 4},
      {"a hold beyond a day", 2.0, 10 * 86400, 86400},
  };
  for (const Case& c : cases) EXPECT_EQ(staleKeepSeconds(c.target, c.hold), c.seconds) << c.name;
}

// An audio rendition's main track is learnt from the storages' media information without
// holding a build up for long: a serving storage that takes "/mediainfo" and does not answer
// holds it half a second, and the answer, when it comes, names the main track for the builds
// after it; a storage that knows no streams names none (asked again later); one without
// video names the audio alone.
TEST(LearnMainTrack, TheMediaInformationHoldsNoBuildUpAndCountsWhenItComes) {
  using namespace std::chrono_literals;
  using resource::MediaResource;
  struct Case {
    const char* what;
    std::string answer;
    int32_t main;
  };
  const std::vector<Case> cases = {
      {"video and audio", testsupport::mediaInfo({testsupport::video(3, 1280, 720), testsupport::audio(2, "eng")}), 3},
      {"audio alone", testsupport::mediaInfo({testsupport::audio(2, "eng")}), MediaResource::kAudioAlone},
      {"no streams known", "", MediaResource::kNoMainTrack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::FakeStorage storage;
    storage.setPathAnswer("/mediainfo", c.answer);
    storage.holdPosts("/mediainfo");
    auto storages = std::make_shared<storage::StorageManager>(std::list<std::string>{storage.address()}, 0, nullptr,
                                                              storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    config::ResourceConfig record;
    record.id = "cam1";
    auto cam1 = std::make_shared<MediaResource>(record);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(learnMainTrack(storages.get(), cam1, 17000000000000), MediaResource::kNoMainTrack);
    // Half a second; waiting for the storage took its 10 s time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(testsupport::waitFor([&] { return storage.heldCount() == 1; }, 5s));
    storage.releasePosts();
    EXPECT_EQ(testsupport::waitFor([&] { return cam1->getMainTrack() == c.main; }, 5s), true);
    EXPECT_TRUE(testsupport::waitFor([&] { return storages->asks().underWay() == 0; }, 5s));
    EXPECT_EQ(cam1->getMainTrack(), c.main);
  }
}

// Two storages fed alike lost the same 6 s (cells 10-12 of a 2 s grid): a hole no storage
// fills, which every edge counts before the windows after it. An edge that starts while A is
// away reads B alone, which cannot tell that hole from one A fills, and counts none; once A
// is back the span is read again beside the builds, and the windows after count what both
// storages hold: the count of an edge that read both from the start. Where A holds what B
// lost, it stays none.
TEST(LearnHistoryBefore, AWindowIsCountedFromWhatTheStoragesHoldWhenAStorageIsLearntLate) {
  using namespace std::chrono_literals;
  constexpr uint64_t d = 20000;
  constexpr uint64_t first = 17000000000000 / d;  // the number of cell 0
  auto start = [](uint64_t cell) { return (first + cell) * d; };
  struct Row {
    const char* what;
    bool aAwayFirst;
    bool aHoldsTheLoss;
    uint32_t countWhileAway;  // a's part unknown: what B alone tells of a hole A may fill
    uint32_t countOnceBack;
  };
  for (const Row& row : std::vector<Row>{
           {"a shared loss, A there from the start", false, false, 1, 1},
           {"a shared loss, A learnt late", true, false, 0, 1},
           {"B's own loss, A learnt late", true, true, 0, 0},
       }) {
    SCOPED_TRACE(row.what);
    std::map<uint64_t, uint32_t> heldA, heldB;
    for (uint64_t cell = 0; cell < 40; ++cell) {
      const bool lost = cell >= 10 && cell <= 12;
      if (!lost || row.aHoldsTheLoss) heldA[start(cell)] = static_cast<uint32_t>(first + cell);
      if (!lost) heldB[start(cell) + 30] = static_cast<uint32_t>(first + cell);
    }
    testsupport::TimelineStorage a(d, heldA), b(d, heldB);
    auto setAway = [&](bool away) {
      a.down = away;
      a.server.status = away ? 500 : 200;
    };
    setAway(row.aAwayFirst);
    auto storages = std::make_shared<storage::StorageManager>(
        std::list<std::string>{a.server.address(), b.server.address()}, 0, nullptr,
        storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    auto segments = std::make_shared<cache::SegmentCache>(storages, nullptr, 0);
    config::ResourceConfig record;
    record.id = "cam1";
    auto cam1 = std::make_shared<resource::MediaResource>(record);
    // The count of the window of cells [from, from + 5], once what lies before it is learnt.
    auto count = [&](uint64_t from) -> std::optional<uint32_t> {
      manifest::WindowTimes window;
      window.first = start(from);
      window.last = start(from + 5);
      window.slack = d / 2 - 1;
      auto learnt = std::make_shared<std::promise<bool>>();
      learnHistoryBefore(segments, cam1, 1, window, {}, [learnt](bool told) { learnt->set_value(told); });
      auto told = learnt->get_future();
      if (told.wait_for(20s) != std::future_status::ready || !told.get()) return std::nullopt;
      return countWindow(cam1, 1, window).count;
    };
    EXPECT_EQ(count(20), row.countWhileAway);

    setAway(false);
    storages->refreshStorages();
    EXPECT_TRUE(count(21).has_value());
    // The span read while A was away is read again once every storage tells.
    EXPECT_TRUE(testsupport::waitFor([&] { return count(22) == row.countOnceBack; }, 20s));
    EXPECT_EQ(count(22), row.countOnceBack);
    EXPECT_EQ(count(30), row.countOnceBack);
  }
}

}  // namespace
}  // namespace edgecast::server
