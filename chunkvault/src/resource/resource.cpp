#include "chunkvault/src/resource/resource.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <sstream>
#include <mutex>

#include "common/logger.h"
#include "chunkvault/src/storage/data_model_manager.h"

namespace chunkvault::resource {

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
      configuredModelName_(std::move(dataModelName)) {}

void StorageResource::update(uint64_t depth, uint64_t fileLimit, int32_t liveFragments,
                             const std::string& dataModelName, int32_t sourceTimeout) {
  std::unique_lock lock(lock_);
  depth_ = depth;
  fileLimit_ = fileLimit;
  liveFragments_ = liveFragments;
  configuredModelName_ = dataModelName;
  sourceTimeout_ = sourceTimeout;
  blocked_ = depth == 0 || fileLimit == 0;
  noteListedLocked();
}

bool StorageResource::acceptSource(int64_t clientId) {
  std::unique_lock lock(lock_);
  auto now = clock_->steadyNow();
  if (currentSource_ == -1 || currentSource_ == clientId) {
    currentSource_ = clientId;
    sourceLastSeen_ = now;
    return true;
  }
  auto silence = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sourceLastSeen_).count() /
                 1000000000;
  if (silence <= sourceTimeout_) return false;
  LOG_WARN << "Source " << currentSource_ << " timed out for resource " << rid_
           << ", replacing with " << clientId;
  currentSource_ = clientId;
  sourceLastSeen_ = now;
  return true;
}

void StorageResource::releaseSource(int64_t clientId) {
  std::unique_lock lock(lock_);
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
  return model ? model->name() : modelName;
}

bool StorageResource::makeItemLocked(uint64_t startTime, const std::string& modelName) {
  auto item = std::make_shared<ResourceItem>(startTime, manager_, resolveModelName(modelName), rid_,
                                             false, clock_);
  const bool made = items_.emplace(startTime, std::move(item)).second;
  lastItemTime_ = startTime;
  if (made) newestItemClosed_ = false;
  noteListedLocked();
  return made;
}

void StorageResource::prepareEntry(const ::resource::Fragment& fragment) {
  std::unique_lock lock(lock_);
  if (blocked_) return;
  if (fragment.duration != 0) {
    // At or before the track's newest entry: addEntry refuses it (sent again, or time gone
    // back), and it must not begin an item either.
    const LastEntry last = lastEntryLocked(fragment.trackId);
    if (last.entry && fragment.syncTime <= last.entry->syncTime) return;
  }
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
  lastSequence_[static_cast<uint8_t>(fragment.trackId & 0xFF)] = fragment.sequenceNum;
  lastModelName_ = model;
}

namespace {

// The highest number a stored entry takes: an edge keeps the one above for itself, and
// nothing is numbered past it (no number wraps).
constexpr uint32_t kHighestNumber = std::numeric_limits<uint32_t>::max() - 1;
// A track's first number leaves at least this many below kHighestNumber (about a year of
// one-second segments).
constexpr uint32_t kFirstNumberRoom = uint32_t{1} << 25;
constexpr uint64_t kTicksPerSecond = 10000;
constexpr auto kNumbersWarningPeriod = std::chrono::minutes(1);

}  // namespace

std::optional<uint64_t> StorageResource::initTimeLocked(uint64_t time) const {
  if (streamsItems_.empty()) return std::nullopt;
  bool beforeFirst = false;
  return streamsItemAtLocked(time / kTicksPerSecond, beforeFirst)->first;
}

std::optional<std::string> StorageResource::dueLineLocked(HeldLines& lines, const std::string& text,
                                                        const char* since) {
  const auto now = clock_->steadyNow();
  if (lines.told && now - lines.toldAt < kNumbersWarningPeriod) {
    ++lines.held;
    LOG_DEBUG << text;
    return std::nullopt;
  }
  std::string line = text;
  if (lines.held > 0) line += " (" + std::to_string(lines.held) + " more such fragments since " + since + ")";
  lines.told = true;
  lines.toldAt = now;
  lines.held = 0;
  return line;
}

StorageResource::LastEntry StorageResource::lastEntryLocked(uint16_t track) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (!it->second) continue;
    if (EntryPtr last = it->second->getLastEntry(track)) return {it->second, std::move(last)};
  }
  return {};
}

bool StorageResource::sealedLocked(int32_t session, uint32_t pushed) const {
  return pushed != 0 && std::find(sealed_.begin(), sealed_.end(), std::make_pair(session, pushed)) != sealed_.end();
}

void StorageResource::sealLocked(int32_t session, uint32_t pushed) {
  if (pushed == 0 || sealedLocked(session, pushed)) return;
  sealed_.emplace_back(session, pushed);
  while (sealed_.size() > kSealedKept) sealed_.pop_front();
}

uint32_t StorageResource::numberLocked(const ::resource::Fragment& fragment, const LastEntry& found) {
  const uint16_t trackId = fragment.trackId;
  const uint32_t pushed = fragment.sequenceNum;
  const EntryPtr& last = found.entry;
  auto [slot, unseen] = pushedNumbers_.try_emplace(trackId);
  PushedNumbers& track = slot->second;
  // What was pushed before is known only for a track seen since this process began.
  const bool known = !unseen;
  // The track's usual segment length: the median of its newest ones.
  uint64_t usual = last ? last->duration : fragment.duration;
  if (track.durationCount > 0) {
    const size_t n = std::min(track.durationCount, PushedNumbers::kDurations);
    std::array<uint64_t, PushedNumbers::kDurations> sorted = track.durations;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2),
                     sorted.begin() + static_cast<std::ptrdiff_t>(n));
    usual = sorted[n / 2];
  }
  std::ostringstream where;
  where << "res: " << rid_ << " track: " << trackId;

  uint32_t number = 0;
  if (!last || last->sequence == 0) {
    // The track's first segment: its pushed number, so that storages fed alike begin alike.
    if (pushed != 0 && pushed <= kHighestNumber - kFirstNumberRoom) {
      number = pushed;
      LOG_INFO << "New session for " << where.str() << " without stored entries: media sequence from " << number;
    } else {
      number = 1;
      std::ostringstream text;
      text << "Pushed media sequence " << pushed << " of " << where.str()
           << " at " << fragment.syncTime << " cannot begin a numbering (0, or too near the highest number): "
           << "stored as 1";
      if (auto line = dueLineLocked(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
    }
  } else {
    const uint32_t stored = last->sequence;
    if (stored >= kHighestNumber) {
      LOG_ERROR << "Media sequence of " << where.str() << " has reached the highest number " << stored
                << ": fragment at " << fragment.syncTime << " (pushed " << pushed << ") not filed";
      return 0;
    }
    const uint64_t end = last->syncTime + last->duration;
    // A new init segment in force is a new source session as edges see it (they tell
    // sessions by init time); another pushing session id alone is a new pusher.
    const bool newInit = initTimeLocked(fragment.syncTime) != initTimeLocked(last->syncTime);
    const bool newSession = (known && fragment.sessionId != track.session) || newInit;
    const uint64_t tolerance = std::max<uint64_t>(usual / 2, 1);
    const bool meets = fragment.syncTime <= end || fragment.syncTime - end <= tolerance;
    // How far a pushed number may move on in the time since the last segment began: one
    // number a second (a grid of one second is the finest an ingest cuts on; a number a
    // segment where segments are shorter), and two more.
    const uint64_t since = fragment.syncTime > last->syncTime ? fragment.syncTime - last->syncTime : 0;
    const uint64_t room = since / std::clamp<uint64_t>(usual, 1, kTicksPerSecond) + 2;
    const uint32_t reference = known ? track.pushed : stored;
    const bool forward = pushed > reference;
    const bool fits = forward && pushed - reference <= room;
    // Kept: the numbers followed the pushed ones so far (after a restart of this storage: the
    // pushed number goes on from the stored one as the time allows), across a stretch nothing
    // was stored for inside one source session, which another storage may hold. A new source
    // session (a new init) numbers on from the last one: a restart leaves nothing for anyone
    // to fill, and an edge that lists both sides numbers on over it just so.
    // Where the rest of a segment listed before it came was numbered on (below), the pushed
    // numbers after it of that session are kept as far on as that, on every track alike.
    int64_t kept = pushed;
    if (renumbered_.set && !newInit && fragment.sessionId == renumbered_.session && pushed > renumbered_.pushed) {
      kept += int64_t{renumbered_.number} - int64_t{renumbered_.pushed};
    }
    const bool keep = !meets && !newInit && fits && (!known || track.followed) && kept > int64_t{stored} &&
                      kept <= int64_t{kHighestNumber};
    // A further fragment of the last segment: its number again, where it continues it.
    bool further = known && !newSession && meets && pushed != 0 && pushed == track.pushed &&
                   fragment.syncTime >= last->syncTime;
    // Unless that segment is out already (listed, and so read and announced as it was): what
    // comes for it later is a segment of its own, numbered on, so that no listed segment ever
    // changes.
    const bool lateRest = further && found.item && found.item->newestGroupReleased(trackId);
    if (lateRest) {
      further = false;
      sealLocked(fragment.sessionId, pushed);
    }
    number = further ? stored : keep ? static_cast<uint32_t>(kept) : stored + 1;
    if (lateRest) {
      renumbered_ = {true, fragment.sessionId, pushed, number};
      std::ostringstream text;
      text << "Fragment of " << where.str() << " at " << fragment.syncTime << " (pushed " << pushed
           << ") comes after its segment " << stored << " was listed: stored as " << number
           << ", a segment of its own (the listed one stays as it was)";
      if (auto line = dueLineLocked(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
    } else if (!further && lateForListedLocked(fragment, number)) {
      // The track's part of a segment that was listed without it (a sound that comes after its
      // picture was listed): refused, so the listed segment keeps its bytes, and the track's
      // next segment lines up with the others'.
      sealLocked(fragment.sessionId, pushed);
      std::ostringstream text;
      text << "Fragment of " << where.str() << " at " << fragment.syncTime << " (pushed " << pushed
           << ") belongs to segment " << number << ", which was listed without it: not stored";
      if (auto line = dueLineLocked(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
      track.pushed = pushed;
      track.session = fragment.sessionId;
      return 0;
    }
    if (meets && known && !newSession && fits && pushed - reference > 1 && !further && !track.skipReported) {
      track.skipReported = true;
      LOG_WARN << "Numbers pushed for " << where.str() << " skip from " << reference << " to " << pushed
               << " where its segments meet: stored as " << number
               << ". The source's keyframes come further apart than the ingest's target duration: this storage "
                  "numbers on over such skips, and storages fed by several ingests of the source no longer "
                  "number alike (said once for this track)";
    }
    if (newSession) {
      LOG_INFO << "Session changed for " << where.str() << ": media sequence " << number
               << (keep ? " as pushed" : " numbered on") << ", last: " << stored << ", received: " << pushed;
    }
    // Numbers a pusher must not send: a new session may start its numbers over, but
    // nothing jumps further than the time allows, and within a session nothing goes back,
    // repeats or is 0.
    const bool faulty =
        !lateRest && (pushed == 0 || (known && ((forward && !fits) || (!newSession && !forward && !further))));
    if (faulty) {
      std::ostringstream text;
      text << "Pushed media sequence " << pushed << " of " << where.str() << " at " << fragment.syncTime;
      if (pushed == 0) {
        text << " is 0";
      } else if (forward) {
        text << " jumps further than " << room << " past " << reference << " in "
             << since / kTicksPerSecond << " s";
      } else if (pushed == reference) {
        text << " repeats the last one";
      } else {
        text << " goes back from " << reference;
      }
      text << ": stored as " << number << " after " << stored;
      if (auto line = dueLineLocked(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
    }
  }
  track.pushed = pushed;
  track.session = fragment.sessionId;
  track.followed = number == pushed;
  if (renumbered_.set && fragment.sessionId == renumbered_.session && pushed >= renumbered_.pushed) {
    // Numbered on past a listed segment's rest: following as moved on.
    track.followed = int64_t{number} == int64_t{pushed} + int64_t{renumbered_.number} - int64_t{renumbered_.pushed};
  }
  track.durations[track.durationCount % PushedNumbers::kDurations] = fragment.duration;
  ++track.durationCount;
  return number;
}

uint32_t StorageResource::addEntry(const ::resource::Fragment& fragment) {
  ItemPtr item;
  std::shared_ptr<ResourceEntry> entry;
  uint32_t media = 0;
  {
    std::unique_lock lock(lock_);
    if (blocked_) {
      lock.unlock();
      LOG_WARN << "Skipped entry for " << rid_ << " because resource is blocked.";
      return 0;
    }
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
    if (last.entry && fragment.syncTime <= last.entry->syncTime) {
      // At or before the track's newest entry: sent again (a pusher that reconnects sends
      // what it had not seen acknowledged), or time gone back. What is stored stays.
      LastEntry same;
      for (auto it = items_.rbegin(); it != items_.rend() && !same.entry; ++it) {
        if (!it->second) continue;
        if (EntryPtr e = it->second->entryAt(fragment.trackId, fragment.syncTime)) same = {it->second, std::move(e)};
        else if (it->second->hasEntryAtOrBefore(fragment.trackId, fragment.syncTime)) break;
      }
      lock.unlock();
      refuseStoredTime(fragment, same);
      return 0;
    }
    media = numberLocked(fragment, last);
    if (media == 0) return 0;
    // Counts as filed from now on: no lookup may take the group it joins as out before it is.
    items_.rbegin()->second->noteFiling(fragment.trackId);

    if (fragment.data) {
      auto& live = liveLists_[fragment.trackId];
      live.push_back(fragment.data);
      while (live.size() > static_cast<uint32_t>(liveFragments_)) live.pop_front();
    }
    entry->sequence = media;
    item = items_.rbegin()->second;
  }
  if (!item->addEntry(fragment.trackId, fragment.data, entry)) return 0;
  return media;
}

void StorageResource::refuseStoredTime(const ::resource::Fragment& fragment, const LastEntry& same) {
  bool identical = false;
  if (same.entry && same.entry->duration == fragment.duration &&
      same.entry->dataSize == (fragment.data ? fragment.data->size() : 0)) {
    // Compared without the resource's lock: the stored bytes may have to be read back.
    DataList stored;
    same.item->loadEntryData(fragment.trackId, {same.entry}, stored);
    const DataPtr bytes = stored.empty() ? nullptr : stored.front().load();
    identical = bytes && (fragment.data ? *bytes == *fragment.data : bytes->empty());
  }
  std::ostringstream text;
  text << "Fragment of res: " << rid_ << " track: " << fragment.trackId << " at " << fragment.syncTime << " (pushed "
       << fragment.sequenceNum << ")";
  if (identical) {
    text << " was stored before as " << same.entry->sequence << ": not stored twice";
  } else if (same.entry) {
    text << " was stored before as " << same.entry->sequence
         << " with other bytes or another duration: not stored, the stored one stays";
  } else {
    text << " goes back into what the track holds: not stored";
  }
  std::unique_lock lock(lock_);
  PushedNumbers& track = pushedNumbers_[fragment.trackId];
  if (identical) {
    // A pusher sending again what it had not seen acknowledged does nothing wrong.
    if (auto line = dueLineLocked(track.resentLines, text.str(), "the last such line")) LOG_INFO << *line;
  } else {
    if (auto line = dueLineLocked(track.numberWarnings, text.str(), "the last Warning")) LOG_WARN << *line;
  }
}

bool StorageResource::lateForListedLocked(const ::resource::Fragment& fragment, uint32_t number) const {
  if (sealedLocked(fragment.sessionId, fragment.sequenceNum)) return true;
  const ItemPtr& newest = items_.rbegin()->second;
  return newest && newest->otherTrackReleased(fragment.trackId, number);
}

bool StorageResource::addStreamsItem(::resource::Fragment& fragment) {
  StreamsItemPtr target;
  StreamPtr stream;
  {
    std::unique_lock lock(lock_);
    if (fragment.duration != 0 || blocked_) return false;
    const uint64_t t = fragment.syncTime / 10000;
    if (streamsItems_.empty() || newestStreamsTime_ + kStreamsGroupSeconds < t) {
      LOG_DEBUG << "Creating new stream item for " << fragment.rid;
      auto item = std::make_shared<ResourceStreamsItem>(
          t, manager_, resolveModelName(chooseModelName(fragment)), rid_, false);
      newestStreamsTime_ = t;
      streamsItems_.emplace(t, std::move(item));
    }
    std::vector<uint8_t> bytes;
    if (fragment.data) bytes = std::move(*fragment.data);
    fragment.data.reset();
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

bool StorageResource::indexFromDataModel(const std::shared_ptr<storage::DataModel>& model) {
  if (!model) return true;
  auto sets = model->selectResourceEntries(rid_);
  size_t inits = 0;
  size_t indexes = 0;
  for (uint64_t time : sets.first) {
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
    if (items_.size() < 2) return false;
    oldest = items_.begin()->second;
    if (!oldest || !model || oldest->getDataModelName() != model->name()) return false;
    items_.erase(items_.begin());
    noteListedLocked();
  }
  oldest->remove();
  return true;
}

bool StorageResource::closeOnlyItemInModel(const std::shared_ptr<storage::DataModel>& model) {
  std::unique_lock lock(lock_);
  if (items_.size() != 1 || newestItemClosed_ || blocked_) return false;
  const ItemPtr& only = items_.begin()->second;
  if (!only || !model || only->getDataModelName() != model->name()) return false;
  newestItemClosed_ = true;
  return true;
}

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
  if (copy.size() >= 2) copy.erase(std::prev(copy.end()));
  for (auto& [time, item] : copy) {
    if (!item || !item->unloadable()) continue;
    int64_t lastUse = item->getLastUse();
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

std::string StorageResource::configuredDataModelName() const {
  std::shared_lock lock(lock_);
  return configuredModelName_;
}

bool StorageResource::blocked() const {
  std::shared_lock lock(lock_);
  return blocked_;
}

bool StorageResource::listed() const { return listed_.load(std::memory_order_relaxed); }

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
