#pragma once
// Copies every fragment this server stored (media fragments under the number they were stored
// under; init frames as they came) to the other storage servers of "forward_nodes": one
// message pusher per node, keyed by (server, port, index), each with its own connection
// and sender thread. Frames are rebuilt once per fragment with serializeFragment.
//
// What a node cannot take while it is down or restarting waits in its pusher's queue, in
// order, and goes out once it is back, so that the copy stays whole. The queue is bounded
// in bytes (`queueBytes`); at the bound the oldest frames are dropped and each drop is
// logged with the resources, tracks and times it lost. Every new connection begins with
// the init frame of each track forwarded to the node, so that a node that restarted
// without its streams still files what follows.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "chunkvault/src/config/storage_config.h"
#include "transport/resource/fragment.h"

namespace storage {
class MessagePusher;
}  // namespace storage

namespace chunkvault::storage {

class ForwardingManager {
 public:
  static constexpr uint64_t kDefaultQueueBytes = uint64_t{256} << 20;

  // `queueBytes`: the bound of each node's queue of frames not sent yet (0: the default).
  explicit ForwardingManager(const std::list<config::ForwardNodeConfig>& nodes,
                             uint64_t queueBytes = kDefaultQueueBytes);
  ~ForwardingManager();

  ForwardingManager(const ForwardingManager&) = delete;
  ForwardingManager& operator=(const ForwardingManager&) = delete;

  // Applies a new list: nodes with an unchanged (server, port, index) keep their
  // connection and take the new resource list; others are made or dropped. Dropped
  // nodes are destroyed after the lock is released, so forward() never waits for them.
  void configure(const std::list<config::ForwardNodeConfig>& nodes);
  // Queues the fragment's push frame on every node that wants its rid, connected or not.
  void forward(const ::resource::Fragment& fragment);

  size_t nodeCount() const;
  // Nodes whose connection is up at this moment.
  size_t connectedNodeCount() const;
  // Frames waiting to be sent, over all nodes.
  size_t queuedFrames() const;

  // Called by configure() after it released its lock and before the nodes it dropped
  // are destroyed (tests use it to prove forward() does not wait for them).
  void setDroppedNodesHook(std::function<void()> hook);

 private:
  struct Key {
    std::string server;
    uint32_t port;
    int32_t index;
    bool operator<(const Key& other) const {
      return std::tie(server, port, index) < std::tie(other.server, other.port, other.index);
    }
  };
  // The init frames of one track of one resource on one node: the one that a new
  // connection sends first (in force for the oldest frames still queued) and the newest.
  struct Inits {
    std::vector<uint8_t> first;
    std::vector<uint8_t> newest;
  };
  struct Node {
    std::set<std::string> rids;
    std::unique_ptr<::storage::MessagePusher> pusher;
    std::map<std::pair<std::string, uint16_t>, Inits> inits;
  };

  std::unique_ptr<::storage::MessagePusher> makePusher(const Key& key);
  // The pusher of `key` has connected: the init frames go ahead of what is queued.
  void onConnected(const Key& key);

  const uint64_t queueBytes_;
  mutable std::mutex mutex_;
  std::map<Key, Node> nodes_;
  std::function<void()> droppedNodesHook_;
};

}  // namespace chunkvault::storage
