#pragma once
// Copies every accepted fragment to the other storage servers of "forward_nodes": one
// message pusher per node, keyed by (server, port, index), each with its own connection
// and sender thread. Frames are rebuilt once per fragment with serializeFragment.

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
  explicit ForwardingManager(const std::list<config::ForwardNodeConfig>& nodes);
  ~ForwardingManager();

  ForwardingManager(const ForwardingManager&) = delete;
  ForwardingManager& operator=(const ForwardingManager&) = delete;

  // Applies a new list: nodes with an unchanged (server, port, index) keep their
  // connection and take the new resource list; others are made or dropped. Dropped
  // nodes are destroyed after the lock is released, so forward() never waits for them.
  void configure(const std::list<config::ForwardNodeConfig>& nodes);
  // Queues the fragment's push frame on every connected node that wants its rid.
  void forward(const ::resource::Fragment& fragment);

  size_t nodeCount() const;
  // Nodes whose connection is up at this moment.
  size_t connectedNodeCount() const;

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
  struct Node {
    std::set<std::string> rids;
    std::unique_ptr<::storage::MessagePusher> pusher;
  };

  mutable std::mutex mutex_;
  std::map<Key, Node> nodes_;
  std::function<void()> droppedNodesHook_;
};

}  // namespace chunkvault::storage
