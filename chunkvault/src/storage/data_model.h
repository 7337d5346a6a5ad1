#pragma once
// The back end in which chunkvault keeps what it receives: per resource id (rid) and sync
// time (whole seconds since 1970) the init segments of a streams item, and the fragment data
// and index records of every track of a resource item. Implementations: FileDataModel,
// MemoryDataModel and FakeDataModel. Every operation may be called from several threads at
// once; implementations need no lock of the caller's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace chunkvault::storage {

using Bytes = std::vector<unsigned char>;
// Sync times of one rid: first those of its streams items, second those of its resource items.
using SyncTimeSets = std::pair<std::set<uint64_t>, std::set<uint64_t>>;
using TrackBytes = std::unordered_map<uint32_t, Bytes>;

// A stretch of an open file that holds a fragment's bytes, to send them without reading
// them in. The descriptor stays open while keeper is held; fd is -1 for "no file".
struct FragmentFile {
  std::shared_ptr<const void> keeper;
  int fd = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
};

class DataModel {
 public:
  explicit DataModel(std::string name) : modelName(std::move(name)) {}
  virtual ~DataModel() = default;
  DataModel(const DataModel&) = delete;
  DataModel& operator=(const DataModel&) = delete;

  // The configuration "id" the model was made from ("fake" for the fake model).
  const std::string& name() const { return modelName; }

  // Set by the owner right after construction, before the model is shared: called (from
  // any thread) when a write failed for lack of space, so that old content can go at once.
  void onSpaceShortage(std::function<void()> handler) { spaceShortage = std::move(handler); }

  virtual bool isGood() const = 0;
  // Why the model is not usable, for the log; empty when it is or when it cannot tell.
  virtual std::string whyNotGood() const { return {}; }
  virtual bool isOverCapacity() const = 0;
  // Fills total and used bytes and answers true; false (outputs untouched) without figures.
  virtual bool getSpace(uint64_t& total, uint64_t& used) const = 0;
  // "file", "memory" or "fake".
  virtual std::string type() const = 0;
  // Storage directory of a file model, empty for the others.
  virtual std::string path() const = 0;
  // Whether an item's entries can be rebuilt from this model's index records once dropped
  // from memory; a model that keeps no index (memory) answers false, and its items keep
  // their entries for as long as the items live.
  virtual bool keepsIndex() const { return true; }
  virtual std::set<std::string> selectResourceNames() = 0;
  virtual SyncTimeSets selectResourceEntries(const std::string& rid) = 0;
  virtual TrackBytes loadInitFragmentsForSyncTime(const std::string& rid, uint64_t syncTime) const = 0;
  // Per track the whole index store: every appendIndex byte string joined in call order.
  virtual TrackBytes loadStreamsIndexesForSyncTime(const std::string& rid, uint64_t syncTime) const = 0;
  // Whether the item's index store holds anything for the track, told without reading it
  // (a file model looks at the size of the track's index file); empty when the model cannot
  // tell that way. Lets a lookup pass over an unloaded item without loading its index.
  virtual std::optional<bool> holdsIndexOf(const std::string& rid, uint64_t syncTime, uint32_t trackId) const {
    (void)rid, (void)syncTime, (void)trackId;
    return std::nullopt;
  }
  // The first bytes of the track's index store, at most maxBytes of them, read without the
  // rest (a file model reads the head of the track's index file); empty when the model cannot
  // read them that way. Tells a lookup when an unloaded item's entries of a track begin.
  virtual std::optional<Bytes> readIndexHead(const std::string& rid, uint64_t syncTime, uint32_t trackId,
                                             size_t maxBytes) const {
    (void)rid, (void)syncTime, (void)trackId, (void)maxBytes;
    return std::nullopt;
  }
  // Stores the track's init segment of the streams item, replacing an earlier one.
  virtual bool writeInit(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) = 0;
  // Fills out with exactly size bytes stored under offset; false (out untouched) otherwise.
  virtual bool readFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId, uint64_t offset,
                            uint32_t size, Bytes& out) = 0;
  // Where the size bytes stored under offset lie in an open file; fd -1 when the model
  // keeps no files (memory, fake) or the file does not hold them.
  virtual FragmentFile fragmentFile(const std::string& rid, uint64_t syncTime, uint32_t trackId, uint64_t offset,
                                    uint32_t size) {
    (void)rid, (void)syncTime, (void)trackId, (void)offset, (void)size;
    return {};
  }
  // Appends the bytes to the track's fragment store; the offset readFragment finds them
  // under, or -1 when nothing was stored.
  virtual int64_t appendFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId,
                                 const Bytes& bytes) = 0;
  // Appends index bytes to the track's index store; negative on failure.
  virtual int64_t appendIndex(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) = 0;
  virtual bool removeInits(const std::string& rid, uint64_t syncTime) = 0;
  virtual bool removeFragments(const std::string& rid, uint64_t syncTime) = 0;
  // Bytes in the track's fragment store when the offsets are byte positions (file model),
  // so index records pointing past the data can be refused; -1 when unknown or meaningless.
  virtual int64_t fragmentStoreSize(const std::string& rid, uint64_t syncTime, uint32_t trackId) const = 0;

 protected:
  void reportSpaceShortage() const {
    if (spaceShortage) spaceShortage();
  }

 private:
  const std::string modelName;
  std::function<void()> spaceShortage;
};

}  // namespace chunkvault::storage
