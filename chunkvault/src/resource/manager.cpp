/*
 * Keeps the table from resource id to StorageResource and runs the housekeeping over it.
 * configure, indexDataModels and getOrCreate fill the table; it loses entries only when configure
 * runs without reload. A pushed fragment enters through fileFragment, which asks the resource
 * whether the client may push, lets it choose an item and then files media or stream information.
 * The cleaner thread works on a copy of the table, so removing content does not hold up lookups.
 * Where both locks are needed, the table lock is taken before a resource's own, so code holding a
 * resource's lock must not call back into the manager.
 */
#include "chunkvault/src/resource/manager.h"


#include <algorithm>
#include <ctime>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "chunkvault/src/storage/data_model_manager.h"
#include "transport/api/list_answer.h"

namespace chunkvault::resource {

namespace {

// A configured depth or file_limit in seconds; a negative one is as large as it is taken
// as an unsigned number: no bound (the cleaner and the item split never add to it).
uint64_t seconds(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

}  // namespace

// The thread is started in the body, not in the initialiser list, because cleanerMain_ reads the
// members as soon as it runs. A null clock falls back to the system clock.
ResourceManager::ResourceManager(std::shared_ptr<storage::DataModelManager> dataModels,
                                 std::shared_ptr<statistics::StatisticsApi> statistics,
                                 std::shared_ptr<Clock> clock, bool startCleaner)
    : dataModels_(std::move(dataModels)),
      statistics_(std::move(statistics)),
      clock_(clock ? std::move(clock) : systemClock()) {
  if (startCleaner) {
    cleaner_ = concurrency::startNamedThread("cleaner", [this](std::stop_token stop) { cleanerMain_(stop); });
    // The handler captures this, so the destructor has to withdraw it. It is set only together
    // with the thread, as there is nobody to wake otherwise.
    if (dataModels_) dataModels_->setSpaceShortageHandler([this] { wakeCleaner(); });
  }
  if (statistics_) {
    statistics_->addCollector("resources",
                              [this](boost::property_tree::ptree& tree) { collectStatistics(tree); });
  }
}

// First withdraws the callbacks that capture this, then stops and joins the thread. A joinable
// cleaner_ is the sign that the constructor set the shortage handler. The stop request also ends
// the cleaner's timed wait, but a cycle already running is finished first, so this can take as
// long as a cycle.
ResourceManager::~ResourceManager() {
  if (statistics_) statistics_->removeCollector("resources");
  if (dataModels_ && cleaner_.joinable()) dataModels_->setSpaceShortageHandler(nullptr);
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
}

// On a reload, resources that no record names stay in the table as they are. Without reload the
// table starts empty, so a record finds an existing resource only when its id was already listed:
// the first record then wins, whereas on a reload a later one updates it again. The result is true
// in every case.
bool ResourceManager::configure(const std::list<config::StorageResourceConfig>& records,
                                uint32_t indexOptimizeDelay, bool reload, const std::set<std::string>& kept) {
  indexOptimizeDelay_ = indexOptimizeDelay;
  if (!reload) {
    std::unique_lock lock(lock_);
    resources_.clear();
  }
  for (const auto& record : records) {
    ResourcePtr existing = find(record.id);
    if (!existing) {
      // A depth of -1 in the record arrives here as 18446744073709551615, the same value as
      // kNoDepthBound.
      auto resource = std::make_shared<StorageResource>(
          dataModels_, record.id, seconds(record.depth), seconds(record.fileLimit),
          record.liveFragments, record.dataModel, clock_);
      // The constructor takes no source timeout; update is what sets it. The other values are
      // simply passed a second time.
      resource->update(seconds(record.depth), seconds(record.fileLimit),
                       record.liveFragments, record.dataModel, record.sourceTimeout);
      std::unique_lock lock(lock_);
      resources_.emplace(record.id, std::move(resource));
    } else if (reload) {
      LOG_DEBUG << "Updating resource: " << record.id;
      existing->update(seconds(record.depth), seconds(record.fileLimit),
                       record.liveFragments, record.dataModel, record.sourceTimeout);
    }
  }
  for (const std::string& rid : kept) {
    if (find(rid)) continue;
    // Runs after the records, since getOrCreate copies the settings of "default" and that entry
    // must be in the table by then.
    ResourcePtr resource = getOrCreate(rid);
    // Only the depth changes; the rest is fed back as read. If "default" has depth 0, the new
    // resource was made blocked, and the unbounded depth lifts that unless the file limit is 0 as
    // well.
    resource->update(kNoDepthBound, resource->fileLimit(), resource->liveFragments(),
                     resource->configuredDataModelName(), resource->sourceTimeout());
    LOG_WARN << "Resource " << rid << " has no usable entry: it keeps all it stores (no depth bound) and takes "
             << "the other settings of a resource without an entry until its entry is mended";
  }
  return true;
}

// The copy shares the StorageResource objects, so a caller can walk it without the lock, and a
// resource in it stays alive even if configure clears the table meanwhile.
std::map<std::string, ResourcePtr> ResourceManager::list() const {
  std::shared_lock lock(lock_);
  return resources_;
}

std::string ResourceManager::listAnswer() const {
  // Whether a resource is listed is one atomic read (no resource lock), so the answer is
  // written straight from the table under its shared lock: no reference counts touched,
  // and filing into existing resources never waits for it.
  api::ListAnswerWriter writer;
  std::shared_lock lock(lock_);
  for (const auto& [rid, resource] : resources_) {
    if (resource && rid != "default" && resource->listed()) writer.add(rid);
  }
  return std::move(writer).finish();
}

ResourcePtr ResourceManager::find(const std::string& rid) const {
  std::shared_lock lock(lock_);
  auto it = resources_.find(rid);
  return it == resources_.end() ? nullptr : it->second;
}

// Looks under the shared lock first, which is enough for a resource that exists. Settings are
// copied from "default" once, at creation; a later change to "default" does not reach resources
// made from it.
ResourcePtr ResourceManager::getOrCreate(const std::string& rid) {
  uint64_t depth = kDefaultDepth;
  uint64_t fileLimit = kDefaultFileLimit;
  int32_t liveFragments = kDefaultLiveFragments;
  std::string model;
  {
    std::shared_lock lock(lock_);
    auto it = resources_.find(rid);
    if (it != resources_.end()) return it->second;
    auto def = resources_.find("default");
    if (def != resources_.end()) {
      depth = def->second->depth();
      fileLimit = def->second->fileLimit();
      liveFragments = def->second->liveFragments();
      model = def->second->configuredDataModelName();
    }
  }
  LOG_DEBUG << "Creating new resource for rid = [" << rid << "]";
  auto resource = std::make_shared<StorageResource>(dataModels_, rid, depth, fileLimit,
                                                    liveFragments, model, clock_);
  std::unique_lock lock(lock_);
  // Another thread may have made it in between: keep the first.
  auto [it, inserted] = resources_.emplace(rid, std::move(resource));
  // Returns what the table holds, not what was built here, so two threads racing for one id end up
  // with the same object and the loser's is dropped.
  return it->second;
}

StreamEntries ResourceManager::getEntriesForTime(const std::string& rid, uint16_t track,
                                                 bool roundSequence, uint32_t roundCount,
                                                 uint64_t time, uint64_t duration,
                                                 DataList* data) {
  // Uses find rather than getOrCreate, so that asking for an unknown id does not add a resource to
  // the table.
  ResourcePtr resource = find(rid);
  if (!resource) {
    LOG_WARN << "resourceId =  " << rid << " could not be found in the storage\n";
    return {};
  }
  return resource->getEntriesForTime(track, roundSequence, roundCount, time, duration, data);
}

// The answer -1 stands both for an unknown resource and for one that has no source at the moment.
int64_t ResourceManager::currentSource(const std::string& rid) const {
  ResourcePtr resource = find(rid);
  return resource ? resource->currentSource() : -1;
}

// Returns the sequence number the media fragment was filed under, or 0 when none was: the source
// was refused, the resource rejected the fragment, or it carried stream information only.
uint32_t ResourceManager::fileFragment(int64_t clientId, ::resource::Fragment& fragment) {
  ResourcePtr resource = getOrCreate(fragment.rid);
  if (!resource) return 0;
  // Must come before prepareEntry, which changes the resource: a second pusher would otherwise
  // start new items and overwrite the remembered sequence numbers of the first.
  if (!resource->acceptSource(clientId)) {
    LOG_DEBUG << "Duplicate source with id: " << clientId << " for resource: " << fragment.rid;
    return 0;
  }
  resource->prepareEntry(fragment);
  // A duration of 0 marks stream information instead of media. addStreamsItem moves the payload
  // out of the fragment, so the caller must not count on its data afterwards.
  if (fragment.duration == 0) {
    resource->addStreamsItem(fragment);
    return 0;
  }
  return resource->addEntry(fragment);
}

void ResourceManager::releaseSource(int64_t clientId) {
  std::shared_lock lock(lock_);
  // A client may be the source of several resources, so all are asked; those with another source
  // ignore the call.
  for (auto& [rid, resource] : resources_) resource->releaseSource(clientId);
}

// An id held by two data models gets one resource, indexed from both in turn. Where both hold an
// item with the same start second, the one indexed first stays.
void ResourceManager::indexDataModels() {
  if (!dataModels_) return;
  dataModels_->forEach([this](const std::string&, const std::shared_ptr<storage::DataModel>& model) {
    if (!model) return;
    for (const std::string& rid : model->selectResourceNames()) {
      getOrCreate(rid)->indexFromDataModel(model);
    }
  });
}

// Formats in UTC, so 0 gives "1970/01/01 00:00:00". A result too long for the buffer makes
// strftime return 0, which yields an empty string.
std::string ResourceManager::formatTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buffer[32];
  size_t n = strftime(buffer, sizeof(buffer), "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buffer, n);
}

// Works on a copy of the table, and each getter locks the resource for itself. The figures of one
// resource can therefore stem from slightly different moments, and an item may be gone between two
// calls, hence the null checks.
void ResourceManager::collectStatistics(boost::property_tree::ptree& tree) const {
  using boost::property_tree::ptree;
  LOG_DEBUG << "Collecting resources statistics";
  for (const auto& [rid, resource] : list()) {
    if (rid == "default") continue;
    LOG_DEBUG << "Collecting  resource " << rid << " statistics";
    ptree object;
    object.put("id", rid);
    object.put("depth", resource->depth());
    object.put("file_limit", resource->fileLimit());
    object.put("blocked", resource->blocked());
    int64_t source = resource->currentSource();
    // Without a current source the key is left out instead of reporting -1.
    if (source >= 0) object.put("last_source_id", source);
    object.put("total_items", resource->itemCount());
    // With false a sole item counts too; it is then reported both as first and as last item.
    ItemPtr oldest = resource->oldestItem(false);
    if (oldest) {
      object.put("first_item_start", oldest->startTime());
      object.put("first_item_start_format", formatTime(static_cast<int64_t>(oldest->startTime())));
    }
    ItemPtr newest = resource->newestItem();
    if (newest) {
      object.put("last_item_start", newest->startTime());
      object.put("last_item_start_format", formatTime(static_cast<int64_t>(newest->startTime())));
      object.put("last_item_data_model_id", newest->getDataModelName());
      // Neither loads an unloaded item's index nor counts as a use of the item.
      const auto entries = newest->summary();
      auto delays = newest->getDelays();
      ResourceStreamsItem::Streams streams;
      if (auto streamsItem = resource->newestStreamsItem()) streams = streamsItem->getStreams();
      ptree tracks;
      for (const auto& [track, summary] : entries) {
        ptree t;
        t.put("id", static_cast<int32_t>(track));
        t.put("entries_count", summary.count);
        if (summary.count != 0 && summary.last) {
          const ResourceEntry& e = *summary.last;
          ptree last;
          last.put("sync_time", e.syncTime);
          last.put("fragment_time", e.fragmentTime);
          // Entry times count 10000 to the second: 17000000000000 becomes 1700000000, printed as
          // 2023/11/14 22:13:20. Item start times are whole seconds already and are not divided.
          last.put("sync_time_format", formatTime(static_cast<int64_t>(e.syncTime / 10000)));
          last.put("fragment_time_format", formatTime(static_cast<int64_t>(e.fragmentTime / 10000)));
          last.put("duration", e.duration);
          last.put("sequence", e.sequence);
          last.put("avg_bitrate", e.avgBitrate);
          last.put("peak_bitrate", e.peakBitrate);
          last.put("offset", e.offset);
          last.put("data_size", e.dataSize);
          t.add_child("last_entry", last);
        }
        auto stream = streams.find(track);
        if (stream != streams.end() && stream->second && stream->second->mediaInfo) {
          t.add_child("mediainfo", stream->second->mediaInfo->info);
        }
        auto delay = delays.find(track);
        if (delay != delays.end()) t.put("latency", delay->second);
        // push_back adds a sibling for each track even though they share one key; put does not
        // append like that.
        tracks.push_back({"", t});
      }
      object.add_child("last_item_tracks", tracks);
    }
    tree.push_back({"", object});
  }
  LOG_DEBUG << "Collected resources statistics";
}

void ResourceManager::cleanerMain_(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      // Ends on a wake, on a stop request or after the period, whichever comes first. The first
      // cycle therefore comes one period after the start unless something wakes the thread.
      wakeCondition_.wait_for(lock, stop, std::chrono::seconds(kCleanerPeriodSeconds), [this] { return wake_; });
      if (stop.stop_requested()) return;
      // Cleared before the cycle, not after it, so a wake that arrives while the cycle runs is
      // kept and leads straight to another one.
      wake_ = false;
    }
    // Runs without wakeMutex_, or wakeCleaner would block its caller for the length of a cycle.
    runCleanerCycleOnce();
  }
}

void ResourceManager::wakeCleaner() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    // The flag keeps a wake that comes while the cleaner is busy and not waiting; a notification
    // alone would be lost.
    wake_ = true;
  }
  wakeCondition_.notify_all();
}

// All passes share one snapshot and one time. Age goes first, so the capacity check sees the space
// it freed, and the index pass last, so it does not unload items that are about to be removed.
// Resources made during the cycle wait for the next.
void ResourceManager::runCleanerCycleOnce() {
  const int64_t now = clock_->nowSeconds();
  auto snapshot = list();
  depthPass(snapshot, static_cast<uint64_t>(now));
  capacityPass(snapshot);
  indexPass(snapshot, now);
}

void ResourceManager::depthPass(const std::map<std::string, ResourcePtr>& snapshot, uint64_t now) {
  for (const auto& [rid, resource] : snapshot) {
    while (true) {
      const bool keepLast = !resource->blocked();
      if (!resource->oldestItem(keepLast)) break;
      // An item reaches up to the start of the next one, so the second item's start decides
      // whether the oldest is out of depth. With depth 3600 and items at 1000 and 1600, the first
      // stays at time 5200 (5200 - 1600 = 3600) and goes at 5201. Without a second item the loop
      // ends.
      ItemPtr second = resource->secondItem();
      if (!second) break;
      // now > start + depth, without overflow for a depth without bound.
      if (now <= second->startTime() || now - second->startTime() <= resource->depth()) break;
      LOG_DEBUG << "CLEANER: clean: " << rid;
      resource->removeOldestItem(keepLast);
      // Stream information can become stale only when the oldest item changes, so this follows
      // each removal.
      resource->dropStaleStreamsItems();
      if (!resource->oldestItem(false)) break;
    }
  }
}

// Each round takes at most one item from each resource and then measures again, which spreads the
// loss instead of emptying one resource. After kCapacityAttempts rounds the rest is left to the
// next cycle.
void ResourceManager::capacityPass(const std::map<std::string, ResourcePtr>& snapshot) {
  if (!dataModels_) return;
  dataModels_->forEach([&](const std::string& name, const std::shared_ptr<storage::DataModel>& model) {
    if (!model || !model->isOverCapacity()) return;
    for (int attempt = 1; attempt <= kCapacityAttempts; ++attempt) {
      LOG_WARN << "Data model " << name
               << " has capacity overflow! Trying to delete single item for each resource";
      bool removed = false;
      // Resources are matched by the model their oldest item lives in, so content filed
      // into the default model (configured name "") is found too.
      for (const auto& [rid, resource] : snapshot) {
        // Refused when the resource has fewer than two items or its oldest lives in another model;
        // items further back in the order are not searched.
        if (resource->removeOldestItemInModel(model)) removed = true;
      }
      if (!removed) {
        LOG_ERROR << "Could not remove any content from data model " << name
                  << " to make more space.";
        // What is left is the one item of each resource, still open. Closed, it is followed
        // by a new item at the resource's next fragment and can go at the next cycle.
        for (const auto& [rid, resource] : snapshot) {
          if (resource->closeOnlyItemInModel(model)) {
            LOG_WARN << "Closed the only item of " << rid << " in data model " << name
                     << ": its next fragments begin a new item, and the closed one can then be removed";
          }
        }
        return;
      }
      bool over = model->isOverCapacity();
      if (!over || attempt == kCapacityAttempts) return;
    }
  });
}

void ResourceManager::indexPass(const std::map<std::string, ResourcePtr>& snapshot, int64_t now) {
  // Read once, since configure may change the value while the pass runs. A delay of 0 turns
  // unloading off.
  const uint32_t delay = indexOptimizeDelay_;
  if (delay == 0) return;
  std::multimap<int64_t, ItemPtr> candidates;
  for (const auto& [rid, resource] : snapshot) resource->collectItems(candidates);
  LOG_DEBUG << "Total items for index optimize: " << candidates.size()
            << ", entries: " << ResourceEntry::liveCount();
  const int64_t threshold = now - static_cast<int64_t>(delay);
  size_t unloaded = 0;
  for (auto& [lastUse, item] : candidates) {
    // The candidates are sorted by last use, so the first one too recent ends the loop. With now
    // 10000 and delay 600 the threshold is 9400: an item last used at 9400 is unloaded, one used
    // at 9401 is not.
    if (lastUse > threshold) break;
    item->unloadIndex();
    ++unloaded;
  }
  LOG_DEBUG << "Unloaded " << unloaded << " items, entries: " << ResourceEntry::liveCount();
}

}  // namespace chunkvault::resource
