#pragma once
// The client side of a storage server's notification port: one TCP connection, cut into
// lines, each line's JSON object handed to one handler as a map from key to text.
//
//   storage::StorageMessageClient client("10.0.0.5", 8091);     // connects (at most 8 s)
//   client.setHandler([](const api::Message& m) { ... });       // runs on "tcpsocket"
//
// There is no reconnection: a connection that fails or ends stays silent until the owner
// replaces the client. Only numeric IPv4 addresses are connected to. The handler runs with
// the client's mutex held, so setHandler waits for a running call; never call setHandler
// from the handler, and never destroy the client on its own receive thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/api/new_entry.h"
#include "transport/socket/tcp_socket.h"

namespace edgecast::storage {

class StorageMessageClient {
 public:
  using Handler = std::function<void(const api::Message&)>;
  static constexpr std::chrono::milliseconds kConnectTimeout{8000};
  // A partial line longer than this is dropped (logged once per client).
  static constexpr size_t kMaxLine = 64 * 1024;

  StorageMessageClient(const std::string& host, unsigned short port,
                       std::chrono::milliseconds connectTimeout = kConnectTimeout);
  virtual ~StorageMessageClient();
  StorageMessageClient(const StorageMessageClient&) = delete;
  StorageMessageClient& operator=(const StorageMessageClient&) = delete;

  // Replaces the handler (an empty one removes it); waits for a running call.
  void setHandler(Handler handler);
  bool connected() const;

  // The line reader, for one received chunk (public for tests that feed chunks).
  void onChunk(const unsigned char* data, size_t size);

 private:
  void handleLine(std::string_view line);

  std::unique_ptr<Handler> handler_;
  std::mutex mutex_;
  // Touched only on the receive thread.
  std::vector<char> buffer_;
  bool overflowLogged_ = false;
  bool discarding_ = false;  // inside a dropped line: skip to its line feed
  // Declared last: destroyed first, so the receive thread ends before the rest goes.
  std::unique_ptr<TCPSocket> socket_;
};

}  // namespace edgecast::storage
