/*
 * Starts a connect in non-blocking mode, waits for its result in short polls, then restores the
 * descriptor's original flags. The outcome comes back as an error number, with 0 for success, and
 * the descriptor stays open either way.
 */
#include "transport/socket/connect.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(100);

// Waits for a non-blocking connect to finish; returns 0 or the error number.
int finishConnect(int fd, std::chrono::milliseconds timeout, const std::atomic<bool>& cancelled) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cancelled.load()) return ECANCELED;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    // A 250 ms timeout polls for about 100, 100 and 50 ms, checking the cancel flag before each.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kPollStep).count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) continue;
    int err = 0;
    socklen_t length = sizeof(err);
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
    return err;
  }
}

}  // namespace

int connectWithin(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout,
                  const std::atomic<bool>& cancelled) {
  if (fd < 0) return EBADF;
  if (cancelled.load()) return ECANCELED;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, address, length) != 0) {
    err = errno;
    // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS
    // instead of calling connect again.
    if (err == EINPROGRESS || err == EINTR) err = finishConnect(fd, timeout, cancelled);
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags);
  return err;
}
