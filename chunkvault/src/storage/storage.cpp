#include "chunkvault/src/storage/storage.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "common/logger.h"
#include "chunkvault/src/resource/manager.h"
#include "chunkvault/src/resource/resource.h"
#include "chunkvault/src/storage/message_server.h"
#include "chunkvault/src/storage/safe_name.h"
#include "chunkvault/src/storage/socket_log.h"
#include "transport/api/new_entry.h"

namespace chunkvault::storage {

namespace {


// What the push frame reader of a connection sets aside, in the log.
::resource::FrameLosses loggedLosses() {
  ::resource::FrameLosses losses;
  losses.skipped = [](uint64_t bytes) {
    LOG_WARN << "Async fragment header for " << bytes << "  bytes. Some data may be lost";
  };
  losses.refused = [](uint64_t payloadLength) {
    LOG_ERROR << "Fragment data size too much: " << payloadLength << ", skipping frame";
  };
  return losses;
}

}  // namespace

StorageWorker::StorageWorker(std::shared_ptr<resource::ResourceManager> resources,
                             std::shared_ptr<MessageServer> messages,
                             ForwardFunction forward, uint16_t port,
                             std::shared_ptr<statistics::StatisticsApi> statistics)
    : StorageWorker(std::move(resources), std::move(messages), std::move(forward), port,
                    std::move(statistics), Options()) {}

StorageWorker::StorageWorker(std::shared_ptr<resource::ResourceManager> resources,
                             std::shared_ptr<MessageServer> messages,
                             ForwardFunction forward, uint16_t port,
                             std::shared_ptr<statistics::StatisticsApi> statistics, Options options)
    : port_(port),
      resources_(std::move(resources)),
      messages_(std::move(messages)),
      forward_(std::move(forward)),
      statistics_(std::move(statistics)),
      options_(std::move(options)),
      idleTimeoutMs_(options_.idleTimeout.count()) {
  if (statistics_) {
    statistics_->addCollector("sources", [this](boost::property_tree::ptree& section) {
      collectStatistics(section);
    });
  }
}

StorageWorker::~StorageWorker() {
  if (statistics_) statistics_->removeCollector("sources");
  Stop();
  std::list<Client> clients;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients.swap(clients_);
  }
  dispose(clients);
  queue_.clear();
}

bool StorageWorker::Init() {
  server_.onNewConnection = [this](std::unique_ptr<TCPSocket> socket) { onNewConnection(std::move(socket)); };
  server_.SetConnectionLimit(options_.maxConnections);
  if (!server_.Bind(port_) || !server_.Listen(logSocketErrors("Push port"))) {
    server_.Close();
    return false;
  }
  return true;
}

void StorageWorker::Stop() {
  server_.Close();
  stopping_ = true;
  stop_.request_stop();
  std::lock_guard<std::mutex> lock(roomMutex_);
  roomCondition_.notify_all();
}

size_t StorageWorker::clientCount() const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  return clients_.size();
}

uint64_t StorageWorker::nowSeconds() const {
  if (options_.now) return options_.now();
  return static_cast<uint64_t>(std::time(nullptr));
}

void StorageWorker::dispose(std::list<Client>& clients) {
  for (auto& client : clients) client.gone->store(true);
  {
    std::lock_guard<std::mutex> lock(roomMutex_);
    roomCondition_.notify_all();
  }
  // Each socket's destructor waits for its receive thread (which may run onClosed).
  clients.clear();
}

void StorageWorker::onNewConnection(std::unique_ptr<TCPSocket> socket) {
  const int64_t id = nextClientId_.fetch_add(1);
  socket->SetId(id);
  LOG_DEBUG << "New client: " << socket->RemoteAddress() << ":" << socket->RemotePort() << " id: " << id;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  socket->onMessageReceived = [this, gone](TCPSocket* s, std::vector<unsigned char>&& bytes) {
    onReceived(s, gone, std::move(bytes));
  };
  socket->onSocketClosed = [this](TCPSocket* s) { onClosed(s); };

  std::list<Client> purged;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto idleTimeout = std::chrono::milliseconds(idleTimeoutMs_.load());
    for (auto it = clients_.begin(); it != clients_.end();) {
      bool drop = it->socket->IsClosed();
      if (!drop && idleTimeout.count() > 0 && now - it->lastActivity >= idleTimeout) {
        LOG_WARN << "Client timed out: " << it->socket->RemoteAddress() << ":" << it->socket->RemotePort();
        drop = true;
      }
      if (drop) {
        purged.splice(purged.end(), clients_, it++);
      } else {
        ++it;
      }
    }
    Client client;
    client.reader = ::resource::FragmentReader(::resource::fragmentMarker(), loggedLosses());
    client.id = id;
    client.socket = std::move(socket);
    client.lastActivity = now;
    client.gone = gone;
    clients_.push_back(std::move(client));
  }
  dispose(purged);
}

void StorageWorker::onReceived(TCPSocket* socket, const std::shared_ptr<std::atomic<bool>>& gone,
                               std::vector<unsigned char>&& bytes) {
  const auto size = static_cast<int64_t>(bytes.size());
  const auto full = [&] {
    return queuedBytes_.load() > 0 && queuedBytes_.load() + size > static_cast<int64_t>(options_.maxQueuedBytes) &&
           !stopping_.load() && !gone->load();
  };
  if (full()) {
    // Back-pressure: while the worker is behind, this connection is not read.
    std::unique_lock<std::mutex> lock(roomMutex_);
    ++roomWaiters_;
    // Woken by the filing loop when it takes a chunk, by Stop and by the disposal of the
    // connection; each changes what full() reads before it notifies under this lock.
    roomCondition_.wait(lock, [&] { return !full(); });
    --roomWaiters_;
  }
  if (stopping_.load() || gone->load()) return;
  Chunk chunk;
  chunk.clientId = socket->GetId();
  chunk.bytes = std::move(bytes);
  const int64_t queued = (queuedBytes_ += size);
  const size_t n = queue_.push(std::move(chunk));
  if (n != 0 && n % 1000 == 0) {
    LOG_WARN << "Frame queue size large: " << n << " bytes: " << queued;
  }
}

void StorageWorker::onClosed(TCPSocket* socket) {
  const int64_t id = socket->GetId();
  LOG_DEBUG << "Disconnected client: " << socket->RemoteAddress() << ":" << socket->RemotePort()
            << ", id: " << id;
  if (resources_) resources_->releaseSource(id);
}

void StorageWorker::Run() {
  Chunk chunk;
  const std::stop_token stop = stop_.get_token();
  while (!stop.stop_requested() && queue_.pop(chunk, stop)) {
    queuedBytes_ -= static_cast<int64_t>(chunk.bytes.size());
    if (roomWaiters_.load() > 0) {
      std::lock_guard<std::mutex> lock(roomMutex_);
      roomCondition_.notify_all();
    }
    handleChunk(chunk);
    chunk.bytes = {};
  }
}

void StorageWorker::handleChunk(Chunk& chunk) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  {
    auto it = clients_.begin();
    while (it != clients_.end() && it->id != chunk.clientId) ++it;
    if (it == clients_.end()) return;  // purged while the chunk waited
    Client& client = *it;
    client.lastActivity = std::chrono::steady_clock::now();
    client.reader.append(std::move(chunk.bytes));
    if (client.reader.pending() > kLargeBufferWarning) {
      LOG_WARN << "Too large data size from client " << client.socket->RemoteAddress() << ":"
               << client.socket->RemotePort() << ": " << client.reader.pending();
    }
    size_t count = 0;
    while (auto fragment = client.reader.next()) {
      ++count;
      handleFragment(client.id, *fragment);
    }
    if (count >= 3) LOG_DEBUG << "Fragments from tcp message: " << count;
    if (client.reader.pending() > options_.maxClientBuffer) {
      LOG_ERROR << "Dropped client " << client.socket->RemoteAddress() << ":" << client.socket->RemotePort()
                << " id: " << client.id << ": " << client.reader.pending()
                << " bytes without a complete frame";
      client.reader.clear();
      client.socket->Close();
    }
  }
}

bool StorageWorker::acceptable(const ::resource::Fragment& fragment) {
  // The one rule for every data model, before any resource exists for the id; checked
  // first, so that the dump below never writes raw bytes of an id into the log.
  if (!isSafeName(fragment.rid)) {
    LOG_ERROR << "Refused fragment with unsafe resource id [" << printableName(fragment.rid) << "]";
    return false;
  }
  const uint64_t now = nowSeconds();
  if (fragment.rid.size() > kMaxResourceIdSize || fragment.syncTime / 10000 > now + kMaxFutureSeconds ||
      fragment.fragmentTime / 10000 > now + kMaxFutureSeconds) {
    LOG_ERROR << "ERROR in incoming fragment (cur time: " << now << " stime: " << fragment.syncTime / 10000
              << " ftime: " << fragment.fragmentTime / 10000 << "):\n";
    LOG_ERROR << fragment;
    return false;
  }
  return fragment.syncTime != 0 && fragment.fragmentTime != 0;
}

void StorageWorker::handleFragment(int64_t clientId, ::resource::Fragment& fragment) {
  if (!acceptable(fragment)) return;
  try {
    fileFragment(clientId, fragment);
  } catch (const std::exception& e) {
    LOG_ERROR << "Can't file fragment of " << fragment.rid << " track " << fragment.trackId << ": " << e.what();
  }
}

void StorageWorker::fileFragment(int64_t clientId, ::resource::Fragment& fragment) {
  // The other storage servers get the fragment even when it is not filed here.
  if (forward_) forward_(fragment);
  auto resource = resources_->getOrCreate(fragment.rid);
  if (!resource) return;
  if (!resource->acceptSource(clientId)) {
    LOG_DEBUG << "Duplicate source with id: " << clientId << " for resource: " << fragment.rid;
    return;
  }
  resource->prepareEntry(fragment);
  if (fragment.duration == 0) {
    resource->addStreamsItem(fragment);
    return;
  }
  const uint32_t sequence = resource->addEntry(fragment);
  if (sequence == 0) return;
  api::NewEntry entry;
  entry.rid = resource->rid();
  entry.trackId = fragment.trackId;
  entry.syncTime = fragment.syncTime;
  entry.fragmentTime = fragment.fragmentTime;
  entry.duration = fragment.duration;
  entry.sequence = sequence;
  if (messages_) messages_->sendLine(api::writeNewEntryLine(entry));
}

void StorageWorker::collectStatistics(boost::property_tree::ptree& section) const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& client : clients_) {
    boost::property_tree::ptree element;
    element.put("id", client.id);
    element.put("address", client.socket->RemoteAddress() + ":" + std::to_string(client.socket->RemotePort()));
    element.put("last_message_sec",
                std::chrono::duration_cast<std::chrono::seconds>(now - client.lastActivity).count());
    section.push_back({"", element});
  }
}

}  // namespace chunkvault::storage
