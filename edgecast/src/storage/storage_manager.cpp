#include "edgecast/src/storage/storage_manager.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "common/logger.h"
#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/storage/feed_rule.h"
#include "edgecast/src/storage/storage_requests.h"
#include "transport/api/list_answer.h"
#include "transport/resource/time_units.h"

namespace edgecast::storage {

namespace {

uint64_t periodOrDefault(uint64_t period) { return period == 0 ? StorageManager::kDefaultRefreshPeriod : period; }

}  // namespace

// Reads one storage's list on a thread of its own, each time it is asked to; a request that
// comes while a read runs is served by one more read after it. Owns the storage's reader
// between reads (a failed read drops it, so the next answer gets a new one). Destroying it
// waits for a running read (at most the reader's time limits).
class StorageManager::ListPoller {
 public:
  ListPoller(StorageManager& manager, std::string address) : manager_(manager), address_(std::move(address)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ListPoller() {
    stop();
    thread_.join();
  }
  ListPoller(const ListPoller&) = delete;
  ListPoller& operator=(const ListPoller&) = delete;

  const std::string& address() const { return address_; }
  // Asks for a read; the number to wait for with waitRead.
  uint64_t request() {
    uint64_t number;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      number = ++requested_;
    }
    changed_.notify_all();
    return number;
  }
  // Until the read that answers request `number` has been counted, or the poller ended.
  void waitRead(uint64_t number) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return completed_ >= number || finished_; });
  }
  // Ends the thread after the read that runs; a result that comes after this counts no more.
  void stop() {
    thread_.request_stop();
    changed_.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  void run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "storage_list");
    std::shared_ptr<StorageReader> reader;
    while (true) {
      uint64_t number;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, stop, [&] { return requested_ > completed_; });
        if (stop.stop_requested()) break;
        number = requested_;
      }
      std::optional<std::vector<std::string>> ids = manager_.readList(address_, reader);
      if (!stop.stop_requested()) manager_.counted(*this, reader, std::move(ids));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_ = number;
      }
      changed_.notify_all();
    }
    // The reader goes here, on this thread, outside every lock of the manager.
    reader.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  StorageManager& manager_;
  const std::string address_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  uint64_t requested_ = 0;  // under mutex_
  uint64_t completed_ = 0;  // under mutex_: the last request a counted read answers
  bool finished_ = false;   // under mutex_
  std::jthread thread_;     // declared last: started after the rest is made
};

StorageManager::StorageManager(const std::list<std::string>& addresses, uint64_t refreshPeriod,
                               std::shared_ptr<statistics::StatisticsApi> statistics, ReaderFactory factory,
                               bool startThread)
    : addresses_(addresses),
      refreshPeriod_(periodOrDefault(refreshPeriod)),
      statistics_(std::move(statistics)),
      factory_(std::move(factory)),
      asks_([](std::function<void()> job) { common::postToWorkerPool(job); },
            [this](std::function<void()> job) { reads_.post(job); }) {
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
  // No poller counts a list any more; each is stopped first, so that their reads end
  // together, and joined outside listsMutex_ (a read that ends takes it).
  std::unordered_map<std::string, std::shared_ptr<ListPoller>> pollers;
  std::vector<std::shared_ptr<ListPoller>> retired;
  std::unordered_map<std::string, Listed> lists;
  {
    std::lock_guard<std::mutex> lock(listsMutex_);
    stopping_ = true;
    pollers.swap(pollers_);
    retired.swap(retired_);
    lists.swap(lists_);
  }
  for (auto& [address, poller] : pollers) poller->stop();
  pollers.clear();
  retired.clear();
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
  for (auto& [address, listed] : lists) listed.reader->setNewEntryCallback({});
}

void StorageManager::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "storage_manager");
  while (!stop.stop_requested()) {
    startRound();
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

std::shared_ptr<StorageReader> StorageManager::chosenLocked(const std::string& id,
                                                            const Candidates& candidates) const {
  if (candidates.empty()) return nullptr;
  auto kept = serving_.find(id);
  const StorageReader* serving = kept == serving_.end() ? nullptr : kept->second;
  std::shared_ptr<StorageReader> current;
  for (const auto& reader : candidates) {
    if (reader.get() == serving) current = reader;
  }
  if (current && !current->failing()) return current;
  for (const auto& reader : candidates) {
    if (!reader->failing()) return reader;
  }
  // Every storage of the resource failed: the one it had stays (or the first), to be asked again.
  return current ? current : candidates.front();
}

std::shared_ptr<StorageReader> StorageManager::servingLocked(const std::string& id, const Candidates& candidates) {
  std::shared_ptr<StorageReader> next = chosenLocked(id, candidates);
  if (!next) return nullptr;
  const StorageReader*& serving = serving_[id];
  if (serving && serving != next.get()) {
    for (const auto& reader : candidates) {
      if (reader.get() == serving) {
        LOG_WARN << "Storage " << reader->address() << " does not answer: resource " << id << " is read from "
                 << next->address();
      }
    }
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

std::vector<std::shared_ptr<StorageReader>> StorageManager::answering(std::vector<std::shared_ptr<StorageReader>> readers,
                                                                      std::chrono::steady_clock::duration wait) {
  std::stable_partition(readers.begin(), readers.end(), [&](const std::shared_ptr<StorageReader>& reader) {
    return !reader || (!reader->failing() && !asks_.overdue(*reader, patience(*reader, wait)));
  });
  return readers;
}

std::chrono::milliseconds StorageManager::patienceFor(std::chrono::milliseconds answerTime,
                                                      std::chrono::milliseconds wait) {
  const std::chrono::milliseconds slow = answerTime + std::chrono::seconds(1) + answerTime / 4;
  return std::min(std::max(wait, slow), kLateReadLimit);
}

bool StorageManager::answersLate(const StorageReader& reader, std::chrono::steady_clock::time_point since,
                                 std::chrono::steady_clock::duration wait) {
  if (reader.stalled()) return false;
  return reader.lastAnswer() > since || reader.answerTime() * 2 >= wait;
}

std::chrono::milliseconds StorageManager::patience(const StorageReader& reader,
                                                   std::chrono::steady_clock::duration wait) const {
  return patienceFor(reader.answerTime(), std::chrono::ceil<std::chrono::milliseconds>(wait));
}

std::chrono::milliseconds StorageManager::answerWait(const std::string& id) {
  uint64_t ticks = 0;
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    if (auto it = segmentTicks_.find(id); it != segmentTicks_.end()) ticks = it->second;
  }
  if (ticks == 0) return kAnswerWait;
  const uint64_t seconds = (ticks + ::resource::kTicksPerSecond - 1) / ::resource::kTicksPerSecond;
  return std::clamp<std::chrono::milliseconds>(std::chrono::seconds(seconds), kMinAnswerWait, kMaxAnswerWait);
}

void StorageManager::noteSegmentLength(const std::string& id, uint64_t ticks) {
  if (ticks == 0) return;
  std::lock_guard<std::mutex> lock(mapsMutex_);
  // Only resources some storage lists are kept (a list that drops one lets it go).
  if (readersByResource_.count(id) != 0) segmentTicks_[id] = ticks;
}

bool StorageManager::windowBuilt(const std::string& id) {
  std::lock_guard<std::mutex> lock(mapsMutex_);
  return segmentTicks_.count(id) != 0;
}

void StorageManager::notInTime(const std::string& id, const StorageReader& reader, std::chrono::milliseconds wait) {
  LOG_WARN << "Storage " << reader.address() << " did not answer a read of resource " << id << " within "
           << wait.count() << " ms: taken as no answer";
}

size_t StorageManager::storageCount() {
  std::lock_guard<std::mutex> lock(addressesMutex_);
  return addresses_.size();
}

bool StorageManager::everyStorageListed() { return everyStorageMayTell(std::chrono::steady_clock::duration::max()); }

bool StorageManager::everyStorageMayTell(std::chrono::steady_clock::duration gone) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(listsMutex_);
  return !order_.empty() && std::all_of(order_.begin(), order_.end(), [&](const std::string& address) {
    if (lists_.count(address) != 0) return true;
    const auto at = listedAt_.find(address);
    return now - (at != listedAt_.end() ? at->second : began_) > gone;
  });
}

StorageManager::Holding StorageManager::holding(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    if (readersByResource_.count(id) != 0) return Holding::Listed;
  }
  if (storageCount() == 0) return Holding::Unlisted;
  return everyStorageListed() ? Holding::Unlisted : Holding::Unknown;
}

void StorageManager::warnNoStorage(const std::string& id) {
  // Ids that reach here are resources of the registry; the bound only guards the set.
  constexpr size_t kMaxWarned = 4096;
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    if (warnedUnserved_.size() >= kMaxWarned) warnedUnserved_.clear();
    if (!warnedUnserved_.insert(id).second) {
      LOG_DEBUG << "Still no storage for resource: " << id;
      return;
    }
  }
  LOG_WARN << "No storage for resource: " << id;
}

std::optional<StorageManager::FeedAhead> StorageManager::feedAhead(
    const std::string& id, const std::vector<std::shared_ptr<StorageReader>>& readers, uint16_t track,
    const std::string& body, uint64_t servingEnd, uint64_t segment) {
  if (readers.size() < 2 || segment == 0 || !readers.front()) return std::nullopt;
  const uint64_t now = ::resource::wallClockTicks();
  const auto steadyNow = std::chrono::steady_clock::now();
  bool late = false;
  uint64_t ordinary = 0, leftLag = 0;
  std::optional<size_t> left;
  bool allowed = true;
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    FeedState& feed = feeds_[id];
    if (feed.lagOf != readers.front().get()) {
      feed.lagOf = readers.front().get();
      feed.lag = FeedLag{};
    }
    feed.lag.observe(servingEnd, now);
    ordinary = feed.lag.ordinary();
    late = feedLate(servingEnd, segment, now, ordinary);
    if (late) {
      watched_.insert(id);
    } else {
      watched_.erase(id);
    }
    if (!feed.left.empty() && feed.left != readers.front()->address()) {
      for (size_t i = 1; i < readers.size(); ++i)
        if (readers[i] && readers[i]->address() == feed.left) left = i;
      leftLag = feed.leftLag.ordinary();
    }
    if (feed.switchedAt) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow - *feed.switchedAt);
      allowed = switchAllowed(static_cast<uint64_t>(since.count()) * ::resource::kTicksPerMillisecond, segment);
    }
  }
  if (!late && !left) return std::nullopt;

  // A new question goes out once the one told is older than a segment (half a second at
  // most). While the serving feed is late the answers are waited for, at most kWait in all
  // (not at all from a storage that does not answer), so that an edge that has just started
  // decides as the others; otherwise (the storage left, asked whether its feed resumed) the
  // answers told before serve.
  const auto segmentTime = std::chrono::milliseconds(segment / ::resource::kTicksPerMillisecond);
  StorageAsks::Options options;
  options.deadline = late ? steadyNow + StorageAsks::kWait : steadyNow;
  options.fresh = std::min<std::chrono::steady_clock::duration>(segmentTime, StorageAsks::kWait);
  options.usable = std::clamp<std::chrono::steady_clock::duration>(segmentTime * kFeedLagSegments,
                                                                    std::chrono::seconds(1), std::chrono::seconds(8));
  // Whether a storage serves the newest segment (of those that begin by the clock) its answer
  // lists: asked as soon as the answer is told, kept for a minute once it served it (one it
  // did not serve yet is asked again after a second: its bytes may come).
  StorageAsks::Options served;
  served.deadline = options.deadline;
  served.fresh = served.usable = std::chrono::minutes(1);
  served.freshEmpty = std::chrono::seconds(1);
  StorageAsks::Options servedNow = served;  // asked from a job, which waits for nothing
  servedNow.deadline = steadyNow;
  auto dataBody = [id, track](const NewestEntry& entry) {
    return segmentDataRequest(id, track, entry.start, false, 1);
  };
  auto serves = [&](const std::shared_ptr<StorageReader>& reader, const NewestEntry& entry) {
    const StorageAsks::Told told = asks_.ask(reader, StorageAsks::Kind::Data, dataBody(entry), served);
    return told.state == StorageAsks::State::Answered && !told.answer.empty();
  };
  // A storage's answer, with the wall clock when it was told: what it lists that begins by
  // then is what counts (and the bytes of its newest such segment are asked for at once).
  struct Answer {
    std::string text;
    uint64_t toldAt = 0;
  };
  auto ask = [&](const std::shared_ptr<StorageReader>& reader) -> std::optional<Answer> {
    const auto onTold = [asks = asks_, reader, track, dataBody, servedNow](const std::optional<std::string>& answer) mutable {
      if (!answer) return;
      if (auto entry = newestEntryOf(*answer, track, ::resource::wallClockTicks()))
        asks.ask(reader, StorageAsks::Kind::Data, dataBody(*entry), servedNow);
    };
    const StorageAsks::Told told = asks_.ask(reader, StorageAsks::Kind::Time, body, options, onTold);
    if (told.state != StorageAsks::State::Answered) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - told.at);
    const uint64_t ago = static_cast<uint64_t>(std::max<int64_t>(age.count(), 0)) * ::resource::kTicksPerMillisecond;
    return Answer{told.answer, now > ago ? now - ago : 0};
  };

  // The storage left before, once its own feed is no longer late and it serves its newest segment.
  if (left) {
    const auto& reader = readers[*left];
    if (std::optional<Answer> answer = ask(reader)) {
      const std::optional<NewestEntry> newest = newestEntryOf(answer->text, track, answer->toldAt);
      if (newest && !feedLate(newest->end, segment, now, leftLag) && serves(reader, *newest) && allowed)
        return FeedAhead{*left, std::move(answer->text), true};
    }
  }
  if (!late) return std::nullopt;
  for (size_t i = 1; i < readers.size(); ++i) {
    const auto& reader = readers[i];
    if (!reader || (left && i == *left)) continue;
    std::optional<Answer> answer = ask(reader);
    if (!answer) continue;
    const std::optional<NewestEntry> newest = newestEntryOf(answer->text, track, answer->toldAt);
    if (!newest || !feedGoesTo(servingEnd, newest->end, segment, now, ordinary)) continue;
    if (!serves(reader, *newest)) {
      LOG_DEBUG << "Storage " << reader->address() << " holds newer media of resource " << id
                << " but did not serve it (yet)";
      continue;
    }
    if (allowed) return FeedAhead{i, std::move(answer->text), false};
  }
  return std::nullopt;
}

bool StorageManager::followed(const std::string& id) {
  std::lock_guard<std::mutex> lock(mapsMutex_);
  auto feed = feeds_.find(id);
  return feed != feeds_.end() && !feed->second.left.empty();
}

void StorageManager::serveFrom(const std::string& id, const StorageReader& reader) {
  if (reader.failing()) return;
  std::lock_guard<std::mutex> lock(mapsMutex_);
  auto it = readersByResource_.find(id);
  if (it == readersByResource_.end()) return;
  auto listed = std::find_if(it->second.begin(), it->second.end(),
                             [&](const auto& candidate) { return candidate.get() == &reader; });
  if (listed == it->second.end()) return;
  const std::shared_ptr<StorageReader> former = chosenLocked(id, it->second);
  FeedState& feed = feeds_[id];
  if (former && former.get() != &reader) {
    if (feed.left == reader.address()) {
      LOG_WARN << "Storage " << reader.address() << " has new media for resource " << id
               << " again: it is read from " << reader.address();
      feed.left.clear();
    } else {
      LOG_WARN << "Storage " << former->address() << " has no new media for resource " << id << " while "
               << reader.address() << " has: it is read from " << reader.address();
      // The first storage left keeps its claim to the resource.
      if (feed.left.empty()) {
        feed.left = former->address();
        feed.leftLag = feed.lagOf == former.get() ? feed.lag : FeedLag{};
      }
    }
    feed.switchedAt = std::chrono::steady_clock::now();
  }
  serving_[id] = &reader;
  watched_.erase(id);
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
      const StorageReader* serving = chosenLocked(id, it->second).get();
      auto& announced = announced_[id];
      uint32_t& newest = announced[reader];
      newest = std::max<uint32_t>(newest, sequence);
      if (serving == reader) {
        if (newEntryCallback_) (*newEntryCallback_)(id, sequence);
        return;
      }
      // Another storage, while the serving one's feed is late: a number the serving storage
      // is more than one behind (not one it is just about to file too) is news for the live
      // playlists.
      if (watched_.count(id) == 0) return;
      auto ofServing = announced.find(serving);
      const uint64_t servingNewest = ofServing == announced.end() ? 0 : ofServing->second;
      if (uint64_t{sequence} > servingNewest + 1 && newEntryCallback_) (*newEntryCallback_)(id, sequence);
      return;
    }
  }
  // A resource the storages did not list yet: a new stream is found at once.
  lookFor(id);
}

void StorageManager::refreshStorages() {
  for (auto& [poller, number] : startRound()) poller->waitRead(number);
}

StorageManager::Reads StorageManager::startRound() {
  std::list<std::string> addresses;
  {
    std::lock_guard<std::mutex> lock(addressesMutex_);
    addresses = addresses_;
  }
  // An address named twice is one storage.
  std::vector<std::string> order;
  for (const auto& address : addresses)
    if (std::find(order.begin(), order.end(), address) == order.end()) order.push_back(address);
  Reads reads;
  std::vector<std::shared_ptr<ListPoller>> ended;  // joined after the unlock
  std::vector<Listed> dropped;                     // let go after the unlock
  {
    std::lock_guard<std::mutex> lock(listsMutex_);
    if (stopping_) return reads;
    bool changed = order != order_;
    for (auto it = pollers_.begin(); it != pollers_.end();) {
      if (std::find(order.begin(), order.end(), it->first) != order.end()) {
        ++it;
        continue;
      }
      it->second->stop();
      retired_.push_back(std::move(it->second));
      if (auto listed = lists_.find(it->first); listed != lists_.end()) {
        dropped.push_back(std::move(listed->second));
        lists_.erase(listed);
      }
      it = pollers_.erase(it);
    }
    for (const auto& address : order) {
      auto& poller = pollers_[address];
      if (!poller) poller = std::make_shared<ListPoller>(*this, address);
    }
    order_ = order;
    if (changed) publishLocked("");
    for (const auto& address : order) {
      const auto& poller = pollers_[address];
      reads.emplace_back(poller, poller->request());
    }
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->finished()) {
        ended.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A storage that left the list relays nothing any more.
  for (const Listed& listed : dropped) listed.reader->setNewEntryCallback({});
  return reads;
}

std::optional<std::vector<std::string>> StorageManager::readList(const std::string& address,
                                                                 std::shared_ptr<StorageReader>& reader) {
  try {
    if (!reader) reader = factory_(address);
  } catch (const std::exception& e) {
    LOG_ERROR << "Failed to load resources list from: " << address << " (" << e.what() << ")";
    return std::nullopt;
  }
  std::string failure;
  std::optional<std::string> body = reader ? reader->getResourcesList(&failure) : std::nullopt;
  if (!body || body->empty()) {
    if (failure.empty()) {
      LOG_ERROR << "Failed to load resources list from: " << address;
    } else {
      LOG_ERROR << "Failed to load resources list from: " << address << ": " << failure;
    }
    reader.reset();
    return std::nullopt;
  }
  api::ReadResult<std::vector<std::string>> ids = api::readListAnswer(*body);
  if (!ids) {
    LOG_ERROR << "Failed to parse resources list from: " << address;
    reader.reset();
    return std::nullopt;
  }
  return std::move(*ids.value);
}

void StorageManager::counted(const ListPoller& poller, const std::shared_ptr<StorageReader>& reader,
                             std::optional<std::vector<std::string>> ids) {
  const std::string& address = poller.address();
  std::shared_ptr<StorageReader> former;  // let go after the unlock
  std::lock_guard<std::mutex> lock(listsMutex_);
  // The result of a poller retired meanwhile counts no more.
  auto current = pollers_.find(address);
  if (current == pollers_.end() || current->second.get() != &poller) return;
  auto listed = lists_.find(address);
  if (listed != lists_.end()) former = listed->second.reader;
  if (!ids) {
    if (listed == lists_.end()) return;  // it was not counted before either
    lists_.erase(listed);
  } else {
    listedAt_[address] = std::chrono::steady_clock::now();
    if (listed != lists_.end() && listed->second.reader == reader && listed->second.ids == *ids) return;
    lists_[address] = Listed{reader, std::move(*ids)};
    const StorageReader* raw = reader.get();
    reader->setNewEntryCallback(std::make_shared<std::function<void(const std::string&, unsigned)>>(
        [this, raw](const std::string& id, unsigned sequence) { relay(raw, id, sequence); }));
  }
  publishLocked(address);
  // A dropped reader may live on in a request: it relays nothing any more. Its relay is
  // removed outside the map mutex (the relay holds the reader's mutex while it takes ours).
  if (former && former != reader) former->setNewEntryCallback({});
}

void StorageManager::publishLocked(const std::string& published) {
  ReaderMap byAddress;
  ReadersMap byResource;
  for (const auto& address : order_) {
    auto listed = lists_.find(address);
    if (listed == lists_.end()) continue;
    const auto& reader = listed->second.reader;
    for (const auto& id : listed->second.ids) {
      auto& readers = byResource[id];
      if (!readers.empty() && (address == published || readers.front()->address() == published))
        LOG_DEBUG << "Duplicate resource " << id << " on storage: " << address;
      readers.push_back(reader);
    }
    byAddress[address] = reader;
  }
  const bool everyListed = !order_.empty() && byAddress.size() == order_.size();
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    readersByAddress_.swap(byAddress);
    readersByResource_.swap(byResource);
    for (auto it = serving_.begin(); it != serving_.end();)
      it = readersByResource_.count(it->first) == 0 ? serving_.erase(it) : std::next(it);
    // What readers no longer listed announced goes with them.
    auto listing = [&](const std::string& id, const StorageReader* reader) {
      auto readers = readersByResource_.find(id);
      return readers != readersByResource_.end() &&
             std::any_of(readers->second.begin(), readers->second.end(),
                         [&](const auto& listed) { return listed.get() == reader; });
    };
    for (auto it = announced_.begin(); it != announced_.end();) {
      std::erase_if(it->second, [&](const auto& entry) { return !listing(it->first, entry.first); });
      it = it->second.empty() ? announced_.erase(it) : std::next(it);
    }
    std::erase_if(watched_, [&](const std::string& id) { return readersByResource_.count(id) == 0; });
    std::erase_if(segmentTicks_, [&](const auto& noted) { return readersByResource_.count(noted.first) == 0; });
    for (auto it = feeds_.begin(); it != feeds_.end();) {
      if (readersByResource_.count(it->first) == 0) {
        it = feeds_.erase(it);
        continue;
      }
      // A storage no longer listed is neither learnt nor given anything back.
      if (it->second.lagOf != nullptr && !listing(it->first, it->second.lagOf)) {
        it->second.lagOf = nullptr;
        it->second.lag = FeedLag{};
      }
      if (!it->second.left.empty()) {
        auto readers = readersByResource_.find(it->first);
        const bool listed = std::any_of(readers->second.begin(), readers->second.end(),
                                        [&](const auto& reader) { return reader->address() == it->second.left; });
        if (!listed) it->second.left.clear();
      }
      ++it;
    }
    // An outage of a resource ends when a list names it again, or when every storage answers.
    if (everyListed) {
      warnedUnserved_.clear();
    } else {
      for (auto it = warnedUnserved_.begin(); it != warnedUnserved_.end();)
        it = readersByResource_.count(*it) != 0 ? warnedUnserved_.erase(it) : std::next(it);
    }
  }
  // The former maps end here, outside the map mutex: a dropped reader may be destroyed on
  // this thread (a poller's or the refresh thread).
}

void StorageManager::collectStatistics(boost::property_tree::ptree& tree) {
  ReaderMap byResource;
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    for (const auto& [id, readers] : readersByResource_) byResource[id] = chosenLocked(id, readers);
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
