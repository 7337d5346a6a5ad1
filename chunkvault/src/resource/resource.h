#pragma once
// One stored resource: its items (media fragments per start time), its streams items
// (init segments per start time), the source that may feed it, the media sequence it
// gives to stored fragments, the newest payloads of each track kept in memory, and the
// time lookups and answer documents of the storage HTTP API.

#include <array>
#include <atomic>
#include <chrono>
#include <bitset>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunkvault/src/resource/clock.h"
#include "chunkvault/src/resource/filing_rule.h"
#include "chunkvault/src/resource/resource_item.h"
#include "chunkvault/src/resource/resource_stream.h"
#include "chunkvault/src/resource/time_answer_text.h"
#include "transport/resource/fragment.h"

namespace chunkvault::storage {
class DataModel;
class DataModelManager;
}  // namespace chunkvault::storage

namespace chunkvault::resource {

using ItemPtr = std::shared_ptr<ResourceItem>;

// The init stream in force for a track at a time and the track's entries, ascending.
struct StreamEntries {
  StreamPtr stream;
  EntryList entries;
};

using TracksEntries = std::unordered_map<uint16_t, EntryList>;

class StorageResource {
 public:
  static constexpr int32_t kDefaultSourceTimeout = 30;
  // Init segments arriving within this many seconds of the newest streams item join it.
  static constexpr uint64_t kStreamsGroupSeconds = 3;

  StorageResource(std::shared_ptr<storage::DataModelManager> manager, std::string rid,
                  uint64_t depth, uint64_t fileLimit, int32_t liveFragments,
                  std::string dataModelName, std::shared_ptr<Clock> clock = systemClock());

  StorageResource(const StorageResource&) = delete;
  StorageResource& operator=(const StorageResource&) = delete;

  // ---- filing ----
  void update(uint64_t depth, uint64_t fileLimit, int32_t liveFragments,
              const std::string& dataModelName, int32_t sourceTimeout);
  // Whether the push connection clientId may feed the resource now.
  bool acceptSource(int64_t clientId);
  void releaseSource(int64_t clientId);
  // Chooses the item the fragment goes to, beginning a new one when due.
  void prepareEntry(const ::resource::Fragment& fragment);
  // Files an init segment (duration 0); its payload is moved out of the fragment.
  bool addStreamsItem(::resource::Fragment& fragment);
  // Files a media fragment. Answers the media sequence given to the stored entry, or 0
  // when nothing was filed (blocked resource, the data model refused the bytes, or the filing
  // rule refused it: see filing_rule.h for what is stored, under which number, and why a
  // fragment is refused): only a non-zero answer is announced (and forwarded).
  uint32_t addEntry(const ::resource::Fragment& fragment);
  // Start-up: makes unloaded items and streams items for what the model holds.
  bool indexFromDataModel(const std::shared_ptr<storage::DataModel>& model);

  // ---- cleaning ----
  bool removeOldestItem(bool keepLast);
  // Removes the oldest item when it is not the resource's only item and its content lives
  // in the given model. Used by the cleaner's capacity pass.
  bool removeOldestItemInModel(const std::shared_ptr<storage::DataModel>& model);
  // Closes the resource's only item when its content lives in the given model: the next
  // change of sequence begins a new item, whatever file_limit says, so that the closed
  // one can then be removed. Answers whether the item was closed by this call. Used by the
  // capacity pass when a full model holds nothing else it could remove.
  bool closeOnlyItemInModel(const std::shared_ptr<storage::DataModel>& model);
  void dropStaleStreamsItems();
  // Every item used since it was made or loaded, by last use, except the newest of two or
  // more items.
  void collectItems(std::multimap<int64_t, ItemPtr>& out) const;

  // ---- accessors ----
  size_t itemCount() const;
  size_t streamsItemCount() const;
  std::string dataModelName() const;
  ItemPtr newestItem() const;
  StreamsItemPtr newestStreamsItem() const;
  ItemPtr oldestItem(bool keepLast) const;
  ItemPtr secondItem() const;
  std::vector<ItemPtr> items() const;
  const std::string& rid() const { return rid_; }
  uint64_t depth() const;
  uint64_t fileLimit() const;
  int32_t liveFragments() const;
  int32_t sourceTimeout() const;
  std::string configuredDataModelName() const;
  bool blocked() const;
  // Not blocked and holding at least one item: what "/list" shows.
  bool listed() const;
  int64_t currentSource() const;
  uint64_t newestStreamsTime() const;

  // ---- lookups ----
  // Entries of one track for a time (0 = live) by duration or by sequence groups. With
  // data, the bytes of every entry found are appended to it in entry order; they are read
  // after the resource lock is released.
  StreamEntries getEntriesForTime(uint16_t track, bool roundSequence, uint32_t roundCount,
                                  uint64_t time, uint64_t duration, DataList* data = nullptr);
  // The same for several tracks; one live start (of the lowest track) serves all. Empty,
  // or holding every requested track.
  TracksEntries getTracksEntriesForTime(const std::set<uint16_t>& tracks, bool roundSequence,
                                        uint32_t roundCount, uint64_t time, uint64_t duration,
                                        DataList* data = nullptr);
  StreamsItemPtr findStreamsItem(uint64_t time) const;
  // The start time (whole seconds) of the init data in force at each of the given times
  // (1/10000 s, ascending or not): the newest streams item that starts at or before the
  // time, else the oldest one. Empty optionals when the resource has no streams item.
  std::vector<std::optional<uint64_t>> initTimesAt(const std::vector<uint64_t>& times) const;
  // The same rule from a copy of the streams items' start times taken once (a few per
  // source session), for answers of many entries: no list of times, one lock.
  class InitTimes {
   public:
    std::optional<uint64_t> at(uint64_t time) const;

   private:
    friend class StorageResource;
    // (item key in seconds, its start time; empty for an item that is not there)
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> starts_;
  };
  InitTimes initTimes() const;
  // The "/mediainfo" answer document (compact JSON and a line feed).
  std::string getMediaInfo(uint64_t time) const;

  // Start time of a live request in 1/10000 s, 0 when there is none.
  uint64_t liveStartTime(uint16_t track, uint64_t duration, uint32_t roundCount) const;
  StreamPtr streamForTime(uint16_t track, uint64_t time) const;

 private:
  using StreamsItems = std::map<uint64_t, StreamsItemPtr>;
  // Under lock_, with at least one item: the item in force at `seconds` (the newest that
  // starts at or before it), else the oldest, with beforeFirst set.
  StreamsItems::const_iterator streamsItemAtLocked(uint64_t seconds, bool& beforeFirst) const;
  struct Slice {
    ItemPtr item;
    EntryList entries;
  };

  // Answers whether the item was made (an item of that start time may be there already).
  bool makeItemLocked(uint64_t startTime, const std::string& modelName);
  std::string resolveModelName(const std::string& modelName) const;
  std::string chooseModelName(const ::resource::Fragment& fragment) const;
  // Needs the shared lock. Fills slices with the entries per item, in order.
  void entriesInRangeLocked(uint16_t track, bool roundSequence, uint32_t roundCount,
                            uint64_t time, uint64_t duration, std::vector<Slice>& slices) const;
  static EntryList joinSlices(std::vector<Slice>& slices, uint16_t track, DataList* data);
  uint64_t liveStartTimeLocked(uint16_t track, uint64_t duration, uint32_t roundCount) const;
  void noteListedLocked();
  // A lookup of a track the resource holds nothing of (any client may name any track): the
  // first one of each track is a Warning, later ones are Debug lines, so requests cannot
  // fill the log.
  void reportMissingTrack(uint16_t track, const std::string& text) const;

  const std::shared_ptr<storage::DataModelManager> manager_;
  const std::string rid_;
  const std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex lock_;
  bool blocked_;
  // !blocked_ && !items_.empty(), kept by every change of either (under the lock), so
  // that "/list" reads it without taking the lock of each resource.
  std::atomic<bool> listed_{false};
  uint64_t lastItemTime_ = 0;
  // The newest item takes no new sequence any more (see closeOnlyItemInModel).
  bool newestItemClosed_ = false;
  uint64_t newestStreamsTime_ = 0;
  uint64_t depth_;
  uint64_t fileLimit_;
  int32_t liveFragments_;
  std::string configuredModelName_;
  std::unordered_map<uint8_t, uint32_t> lastSequence_;
  std::map<uint64_t, ItemPtr> items_;
  StreamsItems streamsItems_;
  // A track's newest entry and the item holding it.
  struct LastEntry {
    ItemPtr item;
    EntryPtr entry;
  };
  LastEntry lastEntryLocked(uint16_t track) const;
  // Whether lookups hold the track's newest group back (it lies in the newest item and may
  // still grow; see filing_rule.h). Needs the lock.
  bool newestGroupHeldLocked(uint16_t track) const;
  // Under lock_: the start time (seconds) of the init segments in force at `time`
  // (1/10000 s), as "/time" answers give it; empty without streams items.
  std::optional<uint64_t> initTimeLocked(uint64_t time) const;
  // Decides what each media fragment is (under lock_).
  FilingRule rule_;
  std::string lastModelName_;
  std::unordered_map<uint16_t, std::list<DataPtr>> liveLists_;
  int64_t currentSource_ = -1;
  std::chrono::steady_clock::time_point sourceLastSeen_{};
  int32_t sourceTimeout_ = kDefaultSourceTimeout;
  // The tracks reportMissingTrack has warned about (one bit per track id), made at the first.
  mutable std::mutex missingTracksLock_;
  mutable std::unique_ptr<std::bitset<65536>> missingTracksReported_;
};

using ResourcePtr = std::shared_ptr<StorageResource>;

// The "/time" answers (compact JSON and a line feed, or no text when nothing was found),
// written in blocks that go out as they are (time_answer_text.h). checkpoint is called
// once, after the lookup and before the document is written.
TimeAnswerText timeAnswerForTrack(StorageResource& resource, uint16_t track, bool roundSequence,
                                  uint32_t roundCount, uint64_t time, uint64_t duration,
                                  const std::function<void()>& checkpoint = {});
TimeAnswerText timeAnswerForTracks(StorageResource& resource, const std::set<uint16_t>& tracks,
                                   bool roundSequence, uint32_t roundCount, uint64_t time,
                                   uint64_t duration, const std::function<void()>& checkpoint = {});
// The same answers in one string ("" when nothing was found).
std::string timeResponseForTrack(StorageResource& resource, uint16_t track, bool roundSequence,
                                 uint32_t roundCount, uint64_t time, uint64_t duration,
                                 const std::function<void()>& checkpoint = {});
std::string timeResponseForTracks(StorageResource& resource, const std::set<uint16_t>& tracks,
                                  bool roundSequence, uint32_t roundCount, uint64_t time,
                                  uint64_t duration, const std::function<void()>& checkpoint = {});

}  // namespace chunkvault::resource
