/*
 * Keeps the entries of one item in memory, ordered by syncTime per track, over the fragment bytes
 * and index held by a data model. An item can be unloaded: its entries are dropped, and loadLocked
 * reads them again from the model's index when a method needs them. addEntry appends the bytes,
 * then the index record, then files the entry in memory; lookups collect entries, and
 * loadEntryData fetches their bytes. mutex_ guards the entries, the unloaded state and the caches
 * beside it. A thread holding an IndexLoadsRefused gets an exception instead of a disk load.
 */
#include "chunkvault/src/resource/resource_item.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <sstream>

#include "common/logger.h"
#include "chunkvault/src/storage/data_model_manager.h"

namespace chunkvault::resource {

namespace {
thread_local bool indexLoadsRefused = false;
}  // namespace

// Saving the previous value lets guards nest: when an inner one ends, loads stay refused until the
// outer one ends too.
IndexLoadsRefused::IndexLoadsRefused() : before_(indexLoadsRefused) { indexLoadsRefused = true; }

IndexLoadsRefused::~IndexLoadsRefused() { indexLoadsRefused = before_; }

void IndexLoadsRefused::check(const std::string& what) {
  if (indexLoadsRefused) throw IndexOnDisk(what + " is on disk");
}

bool IndexLoadsRefused::active() { return indexLoadsRefused; }

ResourceItem::ResourceItem(uint64_t startTime, std::shared_ptr<storage::DataModelManager> manager,
                           std::string dataModelName, std::string rid, bool unloaded,
                           std::shared_ptr<Clock> clock)
    : startTime_(startTime),
      manager_(std::move(manager)),
      dataModelName_(std::move(dataModelName)),
      rid_(std::move(rid)),
      clock_(clock ? std::move(clock) : systemClock()),
      unloaded_(unloaded) {
  // The shared count follows unloaded_ through constructor, loadLocked, unloadIndex and
  // destructor; a change of the flag without its step here would leave the count off for good.
  if (unloaded_) unloadedIndexes().fetch_add(1);
}

ResourceItem::~ResourceItem() {
  if (unloaded_) unloadedIndexes().fetch_sub(1);
}

std::atomic<int64_t>& ResourceItem::unloadedIndexes() {
  static std::atomic<int64_t> count{0};
  return count;
}

std::shared_ptr<storage::DataModel> ResourceItem::dataModel() const {
  if (!manager_) return nullptr;
  // Content lives only in the model it was filed into: never fall back to another one.
  return manager_->findExact(dataModelName_);
}

// The caller holds mutex_. A missing model or a track that fails to parse still leaves the item
// loaded, so it is logged once and not again on each lookup.
void ResourceItem::loadLocked() {
  if (!unloaded_) return;
  // Thrown before anything changes, so the item stays unloaded and a later call may load it.
  IndexLoadsRefused::check("index of item " + std::to_string(startTime_) + " of " + rid_);
  auto model = dataModel();
  if (!model) {
    LOG_ERROR << "Data model " << dataModelName_ << " of item " << startTime_ << " for " << rid_
              << " is not configured";
  } else {
    auto indexes = model->loadStreamsIndexesForSyncTime(rid_, startTime_);
    for (auto& [track, bytes] : indexes) {
      // Caught per track, so one damaged index does not hide the item's other tracks.
      try {
        int64_t dataSize = model->fragmentStoreSize(rid_, startTime_, track);
        std::string source = rid_ + "/" + std::to_string(startTime_) + "/" + std::to_string(track);
        for (auto& entry : readIndexRecords(bytes, dataSize, source)) {
          entries_[track][entry->syncTime] = std::move(entry);
        }
      } catch (const std::exception& e) {
        LOG_ERROR << "Failed to read index of track " << track << " of item " << startTime_
                  << " for " << rid_ << ": " << e.what();
      }
    }
  }
  LOG_DEBUG << "Lazy reloading item " << startTime_ << " for " << rid_ << " with "
            << entries_.size();
  unloaded_ = false;
  absentTracks_.clear();
  firstRecordTimes_.clear();
  unloadedIndexes().fetch_sub(1);
  // An item loaded by a lookup counts as used, so the cleaner's index pass can unload
  // it again once it is idle.
  lastUse_ = clock_->nowSeconds();
}

bool ResourceItem::addEntry(uint32_t track, const DataPtr& data, const EntryPtr& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without the load, the new entry would sit in entries_ without the older ones while unloaded_
  // still said that the index is not in memory.
  loadLocked();
  auto model = dataModel();
  static const std::vector<uint8_t> kNoBytes;
  int64_t offset = model ? model->appendFragment(rid_, startTime_, track, data ? *data : kNoBytes) : -1;
  if (offset < 0) {
    // The entry would point at bytes of another fragment: file nothing.
    std::string why;
    if (!model) {
      why = "data model " + dataModelName_ + " is not configured";
    } else if (model->type() == "fake") {
      why = "no data model could be made";
    } else {
      why = "data model " + dataModelName_ + " did not store the bytes";
      const std::string detail = model->whyNotGood();
      if (!detail.empty()) why += ": " + detail;
    }
    LOG_ERROR << "Could not add entry to :" << rid_ << "/" << startTime_ << " (" << why << ")";
    return false;
  }
  // The offset has to be known before the record is built, since the record carries it to disk.
  entry->offset = static_cast<uint64_t>(offset);

  std::vector<uint8_t> record = entry->serializeFramed();
  if (model->appendIndex(rid_, startTime_, track, record) < 0) {
    LOG_ERROR << "Could not add entry index to :" << rid_ << "/" << startTime_;
  }
  // Formatted only when Debug lines are written.
  entry->print(LOG_DEBUG << rid_ << " (" << track << ") : ");
  entries_[track][entry->syncTime] = entry;

  int64_t nowMs = clock_->nowMillis();
  // Times are in 1/10000 s, so dividing by 10 gives milliseconds. An end of 50020000 is 5002000
  // ms; at a clock of 5003500 ms the delay is 1.5 s. It is negative when the fragment's end lies
  // ahead of the clock.
  int64_t endMs = static_cast<int64_t>(entry->fragmentTime + entry->duration) / 10;
  delays_[track] = static_cast<float>(nowMs - endMs) / 1000.0f;
  lastUse_ = clock_->nowSeconds();
  return true;
}

EntryPtr ResourceItem::entryAt(uint32_t track, uint64_t syncTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = entries_.find(track);
  if (it == entries_.end()) return nullptr;
  auto e = it->second.find(syncTime);
  return e == it->second.end() ? nullptr : e->second;
}

EntryPtr ResourceItem::getLastEntry(uint32_t track) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = entries_.find(track);
  if (it == entries_.end() || it->second.empty()) return nullptr;
  return it->second.rbegin()->second;
}

uint64_t ResourceItem::getLastTime(uint32_t track) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = entries_.find(track);
  if (it == entries_.end() || it->second.empty()) {
    LOG_WARN << "No entries for stream:" << track;
    return 0;
  }
  return it->second.rbegin()->first;
}

uint64_t ResourceItem::getFirstTime(uint32_t track) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = entries_.find(track);
  if (it == entries_.end() || it->second.empty()) {
    LOG_WARN << "No entries for stream:" << track;
    return 0;
  }
  return it->second.begin()->first;
}

// Finds the track's first syncTime with as little disk work as it can: from the summary kept at
// unloading, then the tracks known to be absent, then a question to the model, and only then a
// full load.
std::optional<uint64_t> ResourceItem::trackStart(uint32_t track) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unloaded_) {
    // The summary cannot be out of date, because addEntry loads the item before it files anything.
    if (summaryKept_) {
      auto it = unloadedSummary_.find(track);
      if (it == unloadedSummary_.end() || it->second.count == 0) return std::nullopt;
      return it->second.first;
    }
    if (absentTracks_.count(track) != 0) return std::nullopt;
    // Asking the model touches the disk too: not where index loads are refused.
    if (!IndexLoadsRefused::active()) {
      auto model = dataModel();
      // Three answers are possible: a missing model or one that cannot tell gives an empty
      // optional, and only a definite no spares the load.
      const std::optional<bool> holds = model ? model->holdsIndexOf(rid_, startTime_, track) : std::nullopt;
      if (holds && !*holds) {
        absentTracks_.insert(track);
        return std::nullopt;
      }
    }
  }
  loadLocked();
  auto it = entries_.find(track);
  if (it == entries_.end() || it->second.empty()) return std::nullopt;
  return it->second.begin()->first;
}

// For an item not loaded yet this reads only the head of the index and gives the first record in
// file order, which need not be the smallest syncTime: records 500 then 300 give 500 here and 300
// from trackStart.
std::optional<uint64_t> ResourceItem::firstFiledTime(uint32_t track) {
  {
    // The inner scope ends the lock before trackStart takes mutex_ again; std::mutex is not
    // recursive, so it must not be held there.
    std::lock_guard<std::mutex> lock(mutex_);
    if (unloaded_ && !summaryKept_) {
      if (absentTracks_.count(track) != 0) return std::nullopt;
      auto known = firstRecordTimes_.find(track);
      if (known != firstRecordTimes_.end()) return known->second;
      // Reading the head of the index touches the disk as a load does.
      IndexLoadsRefused::check("index of item " + std::to_string(startTime_) + " of " + rid_);
      auto model = dataModel();
      // Some records, enough to pass over bytes a torn write may have left before the first.
      constexpr size_t kHeadBytes = 16 * kFramedIndexRecordSize;
      const std::optional<Bytes> head = model ? model->readIndexHead(rid_, startTime_, track, kHeadBytes)
                                              : std::nullopt;
      if (head) {
        // Empty bytes mean the track has no index, which is remembered; an empty optional or a
        // head without a usable record falls through to trackStart.
        if (head->empty()) {
          absentTracks_.insert(track);
          return std::nullopt;
        }
        const std::string source = rid_ + "/" + std::to_string(startTime_) + "/" + std::to_string(track);
        const auto records = readIndexRecords(*head, -1, source);
        if (!records.empty()) {
          firstRecordTimes_[track] = records.front()->syncTime;
          return records.front()->syncTime;
        }
      }
    }
  }
  // Loaded, unloaded after use, or a head that tells nothing: as trackStart.
  return trackStart(track);
}

bool ResourceItem::hasEntryAtOrBefore(uint32_t track, uint64_t time) {
  const std::optional<uint64_t> start = trackStart(track);
  return start && *start <= time;
}

// Walks back from the end. Sequences 4, 4, 5, 5 at 0, 20000, 40000, 60000, each 20000 long, give
// sequence 5, start 40000, span 40000 and previous 40000, if the cap is no lower.
NewestGroup ResourceItem::newestGroupOf(const TrackEntries& list) {
  NewestGroup g;
  if (list.empty()) return g;
  g.sequence = list.rbegin()->second->sequence;
  // Each duration is cut to the cap before adding, so a huge value from a damaged record cannot
  // wrap the sum round to a small one.
  auto add = [](uint64_t sum, uint64_t duration) {
    return std::min(sum + std::min(duration, FilingRule::kLongestQuietSpan), FilingRule::kLongestQuietSpan);
  };
  auto e = list.rbegin();
  for (; e != list.rend() && e->second->sequence == g.sequence; ++e) {
    g.start = e->second->syncTime;
    g.span = add(g.span, e->second->duration);
  }
  if (e != list.rend()) {
    const uint32_t before = e->second->sequence;
    for (; e != list.rend() && e->second->sequence == before; ++e) g.previous = add(g.previous, e->second->duration);
  }
  return g;
}

NewestGroups ResourceItem::newestGroups() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  NewestGroups out;
  for (const auto& [track, list] : entries_) {
    if (!list.empty()) out[track] = newestGroupOf(list);
  }
  return out;
}

ResourceItem::Entries ResourceItem::getEntries() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  return entries_;
}

TrackEntries ResourceItem::getTrackEntries(uint32_t track) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = entries_.find(track);
  return it == entries_.end() ? TrackEntries{} : it->second;
}

size_t ResourceItem::entryCount(uint32_t track) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = entries_.find(track);
  return it == entries_.end() ? 0 : it->second.size();
}

// visit runs under mutex_, so it must not call the item's locking methods. False means that visit
// stopped the walk; an unknown track counts as walked to the end.
bool ResourceItem::walkBackward(uint32_t track,
                                const std::function<bool(const ResourceEntry&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = entries_.find(track);
  if (it == entries_.end()) return true;
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
    if (!visit(*e->second)) return false;
  }
  return true;
}

float ResourceItem::collectByDuration(uint32_t track, uint64_t time, uint64_t duration,
                                      EntryList& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  lastUse_ = clock_->nowSeconds();
  auto found = entries_.find(track);
  if (found == entries_.end()) {
    LOG_WARN << "No entries for stream:" << track;
    return 0;
  }
  const TrackEntries& list = found->second;
  auto it = list.begin();
  if (time != 0) {
    // With entries at 0, 20000 and 40000, time 30000 finds 40000 and steps back to 20000, the
    // newest entry starting at or before it. A time equal to a start finds that entry itself.
    it = list.upper_bound(time);
    if (it == list.begin()) {
      // A time before the first entry: the caller asked for what is not stored.
      LOG_DEBUG << "Rid: " << rid_ << ", stream =  " << track << " with time  = " << time
                << " was not found in entries";
      return 0;
    }
    --it;
  }
  if (it == list.end()) return 0;
  const float target = static_cast<float>(duration) / 10000.0f;
  float sum = static_cast<float>(it->second->duration) / 10000.0f;
  out.push_back(it->second);
  // For 60000 (6 s) over entries of 2 s the sums 2, 4, 6 stop after three. The tolerance of one
  // time unit keeps float rounding from pulling in one entry too many. The first entry is taken
  // even for a duration of 0.
  while (!(sum >= target || std::fabs(sum - target) <= 0.0001f)) {
    if (++it == list.end()) break;
    out.push_back(it->second);
    sum += static_cast<float>(it->second->duration) / 10000.0f;
  }
  return sum;
}

// A run is a stretch of neighbouring entries with the same sequence, and count is in runs. For
// sequences 7, 7, 8, 8, 9 and count 2, reaching 8 emits the 7s, reaching 9 emits the 8s, and 2 is
// returned. A count of 0 matches no number of finished runs, so it sets no limit.
uint32_t ResourceItem::collectBySequence(uint32_t track, uint32_t count, uint64_t time,
                                         bool holdLastRun, EntryList& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  lastUse_ = clock_->nowSeconds();
  auto found = entries_.find(track);
  if (found == entries_.end()) {
    std::ostringstream has;
    for (const auto& [id, list] : entries_) has << id << ", ";
    LOG_WARN << "No entries for rid: " << rid_ << " for stream:" << track
             << " for time: " << startTime_ << ". Has:" << has.str();
    return 0;
  }
  const TrackEntries& list = found->second;
  if (list.empty()) {
    LOG_WARN << "Rid: " << rid_ << ", stream =  " << track << " with time  = " << time
             << " has empty entries";
    return 0;
  }
  auto start = list.begin();
  if (time != 0) {
    auto it = list.upper_bound(time);
    if (it == list.begin()) {
      LOG_DEBUG << "Rid: " << rid_ << ", stream =  " << track << " with time  = " << time
                << " was not found in entries. Assume first.";
    } else {
      --it;
      // Start at the first entry of the run that holds the entry found.
      while (it != list.begin()) {
        auto prev = std::prev(it);
        if (prev->second->sequence != it->second->sequence) break;
        it = prev;
      }
      start = it;
    }
  }
  const bool keepLastRun = !holdLastRun;
  uint32_t runs = 0;
  auto runStart = start;
  for (auto it = std::next(start); it != list.end(); ++it) {
    if (it->second->sequence != runStart->second->sequence) {
      for (auto r = runStart; r != it; ++r) out.push_back(r->second);
      ++runs;
      if (runs == count) return runs;
      runStart = it;
    }
  }
  // No later sequence has closed this run, so it may still grow. With count 3 in the example
  // above, holdLastRun leaves the 9 out and 2 is returned.
  if (keepLastRun) {
    for (auto r = runStart; r != list.end(); ++r) out.push_back(r->second);
    ++runs;
  }
  return runs;
}

DataPtr EntryData::load() const {
  if (bytes || file.fd < 0) return bytes;
  auto out = std::make_shared<std::vector<uint8_t>>(file.size);
  uint64_t got = 0;
  // pread may deliver fewer bytes than asked, so the loop goes on from got. A file that ends early
  // gives null, not a short payload.
  while (got < file.size) {
    const ssize_t n = ::pread(file.fd, out->data() + got, file.size - got, static_cast<off_t>(file.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<uint64_t>(n);
  }
  return out;
}

// An entry whose bytes cannot be read is left out, so out may grow by less than the number of
// entries and positions need not match. mutex_ is held only around entry->data, so slow reads do
// not block filing.
void ResourceItem::loadEntryData(uint32_t track, const EntryList& entries, DataList& out) {
  for (const auto& entry : entries) {
    DataPtr held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held = entry->data.lock();
    }
    if (held) {
      out.push_back({std::move(held), {}});
      continue;
    }
    auto model = dataModel();
    const auto size = static_cast<uint32_t>(entry->dataSize);
    if (model) {
      auto file = model->fragmentFile(rid_, startTime_, track, entry->offset, size);
      if (file.fd >= 0) {
        out.push_back({nullptr, std::move(file)});
        continue;
      }
    }
    std::vector<uint8_t> bytes;
    bool ok = model && model->readFragment(rid_, startTime_, track, entry->offset, size, bytes);
    if (!ok) {
      LOG_ERROR << "Can't load entry data from resource: " << rid_ << ", track: " << track
                << ", itemTime: " << startTime_ << ", offset: " << entry->offset
                << ", size: " << entry->dataSize;
      continue;
    }
    if (bytes.empty()) continue;
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only a weak reference is kept: other requests share these bytes while somebody holds them,
      // and the memory goes with the last holder.
      entry->data = shared;
    }
    out.push_back({std::move(shared), {}});
  }
}

void ResourceItem::remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto model = dataModel();
  if (model) model->removeFragments(rid_, startTime_);
}

bool ResourceItem::unloadable() const {
  auto model = dataModel();
  return !model || model->keepsIndex();
}

// An item never loaded answers with an empty map, which says nothing about what its model holds.
std::map<uint32_t, ResourceItem::TrackSummary> ResourceItem::summary() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unloaded_) return unloadedSummary_;
  std::map<uint32_t, TrackSummary> out;
  for (const auto& [track, list] : entries_) {
    TrackSummary& t = out[track];
    t.count = list.size();
    if (!list.empty()) {
      t.last = list.rbegin()->second;
      t.first = list.begin()->first;
    }
  }
  return out;
}

void ResourceItem::unloadIndex() {
  // The entries of a model without index exist only here: dropping them would lose the
  // content while its bytes stay stored.
  if (!unloadable()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (unloaded_) {
    LOG_WARN << "Item index not loaded " << startTime_ << " for " << rid_;
    return;
  }
  LOG_DEBUG << "Unloaded item index " << startTime_ << " for " << rid_ << " with "
            << entries_.size() << " last used: " << lastUse_;
  // Built before entries_ is cleared, as trackStart and summary answer from it while the item is
  // unloaded. t.last shares ownership, so the newest entry outlives the clear.
  unloadedSummary_.clear();
  for (const auto& [track, list] : entries_) {
    TrackSummary& t = unloadedSummary_[track];
    t.count = list.size();
    if (!list.empty()) {
      t.last = list.rbegin()->second;
      t.first = list.begin()->first;
    }
  }
  summaryKept_ = true;
  unloaded_ = true;
  unloadedIndexes().fetch_add(1);
  // Zero marks the item as not in use until loadLocked stamps it again.
  lastUse_ = 0;
  entries_.clear();
}

std::unordered_map<uint32_t, float> ResourceItem::getDelays() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delays_;
}

// Filing, the two collect methods and a load move this time on; reads such as getLastEntry leave
// it as it is on a loaded item, so they do not make an idle index look used.
int64_t ResourceItem::getLastUse() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastUse_;
}

bool ResourceItem::isUnloaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unloaded_;
}

}  // namespace chunkvault::resource
