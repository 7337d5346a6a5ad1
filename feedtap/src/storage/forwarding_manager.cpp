#include "feedtap/src/storage/forwarding_manager.h"

#include <functional>

#include "common/logger.h"

namespace feedtap::storage {

ForwardingManager::ForwardingManager(const std::list<config::IngestNodeConfig>& nodes) {
  configure(nodes);
}

ForwardingManager::~ForwardingManager() {
  std::unordered_map<std::string, ForwardingNode> old;
  {
    std::lock_guard<std::mutex> lock(mutex);
    old.swap(table);
  }
  // Pushers join their threads here, outside the lock their callback takes.
  old.clear();
}

std::unique_ptr<::storage::MessagePusher> ForwardingManager::makePusher(const std::string& id,
                                                             const config::IngestNodeConfig& node) {
  auto pusher = std::make_unique<::storage::MessagePusher>(node.server, node.port);
  pusher->setConnectedCallback(std::bind(&ForwardingManager::onConnected, this, id));
  return pusher;
}

void ForwardingManager::configure(const std::list<config::IngestNodeConfig>& nodes) {
  // Only the last entry of an id counts; the order of first appearance is kept.
  std::vector<const config::IngestNodeConfig*> counting;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    bool later = false;
    for (auto next = std::next(it); next != nodes.end(); ++next) {
      if (next->id == it->id) later = true;
    }
    if (!later) counting.push_back(&*it);
  }

  std::unordered_map<std::string, ForwardingNode> old;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::unordered_map<std::string, ForwardingNode> fresh;
    for (const auto* entry : counting) {
      ForwardingNode node;
      node.server = entry->server;
      node.port = entry->port;
      auto current = table.find(entry->id);
      if (current != table.end() && current->second.server == entry->server &&
          current->second.port == entry->port && current->second.pusher) {
        node.pusher = std::move(current->second.pusher);
        LOG_DEBUG << "Updated forwarding: " << entry->id << " " << entry->server << ":" << entry->port << " ";
      } else {
        node.pusher = makePusher(entry->id, *entry);
        if (current != table.end()) {
          LOG_DEBUG << "Updated forwarding: " << entry->id << " " << entry->server << ":" << entry->port << " ";
        } else {
          LOG_DEBUG << "Created forwarding: " << entry->id << " " << entry->server << ":" << entry->port << " ";
        }
      }
      fresh.emplace(entry->id, std::move(node));
    }
    old.swap(table);
    table.swap(fresh);
    firstId = nodes.empty() ? std::string() : nodes.front().id;
  }
  // Nodes no longer listed and replaced pushers go here, outside the lock.
  old.clear();
}

void ForwardingManager::forward(const std::string& nodeId, const std::string& resourceId,
                                const std::vector<uint8_t>& initFrame,
                                const std::vector<uint8_t>& fragmentFrame) {
  std::lock_guard<std::mutex> lock(mutex);
  if (table.empty()) return;
  auto it = table.find(nodeId.empty() ? firstId : nodeId);
  if (it == table.end()) return;
  ForwardingNode& node = it->second;
  if (!node.pusher || !node.pusher->isConnected()) return;
  if (node.initSent.insert(resourceId).second) node.pusher->push(initFrame);
  node.pusher->push(fragmentFrame);
}

void ForwardingManager::onConnected(const std::string& nodeId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(nodeId);
  if (it == table.end()) return;
  it->second.initSent.clear();
  if (it->second.pusher) it->second.pusher->clear();
}

}  // namespace feedtap::storage
