/*
 * Checks connectWithin against real loopback sockets: its result is 0 on success and otherwise an
 * errno value, returned instead of logged. Each test takes a port from a Listener, which never
 * accepts, and goes through connectTo with a time limit and a cancel flag. The kernel completes
 * handshakes without accept, so such a listener serves both for connects that succeed and, once
 * its queue is full, for connects that hang.
 */
#include "transport/socket/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on a free loopback port that accepts nothing.
struct Listener {
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 makes the kernel pick a free port; getsockname then writes the chosen one back into
    // a.
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int connectTo(int fd, uint16_t port, std::chrono::milliseconds timeout, const std::atomic<bool>& cancelled) {
  const sockaddr_in a = loopback(port);
  return connectWithin(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a), timeout, cancelled);
}

TEST(ConnectWithin, ConnectsAndLeavesTheBlockingModeAsItWas) {
  Listener listener;
  const std::atomic<bool> cancelled{false};
  // Running both modes catches a connect that leaves O_NONBLOCK set as well as one that clears it.
  for (bool nonBlocking : {false, true}) {
    const int fd = tcpSocket();
    if (nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int before = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(connectTo(fd, listener.port, 5s, cancelled), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL), before);
    ::close(fd);
  }
}

TEST(ConnectWithin, ReportsTheErrorNumberInsteadOfLogging) {
  uint16_t closedPort;
  {
    // The listener closes at the end of this block, leaving a port number on which nothing
    // listens.
    Listener gone;
    closedPort = gone.port;
  }
  const std::atomic<bool> cancelled{false};
  const int fd = tcpSocket();
  EXPECT_EQ(connectTo(fd, closedPort, 5s, cancelled), ECONNREFUSED);
  ::close(fd);
  EXPECT_EQ(connectTo(-1, closedPort, 5s, cancelled), EBADF);
}

TEST(ConnectWithin, ACancelledOwnerDoesNotConnect) {
  Listener listener;
  const std::atomic<bool> cancelled{true};
  const int fd = tcpSocket();
  EXPECT_EQ(connectTo(fd, listener.port, 5s, cancelled), ECANCELED);
  ::close(fd);
}

// A listener whose accept queue is full drops new handshakes, so a connect to it waits.
TEST(ConnectWithin, AWaitEndsAtTheTimeLimitOrWhenCancelled) {
  Listener full(0);
  std::vector<int> queued;
  const std::atomic<bool> never{false};
  // Fill the queue: connects that complete without being accepted.
  for (int i = 0; i < 4; ++i) {
    // A connected descriptor stays open so that it keeps its place in the queue; the first connect
    // that fails ends the filling.
    const int fd = tcpSocket();
    if (connectTo(fd, full.port, 300ms, never) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());

  int fd = tcpSocket();
  const int err = connectTo(fd, full.port, 300ms, never);
  ::close(fd);
  // GTEST_SKIP returns from the test, so the queued descriptors must be closed before it.
  if (err == 0) {
    for (int q : queued) ::close(q);
    GTEST_SKIP() << "this kernel completes handshakes to a full accept queue";
  }
  EXPECT_EQ(err, ETIMEDOUT);

  std::atomic<bool> cancelled{false};
  fd = tcpSocket();
  std::thread canceller([&cancelled] {
    std::this_thread::sleep_for(50ms);
    cancelled = true;
  });
  int result = 0;
  // The ten-minute limit lies far beyond the 60 s guard, so only the flag can end this wait in
  // time.
  testsupport::finishWithin(60s, "a connect cancelled after 50 ms",
                            [&] { result = connectTo(fd, full.port, std::chrono::minutes(10), cancelled); });
  canceller.join();
  EXPECT_EQ(result, ECANCELED);
  ::close(fd);
  for (int q : queued) ::close(q);
}

}  // namespace
