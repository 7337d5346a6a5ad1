// Hostile clients for tests of a service's ports: connections that send a request head and
// then its body one byte at a time, and connections that send nothing at all.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace testsupport {

// Raises this process's soft open-descriptor limit to the hard one (a test that holds a
// thousand connections needs more than the usual 1024); false when it can't.
inline bool raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Whether the server has closed (or reset) a connection it holds: its end of the stream
// or an error is waiting.
inline bool serverClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// How many of `fds` are connections the server has not closed (-1: never made).
inline int stillOpen(const std::vector<int>& fds) {
  int count = 0;
  for (int fd : fds) count += fd >= 0 && !serverClosed(fd) ? 1 : 0;
  return count;
}

// `count` connections to the loopback `port` that each send `head`, then one byte of
// their body every `period`, from a thread of their own, until destroyed. A connection
// that could not be made counts as closed.
class SlowBodies {
 public:
  SlowBodies(int port, int count, std::string head, std::chrono::milliseconds period) : period_(period) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port);
      if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        ::close(fd);
        fds_.push_back(-1);
        continue;
      }
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { drip(); });
  }
  ~SlowBodies() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SlowBodies(const SlowBodies&) = delete;
  SlowBodies& operator=(const SlowBodies&) = delete;

  // Connections the server has not closed.
  int open() const { return stillOpen(fds_); }

 private:
  void drip() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
      for (int fd : fds_) {
        if (fd >= 0) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  const std::chrono::milliseconds period_;
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// `count` connections to the loopback `port` that send nothing; closed when destroyed.
struct SilentClients {
  std::vector<int> fds;
  SilentClients(int port, int count) {
    for (int i = 0; i < count; ++i) fds.push_back(connectTo(port));
  }
  ~SilentClients() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentClients(const SilentClients&) = delete;
  SilentClients& operator=(const SilentClients&) = delete;
  int open() const { return stillOpen(fds); }
};

// A service's HTTP port under a thousand clients whose bodies come a byte every 2 s (each
// sends `head` first): once the service `pid` has taken them all in, five new clients that
// send `probe` are answered 200 while most slow clients are still held. Prints how long
// each answer took.
inline void expectAnsweredUnderSlowBodies(int pid, int port, const std::string& head, const std::string& probe) {
  using namespace std::chrono_literals;
  SlowBodies slow(port, 1000, head, 2s);
  ASSERT_TRUE(waitUntil([&] { return unacceptedOnPort(port) == 0; }, 30s));
  ASSERT_TRUE(waitUntil([&] { return socketsOnPort(pid, port) >= 1000; }, 30s));
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(rawStatus(port, probe, 5s), 200) << i;
    std::cout << "answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms\n";
  }
  EXPECT_GE(slow.open(), 900);  // still held while the new clients were answered
}

// A configuration post that states a 100000-byte body and carries no credentials.
inline const std::string kConfigPostWithoutCredentials =
    "POST /api/config.json HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
// The same with the credentials "admin:s3cret", and the first byte of its body.
inline const std::string kConfigPostAsAdmin =
    "POST /api/config.json HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n"
    "Content-Length: 100000\r\n\r\n{";

// A configuration post without credentials is refused 401 on its head, before any byte of
// its body comes (then `onRefused` runs, to look at what the service made of it); then the
// service is answered under slow bodies as in expectAnsweredUnderSlowBodies.
inline void expectRefusedOnTheHeadAndAnsweredUnderSlowBodies(int pid, int port, const std::string& head,
                                                             const std::string& probe,
                                                             const std::function<void()>& onRefused = {}) {
  using namespace std::chrono_literals;
  EXPECT_EQ(rawStatus(port, kConfigPostWithoutCredentials, 10s), 401);
  if (onRefused) onRefused();
  expectAnsweredUnderSlowBodies(pid, port, head, probe);
}

}  // namespace testsupport
