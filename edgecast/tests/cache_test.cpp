// The segment cache and the preview cache against storage servers inside the test: the
// keys and request bodies, grouping of "/time" entries into records by sequence, the LRU
// and its statistics, one callback per call on every path, and the expiry of live
// previews on an injected clock. Last, the whole new-entry path with the caches in use
// while a storage keeps failing and recovering (run under ThreadSanitizer too).

#include "edgecast/src/cache/preview_cache.h"
#include "edgecast/src/cache/segment_cache.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "edgecast/src/server/worker.h"
#include "edgecast/src/session/session_manager.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/test_support.h"
#include "edgecast/tests/timeline_storage.h"
#include "tests/support/fake_statistics.h"
#include "tests/support/log_capture.h"
#include "transport/api/list_answer.h"
#include "transport/api/new_entry.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"

namespace edgecast {
namespace {

using namespace std::chrono_literals;
using cache::PreviewCache;
using cache::SegmentCache;
using manifest::SegmentRecord;
using testsupport::FakeStorage;
using testsupport::TimelineStorage;
using ::testsupport::FakeStatistics;
using BinaryType = SegmentRecord::BinaryType;
using Records = SegmentCache::Records;
using Record = SegmentCache::Record;
using TrackData = SegmentCache::TrackData;
using Bytes = std::shared_ptr<std::vector<char>>;
using Preview = std::pair<std::shared_ptr<const std::vector<char>>, bool>;

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Fulfilled when the last copy of a callback is gone: the job that held it has ended, so
// every call it was going to make has been made.
struct Finished {
  std::promise<void> promise;
  ~Finished() { promise.set_value(); }
};

template <typename Value>
struct Answer {
  int calls = 0;
  Value value{};
  bool onCaller = false;  // answered on the thread that made the call
  std::string thread;     // name of the thread that answered
  int pending = 0;        // calls of the pending hook
};

// Runs start(record, pending) and waits until every copy of the callback is gone.
template <typename Value, typename Start>
Answer<Value> await(Start start) {
  auto answer = std::make_shared<Answer<Value>>();
  auto pending = std::make_shared<std::atomic<int>>(0);
  std::future<void> done;
  {
    auto finished = std::make_shared<Finished>();
    done = finished->promise.get_future();
    const auto caller = std::this_thread::get_id();
    auto record = [answer, finished, caller](Value value) {
      ++answer->calls;
      answer->value = std::move(value);
      answer->onCaller = std::this_thread::get_id() == caller;
      answer->thread = threadName();
    };
    start(record, [pending] { ++*pending; });
  }
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  answer->pending = *pending;
  return *answer;
}

api::TimeEntry entry(uint16_t track, uint32_t sequence, uint64_t syncTime) {
  api::TimeEntry e;
  e.trackId = track;
  e.sequence = sequence;
  e.syncTime = syncTime;
  e.fragmentTime = syncTime;
  e.duration = 20000;
  e.dataSize = 100;
  e.initTime = 1;
  return e;
}

std::shared_ptr<resource::MediaResource> makeResource(const std::string& name, const std::string& storageId = "") {
  config::ResourceConfig record;
  record.id = name;
  record.storage_id = storageId;
  return std::make_shared<resource::MediaResource>(record);
}


// Storage answers held until the test opens the gate. What the storage's threads and the
// cache's callbacks touch lives in one object each of them holds (Held<Reply>), and the gate
// opens when the test's frame ends (OpenOnExit): a check that fails while answers are held
// ends the test instead of leaving the storage and the cache waiting on a gate nobody opens,
// and what they do afterwards touches nothing of the ended frame.
template <typename Reply>
struct Held {
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> asked{0};  // requests that reached the gate
  std::mutex repliesMutex;
  std::vector<Reply> replies;
  std::atomic<int> calls{0};  // callbacks called

  // Waits at the gate (a storage thread).
  void pass() {
    ++asked;
    std::unique_lock<std::mutex> lock(gateMutex);
    gateCv.wait(lock, [&] { return open; });
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> lock(gateMutex);
      open = true;
    }
    gateCv.notify_all();
  }
  void reply(Reply r) {
    {
      std::lock_guard<std::mutex> lock(repliesMutex);
      replies.push_back(std::move(r));
    }
    ++calls;
  }
  std::vector<Reply> takeReplies() {
    std::lock_guard<std::mutex> lock(repliesMutex);
    return std::exchange(replies, {});
  }
};

template <typename Reply>
struct OpenOnExit {
  std::shared_ptr<Held<Reply>> held;
  ~OpenOnExit() { held->openGate(); }
};

// A storage server holding "cam1" and "store1": "/time" answers `timeAnswer`, "/data"
// answers the bytes of the track the body names (404 for a track without bytes).
class Caches : public ::testing::Test {
 protected:
  void SetUp() override {
    storage.setList(api::writeListAnswer({"cam1", "store1"}));
    storage.setResponder([this](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
      std::lock_guard<std::mutex> lock(mutex);
      if (path == "/time") return {timeStatus, timeAnswer};
      auto request = api::readStorageRequest(body);
      auto it = trackBytes.find(request.value->track_id);
      if (it == trackBytes.end()) return {404, "no data"};
      return {200, it->second};
    });
    storages = std::make_shared<storage::StorageManager>(std::list<std::string>{storage.address()}, 0, nullptr,
                                                         storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    ASSERT_TRUE(storages->getStorageForResource("cam1"));
    segments = std::make_unique<SegmentCache>(storages, statistics, 0);
    setTracks({{1, {entry(1, 10, 60000), entry(1, 11, 80000)}}, {2, {entry(2, 10, 60000), entry(2, 11, 80000)}}});
    trackBytes = {{1, "video-bytes"}, {2, "audio-bytes"}};
  }
  void setTracks(const api::TracksEntries& tracks) {
    std::lock_guard<std::mutex> lock(mutex);
    timeAnswer = api::writeTracksAnswer(tracks);
  }
  void setTimeAnswer(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex);
    timeStatus = status;
    timeAnswer = body;
  }
  void setBytes(uint16_t track, std::optional<std::string> bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (bytes) {
      trackBytes[track] = *bytes;
    } else {
      trackBytes.erase(track);
    }
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& post : storage.takePosts()) out.push_back(post.path);
    return out;
  }

  Answer<std::optional<Records>> list(const std::shared_ptr<resource::MediaResource>& r, std::list<uint32_t> ids,
                                      uint64_t time, uint32_t count) {
    return await<std::optional<Records>>([&](auto record, auto pending) {
      segments->getSegmentsForTime(r, ids, time, count, [record](std::optional<Records> v) { record(std::move(v)); },
                                   pending);
    });
  }
  using Data = std::pair<std::optional<Record>, std::shared_ptr<TrackData>>;
  Answer<Data> data(const std::shared_ptr<resource::MediaResource>& r, BinaryType type, std::list<uint32_t> ids,
                    uint64_t time) {
    return await<Data>([&](auto record, auto pending) {
      segments->getBinarySegmentDataForTime(
          r, type, ids, time,
          [record](std::optional<Record> rec, std::shared_ptr<TrackData>& map) { record(Data{std::move(rec), map}); },
          pending);
    });
  }
  Answer<std::optional<Bytes>> init(const std::shared_ptr<resource::MediaResource>& r, uint32_t track, uint64_t time) {
    return await<std::optional<Bytes>>([&](auto record, auto pending) {
      segments->getMp4InitSegmentDataForTime(r, track, time, [record](std::optional<Bytes> v) { record(std::move(v)); },
                                             pending);
    });
  }
  Answer<Preview> preview(PreviewCache& previews, const std::shared_ptr<resource::MediaResource>& r, int track,
                          uint64_t time) {
    return await<Preview>([&](auto record, auto) {
      previews.getPreviewForTime(r, track, time, [record](std::shared_ptr<const std::vector<char>> d, bool cached) {
        record(Preview{std::move(d), cached});
      });
    });
  }
  uint64_t cachedRecords() { return statistics->collect("segment_cache").get<uint64_t>("segment_cached"); }

  FakeStorage storage;
  std::shared_ptr<storage::StorageManager> storages;
  std::shared_ptr<FakeStatistics> statistics = std::make_shared<FakeStatistics>();
  std::unique_ptr<SegmentCache> segments;
  std::shared_ptr<resource::MediaResource> cam1 = makeResource("cam1");
  std::mutex mutex;
  int timeStatus = 200;
  std::string timeAnswer;
  std::map<uint16_t, std::string> trackBytes;
};

TEST(SegmentCacheKey, NameTracksInOrderAndTime) {
  EXPECT_EQ(SegmentCache::makeMetadataKey("cam1", {1, 2}, 6000), "cam1__1_2__6000");
  EXPECT_EQ(SegmentCache::makeMetadataKey("cam1", {}, 6000), "cam1___6000");
  EXPECT_EQ(SegmentCache::makeMetadataKey("cam1", {2, 1}, 6000), "cam1__2_1__6000");
}

TEST_F(Caches, RequestBodiesByteForByte) {
  auto stored = makeResource("cam9", "store1");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<std::string> bodies;  // path then body, in order
  };
  const std::vector<Case> cases = {
      {"segment list: distinct tracks ascending, storage id",
       [&] { list(stored, {2, 1, 2}, 6000, 3); },
       {"/time", R"({"resource_id":"store1","track_ids":["1","2"],"time":"6000","has_init":"1","round_count":"3",)"
                 R"("round_sequence":"1"})" "\n"}},
      {"segment data: one \"/data\" per track, asked together (in any order)",
       [&] { data(cam1, BinaryType::Ts, {2, 1}, 60000); },
       {"/time", R"({"resource_id":"cam1","track_ids":["1","2"],"time":"60000","has_init":"1","round_count":"1",)"
                 R"("round_sequence":"1"})" "\n",
        "/data", R"({"resource_id":"cam1","track_id":"2","time":"60000","has_init":"1","round_count":"1",)"
                 R"("round_sequence":"1"})" "\n",
        "/data", R"({"resource_id":"cam1","track_id":"1","time":"60000","has_init":"1","round_count":"1",)"
                 R"("round_sequence":"1"})" "\n"}},
      {"WebVTT data without init",
       [&] { data(stored, BinaryType::WebVtt, {1}, 70000); },
       {"/time", R"({"resource_id":"store1","track_ids":["1"],"time":"70000","has_init":"1","round_count":"1",)"
                 R"("round_sequence":"1"})" "\n",
        "/data", R"({"resource_id":"store1","track_id":"1","time":"70000","has_init":"0","round_count":"1",)"
                 R"("round_sequence":"1"})" "\n"}},
      {"init data: no round members, 16-bit track",
       [&] { init(stored, 65536 + 3, 6000); },
       {"/data", R"({"resource_id":"store1","track_id":"3","time":"6000","has_init":"1"})" "\n"}},
      {"preview",
       [&] {
         PreviewCache previews(10, storages);
         preview(previews, stored, 1, 0);
       },
       {"/data", R"({"resource_id":"store1","track_id":"1","time":"0","has_init":"1","duration":"1"})" "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.takePosts();
    c.call();
    std::vector<std::string> got;
    for (auto& post : storage.takePosts()) {
      got.push_back(post.path);
      got.push_back(post.body);
    }
    // The "/data" requests of one segment's tracks are sent together: compared as a set.
    auto dataRequests = [](std::vector<std::string> pairs) {
      std::multiset<std::pair<std::string, std::string>> data;
      std::vector<std::string> rest;
      for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (pairs[i] == "/data") {
          data.emplace(pairs[i], pairs[i + 1]);
        } else {
          rest.push_back(pairs[i]);
          rest.push_back(pairs[i + 1]);
        }
      }
      return std::make_pair(rest, data);
    };
    EXPECT_EQ(dataRequests(got), dataRequests(c.bodies));
  }
}

// From a storage that answers late, a segment of several tracks takes about one of its
// answer times per step, not one per track: a raw segment's tracks are asked together, and a
// muxed one's other tracks' entries are asked while its main track's bytes are not answered.
TEST_F(Caches, ASegmentsTracksAreAskedOfTheStorageTogether) {
  storage.holdPosts("/data");
  auto raw = std::async(std::launch::async, [&] { return data(cam1, BinaryType::Ts, {1, 2}, 60000); });
  EXPECT_TRUE(testsupport::waitFor([&] { return storage.heldCount() == 2; }, 20s))
      << storage.heldCount() << " of the two tracks' requests sent before one was answered";
  storage.releasePosts();
  const Answer<Data> rawGot = raw.get();
  ASSERT_TRUE(rawGot.value.second);
  EXPECT_EQ(rawGot.value.second->size(), 2u);

  storage.takePosts();
  storage.holdPosts("/data");
  auto muxed = std::async(std::launch::async, [&] {
    return await<std::shared_ptr<SegmentCache::SpanData>>([&](auto record, auto pending) {
      segments->getSpanSegmentDataForTime(
          cam1, BinaryType::Ts, {1, 2}, 80000,
          [record](std::optional<Record>, std::shared_ptr<SegmentCache::SpanData>& span) { record(span); }, pending);
    });
  });
  // The entries around the span (asked from the second before it) while the main track's
  // bytes are held.
  auto rangeAsked = [&] {
    for (const auto& post : storage.postsTo("/time"))
      if (post.body.find(R"("time":"79999")") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(testsupport::waitFor([&] { return storage.heldCount() == 1 && rangeAsked(); }, 20s))
      << storage.heldCount() << " held";
  storage.releasePosts();  // and holds no more
  const auto muxedGot = muxed.get();
  ASSERT_TRUE(muxedGot.value);
  EXPECT_EQ(muxedGot.value->tracks.size(), 2u);
}

TEST_F(Caches, EntriesAreGroupedBySequenceFromTheBaseTrack) {
  struct Case {
    const char* name;
    api::TracksEntries tracks;
    std::list<uint32_t> ids;
    // per record in list order: sequence, entries of track 1, entries of track 2
    std::vector<std::array<uint32_t, 3>> records;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"an entry below the base sequence is left out",
       {{1, {entry(1, 10, 60000), entry(1, 11, 80000)}}, {2, {entry(2, 9, 40000), entry(2, 10, 60000),
                                                              entry(2, 11, 80000)}}},
       {1, 2},
       {{10, 1, 1}, {11, 1, 1}},
       {"Track seq for track 2 is lower then base: 9 < 10"}},
      {"base sequence 0 takes every entry",
       {{1, {entry(1, 0, 60000)}}, {2, {entry(2, 0, 60000), entry(2, 1, 80000)}}},
       {1, 2},
       {{0, 1, 1}, {1, 0, 1}},
       {"incorrect sequence: 0"}},
      // Sequence 13 is a hole of the video that only the audio holds: no segment of the main
      // track, so the video's hole is numbered over as one storage's hole is, and the audio's
      // record keeps its place, numbered on from the segment before it.
      {"records ascend whatever the answer order; the second track's base is not the base",
       {{1, {entry(1, 12, 60000), entry(1, 14, 100000)}}, {2, {entry(2, 13, 80000), entry(2, 12, 60000)}}},
       {1, 2},
       {{12, 1, 1}, {13, 0, 1}, {13, 1, 0}},
       {}},
      {"the first listed track is the base",
       {{1, {entry(1, 10, 60000), entry(1, 11, 80000)}}, {2, {entry(2, 11, 80000)}}},
       {2, 1},
       {{11, 1, 1}},
       {"Track seq for track 1 is lower then base: 10 < 11"}},
      {"a repeated track adds nothing twice; a track the answer lacks adds nothing",
       {{1, {entry(1, 10, 60000)}}, {2, {entry(2, 10, 60000)}}},
       {1, 2, 1, 7},
       {{10, 1, 1}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTracks(c.tracks);
    testsupport::LogCapture log;
    // A resource of its own: a resource numbers a segment as its players saw it before.
    auto answer = list(makeResource("cam1"), c.ids, 60000, 5);
    ASSERT_EQ(answer.calls, 1);
    ASSERT_TRUE(answer.value);
    std::vector<std::array<uint32_t, 3>> got;
    for (const Record& r : *answer.value) {
      EXPECT_EQ(r->getMainTrackId(), c.ids.front());
      uint32_t sequence = r->hasTrack(1) ? r->getSequence(1) : r->getSequence(2);
      got.push_back({sequence, static_cast<uint32_t>(r->hasTrack(1)), static_cast<uint32_t>(r->hasTrack(2))});
    }
    EXPECT_EQ(got, c.records);
    for (const auto& line : c.logged) EXPECT_TRUE(log.contains(line)) << log.text();
    if (c.logged.empty()) {
      EXPECT_EQ(log.text().find("[E]"), std::string::npos) << log.text();
    }
  }
}

// A packager that lost a run of fragments while its storage was away may lose a different
// run of each track: here the video kept one segment (44) that the audio lost. Each track's
// playlists number its segments on over the hole, and a segment keeps the number its
// playlist gave it whatever the other track's playlists said of a segment starting at the
// same time (the audio's last one starts exactly where the video's does).
TEST_F(Caches, EachTracksSegmentsKeepTheirNumbersWhereTheTracksLostDifferentRuns) {
  constexpr uint64_t d = 20000;
  constexpr uint64_t t0 = 17000000000000;
  std::vector<api::TimeEntry> video, audio;
  for (uint32_t s : {39u, 40u, 41u, 42u, 44u, 67u, 68u, 69u}) video.push_back(entry(1, s, t0 + (s - 39) * d));
  for (uint32_t s : {39u, 40u, 41u, 42u, 67u, 68u}) audio.push_back(entry(2, s, t0 + (s - 39) * d + 26 * (s - 38)));
  audio.push_back(entry(2, 69, t0 + 30 * d));
  // What the storage answers for a window of `track` from `from` (its start) on.
  auto windowOf = [&](const std::vector<api::TimeEntry>& entries, uint16_t track, uint64_t from) {
    std::vector<api::TimeEntry> held;
    for (const auto& e : entries)
      if (e.syncTime + d / 2 > from) held.push_back(e);
    return api::TracksEntries{{track, held}};
  };
  struct Read {
    uint16_t track;
    uint64_t from;
  };
  const std::vector<std::vector<Read>> orders = {
      {{2, t0}, {1, t0}, {1, t0 + 29 * d}, {1, t0 + 30 * d}, {2, t0 + 29 * d}, {2, t0 + 30 * d}},
      {{1, t0}, {2, t0}, {2, t0 + 30 * d}, {1, t0 + 30 * d}, {2, t0 + 29 * d}, {1, t0 + 29 * d}},
  };
  for (const auto& order : orders) {
    auto resource = makeResource("cam1");
    std::map<std::pair<uint16_t, uint64_t>, uint32_t> given;  // (track, start) -> number
    for (const Read& read : order) {
      SCOPED_TRACE("track " + std::to_string(read.track) + " from " + std::to_string((read.from - t0) / d));
      setTracks(windowOf(read.track == 1 ? video : audio, read.track, read.from));
      auto answer = list(resource, {read.track}, read.from, 10);
      ASSERT_TRUE(answer.value);
      ASSERT_FALSE(answer.value->empty());
      std::optional<uint32_t> previous;
      for (const Record& r : *answer.value) {
        const uint64_t start = r->getTime(read.track, 0);
        const uint32_t number = r->getSequence(read.track);
        auto [it, fresh] = given.try_emplace({read.track, start}, number);
        EXPECT_EQ(it->second, number) << "the segment at " << (start - t0) << " was numbered otherwise before";
        // Numbered on over the holes: no storage can fill them, so players meet no gap.
        if (previous) {
          EXPECT_EQ(number, *previous + 1);
        }
        previous = number;
      }
    }
  }
}

TEST_F(Caches, EverySegmentListCallAnswersOnce) {
  auto unknown = makeResource("cam9", "nowhere");
  struct Case {
    const char* name;
    std::shared_ptr<resource::MediaResource> resource;
    int status;
    std::string answer;
    std::list<uint32_t> ids;
    std::optional<size_t> records;  // empty: no value
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no storage", unknown, 200, "", {1}, std::nullopt, "No storage for resource: nowhere"},
      {"failed query", cam1, 404, "none", {1}, std::nullopt, "Storage error for tracks in resource cam1"},
      {"empty answer", cam1, 200, "", {1}, 0, "empty segment data for tracks in resource cam1"},
      {"answer that does not parse", cam1, 200, "{\"tracks\":", {1}, 0, "can`t get track entries in resource cam1"},
      {"no track", cam1, 200, api::writeTracksAnswer({}), {1}, 0, "no data in tracks in resource cam1"},
      {"base track without entries", cam1, 200, api::writeTracksAnswer({{2, {entry(2, 10, 60000)}}}), {1, 2}, 0,
       "base track has no data"},
      {"no tracks asked for", cam1, 200, "", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTimeAnswer(c.status, c.answer);
    testsupport::LogCapture log;
    auto answer = list(c.resource, c.ids, 60000, 3);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.thread, "p_interv_req");
    EXPECT_EQ(answer.pending, 2);  // queued, then started
    ASSERT_EQ(answer.value.has_value(), c.records.has_value());
    if (c.records) {
      EXPECT_EQ(answer.value->size(), *c.records);
    }
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
  // Count 0 answers at once: no hook, no request.
  storage.takePosts();
  auto none = list(cam1, {1}, 60000, 0);
  EXPECT_EQ(none.calls, 1);
  EXPECT_TRUE(none.onCaller);
  EXPECT_EQ(none.pending, 0);
  ASSERT_TRUE(none.value);
  EXPECT_TRUE(none.value->empty());
  EXPECT_TRUE(storage.takePosts().empty());
}

TEST_F(Caches, EverySegmentDataCallAnswersOnce) {
  auto unknown = makeResource("cam9", "nowhere");
  struct Case {
    const char* name;
    std::shared_ptr<resource::MediaResource> resource;
    int timeStatus;
    std::optional<std::string> secondTrack;  // bytes of track 2; empty: 404
    bool value;                              // the optional holds a value
    bool record;
    bool map;
  };
  const std::string goodTime = api::writeTracksAnswer({{1, {entry(1, 10, 60000)}}, {2, {entry(2, 10, 60000)}}});
  const std::vector<Case> cases = {
      {"no storage", unknown, 200, "audio", false, false, false},
      {"failed query", cam1, 500, "audio", false, false, false},
      // A storage that fails the bytes of a segment gave no answer: not "no segment".
      {"failed \"/data\" of the second track", cam1, 200, std::nullopt, false, false, false},
      {"empty \"/data\" of the second track", cam1, 200, std::string(), true, false, false},
      {"both tracks", cam1, 200, "audio", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    segments->clear();
    setTimeAnswer(c.timeStatus, goodTime);
    setBytes(2, c.secondTrack);
    auto answer = data(c.resource, BinaryType::Mp4, {1, 2}, 60000);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.thread, "p_seg_req");
    EXPECT_EQ(answer.pending, 2);
    EXPECT_EQ(answer.value.first.has_value(), c.value);
    EXPECT_EQ(answer.value.first.has_value() && *answer.value.first, c.record);
    EXPECT_EQ(answer.value.second != nullptr, c.map);
    // Only a complete fetch fills the cache.
    EXPECT_EQ(cachedRecords(), c.map ? 1u : 0u);
  }
  // No segment at the time.
  setTimeAnswer(200, "");
  auto empty = data(cam1, BinaryType::Mp4, {1, 2}, 90000);
  ASSERT_TRUE(empty.value.first);
  EXPECT_FALSE(*empty.value.first);
}

TEST_F(Caches, EveryInitCallAnswersOnce) {
  auto unknown = makeResource("cam9", "nowhere");
  struct Case {
    const char* name;
    std::shared_ptr<resource::MediaResource> resource;
    std::optional<std::string> bytes;  // of track 1; empty: 404
    bool value;
    std::string data;
  };
  const std::vector<Case> cases = {
      // No storage holds the resource now: no answer, which players may ask again for.
      {"no storage", unknown, "init", false, ""},
      {"failed request", cam1, std::nullopt, false, ""},
      {"empty answer", cam1, std::string(), true, ""},
      {"init bytes", cam1, "ftyp-moov", true, "ftyp-moov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setBytes(1, c.bytes);
    auto answer = init(c.resource, 1, 60000);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.thread, "p_init_req");
    EXPECT_EQ(answer.pending, 2);
    ASSERT_EQ(answer.value.has_value(), c.value);
    if (!c.value) continue;
    EXPECT_EQ(*answer.value ? std::string((*answer.value)->begin(), (*answer.value)->end()) : "", c.data);
  }
  EXPECT_EQ(cachedRecords(), 0u);  // init data are never cached
}

TEST_F(Caches, AJobThatThrowsStillAnswersOnce) {
  // The hook throws when the job starts.
  auto throwing = [] {
    auto calls = std::make_shared<int>(0);
    return std::function<void()>([calls] {
      if (++*calls == 2) throw std::runtime_error("hook failed");
    });
  };
  auto listed = await<std::optional<Records>>([&](auto record, auto) {
    segments->getSegmentsForTime(cam1, {1}, 60000, 2, [record](std::optional<Records> v) { record(std::move(v)); },
                                 throwing());
  });
  EXPECT_EQ(listed.calls, 1);
  EXPECT_FALSE(listed.value);
  auto fetched = await<Data>([&](auto record, auto) {
    segments->getBinarySegmentDataForTime(
        cam1, BinaryType::Ts, {1}, 60000,
        [record](std::optional<Record> r, std::shared_ptr<TrackData>& map) { record(Data{std::move(r), map}); },
        throwing());
  });
  EXPECT_EQ(fetched.calls, 1);
  EXPECT_FALSE(fetched.value.first);
  auto inits = await<std::optional<Bytes>>([&](auto record, auto) {
    segments->getMp4InitSegmentDataForTime(cam1, 1, 60000, [record](std::optional<Bytes> v) { record(std::move(v)); },
                                           throwing());
  });
  EXPECT_EQ(inits.calls, 1);
  EXPECT_FALSE(inits.value);
}

TEST_F(Caches, FetchedSegmentsAreCachedWithTheirOutputs) {
  auto fetched = data(cam1, BinaryType::Mp4, {1, 2}, 60000);
  ASSERT_TRUE(fetched.value.first && *fetched.value.first);
  ASSERT_TRUE(fetched.value.second);
  EXPECT_EQ(*fetched.value.second,
            (TrackData{{1, std::vector<char>{'v', 'i', 'd', 'e', 'o', '-', 'b', 'y', 't', 'e', 's'}},
                       {2, std::vector<char>{'a', 'u', 'd', 'i', 'o', '-', 'b', 'y', 't', 'e', 's'}}}));
  const Record record = *fetched.value.first;
  EXPECT_EQ(record->getSequence(1), 10u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/time", "/data", "/data"}));

  // The same tracks and time: answered on the caller's thread from the cache.
  testsupport::LogCapture log;
  auto hit = list(cam1, {1, 2}, 60000, 1);
  EXPECT_TRUE(hit.onCaller);
  EXPECT_EQ(hit.pending, 0);
  ASSERT_TRUE(hit.value);
  ASSERT_EQ(hit.value->size(), 1u);
  EXPECT_EQ(hit.value->front(), record);
  EXPECT_TRUE(log.contains("Metadata found in cache: cam1__1_2__60000")) << log.text();
  EXPECT_TRUE(paths().empty());

  // An output kept in the record: no request at all.
  record->setBinary(BinaryType::Mp4, std::make_shared<std::vector<char>>(3, 'x'));
  auto kept = data(cam1, BinaryType::Mp4, {1, 2}, 60000);
  EXPECT_EQ(kept.calls, 1);
  ASSERT_TRUE(kept.value.first);
  EXPECT_EQ(*kept.value.first, record);
  EXPECT_FALSE(kept.value.second);
  EXPECT_TRUE(log.contains("Binary found in cache for type: 3")) << log.text();
  EXPECT_TRUE(paths().empty());

  // Another output of the same record: its bytes, the same record.
  auto ts = data(cam1, BinaryType::Ts, {1, 2}, 60000);
  EXPECT_EQ(*ts.value.first, record);
  EXPECT_TRUE(ts.value.second);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/data", "/data"}));

  // Other track order: another key (the "/time" body is the same).
  auto swapped = list(cam1, {2, 1}, 60000, 1);
  EXPECT_FALSE(swapped.onCaller);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/time"}));
  EXPECT_EQ(cachedRecords(), 1u);

  // WebVTT records are not cached.
  data(cam1, BinaryType::WebVtt, {1}, 60000);
  EXPECT_EQ(cachedRecords(), 1u);

  // A resource with a storage id is asked under it and cached under its name.
  auto stored = makeResource("cam9", "store1");
  data(stored, BinaryType::Ts, {1}, 60000);
  storage.takePosts();
  EXPECT_TRUE(list(stored, {1}, 60000, 1).onCaller);
  EXPECT_EQ(cachedRecords(), 2u);
}

// A record that keeps the output asked for answers on the caller's thread, without the
// pool or the storage; one that keeps only another output goes to the pool.
TEST_F(Caches, AKeptOutputIsAnsweredOnTheCallersThread) {
  auto fetched = data(cam1, BinaryType::Ts, {1, 2}, 60000);
  ASSERT_TRUE(fetched.value.first && *fetched.value.first);
  const Record record = *fetched.value.first;
  record->setBinary(BinaryType::Ts, std::make_shared<std::vector<char>>(5000, 't'));
  storage.takePosts();
  statistics->collect("segment_cache");  // the lookups of the fetch are not counted below

  auto hit = data(cam1, BinaryType::Ts, {1, 2}, 60000);
  EXPECT_TRUE(hit.onCaller);
  ASSERT_TRUE(hit.value.first);
  EXPECT_EQ(*hit.value.first, record);
  EXPECT_FALSE(hit.value.second);
  EXPECT_TRUE(paths().empty());

  // The job's lookup counts, the one on the caller's thread that did not answer does not.
  auto other = data(cam1, BinaryType::Mp4, {1, 2}, 60000);
  EXPECT_FALSE(other.onCaller);
  EXPECT_EQ(statistics->collect("segment_cache").get<std::string>("hit_percent"), "100");
}

// The byte limit bounds what the cached records' outputs weigh, also when an output is
// stored into a record after it was cached; the least recently used record goes first.
TEST_F(Caches, ByteLimitBoundsTheOutputsKept) {
  segments->setByteLimit(30000);
  std::vector<Record> records;
  // Times within the segment the storage holds (at 60000), each cached under its own key.
  for (uint64_t t : {60000, 61000, 62000}) {
    auto fetched = data(cam1, BinaryType::Ts, {1}, t);
    ASSERT_TRUE(fetched.value.first && *fetched.value.first);
    records.push_back(*fetched.value.first);
  }
  EXPECT_EQ(cachedRecords(), 3u);
  const uint64_t empty = segments->bytesHeld();
  EXPECT_LT(empty, 30000u);
  records[0]->setBinary(BinaryType::Ts, std::make_shared<std::vector<char>>(12000, 'a'));
  records[1]->setBinary(BinaryType::Ts, std::make_shared<std::vector<char>>(12000, 'b'));
  EXPECT_EQ(cachedRecords(), 3u);
  records[2]->setBinary(BinaryType::Ts, std::make_shared<std::vector<char>>(12000, 'c'));  // over: 60000 goes
  EXPECT_EQ(cachedRecords(), 2u);
  EXPECT_LE(segments->bytesHeld(), 30000u);
  storage.takePosts();
  EXPECT_FALSE(data(cam1, BinaryType::Ts, {1}, 60000).onCaller);
  EXPECT_TRUE(data(cam1, BinaryType::Ts, {1}, 62000).onCaller);
  EXPECT_EQ(statistics->collect("segment_cache").get<uint64_t>("segment_cached_bytes"), segments->bytesHeld());

  // A record that no longer is in the cache may still grow: nothing is counted for it.
  const uint64_t held = segments->bytesHeld();
  records[0]->setBinary(BinaryType::Mp4, std::make_shared<std::vector<char>>(100, 'x'));
  EXPECT_EQ(segments->bytesHeld(), held);
}

TEST_F(Caches, TheLiveEdgeIsNeverAnsweredFromAnEarlierRecord) {
  auto first = data(cam1, BinaryType::Ts, {1, 2}, 0);
  ASSERT_TRUE(first.value.first && *first.value.first);
  EXPECT_EQ((*first.value.first)->getSequence(1), 10u);
  EXPECT_EQ(cachedRecords(), 0u);
  // The storage moves on: the next live request sees the new segment.
  setTracks({{1, {entry(1, 12, 100000)}}, {2, {entry(2, 12, 100000)}}});
  auto live = list(cam1, {1, 2}, 0, 1);
  EXPECT_FALSE(live.onCaller);
  ASSERT_TRUE(live.value);
  ASSERT_EQ(live.value->size(), 1u);
  EXPECT_EQ(live.value->front()->getSequence(1), 12u);
  auto second = data(cam1, BinaryType::Ts, {1, 2}, 0);
  EXPECT_EQ((*second.value.first)->getSequence(1), 12u);
}

TEST_F(Caches, HitPercentIsReadAndResetAtEachCollection) {
  data(cam1, BinaryType::Ts, {1}, 60000);  // one miss, then cached
  auto tree = statistics->collect("segment_cache");
  EXPECT_EQ(tree.get<std::string>("hit_percent"), "0");
  EXPECT_EQ(tree.get<std::string>("segment_cached"), "1");

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list(cam1, {1}, 60000, 1).onCaller);  // 3 hits
  data(cam1, BinaryType::Ts, {1}, 80000);                                         // 1 miss
  EXPECT_EQ(statistics->collect("segment_cache").get<std::string>("hit_percent"), "75");
  EXPECT_EQ(statistics->collect("segment_cache").get<std::string>("hit_percent"), "0");  // reset, no lookup
  for (int i = 0; i < 5; ++i) list(cam1, {1}, 80000, 1);
  EXPECT_EQ(statistics->collect("segment_cache").get<std::string>("hit_percent"), "100");
  // A count-1 miss is counted on the caller's thread and again in its job.
  list(cam1, {1}, 70000, 1);
  list(cam1, {1}, 60000, 1);
  EXPECT_EQ(statistics->collect("segment_cache").get<std::string>("hit_percent"), "33");

  segments.reset();
  EXPECT_FALSE(statistics->has("segment_cache"));
}

TEST_F(Caches, CapacityBoundsTheRecordsAndANewOneTakesEffectAtTheNextInsertion) {
  segments.reset();  // its destructor removes the collector the next one adds
  segments = std::make_unique<SegmentCache>(storages, statistics, 2);
  // Times within the segments the storage holds, each cached under its own key.
  for (uint64_t t : {60000, 61000, 62000}) data(cam1, BinaryType::Ts, {1}, t);
  EXPECT_EQ(cachedRecords(), 2u);
  storage.takePosts();
  EXPECT_TRUE(list(cam1, {1}, 62000, 1).onCaller);
  EXPECT_TRUE(list(cam1, {1}, 61000, 1).onCaller);
  EXPECT_FALSE(list(cam1, {1}, 60000, 1).onCaller);  // the least recently used went first

  segments->setCapacity(1);
  EXPECT_EQ(cachedRecords(), 2u);
  data(cam1, BinaryType::Ts, {1}, 63000);
  EXPECT_EQ(cachedRecords(), 1u);
  EXPECT_TRUE(list(cam1, {1}, 63000, 1).onCaller);

  segments->setCapacity(0);  // unbounded
  for (uint64_t t : {64000, 80000, 81000, 82000}) data(cam1, BinaryType::Ts, {1}, t);
  EXPECT_EQ(cachedRecords(), 5u);
  segments->clear();
  EXPECT_EQ(cachedRecords(), 0u);
}

// Requests for an output whose data a job is fetching wait for that job instead of asking
// the storage again: when the job's caller keeps the output, they are answered from it
// (record, no bytes) after the job, on its thread; when it keeps none, each fetches its own
// bytes as before.
TEST_F(Caches, RequestsForAnOutputBeingFetchedWaitForThatFetch) {
  struct Reply {
    Record record;
    bool bytes = false;
    std::string thread;
  };
  for (const bool leaderKeeps : {true, false}) {
    SCOPED_TRACE(leaderKeeps ? "the first request keeps the output" : "the first request keeps nothing");
    segments->clear();
    storage.takePosts();
    // "/data" of track 1 is held until the test opens the gate.
    auto held = std::make_shared<Held<Reply>>();
    OpenOnExit<Reply> openOnExit{held};
    const std::string times = timeAnswer;
    storage.setResponder([held, times](const std::string& path, const std::string&) -> std::pair<int, std::string> {
      if (path == "/time") return {200, times};
      held->pass();
      return {200, "video-bytes"};
    });

    auto ask = [this, held](BinaryType type, bool keep) {
      segments->getBinarySegmentDataForTime(
          cam1, type, {1}, 60000,
          [held, type, keep](std::optional<Record> record, std::shared_ptr<TrackData>& data) {
            if (keep && record && *record && data) (*record)->setBinary(type, std::make_shared<std::vector<char>>(4, 'k'));
            held->reply(Reply{record ? *record : nullptr, data != nullptr, threadName()});
          },
          {});
    };
    ask(BinaryType::Ts, leaderKeeps);
    ASSERT_TRUE(testsupport::waitFor([&] { return held->asked == 1; }, 20s));
    for (int i = 0; i < 5; ++i) ask(BinaryType::Ts, false);
    EXPECT_EQ(held->calls, 0);
    held->openGate();
    ASSERT_TRUE(testsupport::waitFor([&] { return held->calls == 6; }, 20s)) << held->calls;

    const std::vector<Reply> replies = held->takeReplies();
    ASSERT_EQ(replies.size(), 6u);
    const Record record = replies.front().record;
    ASSERT_TRUE(record);
    int withBytes = 0;
    for (const Reply& r : replies) {
      EXPECT_EQ(r.record, record);
      EXPECT_EQ(r.thread, "p_seg_req");
      withBytes += r.bytes ? 1 : 0;
    }
    // Kept: the leader got bytes, the five others the kept output. Nothing kept: every
    // request got bytes, the five fetched after the leader's.
    EXPECT_EQ(withBytes, leaderKeeps ? 1 : 6);
    EXPECT_EQ(held->asked, leaderKeeps ? 1 : 6);
    storage.takePosts();
    // The flight has landed: the next request is answered at once, or fetches alone.
    held->calls = 0;
    ask(BinaryType::Ts, false);
    ASSERT_TRUE(testsupport::waitFor([&] { return held->calls == 1; }, 20s));
    EXPECT_EQ(held->asked, leaderKeeps ? 1 : 7);
    storage.setResponder({});
  }
}

// Requests for one init while it is fetched wait for that fetch and get its bytes, the one
// vector, whatever it answers; a request after the fetch landed fetches again (inits are not
// cached here).
TEST_F(Caches, ConcurrentMissesOfOneInitShareOneFetch) {
  struct Case {
    const char* name;
    int status;
    bool value;
  };
  for (const Case& c : std::vector<Case>{{"bytes", 200, true}, {"a storage error", 500, false}}) {
    SCOPED_TRACE(c.name);
    storage.takePosts();
    auto held = std::make_shared<Held<std::optional<Bytes>>>();
    OpenOnExit<std::optional<Bytes>> openOnExit{held};
    storage.setResponder([held, status = c.status](const std::string& path,
                                                   const std::string& body) -> std::pair<int, std::string> {
      if (path != "/data") return {404, ""};
      const auto time = api::readStorageRequest(body).value->time;
      held->pass();
      return {status, "init-at-" + std::to_string(time)};
    });
    auto ask = [this, held](uint64_t time) {
      segments->getMp4InitSegmentDataForTime(
          cam1, 1, time, [held](std::optional<Bytes> data) { held->reply(std::move(data)); }, {});
    };
    std::vector<std::thread> askers;
    for (int i = 0; i < 16; ++i) askers.emplace_back([&] { ask(60000); });
    for (auto& t : askers) t.join();
    ASSERT_TRUE(testsupport::waitFor([&] { return held->asked == 1; }, 20s)) << held->asked;
    EXPECT_EQ(held->calls, 0);
    held->openGate();
    ASSERT_TRUE(testsupport::waitFor([&] { return held->calls == 16; }, 20s)) << held->calls;
    EXPECT_EQ(held->asked, 1);
    {
      std::set<const std::vector<char>*> vectors;
      for (const auto& reply : held->takeReplies()) {
        ASSERT_EQ(reply.has_value(), c.value);
        if (!reply) continue;
        ASSERT_TRUE(*reply);
        EXPECT_EQ(std::string((*reply)->begin(), (*reply)->end()), "init-at-60000");
        vectors.insert(reply->get());
      }
      if (c.value) {
        EXPECT_EQ(vectors.size(), 1u);
      }
    }
    held->calls = 0;
    ask(60000);
    ASSERT_TRUE(testsupport::waitFor([&] { return held->calls == 1; }, 20s));
    EXPECT_EQ(held->asked, 2);
    storage.setResponder({});
  }
}

TEST_F(Caches, ConcurrentCallsEachAnswerOnce) {
  std::atomic<int> calls{0};
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t time = 10000 * (1 + (i + t) % 4);
        switch (i % 4) {
          case 0:
            segments->getSegmentsForTime(cam1, {1, 2}, time, 1, [&](std::optional<Records>) { ++calls; }, {});
            break;
          case 1:
            segments->getBinarySegmentDataForTime(
                cam1, BinaryType::Ts, {1, 2}, time, [&](std::optional<Record>, std::shared_ptr<TrackData>&) { ++calls; },
                {});
            break;
          case 2:
            segments->getMp4InitSegmentDataForTime(cam1, 1, time, [&](std::optional<Bytes>) { ++calls; }, {});
            break;
          case 3:
            segments->clear();
            segments->setCapacity(i % 3);
            statistics->collect("segment_cache");
            ++calls;
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(testsupport::waitFor([&] { return calls == kThreads * kRounds; }, 20s)) << calls;
}

// The preview cache's clock, moved by the test.
std::atomic<uint64_t> previewNow{1000};
uint64_t previewClock() { return previewNow; }

TEST_F(Caches, LivePreviewsAreKeptForTheExpiryPerResourceAndTrack) {
  PreviewCache previews(10, storages);
  previews.setClockForTesting(previewClock);
  previewNow = 1000;
  setBytes(1, "preview-1");
  setBytes(2, "preview-2");

  auto fetched = preview(previews, cam1, 1, 0);
  EXPECT_EQ(fetched.calls, 1);
  EXPECT_EQ(fetched.thread, "p_ld_preview");
  ASSERT_TRUE(fetched.value.first);
  EXPECT_FALSE(fetched.value.second);
  EXPECT_EQ(std::string(fetched.value.first->begin(), fetched.value.first->end()), "preview-1");
  EXPECT_EQ(paths().size(), 1u);

  previewNow = 1003;
  auto cached = preview(previews, cam1, 1, 0);
  EXPECT_TRUE(cached.onCaller);
  EXPECT_TRUE(cached.value.second);
  EXPECT_EQ(cached.value.first, fetched.value.first);  // the same data object
  // Another track of the same resource has its own entry.
  auto other = preview(previews, cam1, 2, 0);
  EXPECT_FALSE(other.value.second);
  EXPECT_EQ(std::string(other.value.first->begin(), other.value.first->end()), "preview-2");
  // A past time always asks the storage and leaves the live entry alone.
  auto past = preview(previews, cam1, 1, 60000);
  EXPECT_FALSE(past.value.second);
  EXPECT_NE(past.value.first, fetched.value.first);
  EXPECT_EQ(paths().size(), 2u);

  previewNow = 1010;  // the last second of the expiry
  EXPECT_TRUE(preview(previews, cam1, 1, 0).value.second);
  previewNow = 1011;
  auto expired = preview(previews, cam1, 1, 0);
  EXPECT_FALSE(expired.value.second);
  EXPECT_NE(expired.value.first, fetched.value.first);
  EXPECT_EQ(paths().size(), 1u);
}

TEST_F(Caches, PreviewFailuresStoreNothing) {
  PreviewCache previews(10, storages);
  previews.setClockForTesting(previewClock);
  previewNow = 2000;
  {
    testsupport::LogCapture log;
    auto none = preview(previews, makeResource("cam9", "nowhere"), 1, 0);
    EXPECT_EQ(none.calls, 1);
    EXPECT_FALSE(none.value.first);
    EXPECT_FALSE(none.value.second);
    EXPECT_TRUE(log.contains("No storage for resource: nowhere")) << log.text();
  }
  for (std::optional<std::string> bytes : {std::optional<std::string>(""), std::optional<std::string>()}) {
    setBytes(1, bytes);
    auto failed = preview(previews, cam1, 1, 0);
    EXPECT_EQ(failed.calls, 1);
    EXPECT_FALSE(failed.value.first);
  }
  storage.takePosts();
  setBytes(1, "picture");
  EXPECT_FALSE(preview(previews, cam1, 1, 0).value.second);  // nothing was kept
  // Two resources with one storage id have separate entries.
  auto a = makeResource("a", "store1"), b = makeResource("b", "store1");
  EXPECT_FALSE(preview(previews, a, 1, 0).value.second);
  EXPECT_FALSE(preview(previews, b, 1, 0).value.second);
  EXPECT_TRUE(preview(previews, a, 1, 0).value.second);
  EXPECT_EQ(paths().size(), 3u);
}

// Notifications at a high rate reach the resources through the storage manager, the
// worker's subscriber and the registry, while cache calls, playlist cache use, statistics
// collections, reloads and cache clears run beside them and one storage keeps failing and
// recovering. Every cache call still answers once.
// A resource on two storages that number its segments differently (a from 10, b from 510,
// b's times 5 ms later): a read the serving storage fails goes to the other at once, a
// segment the serving storage lacks (lost there) comes from the other, and every record
// carries the numbers the players got first.
// A storage manager over `addresses` without a refresh thread, their lists read once.
std::shared_ptr<storage::StorageManager> managerOf(const std::list<std::string>& addresses) {
  auto storages = std::make_shared<storage::StorageManager>(addresses, 0, nullptr,
                                                            storage::StorageManager::ReaderFactory{}, false);
  storages->refreshStorages();
  return storages;
}

TEST(SegmentCacheTwoStorages, TheOtherStorageAnswersWhatTheServingOneFailsOrLacks) {
  struct Storage {
    std::atomic<bool> down{false};
    std::mutex mutex;
    std::map<uint64_t, uint32_t> segments;  // time -> its own sequence
    FakeStorage server;  // last: stopped before what its answers read goes
    std::string time(const std::string& body) {
      auto request = api::readStorageRequest(body);
      std::lock_guard<std::mutex> lock(mutex);
      std::vector<api::TimeEntry> entries;
      if (request.value->time == 0) {
        for (auto it = segments.rbegin(); it != segments.rend() && entries.size() < request.value->round_count; ++it)
          entries.insert(entries.begin(), entry(1, it->second, it->first));
      } else if (auto it = segments.find(request.value->time); it != segments.end()) {
        entries.push_back(entry(1, it->second, it->first));
      }
      return entries.empty() ? std::string() : api::writeTracksAnswer({{1, entries}});
    }
    explicit Storage(std::map<uint64_t, uint32_t> held) : segments(std::move(held)) {
      server.setList(api::writeListAnswer({"cam1"}));
      server.setResponder([this](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
        if (down) return {500, ""};
        if (path == "/time") return {200, time(body)};
        auto request = api::readStorageRequest(body);
        std::lock_guard<std::mutex> lock(mutex);
        if (segments.count(request.value->time) == 0) return {404, "not found"};
        return {200, "bytes of " + server.address()};
      });
    }
  };
  constexpr uint64_t t0 = 17000000000000;
  Storage a({{t0, 10}, {t0 + 20000, 11}, {t0 + 40000, 12}});
  Storage b({{t0 + 50, 510}, {t0 + 20050, 511}, {t0 + 40050, 512}, {t0 + 60050, 513}});
  auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
  SegmentCache segments(storages, nullptr, 0);
  auto cam1 = makeResource("cam1");
  auto window = [&](uint64_t time, uint32_t count) {
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      segments.getSegmentsForTime(cam1, {1}, time, count, [record](std::optional<Records> v) { record(std::move(v)); },
                                  pending);
    });
    std::vector<std::pair<uint64_t, uint32_t>> out;  // (time, number)
    if (got.value) {
      for (const Record& r : *got.value) out.emplace_back(r->getTime(1, 0), r->getSequence(1));
    }
    return out;
  };
  using Window = std::vector<std::pair<uint64_t, uint32_t>>;
  EXPECT_EQ(window(0, 2), (Window{{t0 + 20000, 11}, {t0 + 40000, 12}}));

  // a dies: the live window comes from b at once, numbered as players know it.
  a.down = true;
  EXPECT_EQ(window(0, 3), (Window{{t0 + 20050, 11}, {t0 + 40050, 12}, {t0 + 60050, 13}}));
  EXPECT_EQ(storages->getStorageForResource("cam1")->address(), b.server.address());

  // a is back; b keeps serving, and a segment b lost comes from a.
  a.down = false;
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.segments.erase(t0 + 20050);
  }
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    a.segments[t0 + 20050] = 11;
  }
  EXPECT_EQ(window(t0 + 20050, 1), (Window{{t0 + 20050, 11}}));
  auto data = await<std::pair<std::optional<Record>, std::shared_ptr<TrackData>>>([&](auto record, auto pending) {
    segments.getBinarySegmentDataForTime(
        cam1, BinaryType::Ts, {1}, t0 + 20050,
        [record](std::optional<Record> r, std::shared_ptr<TrackData>& map) { record({std::move(r), map}); }, pending);
  });
  ASSERT_TRUE(data.value.first && *data.value.first);
  EXPECT_EQ((*data.value.first)->getSequence(1), 11u);
  ASSERT_TRUE(data.value.second);
  EXPECT_EQ(std::string(data.value.second->at(1).begin(), data.value.second->at(1).end()),
            "bytes of " + a.server.address());
}

// The storage serving a live stream turns hung (it takes requests and never answers). No
// answer waits for its request time-out (10 s): a live window waits for it about a target
// duration (its segments' length, 2 s here), then comes from the other storage, and at once
// from then on; a segment's record and bytes and an init, which would ask the hung storage
// first, come from the other one. Once the other storage does not answer either (the first
// one failing), a failover read of it is no answer after that wait.
TEST(SegmentCacheTwoStorages, AHungServingStorageHoldsNoAnswerLongerThanAboutATargetDuration) {
  constexpr uint64_t t0 = 17000000000000;
  struct Storage {
    FakeStorage server;
    Storage() {
      server.setList(api::writeListAnswer({"cam1"}));
      server.setResponder([this](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
        if (path != "/time") return {200, "bytes of " + server.address()};
        auto request = api::readStorageRequest(body);
        std::vector<api::TimeEntry> entries;
        for (uint32_t i = 0; i < 4; ++i) {
          const uint64_t start = t0 + i * 20000;
          if (request.value->time == 0 ? i > 0 : (start <= request.value->time && request.value->time < start + 20000))
            entries.push_back(entry(1, 10 + i, start));
        }
        return {200, api::writeTracksAnswer({{1, entries}})};
      });
    }
    ~Storage() { server.releasePosts(); }
  };
  Storage a, b;
  auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
  SegmentCache segments(storages, nullptr, 0);
  auto cam1 = makeResource("cam1");
  auto window = [&] {
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      segments.getSegmentsForTime(cam1, {1}, 0, 3, [record](std::optional<Records> v) { record(std::move(v)); },
                                  pending);
    });
    std::string source;
    if (got.value && !got.value->empty()) source = got.value->back()->getSource();
    return source;
  };
  auto data = [&] {
    auto got = await<std::shared_ptr<TrackData>>([&](auto record, auto pending) {
      segments.getBinarySegmentDataForTime(
          cam1, BinaryType::Ts, {1}, t0 + 20000,
          [record](std::optional<Record>, std::shared_ptr<TrackData>& map) { record(map); }, pending);
    });
    return got.value && got.value->count(1) ? std::string(got.value->at(1).begin(), got.value->at(1).end()) : "";
  };
  auto init = [&] {
    auto got = await<std::optional<Bytes>>([&](auto record, auto pending) {
      segments.getMp4InitSegmentDataForTime(
          cam1, 1, t0, [record](std::optional<Bytes> v) { record(std::move(v)); }, pending);
    });
    if (!got.value) return std::string("no answer");
    return *got.value ? std::string((*got.value)->begin(), (*got.value)->end()) : "";
  };
  auto timed = [](const auto& call) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = call();
    return std::make_pair(answer, std::chrono::steady_clock::now() - start);
  };
  ASSERT_EQ(window(), a.server.address());

  for (const char* path : {"/time", "/mediainfo", "/data"}) a.server.holdPosts(path);
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string answer;
    std::chrono::milliseconds within;
  };
  const std::string fromB = "bytes of " + b.server.address();
  const std::vector<Case> cases = {
      {"the first live window after the hang", window, b.server.address(), 5000ms},
      {"the next live window", window, b.server.address(), 1500ms},
      {"a segment's bytes", data, fromB, 1500ms},
      {"an init", init, fromB, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [answer, took] = timed(c.call);
    EXPECT_EQ(answer, c.answer);
    EXPECT_LT(took, c.within);
  }
  EXPECT_GT(a.server.heldCount(), 0u) << "the hung storage was never asked";

  // The first one fails at once; the other takes the init's request and does not answer.
  a.server.status = 500;
  a.server.setResponder({});
  a.server.releasePosts();
  ASSERT_TRUE(testsupport::waitFor([&] { return storages->asks().underWay() == 0; }, 5s));
  b.server.holdPosts("/data");
  const auto [answer, took] = timed(init);
  EXPECT_EQ(answer, "no answer");
  EXPECT_LT(took, 5000ms);
}

// A live window's segment taken from another storage than the one serving (here: what fills
// a hole of the serving one) is listed only once that storage answered its bytes: a storage
// may list a segment it cannot serve (yet). Until then the hole keeps its number unlisted;
// once the bytes are there, the segment is listed from that storage.
TEST(SegmentCacheTwoStorages, AnotherStoragesSegmentIsListedOnceItServedItsBytes) {
  constexpr uint64_t t0 = 17000000000000;
  struct Storage {
    std::vector<uint32_t> held;  // the segments held, by index (number 10 + index)
    std::atomic<bool> serves{true};
    FakeStorage server;  // last: stopped before what its answers read goes
    Storage(std::vector<uint32_t> segments) : held(std::move(segments)) {
      server.setList(api::writeListAnswer({"cam1"}));
      server.setResponder([this](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
        auto request = api::readStorageRequest(body);
        const uint64_t time = request.value->time;
        if (path == "/data") return {serves ? 200 : 404, serves ? "bytes" : ""};
        std::vector<api::TimeEntry> entries;
        for (uint32_t i : held) {
          const uint64_t start = t0 + i * 20000;
          if (time == 0 || start + 20000 > time) entries.push_back(entry(1, 10 + i, start));
        }
        if (time != 0 && entries.size() > request.value->round_count) entries.resize(request.value->round_count);
        return {200, api::writeTracksAnswer({{1, entries}})};
      });
    }
  };
  Storage a({0, 1, 3, 4}), b({0, 1, 2, 3, 4});
  b.serves = false;
  auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
  SegmentCache segments(storages, nullptr, 0);
  auto cam1 = makeResource("cam1");
  // The window's (number, storage) pairs.
  auto window = [&] {
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      segments.getSegmentsForTime(cam1, {1}, 0, 5, [record](std::optional<Records> v) { record(std::move(v)); },
                                  pending);
    });
    std::vector<std::pair<uint32_t, std::string>> out;
    if (got.value)
      for (const Record& r : *got.value) out.emplace_back(r->getSequence(1), r->getSource());
    return out;
  };
  using Window = std::vector<std::pair<uint32_t, std::string>>;
  const std::string fromA = a.server.address(), fromB = b.server.address();
  EXPECT_EQ(window(), (Window{{10, fromA}, {11, fromA}, {13, fromA}, {14, fromA}}));
  EXPECT_FALSE(b.server.postsTo("/data").empty()) << "the other storage was not asked for the bytes";
  b.serves = true;
  Window filled;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        filled = window();
        return filled.size() == 5;
      },
      10s));
  EXPECT_EQ(filled, (Window{{10, fromA}, {11, fromA}, {12, fromB}, {13, fromA}, {14, fromA}}));
}

// A live window lists no number under two segment starts (two segment files): where the
// storage's copy of a segment now starts elsewhere than the one answered under its number
// (its clock jumped), the window begins after it; a copy a few milliseconds apart (two
// storages fed alike) keeps its number.
TEST(SegmentCacheOneStorage, ALiveWindowListsNoNumberUnderTwoStarts) {
  constexpr uint64_t t0 = 17000000000000;
  struct Case {
    const char* what;
    std::vector<uint64_t> starts;  // of numbers 11, 12, 13, after 10, 11, 12 from t0 on
    std::vector<uint32_t> listed;
  };
  const std::vector<Case> cases = {
      {"the same starts", {t0 + 20000, t0 + 40000, t0 + 60000}, {11, 12, 13}},
      {"starts 5 ms later", {t0 + 20050, t0 + 40050, t0 + 60050}, {11, 12, 13}},
      {"number 12 starts 0.6 s later", {t0 + 20000, t0 + 46000, t0 + 66000}, {13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStorage server;
    server.setList(api::writeListAnswer({"cam1"}));
    std::mutex mutex;
    std::vector<api::TimeEntry> held = {entry(1, 10, t0), entry(1, 11, t0 + 20000), entry(1, 12, t0 + 40000)};
    server.setResponder([&](const std::string&, const std::string&) -> std::pair<int, std::string> {
      std::lock_guard<std::mutex> lock(mutex);
      return {200, api::writeTracksAnswer({{1, held}})};
    });
    auto storages = managerOf(std::list<std::string>{server.address()});
    SegmentCache segments(storages, nullptr, 0);
    auto cam1 = makeResource("cam1");
    auto numbers = [&] {
      auto got = await<std::optional<Records>>([&](auto record, auto pending) {
        segments.getSegmentsForTime(cam1, {1}, 0, 3, [record](std::optional<Records> v) { record(std::move(v)); },
                                    pending);
      });
      std::vector<uint32_t> out;
      if (got.value)
        for (const Record& r : *got.value) out.push_back(r->getSequence(1));
      return out;
    };
    ASSERT_EQ(numbers(), (std::vector<uint32_t>{10, 11, 12}));
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = {entry(1, 11, c.starts[0]), entry(1, 12, c.starts[1]), entry(1, 13, c.starts[2])};
    }
    EXPECT_EQ(numbers(), c.listed);
  }
}

// Two storages of one live stream; a lost a segment that b holds. The playlist windows list
// it, taken from b with b's bytes, while b answers; while b cannot be asked they leave its
// number out (a hole the playlist marks), and every segment after it keeps its number either
// way, in whichever order the two come, whether b's segments start a little later than a's
// or a little earlier (then the time of b's segment lies near the end of a's one before the
// hole, and a's segment after the hole is not it).
TEST(SegmentCacheTwoStorages, AHoleIsFilledFromTheOtherStorageWithoutRenumbering) {
  for (const int64_t skewMs : {5, -5}) {
    SCOPED_TRACE("b's segments start " + std::to_string(skewMs) + " ms after a's");
    constexpr uint64_t d = 20000;
    constexpr uint64_t t0 = 17000000000000;
    const auto b0 = static_cast<uint64_t>(static_cast<int64_t>(t0) + skewMs * 10);  // b's first start
    using Window = std::vector<std::pair<uint64_t, uint32_t>>;  // (start, number)
    const Window filled{{t0, 10}, {t0 + d, 11}, {b0 + 2 * d, 12}, {t0 + 3 * d, 13}, {t0 + 4 * d, 14}};
    const Window holed{{t0, 10}, {t0 + d, 11}, {t0 + 3 * d, 13}, {t0 + 4 * d, 14}};
    struct Step {
      bool bDown;
      uint64_t time;  // of the window; 0: live
      Window expected;
    };
    struct Case {
      const char* what;
      std::vector<Step> steps;
    };
    const Window liveFilled(filled.begin() + 1, filled.end());
    const Window& liveHoled = holed;  // a's four newest
    const std::vector<Case> cases = {
        {"b answers", {{false, t0, filled}, {false, 0, liveFilled}}},
        {"b cannot be asked", {{true, t0, holed}, {true, 0, liveHoled}}},
        {"b is down, then back", {{true, t0, holed}, {false, t0, filled}, {true, 0, liveHoled}, {false, 0, liveFilled}}},
        {"b answers, then is down", {{false, 0, liveFilled}, {true, 0, liveHoled}, {true, t0, holed}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      TimelineStorage a(d, {{t0, 10}, {t0 + d, 11}, {t0 + 3 * d, 12}, {t0 + 4 * d, 13}});
      TimelineStorage b(d, {{b0, 510}, {b0 + d, 511}, {b0 + 2 * d, 512}, {b0 + 3 * d, 513},
                     {b0 + 4 * d, 514}});
      auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
      SegmentCache segments(storages, nullptr, 0);
      auto cam1 = makeResource("cam1");
      for (const Step& step : c.steps) {
        SCOPED_TRACE(std::string(step.bDown ? "b down" : "b up") + (step.time == 0 ? ", live" : ", archive"));
        b.down = step.bDown;
        // As the refresh of the storage lists does: a storage that failed is asked again once
        // it answers its list.
        storages->refreshStorages();
        auto got = await<std::optional<Records>>([&](auto record, auto pending) {
          segments.getSegmentsForTime(cam1, {1}, step.time, step.time == 0 ? 4 : 5,
                                      [record](std::optional<Records> v) { record(std::move(v)); }, pending);
        });
        ASSERT_TRUE(got.value);
        Window window;
        for (const Record& r : *got.value) window.emplace_back(r->getTime(1, 0), r->getSequence(1));
        EXPECT_EQ(window, step.expected);
        // a still serves; the segment taken from b carries b's bytes.
        EXPECT_EQ(storages->getStorageForResource("cam1")->address(), a.server.address());
        for (const Record& r : *got.value) {
          const uint64_t start = r->getTime(1, 0);
          auto data = await<std::pair<std::optional<Record>, std::shared_ptr<TrackData>>>([&](auto record, auto pending) {
            segments.getBinarySegmentDataForTime(
                cam1, BinaryType::Ts, {1}, start,
                [record](std::optional<Record> r, std::shared_ptr<TrackData>& map) { record({std::move(r), map}); },
                pending);
          });
          ASSERT_TRUE(data.value.first && *data.value.first) << start;
          EXPECT_EQ((*data.value.first)->getSequence(1), r->getSequence(1));
          ASSERT_TRUE(data.value.second) << start;
          const std::string from = start % d == 0 ? a.server.address() : b.server.address();
          EXPECT_EQ(std::string(data.value.second->at(1).begin(), data.value.second->at(1).end()),
                    "bytes of " + from + " at " + std::to_string(start));
        }
      }
      // A segment no storage holds is no segment, rather than a neighbour of it.
      b.down = false;
      storages->refreshStorages();
      {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.segments.erase(b0 + 2 * d);
      }
      SegmentCache uncached(storages, nullptr, 0);
      auto none = await<std::pair<std::optional<Record>, std::shared_ptr<TrackData>>>([&](auto record, auto pending) {
        uncached.getBinarySegmentDataForTime(
            cam1, BinaryType::Ts, {1}, b0 + 2 * d,
            [record](std::optional<Record> r, std::shared_ptr<TrackData>& map) { record({std::move(r), map}); }, pending);
      });
      ASSERT_TRUE(none.value.first);
      EXPECT_FALSE(*none.value.first);
    }
  }
}

// Whether a hole keeps its numbers is decided per hole, once the other storages that list the
// resource were asked: where every one answered without the lost segment (it lists nothing of
// the resource, or lost it too) nothing can fill it, and the segment after it numbers on as
// with one storage configured, rather than leaving a gap entry players stall on; where one
// holds it or cannot be asked, its number is kept. Numbers once given stay.
TEST(SegmentCacheTwoStorages, AHoleNoStorageCanFillNumbersOnAsWithOneStorage) {
  constexpr uint64_t d = 20000;
  constexpr uint64_t t0 = 17000000000000;
  using Window = std::vector<std::pair<uint64_t, uint32_t>>;  // (start rounded to d, number)
  const Window numberedOn{{t0, 10}, {t0 + d, 11}, {t0 + 3 * d, 12}, {t0 + 4 * d, 13}};
  const Window kept{{t0, 10}, {t0 + d, 11}, {t0 + 3 * d, 13}, {t0 + 4 * d, 14}};
  const Window filled{{t0, 10}, {t0 + d, 11}, {t0 + 2 * d, 12}, {t0 + 3 * d, 13}, {t0 + 4 * d, 14}};
  struct Step {
    bool bDown;
    Window expected;
  };
  struct Case {
    const char* what;
    bool bLists;     // b lists cam1
    bool bHoldsIt;   // b holds the segment a lost
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"b lists nothing of the resource", false, true, {{false, numberedOn}}},
      {"b lost the same segment", true, false, {{false, numberedOn}}},
      {"b holds it", true, true, {{false, filled}}},
      {"b cannot be asked", true, false, {{true, kept}}},
      {"b cannot be asked, then answers without it: the numbers given stay", true, false,
       {{true, kept}, {false, kept}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimelineStorage a(d, {{t0, 10}, {t0 + d, 11}, {t0 + 3 * d, 12}, {t0 + 4 * d, 13}});
    std::map<uint64_t, uint32_t> heldB{{t0 + 30, 510}, {t0 + d + 30, 511}, {t0 + 3 * d + 30, 513}, {t0 + 4 * d + 30, 514}};
    if (c.bHoldsIt) heldB[t0 + 2 * d + 30] = 512;
    TimelineStorage b(d, heldB);
    if (!c.bLists) b.server.setList(api::writeListAnswer({}));
    auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
    SegmentCache segments(storages, nullptr, 0);
    auto cam1 = makeResource("cam1");
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.bDown ? "b down" : "b up");
      b.down = step.bDown;
      storages->refreshStorages();
      auto got = await<std::optional<Records>>([&](auto record, auto pending) {
        segments.getSegmentsForTime(cam1, {1}, t0, 5, [record](std::optional<Records> v) { record(std::move(v)); },
                                    pending);
      });
      ASSERT_TRUE(got.value);
      Window window;
      for (const Record& r : *got.value) window.emplace_back(r->getTime(1, 0) / d * d, r->getSequence(1));
      EXPECT_EQ(window, step.expected);
    }
  }
}

// A hole of a grid-numbered stream keeps its grid numbers whatever the other storage says;
// it is listed with gap entries (not noted as one nothing fills) only where the other
// storage is known to hold a segment in it: not where it answers without one (a loss both
// ingests shared), nor where it cannot be asked.
TEST(SegmentCacheTwoStorages, AGridHoleIsNotedAsUnfilledUnlessAnotherStorageIsKnownToHoldIt) {
  constexpr uint64_t d = 20000;
  constexpr uint64_t first = 17000000000000 / d;  // the number of cell 0
  auto start = [](uint64_t cell) { return (first + cell) * d; };
  struct Case {
    const char* what;
    bool bHoldsIt, bDown;
    std::vector<uint64_t> cells;  // listed, from cell 0
    bool noted;                   // the segment after the hole follows one nothing fills
  };
  for (const Case& c : std::vector<Case>{{"b holds it", true, false, {0, 1, 2, 3, 4}, false},
                                         {"b lost it too", false, false, {0, 1, 3, 4}, true},
                                         {"b cannot be asked", true, true, {0, 1, 3, 4}, true}}) {
    SCOPED_TRACE(c.what);
    std::map<uint64_t, uint32_t> heldA, heldB;
    for (uint64_t cell = 0; cell < 5; ++cell) {
      if (cell != 2) heldA[start(cell)] = static_cast<uint32_t>(first + cell);
      if (cell != 2 || c.bHoldsIt) heldB[start(cell) + 30] = static_cast<uint32_t>(first + cell);
    }
    TimelineStorage a(d, heldA), b(d, heldB);
    b.down = c.bDown;
    auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
    SegmentCache segments(storages, nullptr, 0);
    auto cam1 = makeResource("cam1");
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      segments.getSegmentsForTime(cam1, {1}, start(0), 5, [record](std::optional<Records> v) { record(std::move(v)); },
                                  pending);
    });
    ASSERT_TRUE(got.value);
    std::vector<uint64_t> cells;
    for (const Record& r : *got.value) {
      cells.push_back(r->getTime(1, 0) / d - first);
      EXPECT_EQ(r->getSequence(1), first + cells.back());
    }
    EXPECT_EQ(cells, c.cells);
    EXPECT_EQ(cam1->sequences(1).unfilledBefore(start(3), d), c.noted);
  }
}

// Two storages of one stream numbered by the cells of a 2 s grid, where a's ingest lost its
// input for a while: a's segment of cell 2 was cut short (0.4 s), and a lacks cell 3 or holds
// it from a key frame late in the cell. While b answers, every window and every segment asked
// for by its time is b's whole copy of cells 2 and 3, with b's bytes, as an edge that reads b
// alone lists them; while b cannot be asked, a's copies are all there is.
TEST(SegmentCacheTwoStorages, ASegmentCutShortIsTakenWholeFromTheOtherStorage) {
  constexpr uint64_t d = 20000;
  constexpr uint64_t first = 17000000000000 / d;  // the number of cell 0
  auto start = [](uint64_t cell) { return (first + cell) * d; };
  struct Listed {
    uint64_t start, duration;
    uint32_t number;
    bool fromB;
    bool operator==(const Listed&) const = default;
  };
  // gtest prints the members, not the bytes.
  struct Shown {
    static std::string of(const std::vector<Listed>& window) {
      std::string text;
      for (const Listed& l : window)
        text += std::to_string(l.start) + "+" + std::to_string(l.duration) + " #" + std::to_string(l.number) +
                (l.fromB ? " b" : " a") + "; ";
      return text;
    }
  };
  using Window = std::vector<Listed>;
  auto whole = [&](uint64_t cell, bool fromB) {
    return Listed{start(cell), d, static_cast<uint32_t>(first + cell), fromB};
  };
  struct Case {
    const char* what;
    bool lateThree;  // a holds cell 3 from 1 s into it, else not at all
    bool bDown;
    Window expected;  // the window from cell 0, six segments asked
  };
  const Listed cutTwo{start(2), 4000, static_cast<uint32_t>(first + 2), false};
  const Listed lateThree{start(3) + 10000, 10000, static_cast<uint32_t>(first + 3), false};
  const std::vector<Case> cases = {
      {"a lacks cell 3, b answers", false, false,
       {whole(0, false), whole(1, false), whole(2, true), whole(3, true), whole(4, false), whole(5, false)}},
      {"a holds cell 3 late, b answers", true, false,
       {whole(0, false), whole(1, false), whole(2, true), whole(3, true), whole(4, false), whole(5, false)}},
      {"a lacks cell 3, b cannot be asked", false, true,
       {whole(0, false), whole(1, false), cutTwo, whole(4, false), whole(5, false)}},
      {"a holds cell 3 late, b cannot be asked", true, true,
       {whole(0, false), whole(1, false), cutTwo, lateThree, whole(4, false), whole(5, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<uint64_t, uint32_t> heldA, heldB;
    for (uint64_t cell = 0; cell < 6; ++cell) {
      heldB[start(cell)] = static_cast<uint32_t>(first + cell);
      if (cell != 3) heldA[start(cell)] = static_cast<uint32_t>(first + cell);
    }
    if (c.lateThree) heldA[lateThree.start] = lateThree.number;
    TimelineStorage a(d, heldA), b(d, heldB);
    b.sessions[0] = 2;  // b's ingest names init data of its own
    a.lengths[start(2)] = cutTwo.duration;
    a.lengths[lateThree.start] = lateThree.duration;
    b.down = c.bDown;
    auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
    SegmentCache segments(storages, nullptr, 0);
    auto cam1 = makeResource("cam1");
    auto listedOf = [&](const Record& r) {
      return Listed{r->getTime(1, 0), r->getDurationTicks(1), r->getSequence(1), r->getSource() == b.server.address()};
    };
    for (const uint64_t time : {start(0), uint64_t{0}}) {
      SCOPED_TRACE(time == 0 ? "live" : "archive");
      auto got = await<std::optional<Records>>([&](auto record, auto pending) {
        segments.getSegmentsForTime(cam1, {1}, time, 6, [record](std::optional<Records> v) { record(std::move(v)); },
                                    pending);
      });
      ASSERT_TRUE(got.value);
      Window window;
      for (const Record& r : *got.value) window.push_back(listedOf(r));
      EXPECT_EQ(window, c.expected) << Shown::of(window) << "\n" << Shown::of(c.expected);
    }
    // Each listed segment asked for by its time: the same copy, and its storage's bytes.
    for (const Listed& listed : c.expected) {
      auto data = await<std::pair<std::optional<Record>, std::shared_ptr<TrackData>>>([&](auto record, auto pending) {
        segments.getBinarySegmentDataForTime(
            cam1, BinaryType::Ts, {1}, listed.start,
            [record](std::optional<Record> r, std::shared_ptr<TrackData>& map) { record({std::move(r), map}); },
            pending);
      });
      ASSERT_TRUE(data.value.first && *data.value.first) << listed.start;
      EXPECT_EQ(listedOf(*data.value.first), listed) << Shown::of({listedOf(*data.value.first), listed});
      ASSERT_TRUE(data.value.second) << listed.start;
      EXPECT_EQ(std::string(data.value.second->at(1).begin(), data.value.second->at(1).end()),
                "bytes of " + (listed.fromB ? b.server.address() : a.server.address()) + " at " +
                    std::to_string(listed.start));
    }
  }
}

// a's input stopped for 23 s while b's went on (a's stall, as the stall rule sees it): a's
// segment of cell 8 was cut short, a lacks cells 9 to 19 (more cells than gap entries could
// stand for) and holds cell 20 from a key frame late in it. A live window read from a, on an
// edge that never listed anything before, is the one an edge reading b lists: b's segments
// fill the hole under their grid numbers and b's whole copies stand for a's short ones. Only
// where b cannot be asked does the window begin after the hole (nothing known fills it).
TEST(SegmentCacheTwoStorages, ALiveWindowOverAWideHoleOfTheServingStorageIsFilledFromTheOther) {
  constexpr uint64_t d = 20000;
  constexpr uint64_t first = 17000000000000 / d;  // the number of cell 0
  auto start = [](uint64_t cell) { return (first + cell) * d; };
  using Window = std::vector<std::tuple<uint64_t, uint64_t, uint32_t, bool>>;  // start, duration, number, from b
  const uint64_t lateTwenty = start(20) + 10000;
  Window ofB;
  for (uint64_t cell = 16; cell <= 20; ++cell) ofB.emplace_back(start(cell) + 30, d, first + cell, true);
  ofB.emplace_back(start(21), d, first + 21, false);
  const Window afterTheHole{{lateTwenty, 10000, first + 20, false}, {start(21), d, first + 21, false}};
  for (const bool bDown : {false, true}) {
    SCOPED_TRACE(bDown ? "b cannot be asked" : "b answers");
    std::map<uint64_t, uint32_t> heldA, heldB;
    for (uint64_t cell = 0; cell <= 21; ++cell) {
      heldB[start(cell) + 30] = static_cast<uint32_t>(first + cell);
      if (cell <= 8 || cell == 21) heldA[start(cell)] = static_cast<uint32_t>(first + cell);
    }
    heldA[lateTwenty] = static_cast<uint32_t>(first + 20);
    TimelineStorage a(d, heldA), b(d, heldB);
    a.lengths[start(8)] = 2800;
    a.lengths[lateTwenty] = 10000;
    b.down = bDown;
    auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
    SegmentCache segments(storages, nullptr, 0);
    auto cam1 = makeResource("cam1");
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      segments.getSegmentsForTime(cam1, {1}, 0, 6, [record](std::optional<Records> v) { record(std::move(v)); },
                                  pending);
    });
    ASSERT_TRUE(got.value);
    Window window;
    for (const Record& r : *got.value)
      window.emplace_back(r->getTime(1, 0), r->getDurationTicks(1), r->getSequence(1),
                          r->getSource() == b.server.address());
    EXPECT_EQ(window, bDown ? afterTheHole : ofB);
    EXPECT_FALSE(cam1->sequences(1).unfilledBefore(start(20), d));
  }
}

// The only storage's input lost for 11 cells of a 2 s grid (its segment of cell 8 cut short,
// the first after the loss begun late in cell 20): too many numbers for gap entries. A live
// playlist's window (`sideBefore`) gets the side before the hole too, with the numbers it had,
// and the hole noted as one nothing fills, so that the playlist stays on that side until the
// side after lasts (resource::LiveWindow); any other window begins after the hole. The side
// after keeps its grid numbers either way.
TEST(SegmentCacheOneStorage, ALivePlaylistsWindowKeepsTheSideBeforeAHoleTooWideForGapEntries) {
  constexpr uint64_t d = 20000;
  constexpr uint64_t first = 17000000000000 / d;  // the number of cell 0
  auto start = [](uint64_t cell) { return (first + cell) * d; };
  const uint64_t lateTwenty = start(20) + 10000;
  using Window = std::vector<std::pair<uint64_t, uint32_t>>;  // start, number
  Window before;
  for (uint64_t cell = 5; cell <= 8; ++cell) before.emplace_back(start(cell), first + cell);
  const Window after{{lateTwenty, first + 20}};
  for (const bool sideBefore : {false, true}) {
    SCOPED_TRACE(sideBefore ? "a live playlist's window" : "another window");
    std::map<uint64_t, uint32_t> held;
    for (uint64_t cell = 0; cell <= 8; ++cell) held[start(cell)] = static_cast<uint32_t>(first + cell);
    held[lateTwenty] = static_cast<uint32_t>(first + 20);
    TimelineStorage a(d, held);
    a.lengths[start(8)] = 4400;
    a.lengths[lateTwenty] = 10000;
    SegmentCache segments(managerOf(std::list<std::string>{a.server.address()}), nullptr, 0);
    auto cam1 = makeResource("cam1");
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      segments.getSegmentsForTime(
          cam1, {1}, 0, 5, [record](std::optional<Records> v) { record(std::move(v)); }, pending, sideBefore);
    });
    ASSERT_TRUE(got.value);
    Window window;
    for (const Record& r : *got.value) window.emplace_back(r->getTime(1, 0), r->getSequence(1));
    Window expected = sideBefore ? before : Window{};
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(window, expected);
    EXPECT_EQ(cam1->sequences(1).unfilledBefore(lateTwenty, 10000), sideBefore);
  }
}

// The stall rule's return: a's input stopped for 15 cells of a 1 s grid (its last segment
// cut short) while b's went on, and the edge followed b; then a's input comes back (its first
// segment from a key frame late in its cell) and both feeds go on with the clock. Once a
// takes the resource back, its window is the one an edge reading b alone lists: all its
// segments under their grid numbers, b's filling a's hole and standing for a's short ones,
// not the side after a's hole alone.
TEST(SegmentCacheTwoStorages, TheWindowOfTheStorageThatTakesTheResourceBackIsTheOneOfTheOther) {
  constexpr uint64_t d = 10000;
  constexpr uint32_t kCount = 8;  // segments a window lists
  const auto nowCell = [] {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) / 1000;
  };
  const uint64_t n = nowCell();
  std::map<uint64_t, uint32_t> heldA, heldB;
  for (uint64_t cell = n - 40; cell < n; ++cell) {
    heldB[cell * d] = static_cast<uint32_t>(cell);
    if (cell <= n - 15) heldA[cell * d] = static_cast<uint32_t>(cell);
  }
  TimelineStorage a(d, heldA), b(d, heldB);
  a.lengths[(n - 15) * d] = 3000;
  auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
  SegmentCache segments(storages, nullptr, 0);
  auto cam1 = makeResource("cam1");
  SegmentCache alone(managerOf(std::list<std::string>{b.server.address()}), nullptr, 0);
  auto onB = makeResource("cam1");
  using Window = std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>;  // start, duration, number
  auto live = [](SegmentCache& cache, const std::shared_ptr<resource::MediaResource>& resource, std::string* source) {
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      cache.getSegmentsForTime(resource, {1}, 0, kCount, [record](std::optional<Records> v) { record(std::move(v)); },
                               pending);
    });
    Window window;
    if (!got.value) return window;
    for (const Record& r : *got.value) window.emplace_back(r->getTime(1, 0), r->getDurationTicks(1), r->getSequence(1));
    if (source && !got.value->empty()) *source = got.value->back()->getSource();
    return window;
  };
  std::string source;
  EXPECT_TRUE(testsupport::waitFor([&] { return !live(segments, cam1, &source).empty() && source == b.server.address(); },
                                   5s))
      << "b not followed";
  // Both feeds go on with the clock: each cell once it has ended, a's first one late.
  uint64_t fed = n, back = 0;
  Window window;
  const bool tookBack = testsupport::waitFor(
      [&] {
        for (; fed < nowCell(); ++fed) {
          b.add(fed * d, static_cast<uint32_t>(fed));
          if (fed == n) {
            {
              std::lock_guard<std::mutex> lock(a.mutex);
              a.lengths[fed * d + 5000] = 5000;
            }
            a.add(fed * d + 5000, static_cast<uint32_t>(fed));
          } else {
            a.add(fed * d, static_cast<uint32_t>(fed));
          }
        }
        window = live(segments, cam1, &source);
        back = fed;
        return source == a.server.address();
      },
      20s);
  ASSERT_TRUE(tookBack) << "a did not take the resource back";
  ASSERT_LT(back, n + kCount) << "a's side after the hole filled the window before a took the resource back";
  EXPECT_EQ(window, live(alone, onB, nullptr));
  EXPECT_EQ(window.size(), kCount);
}

// The feed of the serving storage stops while the other storage's goes on: once the serving
// storage's newest segment ends more than two segment durations before the clock and the
// other one's more than two after it, the live window comes from the other storage, which
// serves the resource from then on; its numbers go on from what players had, never back.
TEST(SegmentCacheTwoStorages, ALiveWindowFollowsTheStorageWhoseFeedGoesOn) {
  constexpr uint64_t d = 2000;  // 0.2 s segments: a stall shows within 0.4 s
  constexpr uint64_t t0 = 17000000000000;
  TimelineStorage a(d, {{t0, 10}, {t0 + d, 11}, {t0 + 2 * d, 12}, {t0 + 3 * d, 13}});
  TimelineStorage b(d, {{t0 + 30, 70}, {t0 + d + 30, 71}, {t0 + 2 * d + 30, 72}, {t0 + 3 * d + 30, 73}});
  auto storages = managerOf(std::list<std::string>{a.server.address(), b.server.address()});
  SegmentCache segments(storages, nullptr, 0);
  auto cam1 = makeResource("cam1");
  auto live = [&] {
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      segments.getSegmentsForTime(cam1, {1}, 0, 3, [record](std::optional<Records> v) { record(std::move(v)); },
                                  pending);
    });
    EXPECT_TRUE(got.value && !got.value->empty());
    return got.value ? *got.value : Records{};
  };
  Records window = live();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window.front()->getSequence(1), 11u);
  EXPECT_EQ(window.front()->getSource(), a.server.address());

  // Both go on: a stays.
  a.add(t0 + 4 * d, 14);
  b.add(t0 + 4 * d + 30, 74);
  window = live();
  EXPECT_EQ(window.back()->getSource(), a.server.address());
  EXPECT_EQ(window.back()->getSequence(1), 14u);

  // a's feed stops; b's goes on.
  for (uint32_t i = 5; i < 10; ++i) b.add(t0 + i * d + 30, 70 + i);
  uint32_t first = window.front()->getSequence(1);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (window.back()->getSource() != b.server.address() && std::chrono::steady_clock::now() < deadline) {
    window = live();
    ASSERT_FALSE(window.empty());
    EXPECT_GE(window.front()->getSequence(1), first);
    first = window.front()->getSequence(1);
  }
  ASSERT_EQ(window.back()->getSource(), b.server.address());
  std::vector<std::pair<uint64_t, uint32_t>> got;
  for (const Record& r : window) got.emplace_back(r->getTime(1, 0), r->getSequence(1));
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint32_t>>{{t0 + 7 * d + 30, 17}, {t0 + 8 * d + 30, 18}, {t0 + 9 * d + 30, 19}}));
  EXPECT_EQ(storages->getStorageForResource("cam1")->address(), b.server.address());
  // b stays, also once a's feed is back.
  a.add(t0 + 5 * d, 15);
  EXPECT_EQ(live().back()->getSource(), b.server.address());
}

// The serving storage's feed stopped long ago while the other's goes on, as two edges read
// them and a third one started during the stall: none follows the other storage before it
// holds a segment that ends more than two segment durations past the serving one's newest,
// each does soon after it does (from b's answer told to an earlier window), whenever it
// started, and all list the same window.
TEST(SegmentCacheTwoStorages, EdgesFollowTheFeedThatWentOnAtTheSameStoredSegment) {
  constexpr uint64_t d = 2000;
  const auto nowTicks = [] {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) * 10;
  };
  const uint64_t t0 = nowTicks() / d * d - 40 * d;
  std::map<uint64_t, uint32_t> heldA, heldB;
  for (uint32_t i = 0; i < 10; ++i) heldA[t0 + i * d] = 100 + i;
  // b's times 3 ms before a's, as two ingests of one source give: its newest ends two
  // segments past a's, less 3 ms.
  for (uint32_t i = 0; i < 12; ++i) heldB[t0 + i * d - 30] = 100 + i;
  TimelineStorage a(d, heldA);
  TimelineStorage b(d, heldB);
  struct Edge {
    std::shared_ptr<storage::StorageManager> storages;
    std::unique_ptr<SegmentCache> segments;
    std::shared_ptr<resource::MediaResource> cam1 = makeResource("cam1");
  };
  auto startEdge = [&] {
    Edge edge{managerOf(std::list<std::string>{a.server.address(), b.server.address()}), nullptr};
    edge.segments = std::make_unique<SegmentCache>(edge.storages, nullptr, 0);
    return edge;
  };
  using Window = std::vector<std::tuple<std::string, uint64_t, uint32_t>>;  // (storage, start, number)
  auto live = [](Edge& edge) {
    auto got = await<std::optional<Records>>([&](auto record, auto pending) {
      edge.segments->getSegmentsForTime(edge.cam1, {1}, 0, 3,
                                        [record](std::optional<Records> v) { record(std::move(v)); }, pending);
    });
    Window window;
    if (got.value)
      for (const Record& r : *got.value) window.emplace_back(r->getSource(), r->getTime(1, 0), r->getSequence(1));
    return window;
  };
  const Window ofA{{a.server.address(), t0 + 7 * d, 107}, {a.server.address(), t0 + 8 * d, 108},
                   {a.server.address(), t0 + 9 * d, 109}};
  std::vector<Edge> edges;
  edges.push_back(startEdge());
  edges.push_back(startEdge());
  // Longer than an answer of b is held (a segment duration): b is asked again meanwhile.
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until)
    for (Edge& edge : edges) ASSERT_EQ(live(edge), ofA);

  b.add(t0 + 12 * d - 30, 112);
  const Window ofB{{b.server.address(), t0 + 10 * d - 30, 110}, {b.server.address(), t0 + 11 * d - 30, 111},
                   {b.server.address(), t0 + 12 * d - 30, 112}};
  for (Edge& edge : edges) EXPECT_TRUE(testsupport::waitFor([&] { return live(edge) == ofB; }, 5s)) << "not followed";
  // Started during the stall: the same window as soon as b's answer is told (no window
  // waits for another storage than the serving one).
  edges.push_back(startEdge());
  EXPECT_TRUE(testsupport::waitFor([&] { return live(edges.back()) == ofB; }, 5s)) << "not followed";
  for (Edge& edge : edges) EXPECT_EQ(edge.storages->getStorageForResource("cam1")->address(), b.server.address());
}

// A storage answers entries that begin far past the clock (its clock or data went wrong) for
// a while: they are never listed, a Warning names the storage once, the window comes from
// another storage that answers sanely or, with none, the request fails (players are answered
// the playlist built before); once the storage is sane again the window goes on from the
// real media under the numbers it had, never back.
TEST(SegmentCacheTwoStorages, EntriesFarPastTheClockAreNotListed) {
  constexpr uint64_t d = 10000;
  const auto nowTicks = [] {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) * 10;
  };
  const uint64_t t0 = nowTicks() / d * d - 20 * d;
  struct Case {
    const char* what;
    uint64_t ahead;  // ticks past the clock of the first bogus entry
    bool second;     // a second storage that answers sanely
  };
  const std::vector<Case> cases = {
      {"a minute ahead, one storage", 60 * d, false},
      {"a day ahead, one storage", 86400 * d, false},
      {"2^62 ticks, one storage", (uint64_t{1} << 62) - nowTicks(), false},
      {"a minute ahead, two storages", 60 * d, true},
      {"2^62 ticks, two storages", (uint64_t{1} << 62) - nowTicks(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testsupport::LogCapture log;
    std::map<uint64_t, uint32_t> heldA, heldB;
    for (uint32_t i = 0; i < 10; ++i) {
      heldA[t0 + i * d] = 10 + i;
      heldB[t0 + i * d + 30] = 70 + i;
    }
    TimelineStorage a(d, heldA);
    TimelineStorage b(d, heldB);
    std::list<std::string> addresses{a.server.address()};
    if (c.second) addresses.push_back(b.server.address());
    auto storages = managerOf(addresses);
    SegmentCache segments(storages, nullptr, 0);
    auto cam1 = makeResource("cam1");
    auto live = [&] {
      return await<std::optional<Records>>([&](auto record, auto pending) {
               segments.getSegmentsForTime(cam1, {1}, 0, 3,
                                           [record](std::optional<Records> v) { record(std::move(v)); }, pending);
             }).value;
    };
    using Window = std::vector<std::pair<uint64_t, uint32_t>>;  // (start rounded to d, number)
    auto windowOf = [](const Records& records) {
      Window window;
      for (const Record& r : records) window.emplace_back(r->getTime(1, 0) / d * d, r->getSequence(1));
      return window;
    };
    auto before = live();
    ASSERT_TRUE(before && before->size() == 3u);
    const uint32_t newest = before->back()->getSequence(1);  // t0 + 9 d

    // a's feed turns to times far ahead for three segments, numbered on by a as chunkvault does.
    for (uint32_t i = 0; i < 3; ++i) a.add(t0 + 10 * d + c.ahead + i * d, 20 + i);
    for (int round = 0; round < 3; ++round) {
      auto during = live();
      if (c.second) {
        ASSERT_TRUE(during && !during->empty());
        EXPECT_EQ(windowOf(*during), (Window{{t0 + 7 * d, newest - 2}, {t0 + 8 * d, newest - 1}, {t0 + 9 * d, newest}}));
        EXPECT_EQ(during->back()->getSource(), b.server.address());
      } else {
        EXPECT_FALSE(during) << "a window of nothing but entries past the clock is no answer";
      }
    }
    const std::string text = log.text();
    const std::string warning = "Storage " + a.server.address() + " answers 3 entries of resource cam1 that begin past";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "once, not at every window";

    // a is sane again: the bogus entries are gone and the real media goes on.
    {
      std::lock_guard<std::mutex> lock(a.mutex);
      for (uint32_t i = 0; i < 3; ++i) a.segments.erase(t0 + 10 * d + c.ahead + i * d);
    }
    a.add(t0 + 10 * d, 23);
    a.add(t0 + 11 * d, 24);
    auto after = live();
    ASSERT_TRUE(after);
    EXPECT_EQ(windowOf(*after), (Window{{t0 + 9 * d, newest}, {t0 + 10 * d, newest + 1}, {t0 + 11 * d, newest + 2}}));
    EXPECT_EQ(after->back()->getSource(), a.server.address());
  }
}

// What the live windows cost the storages: one "/time" each from the serving storage, and
// nothing from another storage for a window without a hole while its feed goes on with the
// clock; with one storage, nothing more even over a hole. While the source is stopped (no
// storage has newer media) another storage is asked at most about once a segment duration,
// not for every window built.
TEST(SegmentCacheTwoStorages, LiveWindowsAskTheOtherStoragesOnlyWhenTheyMayHelp) {
  // 0.5 s segments: a feed that stopped shows within 1 s, and one that goes on is never
  // taken for one that stopped while a window waits its turn on a loaded machine.
  constexpr uint64_t d = 5000;
  const auto nowTicks = [] {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) * 10;
  };
  struct Case {
    const char* what;
    bool second;     // a second storage
    bool hole;       // the serving storage lost a segment of the window
    bool feedGoesOn;  // a new segment before every window
  };
  const std::vector<Case> cases = {
      {"one storage, a feed that goes on", false, false, true},
      {"one storage, a hole", false, true, true},
      {"one storage, a stopped source", false, false, false},
      {"two storages, a feed that goes on", true, false, true},
      {"two storages, a stopped source", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The newest segment, the fifth, ends about now.
    const uint64_t t0 = nowTicks() - 5 * d;
    std::map<uint64_t, uint32_t> held{{t0, 10}, {t0 + d, 11}, {t0 + 3 * d, 13}, {t0 + 4 * d, 14}};
    if (!c.hole) held[t0 + 2 * d] = 12;
    TimelineStorage a(d, held);
    TimelineStorage b(d, {{t0 + 30, 70}, {t0 + d + 30, 71}, {t0 + 2 * d + 30, 72}, {t0 + 3 * d + 30, 73},
                          {t0 + 4 * d + 30, 74}});
    std::list<std::string> addresses{a.server.address()};
    if (c.second) addresses.push_back(b.server.address());
    auto storages = managerOf(addresses);
    SegmentCache segments(storages, nullptr, 0);
    auto cam1 = makeResource("cam1");
    a.server.takePosts();
    b.server.takePosts();
    // Windows for three seconds (at least five of them), longer than two stalls.
    const auto start = std::chrono::steady_clock::now();
    size_t windows = 0;
    uint32_t next = 5;
    while (windows < 5 || std::chrono::steady_clock::now() - start < 3s) {
      // Filed as each ends on the clock.
      while (c.feedGoesOn && t0 + (next + 1) * d <= nowTicks()) {
        a.add(t0 + next * d, 10 + next);
        b.add(t0 + next * d + 30, 70 + next);
        ++next;
      }
      auto got = await<std::optional<Records>>([&](auto record, auto pending) {
        segments.getSegmentsForTime(cam1, {1}, 0, 3, [record](std::optional<Records> v) { record(std::move(v)); },
                                    pending);
      });
      ASSERT_TRUE(got.value && !got.value->empty());
      EXPECT_EQ(got.value->back()->getSource(), a.server.address());
      ++windows;
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(a.server.postsTo("/time").size(), windows);
    if (c.feedGoesOn) {
      EXPECT_EQ(b.server.postsTo("/time").size(), 0u);
    } else {
      // Asked, but one look a segment duration (0.5 s) at most, with one to spare.
      if (c.second) {
        EXPECT_GE(b.server.postsTo("/time").size(), 1u) << windows << " windows";
      }
      EXPECT_LE(static_cast<double>(b.server.postsTo("/time").size()), elapsed / 0.5 + 1) << windows << " windows";
    }
  }
}

// One storage, as chunkvault answers: "/time" gives the entries of each track asked from the
// last one at or before the time on, `round_count` sequences of each (the newest ones for
// time 0); "/data" answers bytes for any track and time.
struct ShapedStorage {
  struct Fragment {
    uint64_t start;
    uint64_t duration;
    uint32_t sequence;
    uint64_t session = 1;
    int64_t fragmentOffset = 0;  // the fragment time less the sync time
  };
  FakeStorage server;
  std::map<uint16_t, std::vector<Fragment>> tracks;

  explicit ShapedStorage(std::map<uint16_t, std::vector<Fragment>> held) : tracks(std::move(held)) {
    server.setList(api::writeListAnswer({"cam1"}));
    server.setResponder([this](const std::string& path, const std::string& body) -> std::pair<int, std::string> {
      if (path == "/data") return {200, "bytes"};
      auto request = api::readStorageRequest(body);
      api::TracksEntries answer;
      for (uint16_t id : request.value->track_ids) {
        auto track = tracks.find(id);
        if (track == tracks.end()) continue;
        const std::vector<Fragment>& all = track->second;
        std::vector<api::TimeEntry> entries;
        std::set<uint32_t> sequences;
        auto take = [&](const Fragment& f) {
          if (sequences.count(f.sequence) == 0 && sequences.size() == request.value->round_count) return false;
          sequences.insert(f.sequence);
          api::TimeEntry e = entry(id, f.sequence, f.start);
          e.duration = f.duration;
          e.fragmentTime = static_cast<uint64_t>(static_cast<int64_t>(f.start) + f.fragmentOffset);
          e.initTime = f.session;
          entries.push_back(e);
          return true;
        };
        if (request.value->time == 0) {
          for (auto it = all.rbegin(); it != all.rend() && take(*it); ++it) {
          }
          std::reverse(entries.begin(), entries.end());
        } else {
          auto from = std::upper_bound(all.begin(), all.end(), request.value->time,
                                       [](uint64_t time, const Fragment& f) { return time < f.start; });
          if (from != all.begin()) --from;
          for (auto it = from; it != all.end() && take(*it); ++it) {
          }
        }
        if (!entries.empty()) answer[id] = std::move(entries);
      }
      return {200, answer.empty() ? std::string() : api::writeTracksAnswer(answer)};
    });
  }
};

// With one storage, the segments of a window number on one by one, and every segment a
// playlist or an MPD lists is answered when a player asks for it by the time it is named by, whatever the shape of the stream: tracks cut alike or
// not (audio a little before or after the video, or drifting against it), one track alone,
// segments of several fragments or of varying length, timestamps that jitter, a pause of
// the source and a restart of it; for the MPEG-TS form of both tracks, for each track alone,
// and for audio by its fragment time as the MPD's timeline names it; and the window of one
// segment from a listed segment's time (what a key period's init is named by) starts with it.
TEST(SegmentCacheLookups, EverySegmentListedIsAnsweredByItsTime) {
  constexpr uint64_t t0 = 17000000000000;
  constexpr uint64_t L = 20000;  // 2 s
  using Fragments = std::vector<ShapedStorage::Fragment>;
  // `count` segments of `length` from `start`, numbered from `sequence`; `shift(k)` moves
  // the k-th one's start.
  auto cut = [](uint64_t start, uint64_t length, uint32_t count, uint32_t sequence,
                const std::function<int64_t(uint32_t)>& shift = {}) {
    Fragments out;
    for (uint32_t k = 0; k < count; ++k) {
      const int64_t moved = shift ? shift(k) : 0;
      out.push_back({static_cast<uint64_t>(static_cast<int64_t>(start + k * length) + moved), length, sequence + k});
    }
    return out;
  };
  auto several = [] {  // four fragments of half a second in each segment
    Fragments out;
    for (uint32_t k = 0; k < 8; ++k)
      for (uint32_t f = 0; f < 4; ++f) out.push_back({t0 + k * L + f * (L / 4), L / 4, 1 + k});
    return out;
  };
  auto varying = [] {  // GOP-driven lengths
    Fragments out;
    uint64_t at = t0;
    const uint64_t lengths[] = {20000, 10000, 30000, 5000, 20000, 25000, 15000, 20000};
    for (uint32_t k = 0; k < 8; ++k) {
      out.push_back({at, lengths[k], 1 + k});
      at += lengths[k];
    }
    return out;
  };
  auto paused = [&] {  // a pause of one segment, then a restart of the source 30 s later
    Fragments out = cut(t0, L, 3, 1);
    for (auto& f : cut(t0 + 4 * L, L, 2, 4)) out.push_back(f);
    for (auto f : cut(t0 + 6 * L + 300000, L, 3, 6)) {
      f.session = 2;
      out.push_back(f);
    }
    return out;
  };
  auto jitter = [](uint32_t k) -> int64_t { return std::array<int64_t, 5>{0, 37, -41, 12, -8}[k % 5]; };
  auto drifting = [&] {  // 2.0053 s audio fragments, numbered with the video's segments
    return cut(t0, 20053, 8, 1);
  };
  // Audio cut shorter than the video (1.5 s beside 2 s) and numbered on per track, as a
  // pusher numbers each track by the grid cell it starts in, one more where that would not
  // move on: the audio's numbers run ahead of the video's, so the audio fragment at a video
  // segment's start carries another segment's number.
  auto shorterAudio = [&] { return cut(t0, 15000, 12, 1); };
  auto withFragmentOffset = [&](int64_t offset) {
    Fragments out = cut(t0, L, 8, 1);
    for (auto& f : out) f.fragmentOffset = offset;
    return out;
  };
  struct Case {
    const char* what;
    std::map<uint16_t, Fragments> tracks;  // 1: video, 2: audio
  };
  const std::vector<Case> cases = {
      {"tracks cut alike", {{1, cut(t0, L, 8, 1)}, {2, cut(t0, L, 8, 1)}}},
      {"audio 30 ms before the video", {{1, cut(t0, L, 8, 1)}, {2, cut(t0 - 300, L, 8, 1)}}},
      {"audio 30 ms after the video", {{1, cut(t0, L, 8, 1)}, {2, cut(t0 + 300, L, 8, 1)}}},
      {"audio drifting against the video", {{1, cut(t0, L, 8, 1)}, {2, drifting()}}},
      {"audio cut shorter than the video, numbered on per track", {{1, cut(t0, L, 8, 1)}, {2, shorterAudio()}}},
      {"video alone", {{1, cut(t0, L, 8, 1)}}},
      {"audio alone", {{2, drifting()}}},
      {"segments of several fragments", {{1, several()}, {2, several()}}},
      {"segments of varying length", {{1, varying()}, {2, varying()}}},
      {"timestamps that jitter", {{1, cut(t0, L, 8, 1, jitter)}, {2, cut(t0, L, 8, 1, jitter)}}},
      {"a pause and a restart of the source", {{1, paused()}, {2, paused()}}},
      {"fragment times a little after the sync times", {{1, cut(t0, L, 8, 1)}, {2, withFragmentOffset(400)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShapedStorage storage(c.tracks);
    auto storages = std::make_shared<storage::StorageManager>(std::list<std::string>{storage.server.address()}, 0,
                                                              nullptr, storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    SegmentCache segments(storages, nullptr, 0);
    auto cam1 = makeResource("cam1");
    std::vector<std::list<uint32_t>> sets;
    if (c.tracks.count(1) != 0 && c.tracks.count(2) != 0) sets.push_back({1, 2});
    for (const auto& [id, fragments] : c.tracks) sets.push_back({id});
    for (const std::list<uint32_t>& set : sets) {
      const auto main = static_cast<uint16_t>(set.front());
      for (const uint64_t from : {t0, uint64_t{0}}) {
        SCOPED_TRACE("tracks " + std::to_string(set.front()) + (set.size() > 1 ? "+2" : "") +
                     (from == 0 ? ", live" : ", archive"));
        auto window = await<std::optional<Records>>([&](auto record, auto pending) {
          segments.getSegmentsForTime(cam1, set, from, 6, [record](std::optional<Records> v) { record(std::move(v)); },
                                      pending);
        });
        ASSERT_TRUE(window.value);
        ASSERT_GE(window.value->size(), 3u);
        // Nothing can fill a hole of the one storage: no number is kept for it (a playlist
        // lists no gap entry, on which players that start there stall), the numbers go on.
        // (Records of other tracks' sequences that hold none of the main track's are no
        // segments of it: playlists list none of them.)
        std::vector<uint32_t> numbers;
        for (const Record& listed : *window.value)
          if (listed && listed->hasTrack(main) != 0) numbers.push_back(listed->getSequence(main));
        ASSERT_GE(numbers.size(), 3u);
        for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
        for (const Record& listed : *window.value) {
          if (!listed || listed->hasTrack(main) == 0) continue;
          // The names players ask by: the main track's start; an audio track's fragment time
          // in the MPD.
          std::vector<uint64_t> names{listed->getTime(main, 0)};
          if (main == 2) names.push_back(listed->getTime(main, 1));
          for (const uint64_t time : names) {
            const BinaryType type = set.size() > 1 ? BinaryType::Ts : BinaryType::Mp4;
            auto got = await<std::optional<Record>>([&](auto record, auto pending) {
              segments.getBinarySegmentDataForTime(
                  cam1, type, set, time,
                  [record](std::optional<Record> r, std::shared_ptr<TrackData>&) { record(std::move(r)); }, pending);
            });
            ASSERT_TRUE(got.value) << time;
            ASSERT_TRUE(*got.value) << "no segment at " << time;
            EXPECT_EQ((*got.value)->getSequence(main), listed->getSequence(main)) << time;
          }
          // An fMP4 init of a key period (SAMPLE-AES with key rotation) is named by the time of
          // a listed segment and takes its key from the window of one segment from there.
          if (set.size() > 1) continue;
          const uint64_t time = listed->getTime(main, 0);
          auto head = await<std::optional<Records>>([&](auto record, auto pending) {
            segments.getSegmentsForTime(cam1, set, time, 1, [record](std::optional<Records> v) { record(std::move(v)); },
                                        pending);
          });
          ASSERT_TRUE(head.value) << time;
          ASSERT_FALSE(head.value->empty()) << "no window at " << time;
          ASSERT_TRUE(head.value->front()) << time;
          EXPECT_EQ(head.value->front()->getTime(main, 0), time);
          EXPECT_EQ(head.value->front()->getSequence(main), listed->getSequence(main)) << time;
        }
      }
    }
  }
}

TEST(NewEntryPath, NotificationsAndCacheCallsWhileAStorageFailsAndRecovers) {
  FakeStorage a, b;
  a.setList(api::writeListAnswer({"cam1"}));
  b.setList(api::writeListAnswer({"cam2"}));
  const std::string tracks = api::writeTracksAnswer({{1, {entry(1, 10, 60000), entry(1, 11, 80000)}}});
  auto answer = [tracks](FakeStorage& storage) {
    return [tracks, &storage](const std::string& path, const std::string&) -> std::pair<int, std::string> {
      if (storage.status != 200) return {500, "failing"};
      return {200, path == "/time" ? tracks : std::string("bytes")};
    };
  };
  a.setResponder(answer(a));
  b.setResponder(answer(b));
  auto statistics = std::make_shared<FakeStatistics>();
  auto storages = std::make_shared<storage::StorageManager>(std::list<std::string>{a.address(), b.address()}, 0,
                                                            statistics, storage::StorageManager::ReaderFactory{}, false);
  std::list<config::ResourceConfig> records(3);
  records.front().id = "cam1";
  std::next(records.begin())->id = "cam2";
  records.back().id = "lobby";
  records.back().storage_id = "cam2";
  auto registry = std::make_shared<resource::ResourceManager>(records);
  auto worker = std::make_shared<server::Worker>(storages, registry, std::make_shared<session::SessionManager>(),
                                                 statistics, 4);
  storages->refreshStorages();
  SegmentCache segments(storages, nullptr, 4);
  PreviewCache previews(1, storages);

  std::atomic<bool> stop{false};
  std::atomic<int> issued{0}, answered{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint32_t i = 1; !stop; ++i) {
      a.sendLine(api::writeNewEntryLine(api::NewEntry{"cam1", 0, 1, 1, 20000, i}));
      b.sendLine(api::writeNewEntryLine(api::NewEntry{"cam2", 0, 1, 1, 20000, i}));
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; !stop; ++i) {
        auto resource = registry->getResource(i % 2 ? "lobby" : "cam1");
        const uint64_t time = (i % 3) * 20000;
        issued += 3;
        segments.getSegmentsForTime(resource, {1}, time, 1 + t, [&](std::optional<Records>) { ++answered; }, {});
        segments.getBinarySegmentDataForTime(
            resource, BinaryType::Ts, {1}, time, [&](std::optional<Record>, std::shared_ptr<TrackData>&) { ++answered; },
            {});
        previews.getPreviewForTime(resource, 1, 0, [&](std::shared_ptr<const std::vector<char>>, bool) { ++answered; });
        // Keep the pool's queue short.
        testsupport::waitFor([&] { return stop || issued - answered < 60; }, 5s);
      }
    });
  }
  threads.emplace_back([&] {
    auto playlist = std::make_shared<const manifest::BaseManifest>();
    while (!stop) {
      auto lobby = registry->getResource("lobby");
      lobby->putCachedObject(1, playlist, 1);
      lobby->getCachedObject(1);
      statistics->collect("resources");
      statistics->collect("segment_cache");
      statistics->collect("storages");
    }
  });
  for (int round = 0; round < 40; ++round) {
    b.status = round % 2 ? 200 : 500;
    storages->refreshStorages();
    if (round % 8 == 0) {
      records.front().segment_count = 4 + round;
      registry->update(records, true);
      worker->clearSegmentCache();
      worker->setSegmentCacheSize(round % 3);
    }
  }
  b.status = 200;
  storages->refreshStorages();
  ASSERT_TRUE(testsupport::waitFor([&] { return registry->getResource("lobby")->getLastSequence() != 0; }, 10s));
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(testsupport::waitFor([&] { return answered == issued; }, 20s)) << answered << " of " << issued;
  EXPECT_NE(registry->getResource("cam1")->getLastSequence(), 0u);
}

}  // namespace
}  // namespace edgecast
