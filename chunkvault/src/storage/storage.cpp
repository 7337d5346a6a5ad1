#include "chunkvault/src/storage/storage.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "common/logger.h"
#include "chunkvault/src/storage/message_server.h"
#include "chunkvault/src/storage/safe_name.h"
#include "chunkvault/src/storage/socket_log.h"
#include "transport/api/new_entry.h"

namespace chunkvault::storage {

namespace {

// Bytes one read takes at most: a payload goes straight into its fragment, in reads as
// large as its buffer allows; what follows a payload comes in reads of a few kilobytes.
constexpr size_t kReadSize = 1024 * 1024;

// How long a fragment of a new connection waits for the end of the resource's previous
// source (its peer has closed it) to be handled before it is judged as usual.
constexpr std::chrono::seconds kEndedSourceWait{5};

// What the push frame reader of a connection sets aside, in the log (a line a minute of each).
::resource::FrameLosses loggedLosses(PeriodicLine& skipped, PeriodicLine& refused) {
  ::resource::FrameLosses losses;
  losses.skipped = [&skipped](uint64_t bytes) {
    if (auto line = skipped.due("Async fragment header for " + std::to_string(bytes) +
                                "  bytes. Some data may be lost")) {
      LOG_WARN << *line;
    }
  };
  losses.refused = [&refused](uint64_t payloadLength) {
    if (auto line = refused.due("Fragment data size too much: " + std::to_string(payloadLength) +
                                ", skipping frame")) {
      LOG_ERROR << *line;
    }
  };
  return losses;
}

// The epoll key of the eventfd that wakes Run(); client ids are never negative.
constexpr uint64_t kWakeKey = UINT64_MAX;
// Room made at the connection limit is logged at most once per period.
constexpr std::chrono::seconds kRoomLogPeriod{10};

// How often Run() looks for idle clients: a few times per idle time-out, at most once a second.
int sweepPeriodMs(int64_t idleTimeoutMs) {
  if (idleTimeoutMs <= 0) return 1000;
  return static_cast<int>(std::clamp<int64_t>(idleTimeoutMs / 4, 20, 1000));
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StorageWorker::StorageWorker(std::shared_ptr<FragmentFiling> resources,
                             std::shared_ptr<MessageServer> messages,
                             ForwardFunction forward, uint16_t port,
                             std::shared_ptr<statistics::StatisticsApi> statistics)
    : StorageWorker(std::move(resources), std::move(messages), std::move(forward), port,
                    std::move(statistics), Options()) {}

StorageWorker::StorageWorker(std::shared_ptr<FragmentFiling> resources,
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
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeup_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ >= 0 && wakeup_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &event);
  }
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
  if (wakeup_ >= 0) ::close(wakeup_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool StorageWorker::Init() {
  if (epoll_ < 0 || wakeup_ < 0) {
    LOG_ERROR << "Push port: can't watch connections: " << std::strerror(errno);
    return false;
  }
  server_.onNewConnection = [this](std::unique_ptr<TCPSocket> socket) { onNewConnection(std::move(socket)); };
  server_.onConnectionLimit = [this] { return makeRoom(); };
  server_.SetDeferredReceiving(true);
  server_.SetConnectionLimit(options_.maxConnections);
  if (!server_.Bind(port_, logSocketErrors("Push port " + std::to_string(port_), true)) ||
      !server_.Listen(logSocketErrors("Push port"))) {
    server_.Close();
    return false;
  }
  return true;
}

void StorageWorker::Stop() {
  server_.Close();
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    stopping_ = true;
    runCondition_.notify_all();
  }
  wake();
}

void StorageWorker::wake() {
  if (wakeup_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeup_, &one, sizeof(one));
}

size_t StorageWorker::clientCount() const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  return clients_.size();
}

size_t StorageWorker::readingClients() const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  size_t count = 0;
  for (const auto& client : clients_) count += client.reading ? 1 : 0;
  return count;
}

uint64_t StorageWorker::nowSeconds() const {
  if (options_.now) return options_.now();
  return static_cast<uint64_t>(std::time(nullptr));
}

void StorageWorker::dispose(std::list<Client>& clients) {
  for (auto& client : clients) client.link->gone.store(true);
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    runCondition_.notify_all();
  }
  // Each socket's destructor waits for its receive thread (which may run onClosed).
  clients.clear();
}

void StorageWorker::onNewConnection(std::unique_ptr<TCPSocket> socket) {
  const int64_t id = nextClientId_.fetch_add(1);
  socket->SetId(id);
  LOG_DEBUG << "New client: " << socket->RemoteAddress() << ":" << socket->RemotePort() << " id: " << id;
  auto link = std::make_shared<Link>();
  link->lastActivity = steadyNanos();
  socket->receiveLoop = [this, link](TCPSocket* s) { receive(s, *link); };
  socket->onSocketClosed = [this](TCPSocket* s) { onClosed(s); };

  bool watched = false;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    // Read once it has something to say (or has closed): no thread waits for it until then.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = static_cast<uint64_t>(id);
    watched = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket->Descriptor(), &event) == 0;
    Client client;
    client.id = id;
    client.socket = std::move(socket);
    client.link = link;
    clients_.push_back(std::move(client));
  }
  if (!watched) startReading(id);
}

void StorageWorker::startReading(int64_t clientId) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (auto& client : clients_) {
    if (client.id != clientId) continue;
    if (client.reading || client.socket->IsClosed()) return;
    try {
      client.socket->StartReceiving();
      client.reading = true;
    } catch (const std::system_error& e) {
      LOG_ERROR << "Push port: can't serve client " << client.socket->RemoteAddress() << ":"
                << client.socket->RemotePort() << " id: " << clientId << ": " << e.what();
      client.socket->Close();
      wake();
    }
    return;
  }
}

bool StorageWorker::makeRoom() {
  std::unique_lock<std::mutex> lock(clientsMutex_);
  const Client* oldest = nullptr;
  const auto before = [](const Client& a, const Client& b) {
    // One that never delivered a frame goes before one that did; then the longest idle.
    const bool aDelivered = a.link->delivered.load(), bDelivered = b.link->delivered.load();
    if (aDelivered != bDelivered) return !aDelivered;
    return a.link->lastActivity.load() < b.link->lastActivity.load();
  };
  for (const auto& client : clients_) {
    if (client.socket->IsClosed()) continue;
    if (!oldest || before(client, *oldest)) oldest = &client;
  }
  if (!oldest) return false;
  const int64_t idleSeconds = (steadyNanos() - oldest->link->lastActivity.load()) / 1000000000;
  const std::string who = oldest->socket->RemoteAddress() + ":" + std::to_string(oldest->socket->RemotePort()) +
                          " id: " + std::to_string(oldest->id);
  oldest->socket->Close();  // gives its place back now; Run() deletes it
  lock.unlock();
  wake();
  std::lock_guard<std::mutex> logLock(roomLogMutex_);
  ++roomsSinceLog_;
  const auto now = std::chrono::steady_clock::now();
  if (lastRoomLog_ == std::chrono::steady_clock::time_point{} || now - lastRoomLog_ >= kRoomLogPeriod) {
    LOG_WARN << "Push connection limit " << options_.maxConnections << " reached: closed " << roomsSinceLog_
             << " connection(s) idle the longest to make room, the last " << who << " (idle " << idleSeconds
             << " s)";
    roomsSinceLog_ = 0;
    lastRoomLog_ = now;
  }
  return true;
}

void StorageWorker::receive(TCPSocket* socket, Link& link) {
  {
    std::unique_lock<std::mutex> lock(runMutex_);
    runCondition_.wait(lock, [&] { return running_ || stopping_.load() || link.gone.load(); });
  }
  const int64_t id = socket->GetId();
  ::resource::FragmentReader reader(::resource::fragmentMarker(), loggedLosses(lines_.skipped, lines_.tooLarge));
  while (!stopping_.load() && !link.gone.load()) {
    iovec parts[2];
    const size_t ranges = reader.prepare(kReadSize, parts);
    const ssize_t n = socket->Read(parts, ranges);
    if (n <= 0) break;
    reader.commit(static_cast<size_t>(n));
    link.lastActivity = steadyNanos();
    size_t count = 0;
    while (auto fragment = reader.next()) {
      ++count;
      link.delivered = true;
      handleFragment(id, *fragment);
      if (stopping_.load()) break;
    }
    if (count >= 3) LOG_DEBUG << "Fragments from tcp message: " << count;
    const size_t held = reader.pending();
    if (held > kLargeBufferWarning) {
      std::ostringstream text;
      text << "Too large data size from client " << socket->RemoteAddress() << ":" << socket->RemotePort() << ": "
           << held;
      if (auto line = lines_.largeBuffer.due(text.str())) LOG_WARN << *line;
    }
    if (held > options_.maxClientBuffer) {
      LOG_ERROR << "Dropped client " << socket->RemoteAddress() << ":" << socket->RemotePort() << " id: " << id
                << ": " << held << " bytes without a complete frame";
      break;
    }
    if (!accountHeld(link, held)) break;
  }
  // The buffer goes with the connection, at once.
  reader.clear();
  accountHeld(link, 0);
}

bool StorageWorker::accountHeld(Link& link, size_t held) {
  const size_t before = link.held.exchange(held);
  const size_t total = heldBytes_.fetch_add(held - before) + (held - before);
  if (held == 0 || total <= options_.maxHeldBytes) return true;
  // Over the cap: the client holding the largest unfinished frame goes first.
  std::lock_guard<std::mutex> lock(clientsMutex_);
  const Client* largest = nullptr;
  for (const auto& client : clients_) {
    if (client.socket->IsClosed()) continue;
    if (!largest || client.link->held.load() > largest->link->held.load()) largest = &client;
  }
  if (!largest) return true;
  LOG_ERROR << "Dropped client " << largest->socket->RemoteAddress() << ":" << largest->socket->RemotePort()
            << " id: " << largest->id << ": it holds the largest unfinished frame (" << largest->link->held.load()
            << " bytes) while all clients together hold " << total << " bytes";
  if (largest->link.get() == &link) return false;
  largest->socket->Close();  // its receive thread ends and frees the buffer
  return true;
}

void StorageWorker::onClosed(TCPSocket* socket) {
  const int64_t id = socket->GetId();
  LOG_DEBUG << "Disconnected client: " << socket->RemoteAddress() << ":" << socket->RemotePort()
            << ", id: " << id;
  if (resources_) resources_->releaseSource(id);
  {
    std::lock_guard<std::mutex> lock(releasedMutex_);
    released_.notify_all();
  }
  // Its socket can't be deleted on its own receive thread: Run() does it.
  wake();
}

void StorageWorker::Run() {
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    running_ = true;
  }
  runCondition_.notify_all();
  std::array<epoll_event, 64> events{};
  while (!stopping_.load()) {
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               sweepPeriodMs(idleTimeoutMs_.load()));
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeKey) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wakeup_, &count, sizeof(count));
      } else {
        startReading(static_cast<int64_t>(events[i].data.u64));
      }
    }
    if (stopping_.load()) return;
    sweep();
  }
}

void StorageWorker::sweep() {
  std::list<Client> purged;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    const int64_t now = steadyNanos();
    const int64_t idleTimeout = idleTimeoutMs_.load() * 1000000;
    for (auto it = clients_.begin(); it != clients_.end();) {
      bool drop = it->socket->IsClosed();
      if (!drop && idleTimeout > 0 && now - it->link->lastActivity.load() >= idleTimeout) {
        LOG_WARN << "Client timed out: " << it->socket->RemoteAddress() << ":" << it->socket->RemotePort();
        drop = true;
      }
      if (drop) {
        purged.splice(purged.end(), clients_, it++);
      } else {
        ++it;
      }
    }
  }
  // The descriptors go with the sockets; a reading client's receive thread ends first
  // (the socket is shut down) and releases its sources.
  dispose(purged);
}

std::mutex& StorageWorker::filingLock(const std::string& rid) {
  return filingLocks_[std::hash<std::string>()(rid) % kFilingLocks];
}

bool StorageWorker::acceptable(const ::resource::Fragment& fragment) {
  // The one rule for every data model, before any resource exists for the id; checked
  // first, so that the dump below never writes raw bytes of an id into the log.
  if (!isSafeName(fragment.rid)) {
    if (auto line = lines_.unsafeId.due("Refused fragment with unsafe resource id [" + printableName(fragment.rid) +
                                        "]")) {
      LOG_ERROR << *line;
    }
    return false;
  }
  const uint64_t now = nowSeconds();
  if (fragment.rid.size() > kMaxResourceIdSize || fragment.syncTime / 10000 > now + kMaxFutureSeconds ||
      fragment.fragmentTime / 10000 > now + kMaxFutureSeconds) {
    std::ostringstream text;
    text << "ERROR in incoming fragment (cur time: " << now << " stime: " << fragment.syncTime / 10000
         << " ftime: " << fragment.fragmentTime / 10000 << "): " << fragment;
    if (auto line = lines_.refused.due(text.str())) LOG_ERROR << *line;
    return false;
  }
  return fragment.syncTime != 0 && fragment.fragmentTime != 0;
}

void StorageWorker::handleFragment(int64_t clientId, ::resource::Fragment& fragment) {
  if (!acceptable(fragment)) return;
  awaitEndedSource(clientId, fragment.rid);
  try {
    fileFragment(clientId, fragment);
  } catch (const std::exception& e) {
    std::ostringstream text;
    text << "Can't file fragment of " << fragment.rid << " track " << fragment.trackId << ": " << e.what();
    if (auto line = lines_.notFiled.due(text.str())) LOG_ERROR << *line;
  }
}

void StorageWorker::awaitEndedSource(int64_t clientId, const std::string& rid) {
  if (!resources_) return;
  const int64_t current = resources_->currentSource(rid);
  if (current == -1 || current == clientId || !peerEnded(current)) return;
  // Not under the filing lock: the ending connection may still have fragments to file.
  ++awaitingSources_;
  std::unique_lock<std::mutex> lock(releasedMutex_);
  const bool ended = released_.wait_for(lock, kEndedSourceWait, [&] {
    return resources_->currentSource(rid) != current || stopping_.load();
  });
  --awaitingSources_;
  if (!ended) LOG_WARN << "Connection " << current << " of resource " << rid << " ended but is still its source";
}

bool StorageWorker::peerEnded(int64_t clientId) const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (const auto& client : clients_) {
    if (client.id != clientId) continue;
    if (client.socket->IsClosed()) return true;
    // The peer's FIN (or a reset) has arrived, read or not.
    pollfd p{client.socket->Descriptor(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  return true;  // purged: its end has been handled
}

void StorageWorker::fileFragment(int64_t clientId, ::resource::Fragment& fragment) {
  // One resource's fragments are filed one at a time, those of different resources side by side.
  std::lock_guard<std::mutex> filing(filingLock(fragment.rid));
  // The other storage servers get what this one holds: an init frame before filing takes its
  // payload, a media fragment once it is stored, with the number it was stored under and marked
  // as forwarded, so that a copy holds the same entries under the same numbers whatever its own
  // clock says of the bound (what is refused here is not sent).
  const bool media = fragment.duration != 0;
  if (forward_ && (!media || !resources_)) forward_(fragment);
  if (!resources_) return;
  const uint32_t sequence = resources_->fileFragment(clientId, fragment);
  if (forward_ && media && sequence != 0) {
    fragment.sequenceNum = sequence;
    fragment.forwarded = true;
    forward_(fragment);
  }
  if (sequence == 0) return;
  api::NewEntry entry;
  entry.rid = fragment.rid;
  entry.trackId = fragment.trackId;
  entry.syncTime = fragment.syncTime;
  entry.fragmentTime = fragment.fragmentTime;
  entry.duration = fragment.duration;
  entry.sequence = sequence;
  if (messages_) messages_->sendLine(api::writeNewEntryLine(entry));
}

void StorageWorker::collectStatistics(boost::property_tree::ptree& section) const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  const int64_t now = steadyNanos();
  for (const auto& client : clients_) {
    boost::property_tree::ptree element;
    element.put("id", client.id);
    element.put("address", client.socket->RemoteAddress() + ":" + std::to_string(client.socket->RemotePort()));
    element.put("last_message_sec", (now - client.link->lastActivity.load()) / 1000000000);
    section.push_back({"", element});
  }
}

}  // namespace chunkvault::storage
