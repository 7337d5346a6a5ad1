#include "chunkvault/src/storage/forwarding_manager.h"

#include <sstream>

#include "common/logger.h"
#include "transport/storage/message_pusher.h"

namespace chunkvault::storage {

namespace {

// What a node's queue had to drop, as an operator reads it: resource, track, storage time
// and sequence of each frame.
std::string describeFrames(const std::list<std::vector<uint8_t>>& frames) {
  std::ostringstream text;
  const char* separator = "";
  for (const auto& frame : frames) {
    ::resource::FrameCut cut = ::resource::cutFragment(frame.data(), frame.size(), ::resource::fragmentMarker());
    text << separator;
    separator = ", ";
    if (!cut.fragment) {
      text << "(unreadable frame of " << frame.size() << " bytes)";
      continue;
    }
    const ::resource::Fragment& f = *cut.fragment;
    text << f.rid << " track " << f.trackId << (f.duration == 0 ? " init at " : " at ") << f.syncTime;
    if (f.duration != 0) text << " sequence " << f.sequenceNum;
  }
  return text.str();
}

}  // namespace

ForwardingManager::ForwardingManager(const std::list<config::ForwardNodeConfig>& nodes, uint64_t queueBytes)
    : queueBytes_(queueBytes == 0 ? kDefaultQueueBytes : queueBytes) {
  configure(nodes);
}

ForwardingManager::~ForwardingManager() {
  std::map<Key, Node> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(nodes_);
  }
  // Pushers join their threads here, outside the lock their connected callback takes.
  old.clear();
}

std::unique_ptr<::storage::MessagePusher> ForwardingManager::makePusher(const Key& key) {
  ::storage::MessagePusher::Options options;
  // The queue is bounded by its bytes: the frame count only keeps its bookkeeping finite.
  options.maxFrames = 1000000;
  options.maxBytes = static_cast<size_t>(queueBytes_);
  const std::string target = key.server + ":" + std::to_string(key.port);
  options.dropped = [target](const std::list<std::vector<uint8_t>>& frames) {
    LOG_WARN << "Forwarding to " << target << " dropped " << frames.size()
             << " frame(s) not sent yet at its queue bound: " << describeFrames(frames);
  };
  auto pusher = std::make_unique<::storage::MessagePusher>(key.server, static_cast<int>(key.port), options);
  pusher->setConnectedCallback([this, key] { onConnected(key); });
  return pusher;
}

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
        node.inits = std::move(old->second.inits);
        nodes_.erase(old);
        LOG_DEBUG << "Updated forwarding: " << record.server << ":" << key.port << " "
                  << static_cast<uint32_t>(key.index);
      } else {
        node.pusher = makePusher(key);
        LOG_DEBUG << "Created forwarding: " << record.server << ":" << key.port << " "
                  << static_cast<uint32_t>(key.index);
      }
      fresh.emplace(std::move(key), std::move(node));
    }
    dropped.swap(nodes_);
    nodes_.swap(fresh);
    hook = droppedNodesHook_;
  }
  // A pusher's destructor joins its thread, which may be inside a connect attempt or
  // waiting for this lock in its connected callback: never while holding the lock.
  if (hook) hook();
  dropped.clear();
}

void ForwardingManager::forward(const ::resource::Fragment& fragment) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (nodes_.empty()) return;
  std::vector<uint8_t> frame;
  for (auto& [key, node] : nodes_) {
    if (!node.rids.empty() && node.rids.count(fragment.rid) == 0) continue;
    if (!node.pusher) continue;
    if (frame.empty()) frame = ::resource::serializeFragment(fragment);
    if (fragment.duration == 0) {
      Inits& inits = node.inits[{fragment.rid, fragment.trackId}];
      inits.newest = frame;
      // While the node is down, the frames queued before this one still need the init
      // frame that was in force for them.
      if (inits.first.empty() || node.pusher->isConnected()) inits.first = frame;
    }
    // Queued also while the node is not connected: it gets the frames once it is back.
    node.pusher->push(frame);
  }
}

void ForwardingManager::onConnected(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(key);
  if (it == nodes_.end() || !it->second.pusher) return;
  // Each track's init frame goes first on the new connection, then the frames queued
  // before, in order (a newer init frame among them in its place).
  std::vector<std::vector<uint8_t>> first;
  for (auto& [track, inits] : it->second.inits) {
    first.push_back(inits.first);
    inits.first = inits.newest;
  }
  it->second.pusher->pushFront(std::move(first));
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

size_t ForwardingManager::queuedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [key, node] : nodes_) {
    if (node.pusher) n += node.pusher->queuedFrames();
  }
  return n;
}

void ForwardingManager::setDroppedNodesHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  droppedNodesHook_ = std::move(hook);
}

}  // namespace chunkvault::storage
