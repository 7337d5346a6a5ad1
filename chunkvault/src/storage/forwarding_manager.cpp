#include "chunkvault/src/storage/forwarding_manager.h"

#include "common/logger.h"
#include "transport/storage/message_pusher.h"

namespace chunkvault::storage {

ForwardingManager::ForwardingManager(const std::list<config::ForwardNodeConfig>& nodes) {
  configure(nodes);
}

ForwardingManager::~ForwardingManager() = default;

void ForwardingManager::configure(const std::list<config::ForwardNodeConfig>& records) {
  std::map<Key, Node> dropped;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<Key, Node> fresh;
    for (const auto& record : records) {
      Key key{record.server, static_cast<uint32_t>(record.port), static_cast<int32_t>(record.index)};
      if (fresh.count(key) != 0) {
        // The first record of a key wins, its resource list included.
        LOG_DEBUG << "Ignored repeated forwarding: " << record.server << ":" << key.port << " "
                  << static_cast<uint32_t>(key.index);
        continue;
      }
      Node node;
      node.rids = std::set<std::string>(record.resources.begin(), record.resources.end());
      auto old = nodes_.find(key);
      if (old != nodes_.end()) {
        node.pusher = std::move(old->second.pusher);
        nodes_.erase(old);
        LOG_DEBUG << "Updated forwarding: " << record.server << ":" << key.port << " "
                  << static_cast<uint32_t>(key.index);
      } else {
        node.pusher = std::make_unique<::storage::MessagePusher>(record.server, static_cast<int>(key.port));
        LOG_DEBUG << "Created forwarding: " << record.server << ":" << key.port << " "
                  << static_cast<uint32_t>(key.index);
      }
      fresh.emplace(std::move(key), std::move(node));
    }
    dropped.swap(nodes_);
    nodes_.swap(fresh);
    hook = droppedNodesHook_;
  }
  // A pusher's destructor joins its thread, which may be inside a connect attempt:
  // never while holding the lock forward() needs.
  if (hook) hook();
  dropped.clear();
}

void ForwardingManager::forward(const ::resource::Fragment& fragment) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (nodes_.empty()) return;
  std::vector<uint8_t> frame;
  for (auto& [key, node] : nodes_) {
    if (!node.rids.empty() && node.rids.count(fragment.rid) == 0) continue;
    if (!node.pusher || !node.pusher->isConnected()) continue;
    if (frame.empty()) frame = ::resource::serializeFragment(fragment);
    node.pusher->push(frame);
  }
}

size_t ForwardingManager::nodeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.size();
}

size_t ForwardingManager::connectedNodeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [key, node] : nodes_) {
    if (node.pusher && node.pusher->isConnected()) ++n;
  }
  return n;
}

void ForwardingManager::setDroppedNodesHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  droppedNodesHook_ = std::move(hook);
}

}  // namespace chunkvault::storage
