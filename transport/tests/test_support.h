#pragma once
// Small helpers shared by the transport tests: a private temporary directory and a main
// log captured into a file inside it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "transport/socket/tcp_server.h"
#include "transport/socket/tcp_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

using CapturedLog = LogCapture;

// Polls `done` every few milliseconds for up to `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A loopback listener on a free port that keeps every accepted socket and what each one
// received (socket i has id i).
class Listener {
 public:
  // Binds a loopback port; listens at once unless `listenNow` is false (then connects to
  // the bound port are refused until listen()).
  explicit Listener(bool listenNow = true) {
    server.onNewConnection = [this](std::unique_ptr<TCPSocket> socket) {
      std::lock_guard<std::mutex> lock(mutex);
      const long id = static_cast<long>(accepted.size());
      socket->SetId(id);
      socket->onMessageReceived = [this](TCPSocket* s, std::vector<unsigned char>&& chunk) {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.push_back(chunk);
        auto& bytes = bySocket[s->GetId()];
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      };
      socket->onSocketClosed = [this](TCPSocket*) { ++closedCalls; };
      accepted.push_back(std::move(socket));
    };
    server.Bind("127.0.0.1", 0);
    port = server.LocalPort();
    if (listenNow) listen();
  }
  void listen() {
    server.Listen([this](int e, std::string m) {
      std::lock_guard<std::mutex> lock(mutex);
      acceptErrors.emplace_back(e, m);
    });
  }
  ~Listener() {
    server.Close();
    std::vector<std::unique_ptr<TCPSocket>> gone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      gone.swap(accepted);
    }
  }

  // Everything received, over all connections, in arrival order.
  std::vector<unsigned char> received() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<unsigned char> all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
  std::vector<unsigned char> receivedOn(long socketId) {
    std::lock_guard<std::mutex> lock(mutex);
    return bySocket[socketId];
  }
  size_t chunkCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return chunks.size();
  }
  size_t acceptedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted.size();
  }
  TCPSocket* socketAt(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted.at(i).get();
  }
  // Deletes accepted socket i, which closes that connection.
  void dropSocket(size_t i) {
    std::unique_ptr<TCPSocket> gone;
    std::lock_guard<std::mutex> lock(mutex);
    gone = std::move(accepted.at(i));
  }

  TCPServer server;
  unsigned short port = 0;
  std::mutex mutex;
  std::vector<std::unique_ptr<TCPSocket>> accepted;
  std::vector<std::vector<unsigned char>> chunks;
  std::map<long, std::vector<unsigned char>> bySocket;
  std::vector<std::pair<int, std::string>> acceptErrors;
  std::atomic<int> closedCalls{0};
};

// A port on which nothing listens (taken from the system, then released).
inline unsigned short freePort() {
  TCPServer probe;
  probe.Bind("127.0.0.1", 0);
  return probe.LocalPort();
}

}  // namespace testsupport
