#pragma once
// Push frames on loopback: a receiver that cuts the frames of every connection it accepts
// with the transport frame reader, and a sender that writes frames made with the frame
// encoder. Tests that include this link vexa_transport.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/wait.h"
#include "transport/resource/fragment.h"

namespace testsupport {

using namespace std::chrono_literals;

// One push frame as received, with the number of the connection it came on.
struct ReceivedFrame {
  int connection = 0;
  resource::Fragment fragment;
  std::vector<uint8_t> payload() const {
    return fragment.data ? *fragment.data : std::vector<uint8_t>{};
  }
};

// Listens on a loopback port and cuts the push frames of every connection it accepts
// with the transport frame reader. disconnectAll() closes the current connections;
// later connections are accepted as before.
class PushReceiver {
 public:
  explicit PushReceiver(int port = 0) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listenFd_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~PushReceiver() {
    stop_ = true;
    thread_.join();
    for (auto& c : connections_) ::close(c.fd);
    ::close(listenFd_);
  }

  int port() const { return port_; }
  std::vector<ReceivedFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  int connectionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  void disconnectAll() { disconnect_ = true; waitUntil([&] { return !disconnect_; }, 2s); }

 private:
  struct Connection {
    int fd;
    int number;
    resource::FragmentReader reader;
  };

  void loop() {
    std::vector<uint8_t> buf(1 << 16);
    while (!stop_) {
      if (disconnect_) {
        for (auto& c : connections_) ::close(c.fd);
        connections_.clear();
        disconnect_ = false;
      }
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      for (auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          connections_.push_back({fd, ++accepted_, resource::FragmentReader()});
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Connection& c = connections_[i - 1];
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.reader.append(buf.data(), static_cast<size_t>(n));
        while (auto fragment = c.reader.next()) {
          std::lock_guard<std::mutex> lock(mutex_);
          frames_.push_back({c.number, std::move(*fragment)});
        }
      }
      std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> disconnect_{false};
  std::mutex mutex_;
  std::vector<Connection> connections_;
  std::vector<ReceivedFrame> frames_;
  int accepted_ = 0;
  std::thread thread_;
};

// Writes push frames made with the transport's frame encoder on one connection; every
// frame carries the sender's session id.
class PushSender {
 public:
  explicit PushSender(int port, int32_t sessionId = 1) : fd_(connectTo(port)), sessionId_(sessionId) {}
  ~PushSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  PushSender(const PushSender&) = delete;
  PushSender& operator=(const PushSender&) = delete;
  bool connected() const { return fd_ >= 0; }
  // The session id of the frames pushed from now on.
  void setSession(int32_t sessionId) { sessionId_ = sessionId; }
  bool push(const std::string& rid, uint16_t track, uint32_t sequence, uint64_t syncTime, uint64_t duration,
            const std::string& payload) {
    resource::Fragment f;
    f.rid = rid;
    f.trackId = track;
    f.sequenceNum = sequence;
    f.syncTime = syncTime;
    f.fragmentTime = syncTime;
    f.duration = duration;
    f.sessionId = sessionId_;
    f.data = std::make_shared<std::vector<uint8_t>>(payload.begin(), payload.end());
    const std::vector<uint8_t> frame = resource::serializeFragment(f);
    size_t off = 0;
    while (off < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  int32_t sessionId_;
};

}  // namespace testsupport
