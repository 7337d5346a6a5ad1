#pragma once
// A storage that answers late, inside a test: a TCP forwarder on a loopback port pair (an HTTP
// port and the port after it, as a chunkvault's HTTP and notification ports) to another such
// pair. What the upstream HTTP port answers reaches the client `delay()` after it came (each
// piece in order); the notification port is forwarded as it comes. While the upstream refuses
// connections, a connection to the proxy is closed at once, as a request to a stopped server
// fails.
//
//   DelayingProxy proxy(vaultHttp);              // edgecast lists 127.0.0.1:<proxy.port()>
//   proxy.setDelay(std::chrono::seconds(1));     // from now on every answer comes 1 s late
//   proxy.setDelay({});

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/connection_threads.h"
#include "tests/support/ports.h"
#include "tests/support/send_all.h"

namespace testsupport {

class DelayingProxy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DelayingProxy(int upstream) : upstream_(upstream) {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int pair = freeTcpPortPair();
      if (pair == 0) continue;
      const int http = listenOn(pair), notify = http >= 0 ? listenOn(pair + 1) : -1;
      if (http >= 0 && notify >= 0) {
        fds_[0] = http;
        fds_[1] = notify;
        port_ = pair;
      } else {
        if (http >= 0) ::close(http);
        if (notify >= 0) ::close(notify);
      }
    }
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~DelayingProxy() {
    stop_ = true;
    accepting_.join();
    connections_.joinAll();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  // The HTTP port clients are given (its notification port is the one after it); 0 when none
  // could be bound.
  int port() const { return port_; }
  void setDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }
  std::chrono::milliseconds delay() const { return std::chrono::milliseconds(delayMs_.load()); }

 private:
  static constexpr int kIdleMs = 60000;  // a silent connection is given up after this

  static int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void acceptLoop() {
    while (!stop_ && port_ != 0) {
      connections_.joinFinished();
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int which = 0; which < 2; ++which) {
        if ((p[which].revents & POLLIN) == 0) continue;
        const int client = ::accept4(fds_[which], nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        connections_.start([this, client, which] {
          const int upstream = connectTo(upstream_ + which);
          if (upstream >= 0) {
            forward(client, upstream, which == 0);
            ::close(upstream);
          }
          ::close(client);
        });
      }
    }
  }

  // Both ways until either side closes; the upstream's bytes held `delay()` when `delayed`.
  void forward(int client, int upstream, bool delayed) {
    std::deque<std::pair<Clock::time_point, std::string>> held;
    bool upstreamOpen = true;
    auto idleSince = Clock::now();
    char buffer[65536];
    while (!stop_) {
      const auto now = Clock::now();
      while (!held.empty() && held.front().first <= now) {
        if (!sendAll(client, held.front().second.data(), held.front().second.size())) return;
        held.pop_front();
      }
      if (!upstreamOpen && held.empty()) return;
      if (now - idleSince > std::chrono::milliseconds(kIdleMs)) return;
      int timeout = 50;
      if (!held.empty())
        timeout = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first - now).count(), 0, 50));
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, static_cast<short>(upstreamOpen ? POLLIN : 0), 0}};
      if (::poll(p, 2, timeout) <= 0) continue;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || !sendAll(upstream, buffer, static_cast<size_t>(n))) return;
        idleSince = Clock::now();
      }
      if (upstreamOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0) {
          upstreamOpen = false;
        } else {
          const auto due = Clock::now() + (delayed ? delay() : std::chrono::milliseconds(0));
          held.emplace_back(due, std::string(buffer, static_cast<size_t>(n)));
          idleSince = Clock::now();
        }
      }
    }
  }

  const int upstream_;
  int fds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int64_t> delayMs_{0};
  std::atomic<bool> stop_{false};
  ConnectionThreads connections_;
  std::thread accepting_;
};

}  // namespace testsupport
