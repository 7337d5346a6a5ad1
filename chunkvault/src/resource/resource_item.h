#pragma once
// One item of a stored resource: the fragments of every track filed from its start
// time on into one entry directory of a data model (fragment bytes plus one index
// record each), and their entries in memory ordered by sync time. Idle items drop
// their entries and rebuild them from the data model's index on first use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "chunkvault/src/resource/clock.h"
#include "chunkvault/src/resource/filing_rule.h"
#include "chunkvault/src/resource/resource_entry.h"
#include "chunkvault/src/storage/data_model.h"

namespace chunkvault::storage {
class DataModelManager;
}  // namespace chunkvault::storage

namespace chunkvault::resource {

using EntryPtr = std::shared_ptr<ResourceEntry>;
using EntryList = std::list<EntryPtr>;
using DataPtr = std::shared_ptr<std::vector<uint8_t>>;

// Where one entry's bytes are: held in memory, or a stretch of a data model's file (sent
// from there without being read in).
struct EntryData {
  DataPtr bytes;
  storage::FragmentFile file;

  uint64_t size() const { return bytes ? bytes->size() : file.size; }
  // The bytes themselves, read from the file when not in memory; empty when that fails.
  DataPtr load() const;
};
using DataList = std::list<EntryData>;
using TrackEntries = std::map<uint64_t, EntryPtr>;  // sync time -> entry

// Thrown by a lookup that needs an item's index from disk while an IndexLoadsRefused lives
// on its thread; nothing was changed. The storage API answers lookups on its I/O threads
// this way and hands the ones that need a disk read to threads that may block.
class IndexOnDisk : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While alive, item indexes and streams items (init data) on disk are not loaded on this
// thread: IndexOnDisk instead.
class IndexLoadsRefused {
 public:
  // Throws IndexOnDisk naming `what` when one is alive on this thread.
  static void check(const std::string& what);
  // Whether one is alive on this thread.
  static bool active();

 public:

  IndexLoadsRefused();
  ~IndexLoadsRefused();
  IndexLoadsRefused(const IndexLoadsRefused&) = delete;
  IndexLoadsRefused& operator=(const IndexLoadsRefused&) = delete;

 private:
  bool before_;
};

class ResourceItem {
 public:
  using Entries = std::unordered_map<uint32_t, TrackEntries>;

  // dataModelName is the name of the model the item's content lives in; the storage
  // resource passes the name the model answered to when the item was made, so a later
  // change of the default model never redirects the item (see dataModel()).
  ResourceItem(uint64_t startTime, std::shared_ptr<storage::DataModelManager> manager,
               std::string dataModelName, std::string rid, bool unloaded,
               std::shared_ptr<Clock> clock = systemClock());
  ~ResourceItem();

  // How many items of the process have their index on disk only.
  static std::atomic<int64_t>& unloadedIndexes();

  ResourceItem(const ResourceItem&) = delete;
  ResourceItem& operator=(const ResourceItem&) = delete;

  // Appends the fragment bytes and the index record to the data model and files the
  // entry. False, with nothing filed and no index record written, when the data model
  // refuses the bytes.
  bool addEntry(uint32_t track, const DataPtr& data, const EntryPtr& entry);

  EntryPtr getLastEntry(uint32_t track);
  uint64_t getLastTime(uint32_t track);
  uint64_t getFirstTime(uint32_t track);
  // The syncTime of the track's oldest entry; empty when the item holds none (no Warning).
  // An unloaded item answers without loading its index when it can: from what it held when
  // it was unloaded, or, never loaded yet, when its data model tells that the track has no
  // index records. Does not count as a use of the item.
  std::optional<uint64_t> trackStart(uint32_t track);
  // Whether the track has an entry whose syncTime is not above `time` (as trackStart).
  bool hasEntryAtOrBefore(uint32_t track, uint64_t time);
  // The syncTime of an entry the item holds of the track, its oldest when the entries are in
  // memory or were when it was unloaded; for an item never loaded, that of the first record
  // of the track's index store, read alone (index records are written in filing order, so it
  // is the oldest but for a source whose times went back). Empty when the item holds none.
  // Loads the index only where the model cannot read a record alone. Does not count as a use.
  std::optional<uint64_t> firstFiledTime(uint32_t track);
  // Per track, its newest group (the run of its newest entries with one sequence): what the
  // resource's filing rule decides on (filing_rule.h).
  NewestGroups newestGroups();
  // The track's entry filed under exactly this syncTime; empty when there is none.
  EntryPtr entryAt(uint32_t track, uint64_t syncTime);
  Entries getEntries();
  // A copy of one track's entries (empty when the track has none).
  TrackEntries getTrackEntries(uint32_t track);
  size_t entryCount(uint32_t track);

  // Visits the track's entries from the newest to the oldest under the item's mutex
  // until visit answers false. Answers false when visit stopped the walk.
  bool walkBackward(uint32_t track, const std::function<bool(const ResourceEntry&)>& visit);

  float collectByDuration(uint32_t track, uint64_t time, uint64_t duration, EntryList& out);
  // holdLastRun: the track's last run may still grow (the filing rule holds the newest group of
  // the resource's newest item back) and is left out.
  uint32_t collectBySequence(uint32_t track, uint32_t count, uint64_t time, bool holdLastRun,
                             EntryList& out);
  // Appends where the bytes of each entry are to out: memory when they are still held,
  // else the data model's file when it has one, else read from the data model (without
  // holding the item's mutex). An entry whose bytes can't be found is left out.
  void loadEntryData(uint32_t track, const EntryList& entries, DataList& out);

  // What the statistics show of one track: the number of entries and the newest one.
  struct TrackSummary {
    uint64_t count = 0;
    EntryPtr last;
    uint64_t first = 0;  // syncTime of the oldest entry
  };
  // Per track, from the entries in memory or, for an unloaded item, from what they were
  // when it was unloaded (nothing for an item never loaded). Never loads the index and
  // does not count as a use of the item.
  std::map<uint32_t, TrackSummary> summary();

  void remove();
  // Drops the entries from memory; they are rebuilt from the data model's index on the
  // next use. Does nothing for an item whose model keeps no index (see unloadable).
  void unloadIndex();
  // False when the item's model keeps no index to rebuild the entries from.
  bool unloadable() const;

  std::unordered_map<uint32_t, float> getDelays();
  std::string getDataModelName() const { return dataModelName_; }
  int64_t getLastUse();
  bool isUnloaded();
  uint64_t startTime() const { return startTime_; }
  const std::string& rid() const { return rid_; }

  // The item's data model, or empty when no model of that name is configured any more.
  std::shared_ptr<storage::DataModel> dataModel() const;

 private:
  void loadLocked();
  static NewestGroup newestGroupOf(const TrackEntries& list);

  const uint64_t startTime_;
  const std::shared_ptr<storage::DataModelManager> manager_;
  const std::string dataModelName_;
  const std::string rid_;
  const std::shared_ptr<Clock> clock_;

  std::mutex mutex_;
  bool unloaded_;
  int64_t lastUse_ = 0;
  Entries entries_;
  std::map<uint32_t, TrackSummary> unloadedSummary_;
  // unloadedSummary_ tells which tracks the unloaded item holds (it was unloaded after a
  // load; false for an item made unloaded at start-up until its first load).
  bool summaryKept_ = false;
  // Tracks the data model told this never loaded item to have no index records of.
  std::set<uint32_t> absentTracks_;
  // Per track, the syncTime of the first index record of this never loaded item (see
  // firstFiledTime).
  std::map<uint32_t, uint64_t> firstRecordTimes_;
  std::unordered_map<uint32_t, float> delays_;
};

}  // namespace chunkvault::resource
