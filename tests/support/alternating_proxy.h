#pragma once
// An HTTP balancer without stickiness inside a test: each request on its loopback port goes
// to the next of its upstream loopback ports in turn, so that one player's consecutive
// requests reach different servers. One request per connection: it is sent upstream with
// "Connection: close" and the answer goes back as it comes until the upstream closes. An
// upstream that refuses the connection (a server restarting) is passed over for the next one,
// as a balancer's passive health check does; when none takes it the player gets a 502.
//
//   AlternatingProxy proxy({edge1Port, edge2Port});
//   ... the player asks http://127.0.0.1:<proxy.port()>/... ...

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/send_all.h"
#include "tests/support/connection_threads.h"
#include "tests/support/ports.h"

namespace testsupport {

class AlternatingProxy {
 public:
  explicit AlternatingProxy(std::vector<int> upstreams)
      : upstreams_(std::move(upstreams)), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = testsupport::bindLoopback(fd_);
    if (port_ != 0 && ::listen(fd_, 64) != 0) port_ = 0;
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~AlternatingProxy() {
    stop_ = true;
    accepting_.join();
    connections_.joinAll();
    if (fd_ >= 0) ::close(fd_);
  }
  AlternatingProxy(const AlternatingProxy&) = delete;
  AlternatingProxy& operator=(const AlternatingProxy&) = delete;

  // The loopback port players ask; 0 when none could be bound.
  int port() const { return port_; }
  // Requests sent on to each upstream so far.
  size_t requests(size_t upstream) const { return upstream < kMost ? sent_[upstream].load() : 0; }

 private:
  static constexpr size_t kMost = 8;
  static constexpr int kIdleMs = 30000;  // a silent peer is given up after this

  void acceptLoop() {
    while (!stop_) {
      // Finished connections are joined as new ones come.
      connections_.joinFinished();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.start([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  // Waits until `fd` can be read; false on the idle limit or when the proxy stops.
  bool readable(int fd) const {
    for (int waited = 0; waited < kIdleMs && !stop_; waited += 100) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void serve(int client) {
    std::string request;
    char buffer[65536];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (request.size() > 65536 || !readable(client)) return;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    // The head as it came, but for its connection headers: one request per connection.
    std::string head;
    const std::string whole = request.substr(0, request.find("\r\n\r\n") + 2);
    for (size_t at = 0; at < whole.size();) {
      const size_t end = whole.find("\r\n", at);
      const std::string line = whole.substr(at, end - at);
      at = end + 2;
      std::string name = line.substr(0, line.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "connection" || name == "keep-alive") continue;
      head += line + "\r\n";
    }
    head += "Connection: close\r\n\r\n";

    int upstream = -1;
    const size_t first = next_++;
    for (size_t i = 0; i < upstreams_.size() && upstream < 0; ++i) {
      const size_t which = (first + i) % upstreams_.size();
      upstream = connectTo(upstreams_[which]);
      if (upstream >= 0 && which < kMost) ++sent_[which];
    }
    if (upstream < 0) {
      const std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      sendAll(client, bad.data(), bad.size());
      return;
    }
    if (sendAll(upstream, head.data(), head.size())) {
      while (readable(upstream)) {
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0 || !sendAll(client, buffer, static_cast<size_t>(n))) break;
      }
    }
    ::close(upstream);
  }

  std::vector<int> upstreams_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> next_{0};
  std::atomic<size_t> sent_[kMost]{};
  ConnectionThreads connections_;
  std::thread accepting_;
};

}  // namespace testsupport
