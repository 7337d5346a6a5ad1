// The threads of a test server's connections, one each: a connection's job runs on a thread of
// its own, the accepting loop joins those that have finished (joinFinished) as it goes, and the
// owner joins the rest once it stopped accepting (joinAll). Used from the accepting thread
// alone, but for joinAll after that thread ended.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>

namespace testsupport {

class ConnectionThreads {
 public:
  void start(std::function<void()> job) {
    auto c = std::make_unique<Connection>();
    Connection* raw = c.get();
    c->thread = std::thread([job = std::move(job), raw] {
      job();
      raw->done = true;
    });
    connections_.push_back(std::move(c));
  }
  void joinFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void joinAll() {
    for (auto& c : connections_) c->thread.join();
    connections_.clear();
  }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace testsupport
