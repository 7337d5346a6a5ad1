/*
 * Holds the content of one resource in two maps keyed by start second: items_ for media and
 * streamsItems_ for the stream information that goes with it. Filing takes three calls in order:
 * acceptSource, prepareEntry, which picks or begins an item, and then addEntry or addStreamsItem,
 * which file into the newest one. The cleaner removes from the front of both maps. The lock guards
 * the maps and settings, while storing and deleting data happen after it is released, on shared
 * pointers taken under it. Methods ending in Locked expect the caller to hold the lock.
 */
#include "chunkvault/src/resource/resource.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <sstream>
#include <mutex>

#include "common/logger.h"
#include "chunkvault/src/storage/data_model_manager.h"

namespace chunkvault::resource {

// rule_ is built from the members rid_ and clock_, because the parameters have been moved from by
// then. Both must stay declared before rule_ in the class, as members are initialised in
// declaration order. A depth or file limit of 0 blocks the resource: it takes no new content.
StorageResource::StorageResource(std::shared_ptr<storage::DataModelManager> manager,
                                 std::string rid, uint64_t depth, uint64_t fileLimit,
                                 int32_t liveFragments, std::string dataModelName,
                                 std::shared_ptr<Clock> clock)
    : manager_(std::move(manager)),
      rid_(std::move(rid)),
      clock_(clock ? std::move(clock) : systemClock()),
      blocked_(depth == 0 || fileLimit == 0),
      depth_(depth),
      fileLimit_(fileLimit),
      liveFragments_(liveFragments),
      configuredModelName_(std::move(dataModelName)),
      rule_(rid_, clock_) {}

// Items already made keep the data model they were given. A changed model name takes effect at the
// next fragment, where prepareEntry sees that it differs from lastModelName_ and begins a new
// item.
void StorageResource::update(uint64_t depth, uint64_t fileLimit, int32_t liveFragments,
                             const std::string& dataModelName, int32_t sourceTimeout) {
  std::unique_lock lock(lock_);
  depth_ = depth;
  fileLimit_ = fileLimit;
  liveFragments_ = liveFragments;
  configuredModelName_ = dataModelName;
  sourceTimeout_ = sourceTimeout;
  blocked_ = depth == 0 || fileLimit == 0;
  // Has to follow the change of blocked_, from which the listed flag is worked out.
  noteListedLocked();
}

// Lets one client at a time push to the resource. An id of -1 means the place is free, and each
// accepted fragment renews the holder's time.
bool StorageResource::acceptSource(int64_t clientId) {
  std::unique_lock lock(lock_);
  auto now = clock_->steadyNow();
  if (currentSource_ == -1 || currentSource_ == clientId) {
    currentSource_ = clientId;
    sourceLastSeen_ = now;
    return true;
  }
  // Silence is cut to whole seconds and must exceed the timeout. With a timeout of 10, a silence
  // of 10.9 s counts as 10 and the newcomer is refused; from 11 s on it takes over.
  auto silence = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sourceLastSeen_).count() /
                 1000000000;
  // A refused client does not touch sourceLastSeen_, or its repeated attempts would keep a dead
  // source in place.
  if (silence <= sourceTimeout_) return false;
  LOG_WARN << "Source " << currentSource_ << " timed out for resource " << rid_
           << ", replacing with " << clientId;
  currentSource_ = clientId;
  sourceLastSeen_ = now;
  return true;
}

void StorageResource::releaseSource(int64_t clientId) {
  std::unique_lock lock(lock_);
  // A client that was replaced after a timeout may still report its end later; that must not free
  // the place of its successor.
  if (currentSource_ != clientId) return;
  currentSource_ = -1;
  sourceLastSeen_ = clock_->steadyNow();
}

std::string StorageResource::chooseModelName(const ::resource::Fragment& fragment) const {
  return configuredModelName_.empty() ? fragment.nameSuffix : configuredModelName_;
}

std::string StorageResource::resolveModelName(const std::string& modelName) const {
  // An item keeps the model it is filed into: resolve an empty or unknown name to the
  // default model's name once, here.
  auto model = manager_ ? manager_->find(modelName) : nullptr;
  // Without a manager, or when it finds no model, the name is kept as given.
  return model ? model->name() : modelName;
}

// Returns false when an item with that start second already exists: emplace then keeps the old
// item and drops the new one.
bool StorageResource::makeItemLocked(uint64_t startTime, const std::string& modelName) {
  auto item = std::make_shared<ResourceItem>(startTime, manager_, resolveModelName(modelName), rid_,
                                             false, clock_);
  const bool made = items_.emplace(startTime, std::move(item)).second;
  lastItemTime_ = startTime;
  // Left alone on a collision, so that a closed item is not reopened by a fragment falling into
  // its own start second.
  if (made) newestItemClosed_ = false;
  noteListedLocked();
  return made;
}

// Decides whether a fragment joins the newest item or begins another; addEntry then files into
// whatever item is newest. Streams fragments pass through here too and can begin an item.
void StorageResource::prepareEntry(const ::resource::Fragment& fragment) {
  std::unique_lock lock(lock_);
  if (blocked_) return;
  // Behind the track's newest entry: never stored (addEntry), so it begins no item either.
  if (fragment.duration != 0 && FilingRule::behindNewest(fragment, lastEntryLocked(fragment.trackId).entry.get())) {
    return;
  }
  // Items are keyed by whole seconds: a syncTime of 12345678 gives 1234.
  const uint64_t t = fragment.syncTime / 10000;
  const std::string model = chooseModelName(fragment);
  if (items_.empty()) {
    LOG_DEBUG << rid_ << " : Creating initial entry fo time = " << t;
    makeItemLocked(t, model);
  } else {
    uint32_t& last = lastSequence_[static_cast<uint8_t>(fragment.trackId & 0xFF)];
    // An item whose data model is configured no more (the stand-in used while no model
    // could be made, replaced by a reload) takes nothing: new content starts a new item.
    const ItemPtr& newest = items_.rbegin()->second;
    const bool usable = newest && newest->dataModel();
    // Fragments of one pushed number stay together; a media fragment numbered 0 has no
    // number to share (each is a segment of its own, numbered on by addEntry).
    const bool sameNumber = fragment.sequenceNum == last && (fragment.sequenceNum != 0 || fragment.duration == 0);
    // A shared number outweighs a closed item, the time limit and a changed model, so a group is
    // not split across items. Otherwise all three must allow staying. With file limit 600 and an
    // item begun at 1000, a fragment at 1600 stays and one at 1601 begins a new item.
    const bool stay = usable && (sameNumber ||
                                 (!newestItemClosed_ &&
                                  (t <= lastItemTime_ || t - lastItemTime_ <= fileLimit_) &&  // no overflow
                                  (lastModelName_.empty() || lastModelName_ == model)));
    if (!stay) {
      LOG_DEBUG << rid_ << " : Creating new entry for time = " << t << " (" << last
                << "!=" << fragment.sequenceNum << ")";
      makeItemLocked(t, model);
    }
  }
  // Written only now, because the decision above compares with the previous number through the
  // reference last.
  lastSequence_[static_cast<uint8_t>(fragment.trackId & 0xFF)] = fragment.sequenceNum;
  lastModelName_ = model;
}

namespace {

// Scale of syncTime, the same 10000 by which the item keys are derived.
constexpr uint64_t kTicksPerSecond = 10000;

}  // namespace

// Identifies the streams item that applies to a time by its start second, so addEntry can see by
// comparing two values whether the stream information changed. An empty optional keeps "none"
// distinct from second 0. The empty check must come first, since the lookup result is
// dereferenced.
std::optional<uint64_t> StorageResource::initTimeLocked(uint64_t time) const {
  if (streamsItems_.empty()) return std::nullopt;
  bool beforeFirst = false;
  return streamsItemAtLocked(time / kTicksPerSecond, beforeFirst)->first;
}

// Searches backwards, because the newest item may have been begun just now and hold nothing of
// this track yet. The item is returned with the entry, as the caller needs its groups. Both are
// null when the track has no entry at all.
StorageResource::LastEntry StorageResource::lastEntryLocked(uint16_t track) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (!it->second) continue;
    if (EntryPtr last = it->second->getLastEntry(track)) return {it->second, std::move(last)};
  }
  return {};
}

// Asks only the newest item, as new fragments are filed into no other. False when there is none.
bool StorageResource::newestGroupHeldLocked(uint16_t track) const {
  if (items_.empty() || !items_.rbegin()->second) return false;
  return rule_.held(track, items_.rbegin()->second->newestGroups());
}

// Works in two stages: under the lock it decides on the number and counts the fragment as filed,
// then it stores the data without the lock. Returns the number, or 0 if the fragment was not
// stored.
uint32_t StorageResource::addEntry(const ::resource::Fragment& fragment) {
  ItemPtr item;
  std::shared_ptr<ResourceEntry> entry;
  uint32_t media = 0;
  {
    std::unique_lock lock(lock_);
    if (blocked_) {
      rule_.refuseBlocked();
      return 0;
    }
    // Covers a call without a prepareEntry before it, or items that went away between the two
    // locked sections.
    if (items_.empty()) {
      LOG_DEBUG << "Info : items for rId = " << fragment.rid
                << " has not been not created -> create it.";
      auto newItem = std::make_shared<ResourceItem>(fragment.syncTime / 10000, manager_,
                                                    resolveModelName(chooseModelName(fragment)),
                                                    rid_, false, clock_);
      items_.emplace(fragment.syncTime / 10000, std::move(newItem));
      noteListedLocked();
    }
    if (!items_.rbegin()->second) {
      LOG_WARN << "items for rId = " << fragment.rid << " is nullptr.";
      return 0;
    }
    // The entry only borrows the fragment to copy its fields and take a weak reference
    // to the payload.
    std::shared_ptr<::resource::Fragment> borrowed(std::shared_ptr<void>(), const_cast<::resource::Fragment*>(&fragment));
    entry = std::make_shared<ResourceEntry>(borrowed);

    LastEntry last = lastEntryLocked(fragment.trackId);
    FilingRule::Stored stored;
    stored.last = last.entry;
    // Nothing is stored on this path; the rule's answer is passed on as it is.
    if (FilingRule::behindNewest(fragment, last.entry.get())) {
      // The rule needs what is stored at the fragment's time, and maybe its bytes: read without
      // the lock (they may have to be read back from the data model).
      LastEntry same;
      // Goes from the newest item back and gives up at the first one that has an entry at or
      // before the fragment's time, instead of walking through the whole archive.
      for (auto it = items_.rbegin(); it != items_.rend() && !same.entry; ++it) {
        if (!it->second) continue;
        if (EntryPtr e = it->second->entryAt(fragment.trackId, fragment.syncTime)) same = {it->second, std::move(e)};
        else if (it->second->hasEntryAtOrBefore(fragment.trackId, fragment.syncTime)) break;
      }
      lock.unlock();
      stored.atItsTime = same.entry;
      // The cheap comparison comes first, so bytes are loaded only when the stored entry could be
      // the same fragment. The pointers in same keep item and entry alive if the cleaner removes
      // them from the map while the lock is open.
      if (same.entry && FilingRule::mayBeSame(fragment, *same.entry)) {
        DataList bytes;
        same.item->loadEntryData(fragment.trackId, {same.entry}, bytes);
        if (!bytes.empty()) stored.atItsTimeBytes = bytes.front().load();
      }
      // rule_ is consulted under the lock, as in the other branches, so it is taken again before
      // deciding.
      lock.lock();
      return rule_.decide(fragment, stored);
    }
    if (last.entry) {
      stored.newInit = initTimeLocked(fragment.syncTime) != initTimeLocked(last.entry->syncTime);
      stored.lastItem = last.item->newestGroups();
    }
    const ItemPtr& newest = items_.rbegin()->second;
    // Reuses the groups already fetched if the track's last entry lives in the newest item.
    // Without a last entry, last.item is null and cannot match, so the newest item is asked.
    stored.newestItem = newest == last.item ? stored.lastItem : newest->newestGroups();
    // Counts as filed from now on (under the lock): no lookup may take the group it joins as
    // whole before it is stored.
    media = rule_.decide(fragment, stored);
    if (media == 0) return 0;

    if (fragment.data) {
      // The entry refers to the payload only weakly; this list keeps the newest ones in memory.
      // With liveFragments_ 20 the 21st push drops the first. It trims in a loop because a reload
      // may lower the limit: from 50 to 20, the next push drops 31 of 51.
      auto& live = liveLists_[fragment.trackId];
      live.push_back(fragment.data);
      while (live.size() > static_cast<uint32_t>(liveFragments_)) live.pop_front();
    }
    // The number comes from the rule and can differ from the one pushed, so it replaces what the
    // entry copied from the fragment.
    entry->sequence = media;
    item = items_.rbegin()->second;
  }
  // Done without the lock, so lookups and other calls need not wait for the storing. A failure is
  // reported as 0, just like a refusal.
  if (!item->addEntry(fragment.trackId, fragment.data, entry)) return 0;
  return media;
}

bool StorageResource::addStreamsItem(::resource::Fragment& fragment) {
  StreamsItemPtr target;
  StreamPtr stream;
  {
    std::unique_lock lock(lock_);
    if (fragment.duration != 0 || blocked_) return false;
    const uint64_t t = fragment.syncTime / 10000;
    // Stream information arriving within kStreamsGroupSeconds of the newest group joins it, so the
    // tracks of one start end up in one streams item. Only a strictly later time opens another.
    if (streamsItems_.empty() || newestStreamsTime_ + kStreamsGroupSeconds < t) {
      LOG_DEBUG << "Creating new stream item for " << fragment.rid;
      auto item = std::make_shared<ResourceStreamsItem>(
          t, manager_, resolveModelName(chooseModelName(fragment)), rid_, false);
      newestStreamsTime_ = t;
      streamsItems_.emplace(t, std::move(item));
    }
    std::vector<uint8_t> bytes;
    // Moves the bytes instead of copying them, which is why the fragment is not const; it has no
    // data from here on, even if making the media information fails.
    if (fragment.data) bytes = std::move(*fragment.data);
    fragment.data.reset();
    // A throwing constructor ends here with false and does not reach the receiver that pushed the
    // fragment.
    try {
      stream = std::make_shared<ResourceStream>(fragment.trackId,
                                                std::make_shared<::resource::MediaInfo>(std::move(bytes)));
    } catch (const std::exception& e) {
      LOG_DEBUG << "Can't make media information for " << rid_ << " track " << fragment.trackId
                << ": " << e.what();
      return false;
    }
    target = streamsItems_.rbegin()->second;
    if (!target) {
      LOG_WARN << "items for rId = " << fragment.rid << " is nullptr.";
      return false;
    }
  }
  target->addStream(stream);
  return true;
}

// Rebuilds both maps from the start times the model lists: the first set gives streams items, the
// second media items. A null model counts as nothing to do and returns true.
bool StorageResource::indexFromDataModel(const std::shared_ptr<storage::DataModel>& model) {
  if (!model) return true;
  auto sets = model->selectResourceEntries(rid_);
  size_t inits = 0;
  size_t indexes = 0;
  for (uint64_t time : sets.first) {
    // Caught for each time separately, so one that cannot be indexed is logged and the others
    // still get in.
    try {
      auto item = std::make_shared<ResourceStreamsItem>(time, manager_, model->name(), rid_, true);
      std::unique_lock lock(lock_);
      newestStreamsTime_ = time;
      streamsItems_.emplace(time, std::move(item));
      ++inits;
    } catch (const std::exception& e) {
      LOG_DEBUG << "Can't index streams item " << time << " of " << rid_ << ": " << e.what();
    }
  }
  for (uint64_t time : sets.second) {
    try {
      auto item = std::make_shared<ResourceItem>(time, manager_, model->name(), rid_, true, clock_);
      // Taken anew for each item and only after it is constructed, so other users of the resource
      // get their turn during a long indexing run. An item already present at that second stays.
      std::unique_lock lock(lock_);
      items_.emplace(time, std::move(item));
      noteListedLocked();
      ++indexes;
    } catch (const std::exception& e) {
      LOG_DEBUG << "Can't index item " << time << " of " << rid_ << ": " << e.what();
    }
  }
  LOG_DEBUG << rid_ << " : finish indexing, total indexes:" << indexes << ", total inits: " << inits;
  return true;
}

// Takes the item out of the map under the lock and deletes its data afterwards. From the erase on
// no lookup finds it, while a reader that already has the pointer keeps the object.
bool StorageResource::removeOldestItem(bool keepLast) {
  ItemPtr oldest;
  {
    std::unique_lock lock(lock_);
    if (items_.empty() || (keepLast && items_.size() == 1)) return false;
    oldest = items_.begin()->second;
    items_.erase(items_.begin());
    noteListedLocked();
  }
  if (oldest) oldest->remove();
  return true;
}

bool StorageResource::removeOldestItemInModel(const std::shared_ptr<storage::DataModel>& model) {
  ItemPtr oldest;
  {
    std::unique_lock lock(lock_);
    // The last item is the one fragments are being filed into, so it is not given up for space;
    // closeOnlyItemInModel deals with that case.
    if (items_.size() < 2) return false;
    oldest = items_.begin()->second;
    if (!oldest || !model || oldest->getDataModelName() != model->name()) return false;
    items_.erase(items_.begin());
    noteListedLocked();
  }
  oldest->remove();
  return true;
}

// Removes nothing: it only sets the flag that makes prepareEntry begin a new item at the next new
// number. A second call returns false, so one closing is reported once. A blocked resource is left
// out because no fragment would follow.
bool StorageResource::closeOnlyItemInModel(const std::shared_ptr<storage::DataModel>& model) {
  std::unique_lock lock(lock_);
  if (items_.size() != 1 || newestItemClosed_ || blocked_) return false;
  const ItemPtr& only = items_.begin()->second;
  if (!only || !model || only->getDataModelName() != model->name()) return false;
  newestItemClosed_ = true;
  return true;
}

// A streams item is needed until the next one starts at or before the oldest media item. With
// streams at 100, 500 and 900 and the oldest item at 600, the one at 100 goes (500 <= 600) and the
// one at 500 stays (900 > 600). Without media items there is nothing to compare with, and all
// stay.
void StorageResource::dropStaleStreamsItems() {
  std::vector<StreamsItemPtr> stale;
  {
    std::unique_lock lock(lock_);
    if (!items_.empty() && streamsItems_.size() >= 2) {
      const uint64_t oldestItemTime = items_.begin()->first;
      while (streamsItems_.size() >= 2 && std::next(streamsItems_.begin())->first <= oldestItemTime) {
        stale.push_back(streamsItems_.begin()->second);
        streamsItems_.erase(streamsItems_.begin());
      }
    }
  }
  // Deletes after the lock is released, as in removeOldestItem.
  for (auto& item : stale) {
    if (item) item->remove();
  }
}

void StorageResource::collectItems(std::multimap<int64_t, ItemPtr>& out) const {
  std::map<uint64_t, ItemPtr> copy;
  {
    std::shared_lock lock(lock_);
    copy = items_;
  }
  // The newest item is still being filled and keeps its index; a sole item is not exempt. Only the
  // copy is changed here, not items_.
  if (copy.size() >= 2) copy.erase(std::prev(copy.end()));
  for (auto& [time, item] : copy) {
    if (!item || !item->unloadable()) continue;
    int64_t lastUse = item->getLastUse();
    // Keyed by last use, so indexPass gets the longest idle items first across all resources. An
    // item whose last use is 0 is no candidate.
    if (lastUse != 0) out.emplace(lastUse, item);
  }
}

size_t StorageResource::itemCount() const {
  std::shared_lock lock(lock_);
  return items_.size();
}

size_t StorageResource::streamsItemCount() const {
  std::shared_lock lock(lock_);
  return streamsItems_.size();
}

// The name chosen for the latest fragment, before it was resolved to a model;
// configuredDataModelName gives the setting instead.
std::string StorageResource::dataModelName() const {
  std::shared_lock lock(lock_);
  return lastModelName_;
}

ItemPtr StorageResource::newestItem() const {
  std::shared_lock lock(lock_);
  return items_.empty() ? nullptr : items_.rbegin()->second;
}

StreamsItemPtr StorageResource::newestStreamsItem() const {
  std::shared_lock lock(lock_);
  return streamsItems_.empty() ? nullptr : streamsItems_.rbegin()->second;
}

// Uses the same test as removeOldestItem, so with equal keepLast a null here means that a removal
// would be refused too.
ItemPtr StorageResource::oldestItem(bool keepLast) const {
  std::shared_lock lock(lock_);
  if (items_.empty() || (keepLast && items_.size() == 1)) return nullptr;
  return items_.begin()->second;
}

ItemPtr StorageResource::secondItem() const {
  std::shared_lock lock(lock_);
  if (items_.size() < 2) return nullptr;
  return std::next(items_.begin())->second;
}

// Copies the pointers in time order, so the caller can go through them without holding the lock.
std::vector<ItemPtr> StorageResource::items() const {
  std::shared_lock lock(lock_);
  std::vector<ItemPtr> out;
  out.reserve(items_.size());
  for (auto& [time, item] : items_) out.push_back(item);
  return out;
}

uint64_t StorageResource::depth() const {
  std::shared_lock lock(lock_);
  return depth_;
}

uint64_t StorageResource::fileLimit() const {
  std::shared_lock lock(lock_);
  return fileLimit_;
}

int32_t StorageResource::liveFragments() const {
  std::shared_lock lock(lock_);
  return liveFragments_;
}

int32_t StorageResource::sourceTimeout() const {
  std::shared_lock lock(lock_);
  return sourceTimeout_;
}

// Returned by value, since update may overwrite the string as soon as the lock is released.
std::string StorageResource::configuredDataModelName() const {
  std::shared_lock lock(lock_);
  return configuredModelName_;
}

bool StorageResource::blocked() const {
  std::shared_lock lock(lock_);
  return blocked_;
}

// Read without the lock so that the list answer does not wait for filing. Relaxed order is enough,
// as no other data is read on the strength of this flag.
bool StorageResource::listed() const { return listed_.load(std::memory_order_relaxed); }

// Must be called under the exclusive lock after each change of blocked_ or of whether items_ is
// empty, or the list answer would show an outdated state.
void StorageResource::noteListedLocked() { listed_.store(!blocked_ && !items_.empty(), std::memory_order_relaxed); }

int64_t StorageResource::currentSource() const {
  std::shared_lock lock(lock_);
  return currentSource_;
}

uint64_t StorageResource::newestStreamsTime() const {
  std::shared_lock lock(lock_);
  return newestStreamsTime_;
}

}  // namespace chunkvault::resource
