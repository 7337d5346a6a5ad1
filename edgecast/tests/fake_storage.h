#pragma once
// A storage server inside a test: "/list", "/time", "/mediainfo" and "/data" on an HTTP
// port p with settable answers, and a notification port p + 1 that keeps its clients and
// sends them lines on demand; its "/list" can be held. Every POST is recorded; a responder, when set, chooses the
// status and body of each POST from its path and body; else, once answers go by path, each
// path has its own (404 until set); else the one settable answer. With `delayMs`, every
// request is answered that long after it came, as a storage behind a slow link answers: no
// request waits for another's answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "transport/socket/tcp_server.h"
#include "web/server.h"
#include "edgecast/tests/test_support.h"

namespace edgecast::testsupport {

class FakeStorage {
 public:
  struct Post {
    std::string path, body;
  };
  // (path, body) -> (status, answer body)
  using Responder = std::function<std::pair<int, std::string>(const std::string&, const std::string&)>;

  FakeStorage() {
    for (int attempt = 0; attempt < 20 && !notifications; ++attempt) {
      http = std::make_unique<web::Server>(web::ServerOptions{});
      http->route("GET", "/list", [this](const web::ResponsePtr& res, const web::RequestPtr&) {
        ++listRequests;
        std::string body;
        {
          std::unique_lock<std::mutex> lock(mutex);
          listHeldChanged.wait_for(lock, std::chrono::seconds(30), [this] { return !listHeld; });
          body = listBody;
        }
        reply(res, status, body);
      });
      for (const char* path : {"/time", "/mediainfo", "/data"}) {
        http->route("POST", path, [this, path](const web::ResponsePtr& res, const web::RequestPtr& req) {
          ++requests;
          std::string body;
          Responder respond;
          {
            std::lock_guard<std::mutex> lock(mutex);
            lastPath = path;
            lastBody = req->body();
            posts.push_back(Post{path, req->body()});
            body = answer;
            respond = responder;
            if (auto hold = heldPosts.find(path); hold != heldPosts.end() && hold->second > 0) {
              // answered by releasePosts, as a slow storage would
              --hold->second;
              std::optional<int> code;  // by path: that path's answer
              if (!respond && byPath) {
                auto it = pathAnswers.find(path);
                std::tie(code, body) = it != pathAnswers.end() ? it->second : std::make_pair(404, std::string());
              }
              held.push_back(Held{path, res, body, code});
              return;
            }
            if (!respond && byPath) {
              auto it = pathAnswers.find(path);
              const auto [code, text] = it != pathAnswers.end() ? it->second : std::make_pair(404, std::string());
              reply(res, code, text);
              return;
            }
          }
          if (respond) {
            auto [code, text] = respond(path, req->body());
            reply(res, code, text);
            return;
          }
          reply(res, status, body);
        });
      }
      http->listen();
      auto server = std::make_unique<TCPServer>();
      // Set before Listen: the accept thread reads it from its start.
      server->onNewConnection = [this](std::unique_ptr<TCPSocket> socket) {
        std::lock_guard<std::mutex> lock(mutex);
        clients.push_back(std::move(socket));
      };
      if (server->Bind("127.0.0.1", http->port() + 1) && server->Listen()) {
        notifications = std::move(server);
      } else {
        http.reset();
      }
    }
    thread = std::thread([this] { http->start(); });
    delayer = std::thread([this] { answerDelayed(); });
  }
  ~FakeStorage() {
    {
      std::lock_guard<std::mutex> lock(delayedMutex);
      stopping = true;
    }
    delayedChanged.notify_all();
    delayer.join();
    holdList(false);
    http->stop();
    thread.join();
    notifications->Close();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(http->port()); }
  size_t clientCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return clients.size();
  }
  void sendLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& c : clients) c->Send(line.data(), line.size());
  }
  void setAnswer(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = body;
  }
  // From now on each path has its own answer: 404 until setPathAnswer sets it.
  void answerByPath() {
    std::lock_guard<std::mutex> lock(mutex);
    byPath = true;
  }
  // The answer of every POST to `path` ("/time", "/mediainfo", "/data").
  void setPathAnswer(const std::string& path, const std::string& body, int code = 200) {
    std::lock_guard<std::mutex> lock(mutex);
    byPath = true;
    pathAnswers[path] = {code, body};
  }
  void setResponder(Responder respond) {
    std::lock_guard<std::mutex> lock(mutex);
    responder = std::move(respond);
  }
  std::vector<Post> takePosts() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(posts, {});
  }
  // The POSTs to `path` not taken by takePosts, in order.
  std::vector<Post> postsTo(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Post> out;
    for (const auto& post : posts)
      if (post.path == path) out.push_back(post);
    return out;
  }
  std::string lastBodyTo(const std::string& path) {
    auto all = postsTo(path);
    return all.empty() ? std::string() : all.back().body;
  }
  void setList(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex);
    listBody = body;
  }
  // While held, "/list" requests wait (at most 30 s) and are answered when it is let go.
  void holdList(bool held) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      listHeld = held;
    }
    listHeldChanged.notify_all();
  }

  // While held, the POSTs to `path` (the next `count` of them) are kept unanswered (no other
  // request waits for them); releasePosts answers them, with the answer there was when each
  // came (its path's where answers are by path), and ends the hold: of `path` only, or of
  // every path.
  void holdPosts(const std::string& path, size_t count = std::numeric_limits<size_t>::max()) {
    std::lock_guard<std::mutex> lock(mutex);
    heldPosts[path] = count;
  }
  void releasePosts(const std::string& path = "") {
    std::vector<Held> answers;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = held.begin(); it != held.end();) {
        if (path.empty() || it->path == path) {
          answers.push_back(std::move(*it));
          it = held.erase(it);
        } else {
          ++it;
        }
      }
      if (path.empty()) heldPosts.clear();
      else heldPosts.erase(path);
    }
    for (auto& answer : answers) answer.response->write(answer.code.value_or(status.load()), answer.body);
  }
  size_t heldCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }

  // Answers `res` now, or `delayMs` from now.
  void reply(const web::ResponsePtr& res, int code, const std::string& body) {
    const int delay = delayMs.load();
    if (delay <= 0) {
      res->write(code, body);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(delayedMutex);
      delayed.push_back(Delayed{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), res, code, body});
    }
    delayedChanged.notify_all();
  }
  void answerDelayed() {
    std::unique_lock<std::mutex> lock(delayedMutex);
    while (!stopping) {
      if (delayed.empty()) {
        delayedChanged.wait(lock);
        continue;
      }
      // Each is due its delay after it came: the first is the earliest.
      if (delayedChanged.wait_until(lock, delayed.front().due) == std::cv_status::no_timeout) continue;
      if (std::chrono::steady_clock::now() < delayed.front().due) continue;
      Delayed due = std::move(delayed.front());
      delayed.erase(delayed.begin());
      lock.unlock();
      due.response->write(due.code, due.body);
      lock.lock();
    }
  }

  std::atomic<int> delayMs{0};
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    web::ResponsePtr response;
    int code;
    std::string body;
  };
  std::mutex delayedMutex;
  std::condition_variable delayedChanged;
  std::vector<Delayed> delayed;
  bool stopping = false;
  std::thread delayer;
  std::unique_ptr<web::Server> http;
  std::unique_ptr<TCPServer> notifications;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable listHeldChanged;
  bool listHeld = false;
  std::vector<std::unique_ptr<TCPSocket>> clients;
  std::atomic<int> requests{0};
  std::atomic<int> listRequests{0};
  std::atomic<int> status{200};
  std::string listBody = "{\n    \"resources\": [\n        \"cam1\"\n    ]\n}\n";
  std::string answer = "ANSWER";
  std::string lastPath, lastBody;
  std::vector<Post> posts;
  Responder responder;
  std::map<std::string, std::pair<int, std::string>> pathAnswers;
  bool byPath = false;
  std::map<std::string, size_t> heldPosts;  // path -> how many more to hold
  struct Held {
    std::string path;
    web::ResponsePtr response;
    std::string body;
    std::optional<int> code;  // none: the status at the release
  };
  std::vector<Held> held;
};

}  // namespace edgecast::testsupport
