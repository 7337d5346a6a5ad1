#pragma once
// The notification port of the storage server: streaming servers connect to it and get
// one line of compact JSON per newly filed media fragment, for example
//
//   {"type":"new_entry","duration":"20000","fragmentTime":"...","rid":"cam1","sequence":"7",
//    "syncTime":"...","trackId":"0"}
//
// Nothing is ever read from the clients. Lines are queued by send() and written by the
// thread "message_server" to every connected client, whole and in queue order. A client
// that does not read is dropped after a short send time-out, so it never holds up the
// others.

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>

#include "transport/socket/tcp_server.h"
#include "transport/socket/tcp_socket.h"
#include "common/concurrency/sync_queue.h"

namespace chunkvault::storage {

class MessageServer {
 public:
  // How long one write to a client may block before that client is dropped.
  static constexpr std::chrono::milliseconds kDefaultSendTimeout{1000};

  explicit MessageServer(std::chrono::milliseconds sendTimeout = kDefaultSendTimeout);
  // Stops the server when it runs and deletes the client sockets.
  ~MessageServer();

  MessageServer(const MessageServer&) = delete;
  MessageServer& operator=(const MessageServer&) = delete;

  // Listens on 0.0.0.0:port (0 picks a free port, see port()) and starts the sending
  // thread. false when the port can't be bound or listened on; nothing runs then. At most
  // maxConnections clients are connected at once (0: no limit); more are closed at once.
  bool start(int port, size_t maxConnections = TCPServer::kDefaultConnectionLimit);
  // Ends the sending thread and closes the listening socket; drops queued lines. Client
  // sockets stay until the destructor.
  void stop();

  // Queues one line made of "type" and the fields (in key order). Dropped when the
  // server is not running.
  void send(const std::string& type, const std::map<std::string, std::string>& fields);
  // Queues one whole line (ending in "\n") as it is. Dropped when the server is not running.
  void sendLine(std::string line);
  // Queues a text as it is.
  void sendRaw(const std::string& text);

  // The line send() queues: compact JSON, every value a string, ending with "\n".
  static std::string formatLine(const std::string& type, const std::map<std::string, std::string>& fields);

  bool running() const { return running_.load(); }
  // The listening port (after start).
  unsigned short port() const { return server_.LocalPort(); }
  // Connected clients that were not dropped yet.
  size_t clientCount() const;

 private:
  void onNewConnection(std::unique_ptr<TCPSocket> socket);
  void broadcastMain_(std::stop_token stop);
  void broadcast(const std::string& line);

  const std::chrono::milliseconds sendTimeout_;
  TCPServer server_;
  std::list<std::unique_ptr<TCPSocket>> clients_;
  mutable std::mutex clientsMutex_;
  std::jthread thread_;
  bool started_ = false;
  std::atomic<bool> running_{false};
  concurrency::SyncQueue<std::string> queue_;
};

}  // namespace chunkvault::storage
