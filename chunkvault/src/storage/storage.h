#pragma once
// The push receiver of the storage server: ingest programs and other storage servers
// connect to "tcp_port" and write push frames back to back. Each connection is a client
// with an id (0, 1, 2, ... in the order of acceptance, never reused) that is the
// fragment's source for the resources, which it files through FragmentFiling.
//
// The receive thread of each connection reads each payload straight into its fragment
// (resource::FragmentReader), checks each fragment (a resource id that is not a safe
// name, see storage/safe_name.h, is refused here, before anything exists for it),
// files it into its resource (the payload is moved along, never copied), forwards it to
// the other storage servers and announces every filed media fragment on the
// notification server. A filed media fragment is forwarded with the media sequence it
// was stored under, so the copies keep this server's numbers; an init frame is forwarded
// before it is filed (filing takes its payload), and what is not filed here is forwarded
// as it came. So the fragments of one connection are filed in the order they
// came, those of different connections in parallel; filing into one resource is
// serialised. A connection is not read while its fragments are filed, so a fast sender
// is slowed down by TCP instead of filling memory. Nothing is read before Run() runs.
//
// A connection costs a thread only once it has sent something: until then it waits in
// an epoll set that Run() watches, so silent connections hold a descriptor and no more.
// Run() also closes the connections silent for longer than the idle time-out (checked a
// few times per time-out, whether or not new connections arrive). At the connection limit
// the connection idle the longest makes room for a new one: first among those that never
// delivered a whole frame, then among all.
//
// Memory: a connection's buffers grow only with bytes that arrived (a frame being
// received holds at most 256 KiB or twice the bytes it received) and are freed when the
// connection ends. A client whose unfinished frame outgrows maxClientBuffer is dropped,
// and when the unfinished frames of all clients together pass maxHeldBytes, the client
// holding the largest is dropped first.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/statistics/statistics_api.h"
#include "chunkvault/src/storage/fragment_filing.h"
#include "chunkvault/src/storage/periodic_line.h"
#include "transport/resource/fragment.h"
#include "transport/resource/resource_id.h"
#include "transport/socket/tcp_server.h"
#include "transport/socket/tcp_socket.h"

namespace chunkvault::storage {

class MessageServer;

// Hands a fragment to the other storage servers (the forwarding manager).
using ForwardFunction = std::function<void(const ::resource::Fragment&)>;

class StorageWorker {
 public:
  // Longest resource id that is filed.
  static constexpr size_t kMaxResourceIdSize = ::resource::kMaxResourceIdSize;
  // Seconds a fragment's times may lie ahead of the clock.
  static constexpr uint64_t kMaxFutureSeconds = 10000;
  // A client buffer above this size only logs a warning.
  static constexpr size_t kLargeBufferWarning = 52428800;

  struct Options {
    // A client silent this long is closed; 0: never.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // Open push connections at once; at the limit the one idle the longest makes room
    // (logged). 0: no limit.
    size_t maxConnections = TCPServer::kDefaultConnectionLimit;
    // A client whose unfinished frame grows past this is dropped (the largest frame).
    size_t maxClientBuffer = ::resource::kMaxFragmentPayload + ::resource::kFragmentHeaderSize;
    // Above this many bytes of unfinished frames of all clients together, the client
    // holding the most is dropped.
    size_t maxHeldBytes = size_t{512} * 1024 * 1024;
    // Wall-clock seconds; tests replace it.
    std::function<uint64_t()> now;
  };

  StorageWorker(std::shared_ptr<FragmentFiling> resources,
                std::shared_ptr<MessageServer> messages, ForwardFunction forward,
                uint16_t port, std::shared_ptr<statistics::StatisticsApi> statistics);
  StorageWorker(std::shared_ptr<FragmentFiling> resources,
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
  // Lets the connections be read: starts the receive thread of each connection once it
  // has something to read; until Stop(), releases each closed connection (its socket and
  // descriptor) as soon as it has closed, and closes the idle ones.
  void Run();
  // Stops accepting and makes Run() return; the connections stop filing after the
  // fragment at hand.
  void Stop();

  unsigned short port() const { return server_.LocalPort(); }
  // Changes the idle time-out (configuration reload); 0 keeps silent clients.
  void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeoutMs_ = timeout.count(); }
  // Clients in the list (closed ones not yet purged included).
  size_t clientCount() const;
  // Bytes of unfinished frames held by all clients together.
  size_t heldBytes() const { return heldBytes_.load(); }
  // Connections waiting for the end of a resource's previous source to be handled.
  size_t awaitingSources() const { return awaitingSources_.load(); }
  // Connections that have a receive thread (those that sent something).
  size_t readingClients() const;

  // "sources": one element per client with "id", "address" and "last_message_sec".
  void collectStatistics(boost::property_tree::ptree& section) const;

 private:
  // What a connection's receive thread and the rest of the worker share.
  struct Link {
    std::atomic<int64_t> lastActivity{0};  // steady clock, nanoseconds
    std::atomic<size_t> held{0};           // bytes of its unfinished frame
    std::atomic<bool> delivered{false};    // a whole frame came
    // Set before the socket is deleted, so a receive thread waiting for Run() gives up.
    std::atomic<bool> gone{false};
  };
  struct Client {
    int64_t id = -1;
    std::unique_ptr<TCPSocket> socket;
    std::shared_ptr<Link> link;
    bool reading = false;  // its receive thread runs (under the clients mutex)
  };

  void onNewConnection(std::unique_ptr<TCPSocket> socket);
  // The receive thread's loop.
  void receive(TCPSocket* socket, Link& link);
  // Accounts the client's unfinished bytes; when all clients together hold too many,
  // drops the client holding the most. False when that was this client.
  bool accountHeld(Link& link, size_t held);
  void onClosed(TCPSocket* socket);
  // Deletes the sockets of closed clients (their receive threads have ended or are ending),
  // which releases their descriptors, and closes the clients idle past the time-out.
  void sweep();
  // Starts the receive thread of a connection that has something to read.
  void startReading(int64_t clientId);
  // At the connection limit: closes the client idle the longest (see above).
  bool makeRoom();
  // Wakes Run().
  void wake();
  void handleFragment(int64_t clientId, ::resource::Fragment& fragment);
  // A pusher that reconnects at once sends on its new connection before the old one's end
  // has been handled here, and the resource would refuse it as a second source. When the
  // resource's current source is another connection whose peer has already closed it, this
  // waits (bounded) until that connection's receive thread has filed what it read and
  // released the source, so nothing of either connection is lost and the order holds.
  void awaitEndedSource(int64_t clientId, const std::string& rid);
  // Whether the peer of connection `clientId` has closed it (or it is gone from the list).
  bool peerEnded(int64_t clientId) const;
  bool acceptable(const ::resource::Fragment& fragment);
  void fileFragment(int64_t clientId, ::resource::Fragment& fragment);
  // Marks the clients gone, wakes waiting receive threads, then deletes the sockets.
  void dispose(std::list<Client>& clients);
  uint64_t nowSeconds() const;
  // The lock that serialises filing into a resource.
  std::mutex& filingLock(const std::string& rid);

  const uint16_t port_;
  const std::shared_ptr<FragmentFiling> resources_;
  const std::shared_ptr<MessageServer> messages_;
  const ForwardFunction forward_;
  const std::shared_ptr<statistics::StatisticsApi> statistics_;
  const Options options_;

  TCPServer server_;
  std::list<Client> clients_;
  mutable std::mutex clientsMutex_;

  std::atomic<size_t> heldBytes_{0};
  // Signalled when a closed connection has released its sources.
  std::mutex releasedMutex_;
  std::condition_variable released_;
  std::atomic<size_t> awaitingSources_{0};
  std::mutex runMutex_;
  std::condition_variable runCondition_;
  bool running_ = false;  // under runMutex_
  // Connections not yet read, and an eventfd that wakes Run().
  int epoll_ = -1;
  int wakeup_ = -1;
  // Room made at the limit, logged at most once per period.
  std::mutex roomLogMutex_;
  std::chrono::steady_clock::time_point lastRoomLog_{};
  size_t roomsSinceLog_ = 0;
  // The lines a pusher can cause with every frame, each at most once a minute.
  struct PerFrameLines {
    PeriodicLine skipped;      // bytes skipped to find the next frame
    PeriodicLine tooLarge;     // a frame larger than any payload taken
    PeriodicLine largeBuffer;  // a connection holding many bytes of an unfinished frame
    PeriodicLine unsafeId;     // a resource id that is no safe name
    PeriodicLine refused;      // a fragment refused for its id's length or its times
    PeriodicLine notFiled;     // filing failed
  };
  PerFrameLines lines_;
  static constexpr size_t kFilingLocks = 64;
  std::array<std::mutex, kFilingLocks> filingLocks_;

  std::atomic<int64_t> idleTimeoutMs_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> nextClientId_{0};
};

}  // namespace chunkvault::storage
