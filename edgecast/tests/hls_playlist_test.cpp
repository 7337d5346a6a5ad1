// The HLS playlist process of the worker, against a storage server inside the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "edgecast/src/hls/segment_record.h"
#include "edgecast/src/hls/variant_manifest.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/resource/storage_manager.h"
#include "edgecast/src/server/worker.h"
#include "edgecast/src/server/worker_hls.h"
#include "edgecast/src/session/session_manager.h"
#include "edgecast/tests/fake_storage.h"
#include "edgecast/tests/test_support.h"
#include "transport/api/list_answer.h"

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

config::ResourceConfig resourceConfig(const std::string& id) {
  config::ResourceConfig c;
  c.id = id;
  return c;
}

class HlsPlaylistTest : public ::testing::Test {
 protected:
  HlsPlaylistTest() {
    storage.setList(api::writeListAnswer({"cam1", "cam2"}));
    storages = std::make_shared<storage::StorageManager>(std::list<std::string>{storage.address()}, 0, nullptr,
                                                          storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    auto blocked = resourceConfig("closed");
    blocked.blocked = true;
    resources = std::make_shared<resource::ResourceManager>(
        std::list<config::ResourceConfig>{resourceConfig("default"), resourceConfig("cam1"), blocked});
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
  // A new segment announced for the resource drops the playlist.
  resources->findResource("cam1")->updateSequence(8);
  EXPECT_EQ(ask("/cam1/tracks-v1/index.m3u8").code, StorageError);
}

TEST_F(HlsPlaylistTest, StorageFailureIs503AndNotCached) {
  storage.status = 500;
  testsupport::LogCapture log;
  const Answer a = ask("/cam1/tracks-v1/index.m3u8");
  EXPECT_EQ(a.code, StorageError);
  EXPECT_EQ(a.body, "No segments\n");
  EXPECT_TRUE(log.contains("Storage error for segments for m3u8 playlist for resource cam1")) << log.text();
  EXPECT_FALSE(resources->findResource("cam1")->getCachedObject(281479271678070ULL));
}

TEST_F(HlsPlaylistTest, ResourceServedByAStorageIsRegisteredOnFirstRequest) {
  storage.status = 500;
  EXPECT_FALSE(resources->findResource("cam2"));
  EXPECT_EQ(ask("/cam2/tracks-v1/index.m3u8").code, StorageError);
  EXPECT_TRUE(resources->findResource("cam2"));
}

TEST_F(HlsPlaylistTest, MasterFailureIs503) {
  storage.status = 500;
  testsupport::LogCapture log;
  const Answer a = ask("/cam1/index.m3u8");
  EXPECT_EQ(a.code, StorageError);
  EXPECT_EQ(a.body, "Can't make master\n");
  EXPECT_TRUE(log.contains("Storage error for for master playlist for resource cam1")) << log.text();
}

}  // namespace
}  // namespace edgecast::server
