#pragma once
// A listening TCP socket with its accept thread "tcpaccept".
//
// Use: construct, set onNewConnection, Bind, Listen; stop with Close (or the destructor),
// which ends the accept thread and waits for it. Each accepted connection is handed to
// onNewConnection as a std::unique_ptr<TCPSocket>: the callee keeps it and deletes it later,
// from any thread but its own receive thread. Its receive thread starts reading once
// onNewConnection has returned, so the callbacks set there see every byte. A socket the
// callee does not keep is deleted when onNewConnection returns, which refuses the
// connection. When onNewConnection is empty, connections are closed at once.
//
// An owner that would rather not spend a thread on a connection that sends nothing calls
// SetDeferredReceiving(true): its sockets are handed over without a receive thread, and the
// owner starts one with TCPSocket::StartReceiving() once the connection has something to
// read (see TCPSocket::Descriptor() for a poll or epoll set).
//
// Flood protection: at most SetConnectionLimit() accepted connections are open at once (a
// connection counts until its socket is closed or deleted). At the limit the owner's
// onConnectionLimit may close one of its connections to make room (it returns true when it
// did); otherwise the one accepted beyond the limit is closed at once. A connection that can't be served (its receive thread can't be
// started, no memory) is closed too. Both are reported to the accept thread's onError,
// once per run of equal refusals, and the server goes on accepting.

#include <atomic>
#include <cstddef>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/socket/base_socket.h"
#include "transport/socket/tcp_socket.h"

class TCPServer : public BaseSocket {
 public:
  // The listen queue: as long as the system allows (net.core.somaxconn), so a burst of
  // connections (every ingest reconnecting after a restart) is taken at once. A full queue
  // drops a connection's SYN, and its client tries again only after 1 s, then 3 s.
  static constexpr int kBacklog = SOMAXCONN;
  static constexpr size_t kDefaultConnectionLimit = 1000;
  // Pause after an accept failure that may last (no descriptors left, no memory).
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};

  // A socket with SO_REUSEADDR (a failure is ignored); no SO_REUSEPORT, so a port another
  // process listens on can't be bound.
  explicit TCPServer(const SocketErrorCallback& onError = ignoreSocketError);
  ~TCPServer() override;

  // Binds 0.0.0.0:port. Port 0 takes a free port (see LocalPort()).
  bool Bind(int port, const SocketErrorCallback& onError = ignoreSocketError);
  // A text that is not an IPv4 address calls onError with
  // "Invalid address. Address type not supported."; a failing bind() with "Cannot bind the socket.".
  bool Bind(const char* address, int port, const SocketErrorCallback& onError = ignoreSocketError);
  // listen() with a backlog of kBacklog ("Error: Server can't listen the socket." on failure), then
  // the accept thread, which keeps onError for its lifetime.
  bool Listen(const SocketErrorCallback& onError = ignoreSocketError);

  // Shuts the listening socket down, waits for the accept thread and releases the descriptor.
  // Must not be called from onNewConnection.
  void Close() override;

  // Open accepted connections allowed at once; 0: no limit. Takes effect for the next
  // connection.
  void SetConnectionLimit(size_t limit) { connectionLimit.store(limit); }
  // Accepted connections whose sockets are neither closed nor deleted.
  size_t OpenConnections() const { return openConnections->load(); }
  // Set before Listen: accepted sockets come without a receive thread (see above).
  void SetDeferredReceiving(bool deferred) { deferReceiving = deferred; }

  // The accept thread's body. Transient failures (EINTR, ECONNABORTED, EMFILE, ENFILE, ...)
  // are retried; a failure other than EINTR or ECONNABORTED is reported to onError with
  // "Error while accepting a new connection." once per run of equal failures. Refused
  // connections are reported with ECONNREFUSED and "Connection limit reached; refusing new
  // connections.", or with the failure's error number and "Can't serve a new connection.".
  // The loop ends only when the server is closed.
  static void Accept(TCPServer* server, SocketErrorCallback onError);

  std::function<void(std::unique_ptr<TCPSocket>)> onNewConnection;
  // Asked on the accept thread when a connection comes in at the limit: closes (TCPSocket::
  // Close) one of the owner's connections and returns true, or returns false to refuse the
  // new one. Empty: refuse.
  std::function<bool()> onConnectionLimit;

 private:
  std::mutex closeMutex;
  std::mutex pauseMutex;
  std::condition_variable pauseEnded;
  std::unique_ptr<std::thread> acceptThread;
  std::atomic<size_t> connectionLimit{kDefaultConnectionLimit};
  bool deferReceiving = false;
  // Shared with the accepted sockets, which may outlive the server.
  std::shared_ptr<std::atomic<size_t>> openConnections = std::make_shared<std::atomic<size_t>>(0);
};
