#pragma once
// Loopback clients for the push receiver and notification server tests: a blocking
// pusher of raw bytes; notification lines are read with the shared NotificationListener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/notification_listener.h"
#include "tests/support/wait.h"

namespace chunkvault::testsupport {

using namespace std::chrono_literals;

inline int connectLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  return ::testsupport::waitUntil(done, limit);
}

using ::testsupport::NotificationListener;

}  // namespace chunkvault::testsupport
