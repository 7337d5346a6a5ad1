#pragma once
// A worker with its real caches over one storage server inside the test, driven by player
// paths as the front parses them. Each request waits until every copy of its result
// callback is gone, so the count of calls it reports is final.

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/server/worker.h"
#include "edgecast/src/session/session_manager.h"
#include "edgecast/src/storage/storage_manager.h"
#include "edgecast/tests/fake_storage.h"

namespace edgecast::testsupport {

struct NullStatistics : statistics::StatisticsApi {
  void addCollector(const std::string&, Collector) override {}
  void removeCollector(const std::string&) override {}
};

struct WorkerReply {
  server::RequestProcessResult code = server::InternalError;
  std::string body;
  int calls = 0;
  int marks = 0;        // markTime calls before the answer
  bool late = false;    // markTime called after the answer
  bool onCaller = false;  // answered on the thread that called process
};

class WorkerRig {
 public:
  // resources: the registry's records; the storage server lists "cam1". `addresses`: the
  // storage servers to read instead of the rig's own, in their order.
  explicit WorkerRig(const std::list<config::ResourceConfig>& resources, std::list<std::string> addresses = {}) {
    statistics = std::make_shared<NullStatistics>();
    if (addresses.empty()) addresses.push_back(storage.address());
    storages = std::make_shared<storage::StorageManager>(addresses, 30, statistics,
                                                         storage::StorageManager::ReaderFactory{}, false);
    storages->refreshStorages();
    registry = std::make_shared<resource::ResourceManager>(resources);
    worker = std::make_shared<server::Worker>(storages, registry, std::make_shared<session::SessionManager>(),
                                              statistics, 100);
  }

  static config::ResourceConfig record(const std::string& id, int32_t previewTrack = -1) {
    config::ResourceConfig r;
    r.id = id;
    r.preview_track = previewTrack;
    return r;
  }

  WorkerReply get(const std::string& path, const std::string& query = "") {
    struct Finished {
      std::promise<void> promise;
      ~Finished() { promise.set_value(); }
    };
    struct State {
      WorkerReply reply;
      std::atomic<int> marks{0};
      std::atomic<bool> answered{false};
      std::atomic<bool> late{false};
    };
    auto state = std::make_shared<State>();
    std::future<void> done;
    {
      auto finished = std::make_shared<Finished>();
      done = finished->promise.get_future();
      const auto caller = std::this_thread::get_id();
      http::request::ManifestRequest request(path, query, {});
      worker->process(
          std::move(request),
          [state, finished, caller](server::RequestProcessResult code, std::stringstream& body) {
            ++state->reply.calls;
            state->reply.code = code;
            state->reply.body = body.str();
            state->reply.onCaller = std::this_thread::get_id() == caller;
            state->answered = true;
          },
          [state, finished] {
            if (state->answered) state->late = true;
            ++state->marks;
          });
    }
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << path;
    state->reply.marks = state->marks;
    state->reply.late = state->late;
    return state->reply;
  }

  FakeStorage storage;
  std::shared_ptr<NullStatistics> statistics;
  std::shared_ptr<storage::StorageManager> storages;
  std::shared_ptr<resource::ResourceManager> registry;
  std::shared_ptr<server::Worker> worker;
};

}  // namespace edgecast::testsupport
