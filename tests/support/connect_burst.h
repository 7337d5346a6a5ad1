// A burst of loopback connections opened all at once, as packagers reconnecting after a
// restart open them: for tests of a listen queue; and the non-blocking connect it makes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace testsupport {

// The connections stay open until the burst is destroyed.
struct ConnectBurst {
  std::vector<int> fds;
  int handshakes = 0;  // completed within the bound
  ConnectBurst() = default;
  ConnectBurst(const ConnectBurst&) = delete;
  ConnectBurst& operator=(const ConnectBurst&) = delete;
  ~ConnectBurst() {
    for (int fd : fds) ::close(fd);
  }
};

// A non-blocking connection to 127.0.0.1:`port` begun (its handshake may still be under
// way): the descriptor, or -1 with errno set.
inline int beginLoopbackConnect(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Opens `count` non-blocking connections to 127.0.0.1:`port` at once and counts those whose
// handshake completes within `bound` of the first connect. A handshake that fails is a test
// failure. The kernel completes handshakes without the server's help while its listen queue
// has room; a SYN dropped for want of room is sent again only after a second.
inline void connectBurst(int port, int count, std::chrono::milliseconds bound, ConnectBurst& burst) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (int i = 0; i < count; ++i) {
    const int fd = beginLoopbackConnect(port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    burst.fds.push_back(fd);
  }
  std::vector<bool> done(burst.fds.size(), false);
  while (burst.handshakes < count && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < burst.fds.size(); ++i) {
      if (done[i]) continue;
      waiting.push_back(pollfd{burst.fds[i], POLLOUT, 0});
      which.push_back(i);
    }
    ::poll(waiting.data(), waiting.size(), 10);
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      EXPECT_EQ(error, 0) << std::strerror(error);
      done[which[k]] = true;
      ++burst.handshakes;
    }
  }
}

}  // namespace testsupport
