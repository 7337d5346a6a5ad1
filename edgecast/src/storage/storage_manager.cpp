#include "edgecast/src/storage/storage_manager.h"

#include <pthread.h>

#include <map>
#include <sstream>

#include "common/logger.h"
#include "transport/api/list_answer.h"

namespace edgecast::storage {

namespace {

uint64_t periodOrDefault(uint64_t period) { return period == 0 ? StorageManager::kDefaultRefreshPeriod : period; }

}  // namespace

StorageManager::StorageManager(const std::list<std::string>& addresses, uint64_t refreshPeriod,
                               std::shared_ptr<statistics::StatisticsApi> statistics, ReaderFactory factory,
                               bool startThread)
    : addresses_(addresses),
      refreshPeriod_(periodOrDefault(refreshPeriod)),
      statistics_(std::move(statistics)),
      factory_(std::move(factory)) {
  if (!factory_) factory_ = [](const std::string& address) { return std::make_shared<StorageReader>(address); };
  if (statistics_) {
    statistics_->addCollector("storages", [this](boost::property_tree::ptree& tree) { collectStatistics(tree); });
  }
  if (startThread) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

StorageManager::~StorageManager() {
  if (statistics_) statistics_->removeCollector("storages");
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
  // No relay can reach this manager once every reader has dropped it (each call waits for
  // a running relay).
  ReaderMap byAddress;
  ReadersMap byResource;
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    byAddress.swap(readersByAddress_);
    byResource.swap(readersByResource_);
  }
  for (auto& [address, reader] : byAddress) reader->setNewEntryCallback({});
  for (auto& [id, readers] : byResource)
    for (auto& reader : readers) reader->setNewEntryCallback({});
}

void StorageManager::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "storage_manager");
  while (!stop.stop_requested()) {
    refreshStorages();
    const auto refreshed = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(waitMutex_);
    // Re-read the period on every wake-up: a reload may shorten it.
    while (!stop.stop_requested()) {
      const auto due = refreshed + std::chrono::seconds(std::min<uint64_t>(refreshPeriod_.load(), 86400ull * 365));
      if (refreshNow_ || std::chrono::steady_clock::now() >= due) break;
      const uint64_t seen = wakeups_;
      wake_.wait_until(lock, stop, due, [&] { return wakeups_ != seen; });
    }
    refreshNow_ = false;
  }
}

void StorageManager::lookFor(const std::string& id) {
  constexpr auto kLookInterval = std::chrono::seconds(1);
  constexpr size_t kLookPruneSize = 4096;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(lookMutex_);
    if (lookedFor_.size() > kLookPruneSize) {
      for (auto it = lookedFor_.begin(); it != lookedFor_.end();)
        it = now - it->second >= kLookInterval ? lookedFor_.erase(it) : std::next(it);
    }
    auto [it, added] = lookedFor_.emplace(id, now);
    if (!added) {
      if (now - it->second < kLookInterval) return;
      it->second = now;
    }
  }
  LOG_DEBUG << "Looking for resource " << id << " on the storages";
  std::lock_guard<std::mutex> lock(waitMutex_);
  refreshNow_ = true;
  ++wakeups_;
  wake_.notify_all();
}

std::shared_ptr<StorageReader> StorageManager::servingLocked(
    const std::string& id, const std::vector<std::shared_ptr<StorageReader>>& candidates) {
  if (candidates.empty()) return nullptr;
  const StorageReader*& serving = serving_[id];
  std::shared_ptr<StorageReader> current;
  for (const auto& reader : candidates) {
    if (reader.get() == serving) current = reader;
  }
  if (current && !current->failing()) return current;
  std::shared_ptr<StorageReader> next;
  for (const auto& reader : candidates) {
    if (!reader->failing()) {
      next = reader;
      break;
    }
  }
  // Every storage of the resource failed: the one it had stays (or the first), to be asked again.
  if (!next) next = current ? current : candidates.front();
  if (current && next != current) {
    LOG_WARN << "Storage " << current->address() << " does not answer: resource " << id << " is read from "
             << next->address();
  }
  serving = next.get();
  return next;
}

std::shared_ptr<StorageReader> StorageManager::getStorageForResource(const std::string& id) {
  std::lock_guard<std::mutex> lock(mapsMutex_);
  auto it = readersByResource_.find(id);
  return it == readersByResource_.end() ? nullptr : servingLocked(id, it->second);
}

std::vector<std::shared_ptr<StorageReader>> StorageManager::storagesFor(const std::string& id) {
  std::vector<std::shared_ptr<StorageReader>> ordered;
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    auto it = readersByResource_.find(id);
    if (it != readersByResource_.end()) {
      std::shared_ptr<StorageReader> serving = servingLocked(id, it->second);
      ordered.push_back(serving);
      for (const auto& reader : it->second)
        if (reader != serving && !reader->failing()) ordered.push_back(reader);
      for (const auto& reader : it->second)
        if (reader != serving && reader->failing()) ordered.push_back(reader);
    }
  }
  if (ordered.empty()) lookFor(id);
  return ordered;
}

void StorageManager::readFailed(const std::string& id, const StorageReader& reader) {
  if (!reader.failing()) return;  // it answered: it just does not hold what was asked
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    auto it = readersByResource_.find(id);
    if (it != readersByResource_.end()) servingLocked(id, it->second);
  }
  // The storage may be gone for good, or the resource may have moved: read the lists again.
  lookFor(id);
}

size_t StorageManager::storageCount() {
  std::lock_guard<std::mutex> lock(addressesMutex_);
  return addresses_.size();
}

void StorageManager::serveFrom(const std::string& id, const StorageReader& reader) {
  if (reader.failing()) return;
  std::lock_guard<std::mutex> lock(mapsMutex_);
  auto it = readersByResource_.find(id);
  if (it == readersByResource_.end()) return;
  for (const auto& listed : it->second) {
    if (listed.get() == &reader) {
      serving_[id] = listed.get();
      return;
    }
  }
}

void StorageManager::setNewEntryCallback(NewEntryCallback callback) {
  NewEntryCallback previous;
  std::lock_guard<std::mutex> lock(mapsMutex_);
  previous = std::move(newEntryCallback_);
  newEntryCallback_ = std::move(callback);
}

void StorageManager::updateStorages(const std::list<std::string>& addresses, uint64_t refreshPeriod) {
  refreshPeriod_ = periodOrDefault(refreshPeriod);
  {
    std::lock_guard<std::mutex> lock(addressesMutex_);
    addresses_ = addresses;
  }
  std::lock_guard<std::mutex> lock(waitMutex_);
  ++wakeups_;
  wake_.notify_all();
}

void StorageManager::relay(const StorageReader* reader, const std::string& id, unsigned sequence) {
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    auto it = readersByResource_.find(id);
    if (it != readersByResource_.end()) {
      if (servingLocked(id, it->second).get() != reader || !newEntryCallback_) return;
      (*newEntryCallback_)(id, sequence);
      return;
    }
  }
  // A resource the storages did not list yet: a new stream is found at once.
  lookFor(id);
}

void StorageManager::refreshStorages() {
  std::list<std::string> addresses;
  {
    std::lock_guard<std::mutex> lock(addressesMutex_);
    addresses = addresses_;
  }
  // Only this thread writes the maps, so it reads them without the lock.
  ReaderMap byAddress;
  ReadersMap byResource;
  for (const auto& address : addresses) {
    std::shared_ptr<StorageReader> reader;
    if (auto it = readersByAddress_.find(address); it != readersByAddress_.end()) reader = it->second;
    try {
      if (!reader) reader = factory_(address);
    } catch (const std::exception& e) {
      LOG_ERROR << "Failed to load resources list from: " << address << " (" << e.what() << ")";
      continue;
    }
    std::string failure;
    std::optional<std::string> body = reader ? reader->getResourcesList(&failure) : std::nullopt;
    if (!body || body->empty()) {
      if (failure.empty()) {
        LOG_ERROR << "Failed to load resources list from: " << address;
      } else {
        LOG_ERROR << "Failed to load resources list from: " << address << ": " << failure;
      }
      continue;
    }
    api::ReadResult<std::vector<std::string>> ids = api::readListAnswer(*body);
    if (!ids) {
      LOG_ERROR << "Failed to parse resources list from: " << address;
      continue;
    }
    for (const auto& id : *ids.value) {
      auto& readers = byResource[id];
      if (!readers.empty()) LOG_DEBUG << "Duplicate resource " << id << " on storage: " << address;
      readers.push_back(reader);
    }
    byAddress[address] = reader;
  }
  for (const auto& [address, reader] : byAddress) {
    const StorageReader* raw = reader.get();
    reader->setNewEntryCallback(std::make_shared<std::function<void(const std::string&, unsigned)>>(
        [this, raw](const std::string& id, unsigned sequence) { relay(raw, id, sequence); }));
  }
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    readersByAddress_.swap(byAddress);
    readersByResource_.swap(byResource);
    for (auto it = serving_.begin(); it != serving_.end();)
      it = readersByResource_.count(it->first) == 0 ? serving_.erase(it) : std::next(it);
  }
  // A dropped reader may live on in a request: it relays nothing any more. Its relay is
  // removed outside the map mutex (the relay holds the reader's mutex while it takes ours).
  for (const auto& [address, reader] : byAddress) {
    auto kept = readersByAddress_.find(address);
    if (kept == readersByAddress_.end() || kept->second != reader) reader->setNewEntryCallback({});
  }
  // The former maps end here, outside the lock: a dropped reader is destroyed on this thread.
}

void StorageManager::collectStatistics(boost::property_tree::ptree& tree) {
  ReaderMap byResource;
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    for (const auto& [id, readers] : readersByResource_) byResource[id] = servingLocked(id, readers);
  }
  std::map<std::string, std::vector<std::string>> byAddress;
  for (const auto& [id, reader] : byResource) byAddress[reader->address()].push_back(id);
  for (const auto& [address, ids] : byAddress) {
    boost::property_tree::ptree element;
    element.put("address", address);
    boost::property_tree::ptree list;
    for (const auto& id : ids) list.push_back({"", boost::property_tree::ptree(id)});
    element.add_child("resources", list);
    tree.push_back({"", element});
  }
  // byResource goes after the unlock: never destroy a reader under the map mutex.
}

}  // namespace edgecast::storage
