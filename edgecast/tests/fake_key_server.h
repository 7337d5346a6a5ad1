#pragma once
// An AES-128 key server inside a test: GET "/keys/<resource>/<index>.key" on a loopback port
// answers the key set for that path (32 hex digits), with optional X-Key-Url headers, or a
// status set for it; other paths get what the fallback answers for them (keys of any index),
// else 404. `stall` holds every answer back until the server stops. Requests are counted per
// path.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/server.h"

namespace edgecast::testsupport {

class FakeKeyServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    web::Headers headers;
  };

  FakeKeyServer() {
    server.onMethod("GET", [this](const web::ResponsePtr& res, const web::RequestPtr& req) {
      Answer answer{404, "no such key\n", {}};
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++counts[req->path()];
        if (stall) {
          held.push_back(res);
          return;
        }
        if (auto it = answers.find(req->path()); it != answers.end()) {
          answer = it->second;
        } else if (fallback) {
          if (auto made = fallback(req->path())) answer = std::move(*made);
        }
      }
      res->write(answer.status, answer.body, answer.headers);
    });
    server.listen();
    thread = std::thread([this] { server.start(); });
  }
  ~FakeKeyServer() {
    server.stop();
    thread.join();
  }

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // The key server template of a resource config pointing here.
  std::string urlTemplate() const { return "http://" + hostPort() + "/keys/${id}/${sequence}.key"; }
  std::string path(const std::string& id, uint32_t index) const {
    return "/keys/" + id + "/" + std::to_string(index) + ".key";
  }
  void set(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[path] = std::move(answer);
  }
  // Answers the paths that nothing was set for; nothing from it is a 404. Called on the
  // server's threads, one at a time.
  void setFallback(std::function<std::optional<Answer>(const std::string& path)> answer) {
    std::lock_guard<std::mutex> lock(mutex);
    fallback = std::move(answer);
  }
  int requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return counts[path];
  }
  int totalRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    int total = 0;
    for (const auto& [unused, n] : counts) total += n;
    return total;
  }
  void setStall(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    stall = on;
  }

 private:
  web::Server server{web::ServerOptions{.port = 0, .address = "127.0.0.1", .threads = 4}};
  std::thread thread;
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::function<std::optional<Answer>(const std::string&)> fallback;
  std::map<std::string, int> counts;
  std::vector<web::ResponsePtr> held;
  bool stall = false;
};

}  // namespace edgecast::testsupport
