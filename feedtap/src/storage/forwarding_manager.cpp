#include "feedtap/src/storage/forwarding_manager.h"

#include <algorithm>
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
      if (current != table.end()) {
        node.inits = current->second.inits;
        node.latestInits = current->second.latestInits;
      }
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
    unknownNodesReported.clear();
  }
  // Nodes no longer listed and replaced pushers go here, outside the lock.
  old.clear();
}

void ForwardingManager::forward(const std::string& nodeId, const std::string& resourceId,
                                const std::vector<uint8_t>& initFrame,
                                const std::vector<uint8_t>& fragmentFrame) {
  std::lock_guard<std::mutex> lock(mutex);
  if (table.empty()) return;
  const std::string& wanted = nodeId.empty() ? firstId : nodeId;
  auto it = table.find(wanted);
  if (it == table.end()) {
    if (unknownNodesReported.insert(resourceId + "\n" + wanted).second) {
      LOG_WARN << "Resource " << resourceId << " names node \"" << wanted
               << "\", which is not configured: its segments are not sent";
    }
    return;
  }
  ForwardingNode& node = it->second;
  if (!node.pusher) return;
  // The init frame that a new connection sends first: the one of the oldest fragments
  // still queued.
  std::vector<uint8_t>& kept = node.inits[resourceId];
  std::vector<uint8_t>& latest = node.latestInits[resourceId];
  if (kept.empty()) kept = initFrame;
  if (latest.empty()) latest = initFrame;
  const bool connected = node.pusher->isConnected();
  // Without a connection the fragments wait in the queue; the init frame is put ahead of
  // them when the connection comes.
  if (connected && node.initSent.insert(resourceId).second) node.pusher->push(kept);
  if (latest != initFrame) {
    // A new source session: its init frame goes into the queue right ahead of its first
    // fragment, so the storage files each session's fragments after their own init.
    latest = initFrame;
    node.pusher->push(initFrame);
    if (connected) kept = initFrame;
  }
  node.pusher->push(fragmentFrame);
}

void ForwardingManager::onConnected(const std::string& nodeId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(nodeId);
  if (it == table.end()) return;
  ForwardingNode& node = it->second;
  node.initSent.clear();
  if (!node.pusher) return;
  // Every resource's init frame goes first, then the fragments queued before, in order.
  std::vector<std::vector<uint8_t>> first;
  for (auto& [resourceId, frame] : node.inits) {
    first.push_back(frame);
    node.initSent.insert(resourceId);
    // The queue behind it holds any newer init frame in order; later connections start
    // with the newest.
    if (auto latest = node.latestInits.find(resourceId); latest != node.latestInits.end()) frame = latest->second;
  }
  node.pusher->pushFront(std::move(first));
}

void ForwardingManager::drain(std::chrono::milliseconds limit) {
  // The pushers stay in the table while this waits: only the owner's thread replaces them.
  std::vector<::storage::MessagePusher*> pushers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [id, node] : table) {
      if (node.pusher) pushers.push_back(node.pusher.get());
    }
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto* pusher : pushers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!pusher->waitSent(std::max(left, std::chrono::milliseconds(0)))) {
      LOG_WARN << pusher->queuedFrames() << " frame(s) not sent to " << pusher->getHost() << ":"
               << pusher->getPort();
    }
  }
}

}  // namespace feedtap::storage
