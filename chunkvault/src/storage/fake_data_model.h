/*
 * Each override ignores its arguments and returns a fixed refusal or an empty value. No state is
 * kept beyond the name handed to the base class, so calls may come in any order.
 */
#pragma once
// The default model when no configured model could be made: stores nothing, and every
// read, write and append fails, so nothing is filed or announced that was not stored.

#include "chunkvault/src/storage/data_model.h"

namespace chunkvault::storage {

class FakeDataModel : public DataModel {
 public:
  FakeDataModel() : DataModel("fake") {}
  // Lets the instance carry a name of the caller's choosing, while type() still answers "fake".
  explicit FakeDataModel(std::string name) : DataModel(std::move(name)) {}

  bool isGood() const override { return false; }
  bool isOverCapacity() const override { return false; }
  // Leaves both output arguments untouched, so a caller must check the result before reading them.
  bool getSpace(uint64_t&, uint64_t&) const override { return false; }
  std::string type() const override { return "fake"; }
  std::string path() const override { return {}; }
  std::set<std::string> selectResourceNames() override { return {}; }
  SyncTimeSets selectResourceEntries(const std::string&) override { return {}; }
  TrackBytes loadInitFragmentsForSyncTime(const std::string&, uint64_t) const override { return {}; }
  TrackBytes loadStreamsIndexesForSyncTime(const std::string&, uint64_t) const override { return {}; }
  bool writeInit(const std::string&, uint64_t, uint32_t, const Bytes&) override { return false; }
  bool readFragment(const std::string&, uint64_t, uint32_t, uint64_t, uint32_t, Bytes&) override { return false; }
  // -1 and not 0, because 0 is a valid position: the first fragment of a track in MemoryDataModel
  // gets it.
  int64_t appendFragment(const std::string&, uint64_t, uint32_t, const Bytes&) override { return -1; }
  int64_t appendIndex(const std::string&, uint64_t, uint32_t, const Bytes&) override { return -1; }
  bool removeInits(const std::string&, uint64_t) override { return false; }
  bool removeFragments(const std::string&, uint64_t) override { return false; }
  // -1 means failure here; in FileDataModel 0 stands for a track that has no fragment file yet.
  int64_t fragmentStoreSize(const std::string&, uint64_t, uint32_t) const override { return -1; }
};

}  // namespace chunkvault::storage
