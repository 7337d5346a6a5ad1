// The HLS playlist process of the worker, against a storage server inside the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/src/manifest/variant_manifest.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/server/hls_playlist_process.h"
#include "edgecast/src/server/worker.h"
#include "edgecast/src/session/session_manager.h"
#include "edgecast/src/storage/session_history.h"
#include "edgecast/src/storage/storage_manager.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/storage_answers.h"
#include "edgecast/tests/test_support.h"
#include "edgecast/tests/timeline_storage.h"
#include "edgecast/tests/worker_rig.h"
#include "transport/api/list_answer.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"

namespace edgecast::server {
namespace {

using namespace std::chrono_literals;
using http::request::ManifestRequest;

struct Answer {
  RequestProcessResult code = InternalError;
  std::string body;
};

// One request's answer, and how many times it came.
class Pending {
 public:
  ResultCallback callback() {
    return [this](RequestProcessResult code, std::stringstream& body) {
      std::lock_guard<std::mutex> lock(mutex);
      answer = Answer{code, body.str()};
      ++calls;
      done.notify_all();
    };
  }
  Answer wait() {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, 15s, [this] { return calls > 0; })) << "no answer";
    return answer;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

 private:
  std::mutex mutex;
  std::condition_variable done;
  Answer answer;
  int calls = 0;
};

using testsupport::resourceConfig;

constexpr uint64_t kStart = 16700000000000;  // 2022-12-02T16:53:20Z
constexpr uint64_t kLiveTsKey = 281479271678070ULL;  // track 1 alone, MPEG-TS

// A "/time" answer: `count` consecutive 6 s segments of every track, sequences from 10.
std::string timeAnswer(const std::vector<uint16_t>& tracks, int count, uint64_t duration = 60000) {
  api::TracksEntries entries;
  for (uint16_t track : tracks) {
    for (int i = 0; i < count; ++i) {
      api::TimeEntry e;
      e.syncTime = e.fragmentTime = kStart + i * duration;
      e.duration = duration;
      e.sequence = 10 + i;
      e.trackId = track;
      e.dataSize = 1000;
      e.initTime = kStart / 10000;
      entries[track].push_back(e);
    }
  }
  return api::writeTracksAnswer(entries);
}

class HlsPlaylistTest : public ::testing::Test {
 protected:
  HlsPlaylistTest() {
    storage.setList(api::writeListAnswer({"cam1", "cam2", "short", "six", "aes", "cenc"}));
    storages = std::make_shared<storage::StorageManager>(std::list<std::string>{storage.address()}, 0, nullptr,
                                                          storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    storage.setAnswer(timeAnswer({1, 2}, 4));
    auto blocked = resourceConfig("closed");
    blocked.blocked = true;
    auto shortWindow = resourceConfig("short");
    shortWindow.segment_count = 2;
    auto six = resourceConfig("six");
    six.segment_count = 6;
    auto aes = resourceConfig("aes");
    aes.encrypt = true;
    aes.encrypt_cenc = false;
    aes.encrypt_sampleaes = false;
    aes.decrypt_key_server = "https://keys.test/${id}/${sequence}.key";
    auto cenc = resourceConfig("cenc");
    cenc.encrypt = true;  // no key service configured: no keys
    // The key service of these tests is a closed port on the loopback.
    encrypting::WvEndpoints endpoints;
    endpoints.production = endpoints.test = "127.0.0.1:1";
    resources = std::make_shared<resource::ResourceManager>(
        std::list<config::ResourceConfig>{resourceConfig("default"), resourceConfig("cam1"), blocked, shortWindow,
                                          six, aes, cenc},
        endpoints);
    worker = std::make_unique<Worker>(storages, resources, sessions, nullptr, 100);
  }

  ~HlsPlaylistTest() override {
    // Every request was answered exactly once.
    for (auto& p : pendings) EXPECT_EQ(p->count(), 1);
  }

  Pending& send(ManifestRequest request) {
    pendings.push_back(std::make_unique<Pending>());
    Pending& p = *pendings.back();
    worker->process(std::move(request), p.callback(), [] {});
    return p;
  }
  Pending& send(const std::string& path, const std::string& query = "", const ManifestRequest::Headers& headers = {}) {
    return send(ManifestRequest(path, query, headers));
  }
  Answer ask(const std::string& path, const std::string& query = "", const ManifestRequest::Headers& headers = {}) {
    return send(path, query, headers).wait();
  }
  // cam1's live video playlist, built and answered, once it is the one held through an outage:
  // a build is kept only once every segment it lists is made, the older ones after the answer.
  void buildKeptPlaylist(Answer& built) {
    built = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
    ASSERT_EQ(built.code, Processed) << built.body;
    ASSERT_TRUE(testsupport::waitFor([&] { return resources->findResource("cam1")->keepsLastBuilt(kLiveTsKey); }, 10s));
  }

  // The "/time" requests the storage got for windows of segments, not those for one segment by
  // its time (the newest segment that a live build makes at once, as a player asks).
  std::vector<api::StorageRequest> windowQueries() {
    std::vector<api::StorageRequest> queries;
    for (const auto& post : storage.postsTo("/time")) {
      auto read = api::readStorageRequest(post.body);
      EXPECT_TRUE(read) << post.body;
      // Nor those that read the stored time line before a window the edge had not listed.
      if (read && read.value->duration == storage::kBreakScanSpan) continue;
      if (read && !(read.value->round_count == 1 && read.value->time != 0)) queries.push_back(*read.value);
    }
    return queries;
  }
  // The last of them.
  api::StorageRequest lastQuery() {
    const auto queries = windowQueries();
    EXPECT_FALSE(queries.empty());
    return queries.empty() ? api::StorageRequest{} : queries.back();
  }
  // How many live windows the storage was asked for.
  size_t liveQueries() {
    const auto queries = windowQueries();
    return std::count_if(queries.begin(), queries.end(), [](const auto& q) { return q.time == 0; });
  }

  testsupport::FakeStorage storage;
  std::shared_ptr<storage::StorageManager> storages;
  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<session::SessionManager> sessions = std::make_shared<session::SessionManager>();
  std::unique_ptr<Worker> worker;
  std::vector<std::unique_ptr<Pending>> pendings;
};

TEST(HlsPlaylistKeys, CacheKeyHoldsLastAndFirstTrackAndForm) {
  struct Case {
    std::list<uint32_t> tracks;
    bool fmp4;
    uint64_t key;
  } cases[] = {
      {{1}, false, 281479271678070ULL},
      {{1}, true, 281479271678071ULL},
      {{1, 2}, false, (2ULL << 48) + (1ULL << 32) + 118},
      {{2, 1}, true, (1ULL << 48) + (2ULL << 32) + 119},
      {{1, 7, 2}, false, (2ULL << 48) + (1ULL << 32) + 118},  // middle tracks are not part of it
      {{65535}, false, (65535ULL << 48) + (65535ULL << 32) + 118},
  };
  for (const auto& c : cases) EXPECT_EQ(variantCacheKey(c.tracks, c.fmp4), c.key);
}

TEST_F(HlsPlaylistTest, RefusalsBeforeAnyStorageQuery) {
  struct Case {
    std::string path;
    RequestProcessResult code;
    std::string body;
  } cases[] = {
      {"/nowhere/tracks-v1/index.m3u8", NotFound, ""},  // neither registered nor on a storage
      {"/closed/tracks-v1/index.m3u8", NotFound, ""},
      {"/closed/index.m3u8", NotFound, ""},
      {"/cam1/tracks-v/index.m3u8", BadRequest, "No track ids"},
  };
  for (const auto& c : cases) {
    const Answer a = ask(c.path);
    EXPECT_EQ(a.code, c.code) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  EXPECT_EQ(storage.requests.load(), 0);
}

TEST_F(HlsPlaylistTest, NegativeTimesAreRefused) {
  for (auto [time, dateTime] : {std::pair<int64_t, int64_t>{-1, 0}, {0, -1}, {INT64_MAX, 0}, {0, INT64_MAX / 1000}}) {
    ManifestRequest request("/cam1/tracks-v1/index.m3u8", "", {});
    request.time = time;
    request.lastDatetime = dateTime;
    const Answer a = send(std::move(request)).wait();
    EXPECT_EQ(a.code, BadRequest) << time << " " << dateTime;
  }
  EXPECT_EQ(storage.requests.load(), 0);
}

TEST_F(HlsPlaylistTest, LiveHitIsServedFromTheResourceCacheWithItsOwnQuery) {
  auto record = std::make_shared<manifest::SegmentRecord>(1);
  resource::ResourceEntry e;
  e.trackId = 1;
  e.syncTime = e.fragmentTime = 16700000001234;
  e.duration = 60000;
  e.sequence = 7;
  e.initTime = 1670000000;
  record->addFragment(e);
  auto playlist = std::make_shared<manifest::VariantManifest>("cam1", false, false, 1,
                                                              manifest::VariantManifest::Segments{record});
  resources->findResource("cam1")->putCachedObject(281479271678070ULL, playlist, 60);

  const Answer hit = ask("/cam1/tracks-v1/index.m3u8", "uuid=a&x=1");
  EXPECT_EQ(hit.code, Cached);
  EXPECT_NE(hit.body.find("#EXT-X-MEDIA-SEQUENCE:7\n"), std::string::npos) << hit.body;
  EXPECT_NE(hit.body.find("time-16700000001234.ts?uuid=a&x=1\n"), std::string::npos) << hit.body;
  EXPECT_EQ(storage.requests.load(), 0);

  // Another form and an archive time are not served from it.
  storage.status = 500;
  EXPECT_EQ(ask("/cam1/tracks-v1/index.fmp4.m3u8").code, StorageError);
  EXPECT_EQ(ask("/cam1/tracks-v1/time-1670000000.m3u8").code, StorageError);
  EXPECT_EQ(ask("/cam1/tracks-v1/index.m3u8").code, Cached);
  // A new segment announced for the resource drops the playlist, and its text with it.
  resources->findResource("cam1")->updateSequence(8);
  EXPECT_EQ(ask("/cam1/tracks-v1/index.m3u8").code, StorageError);
}

TEST_F(HlsPlaylistTest, FailuresAreAnsweredOnceLoggedAndNotCached) {
  struct Case {
    int status;
    std::string answer;
    std::string path;
    RequestProcessResult code;
    std::string body;
    std::string log;
  } cases[] = {
      {500, "", "/cam1/tracks-v1/index.m3u8", StorageError, "No segments\n",
       "Storage error for segments for m3u8 playlist for resource cam1"},
      {200, api::writeTracksAnswer({{1, {}}}), "/cam1/tracks-v1/index.m3u8", NotFound, "No segments\n",
       "No segments for m3u8 playlist for resource cam1"},
      {500, "", "/cam1/index.m3u8", StorageError, "Can't make master\n",
       "Storage error for for master playlist for resource cam1"},
  };
  for (const auto& c : cases) {
    storage.status = c.status;
    storage.setAnswer(c.answer);
    testsupport::LogCapture log;
    const Answer a = ask(c.path);
    EXPECT_EQ(a.code, c.code) << c.log;
    EXPECT_EQ(a.body, c.body) << c.log;
    EXPECT_TRUE(log.contains(c.log)) << log.text();
    EXPECT_FALSE(resources->findResource("cam1")->getCachedObject(kLiveTsKey)) << c.log;
  }
}

// While the storage does not answer, the live playlist built before is answered again (it
// does not advance) for the live hold period (30 s by default) after it was built, with one
// Warning; then the failure shows. Time-shifted playlists are never answered this way.
TEST_F(HlsPlaylistTest, LivePlaylistBuiltBeforeIsAnsweredAgainWhileTheStorageFails) {
  static std::atomic<uint64_t> clock{1700000000};
  auto cam1 = resources->findResource("cam1");
  cam1->setClockForTesting([] { return clock.load(); });
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptPlaylist(built));

  storage.status = 500;
  cam1->updateSequence(99);  // a new segment was announced: the cached playlist is dropped
  testsupport::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    const Answer again = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
    EXPECT_EQ(again.code, Processed);
    EXPECT_EQ(again.body, built.body);
    ++clock;
  }
  EXPECT_EQ(::testsupport::countOf(log.text(), "the live playlist built before is answered again"), 1u) << log.text();
  EXPECT_EQ(ask("/cam1/tracks-v1/time-1670000000.m3u8", "uuid=a").code, StorageError);

  // Still answered after four target durations (6 s), no longer after the hold period.
  clock = 1700000000 + 4 * 6 + 1;
  EXPECT_EQ(ask("/cam1/tracks-v1/index.m3u8", "uuid=a").body, built.body);
  clock = 1700000000 + 30 + 1;
  const Answer late = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
  EXPECT_EQ(late.code, StorageError);
  EXPECT_EQ(late.body, "No segments\n");

  // Once the storage answers, a new build is answered, and a later outage warns again.
  storage.status = 200;
  EXPECT_EQ(ask("/cam1/tracks-v1/index.m3u8", "uuid=a").code, Processed);
  ASSERT_TRUE(testsupport::waitFor([&] { return cam1->keepsLastBuilt(kLiveTsKey); }, 10s));
  storage.status = 500;
  cam1->updateSequence(100);
  EXPECT_EQ(ask("/cam1/tracks-v1/index.m3u8", "uuid=a").code, Processed);
  EXPECT_EQ(::testsupport::countOf(log.text(), "the live playlist built before is answered again"), 2u);
}

// A storage that has just started lists the resource but holds none of its segments yet (it
// answers an empty window): a playlist that was live is held, as through an outage, not
// answered 404 (players take that for the end of the stream). Once no window was given for
// the idle time (the hold, 30 s here, is over too) it is answered 404, as a resource that was
// never live is.
TEST_F(HlsPlaylistTest, AStorageThatHoldsNoSegmentYetHoldsALivePlaylistInsteadOfEndingIt) {
  static std::atomic<uint64_t> clock{1700000000};
  auto cam1 = resources->findResource("cam1");
  cam1->setClockForTesting([] { return clock.load(); });
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptPlaylist(built));

  storage.setAnswer(api::writeTracksAnswer(api::TracksEntries{}));
  cam1->updateSequence(99);
  testsupport::LogCapture log;
  const Answer held = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
  EXPECT_EQ(held.code, Processed);
  EXPECT_EQ(held.body, built.body);
  EXPECT_TRUE(log.contains("Storage holds no segment yet for resource cam1: the live playlist built before is answered"))
      << log.text();
  clock += 29;
  EXPECT_EQ(ask("/cam1/tracks-v1/index.m3u8", "uuid=a").body, built.body);
  clock += 2;
  const Answer later = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
  EXPECT_EQ(later.code, NotFound) << later.body;
  EXPECT_EQ(ask("/cam2/tracks-v1/index.m3u8", "uuid=a").code, NotFound);
}

// A live playlist is answered once the segments it lists are made: where the storage lists
// a new segment and then stops answering before its data came, the playlist built before is
// answered, never one that lists what this edge cannot serve (held through the outage, it
// would answer 503 for it until players give up); once the data comes, the new one is.
TEST_F(HlsPlaylistTest, ALiveWindowWhoseNewSegmentCouldNotBeHadIsNotAnswered) {
  static std::atomic<uint64_t> clock{1700000000};
  resources->findResource("cam1")->setClockForTesting([] { return clock.load(); });
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptPlaylist(built));
  ASSERT_EQ(::testsupport::countOf(built.body, "#EXTINF"), 4u) << built.body;

  std::atomic<bool> dataAnswers{false};
  const std::string five = timeAnswer({1, 2}, 5);
  const std::string segmentData = storage.answer;
  storage.setResponder([&](const std::string& path, const std::string&) {
    if (path == "/data") return dataAnswers ? std::make_pair(200, segmentData) : std::make_pair(500, std::string());
    return std::make_pair(200, five);
  });
  auto cam1 = resources->findResource("cam1");
  cam1->updateSequence(99);  // a new segment was announced: the cached playlist is dropped
  clock += 20;
  const Answer held = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
  EXPECT_EQ(held.code, Processed);
  EXPECT_EQ(held.body, built.body);
  dataAnswers = true;
  cam1->updateSequence(200);
  const Answer moved = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
  EXPECT_EQ(moved.code, Processed);
  // It goes on from the held one with the new segment, the count long (the fake storage
  // answers a fifth segment whatever count is asked).
  EXPECT_EQ(::testsupport::countOf(moved.body, "#EXTINF"), 4u) << moved.body;
  EXPECT_NE(moved.body.find("#EXT-X-MEDIA-SEQUENCE:11\n"), std::string::npos) << built.body << moved.body;
}

// A storage slow to give a new segment's data holds a live playlist up for a moment only
// (half a second here): the playlist is answered before that segment is made, but it is
// not the one held through an outage that begins meanwhile; the one before is, which lists
// nothing this edge lacks.
TEST_F(HlsPlaylistTest, ASlowSegmentHoldsALivePlaylistUpForAMomentAndIsHeldOnlyOnceMade) {
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptPlaylist(built));
  ASSERT_EQ(::testsupport::countOf(built.body, "#EXTINF"), 4u) << built.body;
  auto cam1 = resources->findResource("cam1");

  storage.setAnswer(timeAnswer({1, 2}, 5));
  storage.holdPosts("/data");
  cam1->updateSequence(99);  // a new segment was announced: the cached playlist is dropped
  const Answer moved = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
  EXPECT_EQ(moved.code, Processed);
  // The newest four of the five the fake storage answers.
  EXPECT_EQ(::testsupport::countOf(moved.body, "#EXTINF"), 4u) << moved.body;
  EXPECT_NE(moved.body.find("#EXT-X-MEDIA-SEQUENCE:11\n"), std::string::npos) << moved.body;
  EXPECT_GE(storage.heldCount(), 1u) << "the segments' data was asked for, and has not come";

  storage.status = 500;
  cam1->updateSequence(100);
  // Through the outage the newest playlist answered is answered again: one held from before
  // it would take its players back.
  const Answer held = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
  EXPECT_EQ(held.code, Processed);
  EXPECT_EQ(held.body, moved.body);
  storage.releasePosts();
}

// Live builds that end in another order than they began never take a playlist back: a build
// whose window was read before a newer one was answered, and that ends after it (here: its
// storage query is answered late, its window is behind the one answered and the build kept
// through an outage is older still), answers the newest one answered.
TEST_F(HlsPlaylistTest, ALiveBuildThatEndsAfterANewerOneAnswersTheNewer) {
  Answer built;
  ASSERT_NO_FATAL_FAILURE(buildKeptPlaylist(built));  // 4 segments, held through an outage
  auto cam1 = resources->findResource("cam1");
  storage.setAnswer(timeAnswer({1, 2}, 5));
  cam1->updateSequence(99);
  storage.holdPosts("/time", 1);
  Pending& older = send("/cam1/tracks-v1/index.m3u8", "uuid=a");
  ASSERT_TRUE(testsupport::waitFor([&] { return storage.heldCount() == 1; }, 10s)) << "its window is read";
  storage.setAnswer(timeAnswer({1, 2}, 6));
  storage.holdPosts("/data");  // the newer build is answered without being kept
  cam1->updateSequence(100);
  const Answer newer = ask("/cam1/tracks-v1/index.m3u8", "uuid=b");
  ASSERT_EQ(newer.code, Processed);
  ASSERT_EQ(::testsupport::countOf(newer.body, "#EXTINF"), 4u) << newer.body;
  ASSERT_NE(newer.body.find("#EXT-X-MEDIA-SEQUENCE:12\n"), std::string::npos) << newer.body;
  storage.releasePosts("/time");
  // The text without the viewer's query.
  auto plain = [](std::string body, const std::string& query) {
    for (size_t at; (at = body.find("?" + query)) != std::string::npos;) body.erase(at, query.size() + 1);
    return body;
  };
  const Answer late = older.wait();
  EXPECT_EQ(late.code, Processed);
  EXPECT_EQ(plain(late.body, "uuid=a"), plain(newer.body, "uuid=b"));
  const Answer after = ask("/cam1/tracks-v1/index.m3u8", "uuid=c");
  EXPECT_EQ(plain(after.body, "uuid=c"), plain(newer.body, "uuid=b"));
  storage.releasePosts();
}

// A live playlist's EXT-X-TARGETDURATION stays what it announced from one reload to the next
// while its window slides over segments of uneven lengths (scene cuts on a 2 s grid): it
// rises with the first segment that needs more, covers every EXTINF, and does not come down
// while players read on, also long after that segment left the window.
TEST_F(HlsPlaylistTest, ALivePlaylistsTargetDurationRisesOnceAndStaysWhilePlayersReadOn) {
  constexpr uint64_t kCell = 20000;
  const uint64_t firstCell = kStart / kCell + 1;
  // The stream's segments: their lengths in ticks, each starting where the one before ended.
  std::vector<uint64_t> lengths = {20000, 20400, 19600, 40800, 20000, 26000, 19000};
  lengths.resize(47, 20000);
  std::vector<api::TimeEntry> stream;
  uint64_t at = firstCell * kCell;
  for (uint64_t length : lengths) {
    api::TimeEntry e;
    e.syncTime = e.fragmentTime = at;
    e.duration = length;
    e.sequence = static_cast<uint32_t>(at / kCell);  // the grid cell it starts in
    e.trackId = 1;
    e.dataSize = 1000;
    e.initTime = kStart / 10000;
    stream.push_back(e);
    at += length;
  }
  auto cam1 = resources->findResource("cam1");
  std::vector<int> targets;
  for (size_t newest = 0; newest < stream.size(); ++newest) {
    SCOPED_TRACE(newest);
    api::TracksEntries entries;  // the newest four
    entries[1].assign(stream.begin() + static_cast<std::ptrdiff_t>(newest < 3 ? 0 : newest - 3),
                      stream.begin() + static_cast<std::ptrdiff_t>(newest + 1));
    storage.setAnswer(api::writeTracksAnswer(entries));
    cam1->updateSequence(static_cast<unsigned>(1000 + newest));
    const Answer a = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
    ASSERT_EQ(a.code, Processed) << a.body;
    const size_t tag = a.body.find("#EXT-X-TARGETDURATION:");
    ASSERT_NE(tag, std::string::npos) << a.body;
    targets.push_back(std::stoi(a.body.substr(tag + 22)));
    std::istringstream lines(a.body);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("#EXTINF:", 0) == 0) {
        EXPECT_LE(std::lround(std::stod(line.substr(8))), targets.back()) << a.body;
      }
  }
  // 2 (the grid) until the 4.08 s segment is listed, then 4 to the end (over a minute of the
  // stream after it).
  std::vector<int> expected(lengths.size(), 4);
  std::fill(expected.begin(), expected.begin() + 3, 2);
  EXPECT_EQ(targets, expected);
}

// A live build that waits for its segments while a new segment is announced answers its own
// requests only: a request after the announcement starts a build of its own, and the older
// window is not cached over the newer (players would see the media sequence go back).
TEST_F(HlsPlaylistTest, ABuildBegunBeforeANewSegmentIsNeitherJoinedNorCachedAfterIt) {
  storage.holdPosts("/data");
  Pending& first = send("/cam1/tracks-v1/index.m3u8", "uuid=a");
  ASSERT_TRUE(testsupport::waitFor([&] { return storage.heldCount() >= 1; }, 10s)) << "the build waits for its segments";
  storage.setAnswer(timeAnswer({1, 2}, 5));
  auto cam1 = resources->findResource("cam1");
  cam1->updateSequence(99);
  const Answer after = ask("/cam1/tracks-v1/index.m3u8", "uuid=b");
  EXPECT_NE(after.body.find("#EXT-X-MEDIA-SEQUENCE:11\n"), std::string::npos) << after.body;
  const Answer before = first.wait();
  EXPECT_EQ(::testsupport::countOf(before.body, "#EXTINF"), 4u) << before.body;
  const Answer later = ask("/cam1/tracks-v1/index.m3u8", "uuid=c");
  EXPECT_NE(later.body.find("#EXT-X-MEDIA-SEQUENCE:11\n"), std::string::npos) << later.body;
  storage.releasePosts();
}

// A time-shifted window that reached the live edge never loses a segment it listed: where
// the storage lists its newest segments and then, for a moment, does not, the session is
// answered the window it was given before; another session gets what the storage holds.
TEST_F(HlsPlaylistTest, ATimeShiftedWindowNeverLosesASegmentItListed) {
  const std::string shifted = "/six/tracks-v1/time-" + std::to_string(kStart / 10000) + ".m3u8";
  storage.setAnswer(timeAnswer({1}, 6));
  const Answer six = ask(shifted, "uuid=s");
  ASSERT_EQ(six.code, Processed) << six.body;
  ASSERT_EQ(::testsupport::countOf(six.body, "#EXTINF"), 6u) << six.body;
  storage.setAnswer(timeAnswer({1}, 4));
  EXPECT_EQ(ask(shifted, "uuid=s").body, six.body);
  EXPECT_EQ(::testsupport::countOf(ask(shifted, "uuid=t").body, "#EXTINF"), 4u);
}

TEST_F(HlsPlaylistTest, ResourceServedByAStorageIsRegisteredOnFirstRequest) {
  storage.status = 500;
  EXPECT_FALSE(resources->findResource("cam2"));
  EXPECT_EQ(ask("/cam2/tracks-v1/index.m3u8").code, StorageError);
  EXPECT_TRUE(resources->findResource("cam2"));
}

TEST_F(HlsPlaylistTest, LiveBuildIsCachedAndLaterRequestsGetItWithTheirOwnQuery) {
  const Answer built = ask("/cam1/tracks-v1/index.m3u8", "uuid=a");
  ASSERT_EQ(built.code, Processed) << built.body;
  EXPECT_EQ(built.body,
            "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:10\n"
            "#EXT-X-PROGRAM-DATE-TIME:2022-12-02T16:53:20.000Z\n"
            "#EXTINF:6.00,\ntime-16700000000000.ts?uuid=a\n#EXTINF:6.00,\ntime-16700000060000.ts?uuid=a\n"
            "#EXTINF:6.00,\ntime-16700000120000.ts?uuid=a\n#EXTINF:6.00,\ntime-16700000180000.ts?uuid=a\n");
  EXPECT_EQ(liveQueries(), 1u);
  const api::StorageRequest query = lastQuery();
  EXPECT_EQ(query.time, 0u);
  EXPECT_EQ(query.track_ids, (std::set<uint16_t>{1}));
  EXPECT_TRUE(resources->findResource("cam1")->getCachedObject(kLiveTsKey));

  const Answer hit = ask("/cam1/tracks-v1/index.m3u8", "uuid=b");
  EXPECT_EQ(hit.code, Cached);
  EXPECT_NE(hit.body.find("time-16700000000000.ts?uuid=b\n"), std::string::npos) << hit.body;
  // Without a query nothing of the request is in the text: the same bytes, twice.
  std::string plainText = built.body;
  for (size_t at; (at = plainText.find("?uuid=a")) != std::string::npos;) plainText.erase(at, 7);
  for (int i = 0; i < 2; ++i) {
    const Answer plain = ask("/cam1/tracks-v1/index.m3u8");
    EXPECT_EQ(plain.code, Cached);
    EXPECT_EQ(plain.body, plainText);
  }
  EXPECT_EQ(liveQueries(), 1u);

  // The fMP4 form is a playlist of its own.
  const Answer fmp4 = ask("/cam1/tracks-v1/index.fmp4.m3u8");
  EXPECT_EQ(fmp4.code, Processed);
  EXPECT_NE(fmp4.body.find(".mp4"), std::string::npos) << fmp4.body;
  EXPECT_EQ(liveQueries(), 2u);
  EXPECT_TRUE(resources->findResource("cam1")->getCachedObject(kLiveTsKey + 1));
  EXPECT_EQ(resources->findResource("cam1")->takeSessionCounts(), (std::pair<uint32_t, uint32_t>{0, 3}));
}

TEST_F(HlsPlaylistTest, ConcurrentLiveRequestsShareOneBuild) {
  constexpr int kRequests = 8;
  std::vector<Pending*> sent;
  {
    // The storage holds its answer until every request has arrived.
    std::lock_guard<std::mutex> hold(storage.mutex);
    for (int i = 0; i < kRequests; ++i)
      sent.push_back(&send("/cam1/tracks-v1a2/index.m3u8", "uuid=" + std::to_string(i)));
  }
  int processed = 0, shared = 0;
  for (int i = 0; i < kRequests; ++i) {
    const Answer a = sent[i]->wait();
    processed += a.code == Processed;
    shared += a.code == ProcessedShared;
    EXPECT_NE(a.body.find(".ts?uuid=" + std::to_string(i) + "\n"), std::string::npos) << a.body;
  }
  EXPECT_EQ(processed, 1);
  EXPECT_EQ(shared, kRequests - 1);
  EXPECT_EQ(liveQueries(), 1u);
}

// A storage of 6 s segments from kStart (sequence 10 on), for every track asked: from the
// segment that holds the asked time, as many as asked.
std::pair<int, std::string> archiveAnswer(const std::string& body) {
  auto read = api::readStorageRequest(body);
  if (!read || read.value->time < kStart) return {200, api::writeTracksAnswer({})};
  const auto& asked = *read.value;
  const uint64_t first = (asked.time - kStart) / 60000;
  api::TracksEntries entries;
  for (uint16_t track : asked.track_ids) {
    for (uint64_t i = first; i < first + asked.round_count; ++i) {
      api::TimeEntry e;
      e.syncTime = e.fragmentTime = kStart + i * 60000;
      e.duration = 60000;
      e.sequence = static_cast<uint32_t>(10 + i);
      e.trackId = track;
      e.dataSize = 1000;
      e.initTime = kStart / 10000;
      entries[track].push_back(e);
    }
  }
  return {200, api::writeTracksAnswer(entries)};
}

// The media sequences a playlist lists.
std::vector<uint32_t> listedSequences(const std::string& playlist) {
  std::vector<uint32_t> out;
  const std::string tag = "#EXT-X-MEDIA-SEQUENCE:";
  const size_t at = playlist.find(tag);
  if (at == std::string::npos) return out;
  uint32_t sequence = static_cast<uint32_t>(std::stoul(playlist.substr(at + tag.size())));
  for (size_t pos = playlist.find("#EXTINF:"); pos != std::string::npos; pos = playlist.find("#EXTINF:", pos + 1))
    out.push_back(sequence++);
  return out;
}

// A time-shifted window keeps behind the session's position the segments the live window
// keeps behind the point where a player starts (three target durations from the end), so
// the player starts at the position asked; the window moves on with the wall clock.
TEST_F(HlsPlaylistTest, TimeShiftWindowKeepsTheLiveWindowsSegmentsBehindThePosition) {
  storage.setResponder([](const std::string&, const std::string& body) { return archiveAnswer(body); });
  constexpr uint64_t kPosition = kStart + 10 * 60000 + 20000;  // 2 s into sequence 20
  const std::string file = "time-" + std::to_string(kPosition / 10000) + ".m3u8";
  struct Case {
    const char* resource;
    std::vector<uint32_t> listed;
  } cases[] = {
      {"cam1", {19, 20, 21, 22}},  // 4 segments: 1 behind, the position's and 2 more
      {"short", {20, 21}},         // 2 segments: nothing behind
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    const Answer first = ask(std::string("/") + c.resource + "/tracks-v1/" + file, "uuid=s");
    ASSERT_EQ(first.code, Processed) << first.body;
    EXPECT_EQ(listedSequences(first.body), c.listed) << first.body;
    // The player starts three target durations from the end: at the position's segment.
    const std::vector<uint32_t> listed = listedSequences(first.body);
    if (listed.size() >= 3) {
      EXPECT_EQ(listed[listed.size() - 3], 20u);
    }
  }

  // The player has watched for 20 s: the window has moved on by three segments.
  auto session = sessions->getSession(session::SessionUser::Id("s", "cam1", kPosition / 10000 * 10000));
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 10000;
  session->setArchiveStart(static_cast<int64_t>(kPosition / 10000 * 10000), now - 200000);
  const Answer later = ask("/cam1/tracks-v1/" + file, "uuid=s");
  ASSERT_EQ(later.code, Processed) << later.body;
  EXPECT_EQ(listedSequences(later.body), (std::vector<uint32_t>{22, 23, 24, 25})) << later.body;

  // Another player of the same time starts its own session; archive playlists are never cached.
  EXPECT_EQ(listedSequences(ask("/cam1/tracks-v1/" + file, "uuid=t").body), (std::vector<uint32_t>{19, 20, 21, 22}));
  EXPECT_FALSE(resources->findResource("cam1")->getCachedObject(kLiveTsKey));
  EXPECT_EQ(resources->findResource("cam1")->takeSessionCounts(), (std::pair<uint32_t, uint32_t>{2, 0}));

  // A window that reaches back before the first stored segment starts with it.
  const Answer early = ask("/cam1/tracks-v1/time-" + std::to_string(kStart / 10000) + ".m3u8", "uuid=e");
  EXPECT_EQ(listedSequences(early.body), (std::vector<uint32_t>{10, 11, 12, 13})) << early.body;
}

// A storage as the storage server looks entries up: from the segment that holds the asked
// time or, in a gap, the last one before it (the first one when the time is before all),
// then on across the gap; `segments` lists (start, sequence) of 6 s segments.
std::pair<int, std::string> storedAnswer(const std::vector<std::pair<uint64_t, uint32_t>>& segments,
                                         const std::string& body) {
  auto read = api::readStorageRequest(body);
  if (!read) return {400, ""};
  const auto& asked = *read.value;
  size_t first = 0;
  for (size_t i = 0; i < segments.size(); ++i)
    if (segments[i].first <= asked.time) first = i;
  api::TracksEntries entries;
  for (uint16_t track : asked.track_ids) {
    for (size_t i = first; i < segments.size() && i < first + asked.round_count; ++i) {
      api::TimeEntry e;
      e.syncTime = e.fragmentTime = segments[i].first;
      e.duration = 60000;
      e.sequence = segments[i].second;
      e.trackId = track;
      e.dataSize = 1000;
      e.initTime = segments[i].first / 10000;
      entries[track].push_back(e);
    }
  }
  return {200, api::writeTracksAnswer(entries)};
}

// Moves a session's position on by `seconds`, as that much wall-clock time would.
void playOn(const std::shared_ptr<session::SessionUser>& session, int64_t seconds) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 10000;
  session->setArchiveStart(session->getArchivePosition(now) + seconds * 10000, now);
}

// A young stream: the first windows of a session cannot reach back the whole way before the
// position, later ones can; the media sequence of the window still never goes back between
// reloads (RFC 8216 6.2.1), whatever the storage answers.
TEST_F(HlsPlaylistTest, TimeShiftWindowNeverGoesBack) {
  // The storage holds nothing before kStart: a look further back finds no segment.
  storage.setResponder([](const std::string&, const std::string& body) { return archiveAnswer(body); });
  constexpr uint64_t kPosition = kStart + 60000 + 10000;  // 1 s into sequence 11
  const std::string path = "/six/tracks-v1/time-" + std::to_string(kPosition / 10000) + ".m3u8";
  auto session = sessions->getSession(session::SessionUser::Id("y", "six", kPosition / 10000 * 10000));
  uint32_t last = 0;
  std::vector<uint32_t> firsts;
  for (int reload = 0; reload < 8; ++reload) {
    const Answer a = ask(path, "uuid=y");
    ASSERT_EQ(a.code, Processed) << a.body;
    const std::vector<uint32_t> listed = listedSequences(a.body);
    ASSERT_FALSE(listed.empty()) << a.body;
    firsts.push_back(listed.front());
    EXPECT_GE(listed.front(), last) << "reload " << reload << "\n" << a.body;
    last = listed.front();
    playOn(session, 6);
  }
  // The window moved on with the session.
  EXPECT_GT(firsts.back(), firsts.front());
}

// A session whose position falls in a gap of the stored media (the source stopped, and a new
// session of it began later) moves on to the media after the gap at once, instead of
// answering the window before the gap until the clock has crossed it.
TEST_F(HlsPlaylistTest, TimeShiftSessionInAGapMovesOnToTheNextStoredMedia) {
  std::vector<std::pair<uint64_t, uint32_t>> segments;
  for (uint32_t i = 0; i < 5; ++i) segments.emplace_back(kStart + i * 60000, 10 + i);  // until kStart + 30 s
  constexpr uint64_t kAfterGap = kStart + 6000000;  // a new session 10 minutes later
  for (uint32_t i = 0; i < 20; ++i) segments.emplace_back(kAfterGap + i * 60000, 15 + i);
  storage.setResponder([segments](const std::string&, const std::string& body) { return storedAnswer(segments, body); });

  constexpr uint64_t kInGap = kStart + 400000;
  const std::string path = "/six/tracks-v1/time-" + std::to_string(kInGap / 10000) + ".m3u8";
  const Answer first = ask(path, "uuid=g");
  ASSERT_EQ(first.code, Processed) << first.body;
  // The window reaches over the gap, and the session's position is the first segment after it.
  const std::vector<uint32_t> listed = listedSequences(first.body);
  ASSERT_GE(listed.size(), 3u) << first.body;
  EXPECT_EQ(listed[listed.size() - 3], 17u) << first.body;
  EXPECT_NE(first.body.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << first.body;
  auto session = sessions->getSession(session::SessionUser::Id("g", "six", kInGap / 10000 * 10000));
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 10000;
  EXPECT_GE(session->getArchivePosition(now), static_cast<int64_t>(kAfterGap));

  // 24 s on (the clock alone would still be in the gap), the window has moved on with it.
  playOn(session, 24);
  const Answer later = ask(path, "uuid=g");
  ASSERT_EQ(later.code, Processed) << later.body;
  const std::vector<uint32_t> moved = listedSequences(later.body);
  ASSERT_GE(moved.size(), 3u) << later.body;
  EXPECT_EQ(moved[moved.size() - 3], 19u) << later.body;
  EXPECT_GT(moved.front(), listed.front());
}

TEST_F(HlsPlaylistTest, DateTimeHeaderWinsOverTheFileName) {
  for (const std::string file : {"index.m3u8", "time-1600000000.m3u8"}) {
    const Answer a = ask("/cam1/tracks-v1/" + file, "uuid=d", {{"X-Vexa-Last-Datetime", "1670000100"}});
    EXPECT_EQ(a.code, Processed) << file;
    EXPECT_EQ(lastQuery().time, kStart + 1000000) << file;
  }
  EXPECT_FALSE(resources->findResource("cam1")->getCachedObject(kLiveTsKey));
  EXPECT_EQ(resources->findResource("cam1")->takeSessionCounts(), (std::pair<uint32_t, uint32_t>{1, 0}));
}

TEST_F(HlsPlaylistTest, KeyLinesAndMissingKeys) {
  // Without the key of index 0 (no key server configured) the playlist is not served.
  testsupport::LogCapture log;
  Answer a = ask("/aes/tracks-v1/index.m3u8");
  EXPECT_EQ(a.code, InternalError);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(log.contains("Can't load keys for manifest")) << log.text();
  EXPECT_FALSE(resources->findResource("aes")->getCachedObject(kLiveTsKey));

  resources->findResource("aes")->settings().aes128KeyStore->putKey(0, encrypting::AES128KeyStore::KeyData{});
  a = ask("/aes/tracks-v1/index.m3u8", "", {});
  EXPECT_EQ(a.code, Processed);
  EXPECT_NE(a.body.find("#EXT-X-KEY:METHOD=AES-128,IV=0x0000000000000000000000000000000a,"
                        "URI=\"https://keys.test/aes/0.key\""),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("time-16700000000000.aes.ts\n"), std::string::npos) << a.body;

  // fMP4 of a resource that allows CENC asks for CENC keys only; there are none here.
  a = ask("/cenc/tracks-v1/index.fmp4.m3u8");
  EXPECT_EQ(a.code, InternalError);
  EXPECT_EQ(a.body, "No key\n");
  EXPECT_TRUE(log.contains("No CENC key")) << log.text();
}

// Video of `videos` 6 s segments from kStart (sequences from 10) and audio in 5 s fragments
// up to `audioEnd` ticks from kStart.
std::string videoWithAudioTo(int videos, uint64_t audioEnd) {
  api::TracksEntries entries = api::readTracksAnswer(timeAnswer({1}, videos)).value.value();
  for (uint64_t t = 0, i = 0; t < audioEnd; t += 50000, ++i) {
    api::TimeEntry e;
    e.syncTime = e.fragmentTime = kStart + t;
    e.duration = std::min<uint64_t>(50000, audioEnd - t);
    e.sequence = static_cast<uint32_t>(10 + i);
    e.trackId = 2;
    e.dataSize = 100;
    e.initTime = kStart / 10000;
    entries[2].push_back(e);
  }
  return api::writeTracksAnswer(entries);
}

// The newest segment of a live MPEG-TS window of video and audio waits while the audio is
// still arriving into its span; audio that has not reached it, or has passed it, holds
// nothing back. Video: 4 segments of 6 s from kStart (sequences 10 to 13).
TEST_F(HlsPlaylistTest, NewestTsSegmentWaitsForTheAudioArrivingIntoIt) {
  struct Case {
    const char* name;
    uint64_t audioEnd;  // where the stored audio ends, from kStart
    std::string path;
    size_t listed;
  } cases[] = {
      {"audio into the newest segment", 200000, "/cam1/tracks-v1a2/index.m3u8", 3},
      {"the same, in another order", 200000, "/cam1/tracks-a2v1/index.m3u8", 3},
      {"audio to its end", 240000, "/cam1/tracks-v1a2/index.m3u8", 4},
      {"audio past it", 245000, "/cam1/tracks-v1a2/index.m3u8", 4},
      {"audio that stopped before it", 150000, "/cam1/tracks-v1a2/index.m3u8", 4},
      {"fMP4 playlists do not wait", 200000, "/cam1/tracks-v1a2/index.fmp4.m3u8", 4},
  };
  uint32_t build = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resources->findResource("cam1")->updateSequence(++build);  // no live playlist kept from the case before
    storage.setAnswer(videoWithAudioTo(4, c.audioEnd));
    const Answer a = ask(c.path);
    ASSERT_EQ(a.code, Processed) << a.body;
    size_t listed = 0;
    for (size_t at = a.body.find("#EXTINF:"); at != std::string::npos; at = a.body.find("#EXTINF:", at + 1)) ++listed;
    EXPECT_EQ(listed, c.listed) << a.body;
    EXPECT_EQ(a.body.find("time-" + std::to_string(kStart + 50000)), std::string::npos) << "named by the video";
  }
}

// Where the storage holds more than the window (8 segments of video, the audio arriving into
// the newest), the newest waiting leaves the window its count (4) of the segments before it,
// not one fewer; a complete newest segment is listed as the fourth.
TEST_F(HlsPlaylistTest, AWindowWhoseNewestTsSegmentWaitsStillListsItsCount) {
  uint64_t audioEnd = 7 * 60000 + 20000;
  const std::string segmentData = storage.answer;
  storage.setResponder([&](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
    if (path == "/data") return {200, segmentData};
    const std::string whole = videoWithAudioTo(8, audioEnd);
    const auto request = api::readStorageRequest(body);
    if (path != "/time" || !request.value || request.value->time != 0) return {200, whole};
    // A live read: the newest round_count video segments, and the audio from the first of them on.
    api::TracksEntries all = api::readTracksAnswer(whole).value.value();
    const size_t n = std::min<size_t>(request.value->round_count, all[1].size());
    api::TracksEntries newest;
    newest[1].assign(all[1].end() - static_cast<std::ptrdiff_t>(n), all[1].end());
    for (const auto& e : all[2])
      if (e.syncTime >= newest[1].front().syncTime) newest[2].push_back(e);
    return {200, api::writeTracksAnswer(newest)};
  });
  struct Case {
    const char* name;
    uint64_t audioEnd;
    uint64_t firstListed, lastListed;  // video segments, from 1
  } cases[] = {
      {"audio arriving into the newest", 7 * 60000 + 20000, 4, 7},
      {"audio to the newest's end", 8 * 60000, 5, 8},
  };
  uint32_t build = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audioEnd = c.audioEnd;
    resources->findResource("cam1")->updateSequence(++build);
    const Answer a = ask("/cam1/tracks-v1a2/index.m3u8");
    ASSERT_EQ(a.code, Processed) << a.body;
    size_t listed = 0;
    for (size_t at = a.body.find("#EXTINF:"); at != std::string::npos; at = a.body.find("#EXTINF:", at + 1)) ++listed;
    EXPECT_EQ(listed, 4u) << a.body;
    auto named = [&](uint64_t n) { return "time-" + std::to_string(kStart + (n - 1) * 60000) + ".ts"; };
    EXPECT_NE(a.body.find(named(c.firstListed)), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(named(c.lastListed)), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(named(c.lastListed + 1)), std::string::npos) << a.body;
  }
}

// Audio that stops inside the newest segment (its encoder was stopped mid-segment) holds the
// segment back only for a while: from when it was first held back, twice the longer of the
// segment (6 s) and the audio's fragment, and a second (13 s); then it is listed as stored,
// and stays listed. A newer segment the audio is arriving into waits afresh.
TEST_F(HlsPlaylistTest, TheNewestTsSegmentStopsWaitingForAudioThatHasStopped) {
  static std::atomic<uint64_t> clock{1700000000};
  auto cam1 = resources->findResource("cam1");
  cam1->setClockForTesting([] { return clock.load(); });
  uint32_t build = 2000;
  // Whether the live playlist, built `seconds` on, lists the segment of the `n`th video (from 1).
  auto lists = [&](uint64_t seconds, uint64_t n) {
    clock += seconds;
    cam1->updateSequence(++build);  // a new build, not the playlist cached before
    const Answer a = ask("/cam1/tracks-v1a2/index.m3u8");
    EXPECT_EQ(a.code, Processed) << a.body;
    return a.body.find("time-" + std::to_string(kStart + (n - 1) * 60000) + ".ts") != std::string::npos;
  };
  storage.setAnswer(videoWithAudioTo(4, 200000));
  EXPECT_TRUE(lists(0, 3));
  EXPECT_FALSE(lists(0, 4)) << "held back when first seen";
  EXPECT_FALSE(lists(12, 4)) << "still within its wait";
  EXPECT_TRUE(lists(1, 4)) << "the audio stopped: listed as stored";
  EXPECT_TRUE(lists(30, 4)) << "and it stays listed";
  storage.setAnswer(videoWithAudioTo(5, 260000));
  EXPECT_FALSE(lists(0, 5)) << "a newer segment waits afresh";
  storage.setAnswer(videoWithAudioTo(5, 300000));
  EXPECT_TRUE(lists(1, 5)) << "its audio came";
}

// One storage, so nothing fills a hole, holding a stream numbered by the cell of its 2 s grid
// that lost cell 4: where the source restarted there (a new source session, whose number the
// storage left out), the live window lists both sessions with one EXT-X-DISCONTINUITY and no
// gap entry, numbered on; where it is a hole of one session, a window lists one side of it
// only, the live one the side before it while the side after lasts less than three target
// durations (4 s here), a time-shifted one the side that holds its time, so that no player
// meets a gap entry that nothing can fill.
TEST(HlsPlaylistOneStorage, ARestartIsOneDiscontinuityAndAHoleNothingFillsIsListedOneSideOnly) {
  constexpr uint64_t d = 20000;
  constexpr uint64_t first = 16700000000000 / d + 1;  // the first cell's number
  auto start = [](uint64_t cell) { return (first + cell) * d; };
  struct Case {
    const char* what;
    bool restart;
    std::string path;
    uint64_t mediaSequence;
    size_t listed;
    size_t discontinuities;
  };
  const std::string live = "/cam1/tracks-v1/index.m3u8";
  const std::string shifted = "/cam1/tracks-v1/time-" + std::to_string(start(3) / 10000) + ".m3u8";
  const std::vector<Case> cases = {
      {"a restart, live", true, live, first + 2, 4, 1},
      {"a hole, live", false, live, first, 4, 0},
      {"a hole, time-shifted to the segment before it", false, shifted, first + 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<uint64_t, uint32_t> held;
    for (uint64_t cell : {0, 1, 2, 3, 5, 6}) held[start(cell)] = static_cast<uint32_t>(first + cell);
    testsupport::TimelineStorage storage(d, held);
    if (c.restart) storage.sessions[start(5)] = start(5) / 10000;
    auto record = testsupport::WorkerRig::record("cam1");
    record.segment_count = 4;
    testsupport::WorkerRig rig({record}, {storage.server.address()});
    const testsupport::WorkerReply reply = rig.get(c.path, "uuid=a");
    ASSERT_EQ(reply.code, Processed) << reply.body;
    EXPECT_EQ(reply.body.find("#EXT-X-GAP"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("#EXT-X-MEDIA-SEQUENCE:" + std::to_string(c.mediaSequence) + "\n"), std::string::npos)
        << reply.body;
    EXPECT_EQ(::testsupport::countOf(reply.body, "#EXTINF"), c.listed) << reply.body;
    EXPECT_EQ(::testsupport::countOf(reply.body, "#EXT-X-DISCONTINUITY\n"), c.discontinuities) << reply.body;
  }
}

// The archive playlist of a stream on two storages, where a (read first) lost a segment
// that b holds: listed from b while b answers; while b cannot be asked the hole keeps its
// number as an EXT-X-GAP entry and the segment after it begins a discontinuity. The media
// sequence and the place of every segment after the hole stay the same in both, in
// whichever order they come.
TEST(HlsPlaylistTwoStorages, AHoleIsListedFromTheOtherStorageOrMarkedWithItsNumberKept) {
  constexpr uint64_t d = 20000;
  constexpr uint64_t t0 = 17000000000000;
  constexpr uint64_t skew = 50;  // b's segments start 5 ms later
  auto name = [](uint64_t t) { return "time-" + std::to_string(t) + ".ts"; };
  const std::string filled = "#EXT-X-MEDIA-SEQUENCE:10\n#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:20.000Z\n"
                             "#EXTINF:2.00,\n" + name(t0) + "\n#EXTINF:2.00,\n" + name(t0 + d) +
                             "\n#EXTINF:2.00,\n" + name(t0 + 2 * d + skew) + "\n#EXTINF:2.00,\n" +
                             name(t0 + 3 * d) + "\n";
  const std::string holed = "#EXT-X-MEDIA-SEQUENCE:10\n#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:20.000Z\n"
                            "#EXTINF:2.00,\n" + name(t0) + "\n#EXTINF:2.00,\n" + name(t0 + d) +
                            "\n#EXT-X-GAP\n#EXTINF:2.00,\n" + name(t0 + 2 * d) +
                            "\n#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:26.000Z\n"
                            "#EXTINF:2.00,\n" + name(t0 + 3 * d) + "\n";
  struct Case {
    const char* what;
    std::vector<bool> bDown;  // one playlist each
  };
  const std::vector<Case> cases = {
      {"b answers", {false}},
      {"b cannot be asked", {true}},
      {"b is down, then back", {true, false}},
      {"b answers, then is down", {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TimelineStorage a(d, {{t0, 10}, {t0 + d, 11}, {t0 + 3 * d, 12}});
    testsupport::TimelineStorage b(d, {{t0 + skew, 510}, {t0 + d + skew, 511}, {t0 + 2 * d + skew, 512},
                                       {t0 + 3 * d + skew, 513}});
    testsupport::WorkerRig rig({testsupport::WorkerRig::record("cam1")}, {a.server.address(), b.server.address()});
    int viewer = 0;
    for (bool down : c.bDown) {
      b.down = down;
      rig.storages->refreshStorages();  // as the refresh of the lists: a storage back is asked again
      // A new viewer each time, whose window starts at the time asked.
      const std::string query = "uuid=" + std::to_string(++viewer);
      testsupport::WorkerReply reply = rig.get("/cam1/tracks-v1/time-" + std::to_string(t0 / 10000) + ".m3u8", query);
      EXPECT_EQ(reply.code, Processed) << reply.body;
      // The names without the viewer's query.
      for (size_t at; (at = reply.body.find("?" + query)) != std::string::npos;) reply.body.erase(at, query.size() + 1);
      const size_t from = reply.body.find("#EXT-X-MEDIA-SEQUENCE");
      ASSERT_NE(from, std::string::npos) << reply.body;
      EXPECT_EQ(reply.body.substr(from), down ? holed : filled);
    }
  }
}

// A storage holding cam1's video (track 1) and audio (track 2) in 2 s segments numbered by
// the cells of their grid, each track lacking the cells named for it (a fragment lost on one
// track only), as chunkvault answers for them: "/time" by count (from the segment that holds
// the time) or by duration (from the one at or before it), "/mediainfo" with both streams.
struct TwoTrackStorage {
  static constexpr uint64_t d = 20000;
  static constexpr uint64_t first = 17000000000000 / d;  // the number of cell 0
  static uint64_t start(uint64_t cell) { return (first + cell) * d; }
  std::map<uint16_t, std::set<uint64_t>> lost;  // track -> cells it lacks
  testsupport::FakeStorage server;  // last: stopped before what its answers read goes

  explicit TwoTrackStorage(std::map<uint16_t, std::set<uint64_t>> lacking, uint64_t cells) : lost(std::move(lacking)) {
    server.setList(api::writeListAnswer({"cam1"}));
    server.setResponder([this, cells](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
      if (path == "/mediainfo")
        return {200, testsupport::mediaInfo({testsupport::video(1, 1280, 720), testsupport::audio(2, "eng")})};
      if (path != "/time") return {404, ""};
      auto request = api::readStorageRequest(body);
      if (!request) return {400, ""};
      std::set<uint16_t> ids = request.value->track_ids;
      if (ids.empty()) ids.insert(request.value->track_id);
      api::TracksEntries answer;
      for (uint16_t id : ids) {
        std::vector<uint64_t> held;
        for (uint64_t cell = 0; cell < cells; ++cell)
          if (lost[id].count(cell) == 0) held.push_back(cell);
        const uint64_t time = request.value->time;
        std::vector<api::TimeEntry> entries;
        auto add = [&](uint64_t cell) {
          api::TimeEntry e;
          e.trackId = id;
          e.sequence = static_cast<uint32_t>(first + cell);
          e.syncTime = e.fragmentTime = start(cell);
          e.duration = d;
          e.dataSize = 100;
          e.initTime = start(0) / 10000;
          entries.push_back(e);
        };
        if (time == 0) {
          for (size_t i = held.size() > request.value->round_count ? held.size() - request.value->round_count : 0;
               i < held.size(); ++i)
            add(held[i]);
        } else if (request.value->duration != 0) {
          // From the segment at or before the time: nothing when none is.
          auto from = std::find_if(held.rbegin(), held.rend(), [&](uint64_t cell) { return start(cell) <= time; });
          if (from == held.rend()) continue;
          for (auto it = std::prev(from.base()); it != held.end() && start(*it) <= time + request.value->duration; ++it)
            add(*it);
        } else {
          // From the segment that holds the time, else the first after it.
          auto from = std::find_if(held.begin(), held.end(), [&](uint64_t cell) { return start(cell) + d > time; });
          for (auto it = from; it != held.end() && entries.size() < request.value->round_count; ++it) add(*it);
        }
        if (!entries.empty()) answer[id] = entries;
      }
      return {200, answer.empty() ? std::string() : api::writeTracksAnswer(answer)};
    });
  }
};

// The video and audio renditions of one fMP4 master, the only storage having lost a fragment
// of one track alone: windows after the loss carry one discontinuity sequence in both
// playlists, whichever one is asked first, so that players align the renditions. A fragment
// lost on the audio track alone breaks no time line of the master (no rendition counts it);
// one lost on the video, the main track, counts in the audio rendition too, tagged before the
// audio segment at the video's break.
TEST(HlsPlaylistRenditions, ALossOnOneTrackGivesEveryRenditionOneCount) {
  struct Case {
    const char* what;
    uint16_t lossOn;
    uint32_t count;  // the windows' discontinuity sequence after the loss
  };
  const std::vector<Case> cases = {{"an audio fragment lost", 2, 0}, {"a video fragment lost", 1, 1}};
  for (const Case& c : cases) {
    for (const bool audioFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (audioFirst ? ", the audio playlist asked first" : ", the video first"));
      TwoTrackStorage storage({{c.lossOn, {5}}}, 12);
      auto record = testsupport::WorkerRig::record("cam1");
      record.segment_count = 4;
      testsupport::WorkerRig rig({record}, {storage.server.address()});
      // A position three cells after the loss: the windows begin after it.
      const std::string at = "/time-" + std::to_string(TwoTrackStorage::start(8) / 10000) + ".fmp4.m3u8";
      std::vector<std::string> paths{"/cam1/tracks-v1" + at, "/cam1/tracks-a2" + at};
      if (audioFirst) std::swap(paths[0], paths[1]);
      std::map<std::string, std::string> bodies;
      for (const std::string& path : paths) {
        const testsupport::WorkerReply reply = rig.get(path, "uuid=" + path);
        ASSERT_EQ(reply.code, Processed) << path << "\n" << reply.body;
        bodies[path] = reply.body;
      }
      for (const auto& [path, body] : bodies) {
        const std::string expected = "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(c.count) + "\n";
        if (c.count == 0)
          EXPECT_EQ(body.find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos) << path << "\n" << body;
        else
          EXPECT_NE(body.find(expected), std::string::npos) << path << "\n" << body;
      }
      // The audio window across the loss: tagged where the video breaks, and only there.
      const std::string across =
          "/cam1/tracks-a2/time-" + std::to_string(TwoTrackStorage::start(6) / 10000) + ".fmp4.m3u8";
      const testsupport::WorkerReply reply = rig.get(across, "uuid=across");
      ASSERT_EQ(reply.code, Processed) << reply.body;
      const size_t tag = reply.body.find("#EXT-X-DISCONTINUITY\n");
      if (c.lossOn == 2) {
        EXPECT_EQ(tag, std::string::npos) << reply.body;
      } else {
        ASSERT_NE(tag, std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find("#EXT-X-DISCONTINUITY\n", tag + 1), std::string::npos) << reply.body;
        EXPECT_LT(tag, reply.body.find("time-" + std::to_string(TwoTrackStorage::start(6)))) << reply.body;
        EXPECT_GT(tag, reply.body.find("time-" + std::to_string(TwoTrackStorage::start(5)))) << reply.body;
      }
    }
  }
}

}  // namespace
}  // namespace edgecast::server
