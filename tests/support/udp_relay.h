#pragma once
// A UDP relay inside a test: what a source sends to its loopback port goes on, datagram by
// datagram, to another loopback port, and the test can make it drop everything for a while
// (input lost on one path of a source sent to two receivers), or send them on to a receiver
// started later. A tap sees every datagram as it arrives, dropped or not (on the relay's
// thread).
//
//   UdpRelay relay(feedtapPort);
//   ... the source sends to "udp://127.0.0.1:" + std::to_string(relay.port()) ...
//   relay.setDropping(true);  // the path is cut; setDropping(false) joins it again

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "tests/support/ports.h"

namespace testsupport {

class UdpRelay {
 public:
  using Tap = std::function<void(const unsigned char* data, size_t size)>;

  explicit UdpRelay(int toPort, Tap tap = nullptr)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), tap_(std::move(tap)) {
    // Bound before the thread starts: the port takes datagrams from the start, and no other
    // test can take it in between.
    port_ = testsupport::bindLoopback(fd_);
    // A burst of a second of video must not overflow while the thread is descheduled.
    const int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    forwardTo(toPort);
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The loopback port it receives on; 0 when it could not bind one.
  int port() const { return port_; }
  // Where datagrams go on from now (0: nowhere yet, they are discarded uncounted).
  void forwardTo(int port) { toPort_ = port; }
  void setDropping(bool on) { dropping_ = on; }
  size_t forwarded() const { return forwarded_; }
  size_t dropped() const { return dropped_; }

 private:
  void loop() {
    unsigned char buffer[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      if (tap_) tap_(buffer, static_cast<size_t>(n));
      if (dropping_) {
        ++dropped_;
        continue;
      }
      const int port = toPort_;
      if (port == 0) continue;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      ::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      ++forwarded_;
    }
  }

  int fd_;
  int port_ = 0;
  std::atomic<int> toPort_{0};
  Tap tap_;
  std::atomic<bool> stop_{false}, dropping_{false};
  std::atomic<size_t> forwarded_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace testsupport
