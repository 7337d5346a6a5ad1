#pragma once
// Writes every byte to a socket, as the test servers and proxies answer: false when the
// peer went away before all of it was taken.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace testsupport {

inline bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace testsupport
