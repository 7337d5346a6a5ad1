// The steps the request processes share, where one rule now serves several processes.

#include "edgecast/src/server/process_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/storage_answers.h"
#include "edgecast/tests/test_support.h"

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

}  // namespace
}  // namespace edgecast::server
