#pragma once
// A TCP link inside a test that is slow one way: what a client sends on its loopback port
// reaches the upstream loopback port `delayMs` after it came (0: at once), while what the
// upstream sends back goes on at once. So a server behind it answers every request that much
// later, however many are under way at once (each connection keeps its own order), as a
// server over a slow link or under load does. Connections end as their ends close.
//
//   DelayingProxy proxy(vaultPort);          // or DelayingProxy proxy(vaultPort, listenPort)
//   proxy.delayMs = 3000;                      // from now on, for what comes from now on
//   ... the client asks 127.0.0.1:<proxy.port()> ...

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/ports.h"
#include "tests/support/send_all.h"

namespace testsupport {

class DelayingProxy {
 public:
  // Listens on `listenPort` of the loopback (0: a free one).
  explicit DelayingProxy(int upstream, int listenPort = 0)
      : upstream_(upstream), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port_ = listenPort == 0 ? bindLoopback(fd_) : bindPort(fd_, listenPort);
    if (port_ != 0 && ::listen(fd_, 64) != 0) port_ = 0;
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~DelayingProxy() {
    stop_ = true;
    accepting_.join();
    for (auto& c : connections_) c->thread.join();
    if (fd_ >= 0) ::close(fd_);
  }
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  // The loopback port clients connect to; 0 when it could not be bound.
  int port() const { return port_; }

  std::atomic<int> delayMs{0};

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  static int bindPort(int fd, int port) {
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? port : 0;
  }

  void acceptLoop() {
    while (!stop_) {
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      auto c = std::make_unique<Connection>();
      Connection* raw = c.get();
      c->thread = std::thread([this, client, raw] {
        const int upstream = connectTo(upstream_);
        if (upstream >= 0) {
          relay(client, upstream);
          ::close(upstream);
        }
        ::close(client);
        raw->done = true;
      });
      connections_.push_back(std::move(c));
    }
  }

  // Until either end closes (what the client sent before it closed still goes upstream).
  void relay(int client, int upstream) {
    std::deque<std::pair<Clock::time_point, std::string>> due;  // client's bytes, by when they go on
    bool clientOpen = true, shut = false;
    char buffer[65536];
    while (!stop_) {
      if (!clientOpen && due.empty() && !shut) {
        ::shutdown(upstream, SHUT_WR);  // what the upstream still sends goes back
        shut = true;
      }
      const auto now = Clock::now();
      while (!due.empty() && due.front().first <= now) {
        if (!sendAll(upstream, due.front().second.data(), due.front().second.size())) return;
        due.pop_front();
      }
      int wait = 100;
      if (!due.empty())
        wait = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(due.front().first - now).count() + 1, 1, 100));
      pollfd p[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, wait) <= 0) continue;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          clientOpen = false;
        } else {
          due.emplace_back(Clock::now() + std::chrono::milliseconds(delayMs.load()),
                           std::string(buffer, static_cast<size_t>(n)));
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0 || !sendAll(client, buffer, static_cast<size_t>(n))) return;
      }
    }
  }

  const int upstream_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::list<std::unique_ptr<Connection>> connections_;  // the accepting thread's own
  std::thread accepting_;
};

}  // namespace testsupport
