// The segment dispatch's answers that need no storage: unknown and blocked resources, time
// 0, the track checks of TS and raw TS requests, the encryption marker against the
// resource's settings, and the storage failure of a resource while its storage is away.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "edgecast/src/server/worker.h"
#include "edgecast/tests/test_support.h"

namespace edgecast::server {
namespace {

using http::request::ManifestRequest;

config::ResourceConfig resourceConfig(const std::string& id, bool encrypt, bool aes128 = true) {
  config::ResourceConfig c;
  c.id = id;
  c.encrypt = encrypt;
  c.encrypt_aes128 = aes128;
  c.encrypt_key_server = "http://127.0.0.1:1/keys/${id}/${sequence}";
  return c;
}

class WorkerSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResourceConfig blocked = resourceConfig("shut", false);
    blocked.blocked = true;
    resources = std::make_shared<resource::ResourceManager>(std::list<config::ResourceConfig>{
        resourceConfig("clear", false), resourceConfig("enc", true), resourceConfig("cenconly", true, false),
        blocked});
    // One storage that never answers: what it may hold is not known.
    storages = std::make_shared<storage::StorageManager>(std::list<std::string>{"bad:port"}, 0, nullptr,
                                                         storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    worker = std::make_unique<Worker>(storages, resources, std::make_shared<session::SessionManager>(), nullptr, 10);
  }

  struct Answer {
    RequestProcessResult code = InternalError;
    std::string body;
    int calls = 0;
  };
  // The answer to a player path, through the front's entry; waits for a later answer.
  Answer ask(const std::string& path, int mode = -1) {
    ManifestRequest request(path, "", {});
    auto promise = std::make_shared<std::promise<void>>();
    auto answer = std::make_shared<Answer>();
    auto mutex = std::make_shared<std::mutex>();
    ResultCallback callback = [=](RequestProcessResult code, std::stringstream& body) {
      std::lock_guard<std::mutex> lock(*mutex);
      answer->code = code;
      answer->body = body.str();
      if (++answer->calls == 1) promise->set_value();
    };
    if (mode < 0) {
      worker->process(std::move(request), callback, [] {});
    } else {
      worker->segmentProcess(mode, std::move(request), callback, [] {});
    }
    EXPECT_EQ(promise->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << path;
    std::lock_guard<std::mutex> lock(*mutex);
    return *answer;
  }

  std::shared_ptr<resource::ResourceManager> resources;
  std::shared_ptr<storage::StorageManager> storages;
  std::unique_ptr<Worker> worker;
};

TEST_F(WorkerSegment, RequestsRefusedBeforeAnyStorageQuery) {
  struct Case {
    std::string path;
    RequestProcessResult code;
    std::string body;
  };
  const Case cases[] = {
      // A name no list holds while a storage is away: that one may hold it.
      {"/nobody/tracks-v1a2/time-10000.ts", StorageError, "No storage answers\n"},
      {"/shut/tracks-v1a2/time-10000.ts", NotFound, ""},
      {"/clear/tracks-v1a2/time-0.ts", BadRequest, "Incorrect time: 0\n"},
      {"/clear/tracks-v1a2/time-0.mp4", BadRequest, "Incorrect time: 0\n"},
      {"/clear/tracks-s1/time-10000.ts", BadRequest, "Incorrect indexes\n"},
      {"/clear/tracks-t1/time-10000.ts", BadRequest, "Incorrect mts indexes\n"},
      {"/clear/tracks-v1a2t3/time-10000.ts", BadRequest, "Incorrect mts indexes\n"},
      {"/clear/tracks-v1a2/time-10000.aes.ts", BadRequest, "MPEGTS segment is not allowed\n"},
      {"/clear/tracks-t0/time-10000.aes.ts", BadRequest, "MPEGTS segment is not allowed\n"},
      {"/enc/tracks-v1a2/time-10000.ts", BadRequest, "MPEGTS segment is not allowed\n"},
      {"/enc/tracks-t0/time-10000.ts", BadRequest, "MPEGTS segment is not allowed\n"},
      {"/enc/tracks-v1a2/time-10000.cenc.ts", BadRequest, "MPEGTS segment is not allowed\n"},
      {"/enc/tracks-v1a2/time-10000.cbcs.ts", BadRequest, "MPEGTS segment is not allowed\n"},
      {"/cenconly/tracks-v1a2/time-10000.aes.ts", BadRequest, "MPEGTS segment is not allowed\n"},
      // Accepted requests reach the segment cache, which finds no storage server that answers.
      {"/clear/tracks-v1a2/time-10000.ts", StorageError, "Segment failed\n"},
      {"/clear/tracks-a2/time-10000.ts", StorageError, "Segment failed\n"},
      {"/clear/tracks-v1/time-10000.ts", StorageError, "Segment failed\n"},
      {"/clear/tracks-t0/time-10000.ts", StorageError, "Segment failed\n"},
      {"/clear/tracks-v1a2t0/time-10000.ts", StorageError, "Segment failed\n"},
      {"/enc/tracks-v1a2/time-10000.aes.ts", StorageError, "Segment failed\n"},
  };
  testsupport::LogCapture log;
  for (const Case& c : cases) {
    const Answer answer = ask(c.path);
    EXPECT_EQ(answer.code, c.code) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    EXPECT_EQ(answer.calls, 1) << c.path;
  }
  EXPECT_TRUE(log.contains(": resource [clear] time is zero")) << log.text();

  const Answer mode = ask("/clear/tracks-v1a2/time-10000.ts", 6);
  EXPECT_EQ(mode.code, BadRequest);
  EXPECT_EQ(mode.body, "Incorrect segment mode\n");
  // Previews take time 0 (live) to their own process.
  EXPECT_NE(ask("/clear/preview.mp4").body, "Incorrect time: 0\n");
}

}  // namespace
}  // namespace edgecast::server
