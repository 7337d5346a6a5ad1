/*
 * Hands frames to the kernel in order over one TCP socket, holding the caller until a frame is
 * written or stop is seen. send() opens the socket on demand through connect(), which writes the
 * init frames before any media. Each failure goes through drop(), whose fd of -1 makes the next
 * pass connect again.
 */
#include "fmp4push/src/frame_sender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "transport/socket/connect.h"

namespace fmp4push {

namespace {
constexpr std::chrono::milliseconds kConnectLimit{3000};
constexpr std::chrono::milliseconds kRetryStep{100};
constexpr int kRetrySteps = 10;  // a second between attempts
}  // namespace

FrameSender::FrameSender(std::string host, int port, const std::atomic<int>& stop)
    : host(std::move(host)), port(port), stop(stop) {}

FrameSender::~FrameSender() { drop(); }

void FrameSender::drop() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool FrameSender::connect() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    std::cerr << "fmp4push: cannot resolve " << host << std::endl;
    return false;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // errno counts only when socket() failed; the address list is freed after this call because the
  // call reads from it.
  const int err = fd < 0 ? errno : connectWithin(fd, found->ai_addr, found->ai_addrlen, kConnectLimit, cancelled);
  ::freeaddrinfo(found);
  if (err != 0) {
    std::cerr << "fmp4push: cannot connect to " << host << ":" << port << ": " << std::strerror(err) << std::endl;
    drop();
    return false;
  }
  ++connectionCount;
  for (const auto& init : initFrames) {
    if (!sendAll(init)) {
      drop();
      return false;
    }
  }
  return true;
}

bool FrameSender::sendAll(const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      if (stop.load()) return false;
      continue;
    }
    if (n <= 0) return false;
    // A short write goes on where it stopped: 600 of 1000 bytes taken leaves 400 from offset 600.
    off += static_cast<size_t>(n);
  }
  return true;
}

bool FrameSender::send(const std::vector<uint8_t>& frame) {
  while (!stop.load()) {
    if (fd < 0 && !connect()) {
      // Sleeping in 100 ms steps lets a stop end the wait early.
      for (int i = 0; i < kRetrySteps && !stop.load(); ++i) std::this_thread::sleep_for(kRetryStep);
      continue;
    }
    if (sendAll(frame)) return true;
    std::cerr << "fmp4push: connection to " << host << ":" << port << " lost; connecting again" << std::endl;
    drop();
  }
  return false;
}

}  // namespace fmp4push
