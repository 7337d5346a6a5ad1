#pragma once
// A client of a notification port (chunkvault's "new_entry" lines): connects to a loopback
// port at once and collects the lines it is sent. With `reconnect` it connects again when
// the connection ends or nobody listened yet.
//
// A connect that succeeds on the client side does not mean the server has registered the
// client yet: announcements made in between are not sent to it. waitSubscribed() is the
// barrier: it makes the server announce a sentinel until one arrives.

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

#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace testsupport {

class NotificationListener {
 public:
  explicit NotificationListener(int port, bool reconnect = false) : port_(port), reconnect_(reconnect) {
    const int fd = connectTo(port_);
    connected_ = fd >= 0;
    thread_ = std::thread([this, fd] { loop(fd); });
  }
  ~NotificationListener() {
    stop_ = true;
    thread_.join();
  }
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  // Connected on the client side (see waitSubscribed for the server side).
  bool connected() const { return connected_; }
  bool waitConnected(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return waitUntil([&] { return connected(); }, limit);
  }
  // Without `reconnect`: the connection has ended (every line sent before is in lines()).
  bool closed() const { return closed_; }
  // The lines received so far, without the end of line and without sentinels.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Repeats `poke` (which makes the server announce something) until a line for which
  // `isSentinel` holds arrives; such lines are left out of lines() from now on.
  bool waitSubscribed(const std::function<void()>& poke, const std::function<bool(const std::string&)>& isSentinel,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      isSentinel_ = isSentinel;
      sentinels_ += static_cast<int>(std::erase_if(lines_, isSentinel));
    }
    if (!waitConnected(limit)) return false;
    return waitUntil(
        [&] {
          poke();
          return waitUntil([&] { return sentinels_ > 0; }, std::chrono::milliseconds(200));
        },
        limit, std::chrono::milliseconds(0));
  }

 private:
  void loop(int fd) {
    std::string pending;
    size_t scanned = 0;  // no end of line in pending before this
    std::vector<char> buf(65536);
    while (!stop_) {
      if (fd < 0) {
        if (!reconnect_) {
          closed_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd = connectTo(port_);
        connected_ = fd >= 0;
        pending.clear();
        scanned = 0;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        connected_ = false;
        continue;
      }
      pending.append(buf.data(), static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        scanned = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (isSentinel_ && isSentinel_(line)) {
          ++sentinels_;
        } else {
          lines_.push_back(std::move(line));
        }
      }
      scanned = pending.size();
    }
    if (fd >= 0) ::close(fd);
  }

  const int port_;
  const bool reconnect_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> sentinels_{0};
  std::mutex mutex_;
  std::function<bool(const std::string&)> isSentinel_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace testsupport
