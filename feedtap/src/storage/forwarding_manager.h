#pragma once
// Sends feedtap's push frames to the storage servers ("nodes"), one pusher per node, and
// makes sure that on every connection a resource's init frame goes before its first
// fragment frame.

#include <cstdint>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "feedtap/src/config/config.h"
#include "transport/storage/message_pusher.h"

namespace feedtap::storage {

struct ForwardingNode {
  std::string server;
  int port = 0;
  std::unique_ptr<::storage::MessagePusher> pusher;
  // Resources whose init frame has been queued on the current connection.
  std::set<std::string> initSent;
  // The init frame of every resource sent to this node, queued first on each connection.
  std::map<std::string, std::vector<uint8_t>> inits;
  // The newest init frame of every resource. It differs from `inits` while the queue still
  // holds fragments of the session before it (a new session began without a connection).
  std::map<std::string, std::vector<uint8_t>> latestInits;
};

class ForwardingManager {
 public:
  explicit ForwardingManager(const std::list<config::IngestNodeConfig>& nodes);
  ~ForwardingManager();
  ForwardingManager(const ForwardingManager&) = delete;
  ForwardingManager& operator=(const ForwardingManager&) = delete;

  // Applies a node list: a node whose id, server and port stay keeps its connection;
  // every node queues each resource's init frame again before its next fragment.
  void configure(const std::list<config::IngestNodeConfig>& nodes);

  // Queues the frames for the node (an empty id means the first node), also while it is
  // not connected (within the pusher's bounds). Nothing is queued for an unknown node,
  // which is reported once per resource and node.
  void forward(const std::string& nodeId, const std::string& resourceId,
               const std::vector<uint8_t>& initFrame, const std::vector<uint8_t>& fragmentFrame);

  // The pusher of the node has connected: every resource's init frame is put ahead of the
  // frames queued before, which then follow in order.
  void onConnected(const std::string& nodeId);

  // Waits, at most `limit` in all, until the connected nodes have sent what is queued.
  void drain(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<::storage::MessagePusher> makePusher(const std::string& id,
                                            const config::IngestNodeConfig& node);

  std::mutex mutex;
  std::unordered_map<std::string, ForwardingNode> table;
  // The first node of the latest list, used for resources without a node id.
  std::string firstId;
  // Resource and node pairs already reported as naming no configured node.
  std::set<std::string> unknownNodesReported;
};

}  // namespace feedtap::storage
