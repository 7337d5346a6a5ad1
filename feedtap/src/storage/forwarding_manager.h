#pragma once
// Sends feedtap's push frames to the storage servers ("nodes"), one pusher per node, and
// makes sure that on every connection a resource's init frame goes before its first
// fragment frame.

#include <cstdint>
#include <list>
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

  // Queues the frames for the node (an empty id means the first node). Nothing is
  // queued for an unknown node or one that is not connected right now.
  void forward(const std::string& nodeId, const std::string& resourceId,
               const std::vector<uint8_t>& initFrame, const std::vector<uint8_t>& fragmentFrame);

  // The pusher of the node has connected: frames queued before are dropped (they would
  // reach the server ahead of the init frame) and every init frame is due again.
  void onConnected(const std::string& nodeId);

 private:
  std::unique_ptr<::storage::MessagePusher> makePusher(const std::string& id,
                                            const config::IngestNodeConfig& node);

  std::mutex mutex;
  std::unordered_map<std::string, ForwardingNode> table;
  // The first node of the latest list, used for resources without a node id.
  std::string firstId;
};

}  // namespace feedtap::storage
