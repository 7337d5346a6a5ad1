#pragma once
// The push receiver of the storage server: ingest programs and other storage servers
// connect to "tcp_port" and write push frames back to back. Each connection is a client
// with an id (0, 1, 2, ... in the order of acceptance, never reused) that is the
// fragment's source for the resources.
//
// The receive thread of each connection queues the bytes it reads; the one thread
// running Run() appends them to the client's frame reader, cuts complete frames, checks
// each fragment (a resource id that is not a safe name, see storage/safe_name.h, is
// refused here, before anything exists for it), forwards it to the other storage servers, files it into its resource
// and announces every filed media fragment on the notification server.
//
// The queue is bounded in bytes: a receive thread that finds it full waits before it
// reads again, so a fast sender is slowed down by TCP instead of filling memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/statistics/statistics_api.h"
#include "transport/resource/fragment.h"
#include "transport/socket/tcp_server.h"
#include "transport/socket/tcp_socket.h"
#include "common/concurrency/sync_queue.h"

namespace chunkvault::resource {
class ResourceManager;
}  // namespace chunkvault::resource

namespace chunkvault::storage {

class MessageServer;

// Hands a fragment to the other storage servers (the forwarding manager).
using ForwardFunction = std::function<void(const ::resource::Fragment&)>;

class StorageWorker {
 public:
  // Longest resource id that is filed.
  static constexpr size_t kMaxResourceIdSize = 30;
  // Seconds a fragment's times may lie ahead of the clock.
  static constexpr uint64_t kMaxFutureSeconds = 10000;
  // A client buffer above this size only logs a warning.
  static constexpr size_t kLargeBufferWarning = 52428800;

  struct Options {
    // A client silent this long is dropped when another client connects; 0: never.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // Open push connections at once; more are closed at once (logged). 0: no limit.
    size_t maxConnections = TCPServer::kDefaultConnectionLimit;
    // Bytes received and not yet taken by the worker above which receive threads wait.
    size_t maxQueuedBytes = size_t{64} * 1024 * 1024;
    // A client whose unfinished frame grows past this is dropped (the largest frame).
    size_t maxClientBuffer = ::resource::kMaxFragmentPayload + ::resource::kFragmentHeaderSize;
    // Wall-clock seconds; tests replace it.
    std::function<uint64_t()> now;
  };

  // One received piece of a connection's byte stream.
  struct Chunk {
    int64_t clientId = -1;
    std::vector<unsigned char> bytes;
  };

  StorageWorker(std::shared_ptr<resource::ResourceManager> resources,
                std::shared_ptr<MessageServer> messages, ForwardFunction forward,
                uint16_t port, std::shared_ptr<statistics::StatisticsApi> statistics);
  StorageWorker(std::shared_ptr<resource::ResourceManager> resources,
                std::shared_ptr<MessageServer> messages, ForwardFunction forward,
                uint16_t port, std::shared_ptr<statistics::StatisticsApi> statistics, Options options);
  // Stops accepting, deletes every client (their receive threads end), removes the
  // collector "sources".
  ~StorageWorker();

  StorageWorker(const StorageWorker&) = delete;
  StorageWorker& operator=(const StorageWorker&) = delete;

  // Listens on 0.0.0.0:port (0 picks a free one, see port()). false when the port can't
  // be bound or listened on.
  bool Init();
  // The filing loop; returns once Stop() is called (after the chunk it is filing).
  void Run();
  // Stops accepting and makes Run() return. Chunks still queued are not filed.
  void Stop();

  unsigned short port() const { return server_.LocalPort(); }
  // Changes the idle time-out (configuration reload); 0 keeps silent clients.
  void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeoutMs_ = timeout.count(); }
  // Clients in the list (closed ones not yet purged included).
  size_t clientCount() const;

  // "sources": one element per client with "id", "address" and "last_message_sec".
  void collectStatistics(boost::property_tree::ptree& section) const;

 private:
  struct Client {
    int64_t id = -1;
    std::unique_ptr<TCPSocket> socket;
    ::resource::FragmentReader reader;
    std::chrono::steady_clock::time_point lastActivity;
    // Set before the socket is deleted, so a receive thread waiting for room gives up.
    std::shared_ptr<std::atomic<bool>> gone;
  };

  void onNewConnection(std::unique_ptr<TCPSocket> socket);
  void onReceived(TCPSocket* socket, const std::shared_ptr<std::atomic<bool>>& gone,
                  std::vector<unsigned char>&& bytes);
  void onClosed(TCPSocket* socket);
  void handleChunk(Chunk& chunk);
  void handleFragment(int64_t clientId, ::resource::Fragment& fragment);
  bool acceptable(const ::resource::Fragment& fragment);
  void fileFragment(int64_t clientId, ::resource::Fragment& fragment);
  // Marks the clients gone, wakes waiting receive threads, then deletes the sockets.
  void dispose(std::list<Client>& clients);
  uint64_t nowSeconds() const;

  const uint16_t port_;
  const std::shared_ptr<resource::ResourceManager> resources_;
  const std::shared_ptr<MessageServer> messages_;
  const ForwardFunction forward_;
  const std::shared_ptr<statistics::StatisticsApi> statistics_;
  const Options options_;

  TCPServer server_;
  std::list<Client> clients_;
  mutable std::mutex clientsMutex_;

  concurrency::SyncQueue<Chunk> queue_;
  std::atomic<int64_t> queuedBytes_{0};
  std::mutex roomMutex_;
  std::condition_variable roomCondition_;
  std::atomic<int> roomWaiters_{0};

  std::atomic<int64_t> idleTimeoutMs_;
  std::atomic<bool> stopping_{false};
  std::stop_source stop_;
  std::atomic<int64_t> nextClientId_{0};
};

}  // namespace chunkvault::storage
