#pragma once
// The "file" data model: a directory tree below one storage directory.
//
//   {directory}/{rid}/{T}.init/{track}.init   init segment of a streams item
//   {directory}/{rid}/{T}/{track}.fmp4        fragments of a resource item, back to back
//   {directory}/{rid}/{T}/{track}.index       its framed index records
//
// {T} is the sync time as "%Y-%m-%d-%H-%M-%S" in UTC, {track} the track id in decimal. This
// layout is what archives hold: keep it. Resource ids that are not one safe path component
// (see isSafeName) are refused by every operation before any path is made.

#include <memory>
#include <string>

#include "chunkvault/src/storage/data_model.h"
#include "chunkvault/src/storage/open_file_cache.h"

namespace chunkvault::storage {

class FileDataModel : public DataModel {
 public:
  static constexpr double kDefaultMaxFill = 0.95;
  static constexpr uint32_t kDefaultFdLimit = 200;

  // fillPercent 0..100 sets the maximum fill (0 turns the check off), anything else 0.95;
  // fdLimit 1..99999 bounds the open files, anything else gives 200.
  FileDataModel(const std::string& id, const std::string& path, int32_t fillPercent, uint64_t fdLimit);
  ~FileDataModel() override;

  bool isGood() const override;
  std::string whyNotGood() const override;
  bool isOverCapacity() const override;
  bool getSpace(uint64_t& total, uint64_t& used) const override;
  std::string type() const override { return "file"; }
  std::string path() const override { return directory; }
  std::set<std::string> selectResourceNames() override;
  SyncTimeSets selectResourceEntries(const std::string& rid) override;
  TrackBytes loadInitFragmentsForSyncTime(const std::string& rid, uint64_t syncTime) const override;
  TrackBytes loadStreamsIndexesForSyncTime(const std::string& rid, uint64_t syncTime) const override;
  bool writeInit(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) override;
  bool readFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId, uint64_t offset, uint32_t size,
                    Bytes& out) override;
  FragmentFile fragmentFile(const std::string& rid, uint64_t syncTime, uint32_t trackId, uint64_t offset,
                            uint32_t size) override;
  int64_t appendFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) override;
  int64_t appendIndex(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) override;
  bool removeInits(const std::string& rid, uint64_t syncTime) override;
  bool removeFragments(const std::string& rid, uint64_t syncTime) override;
  int64_t fragmentStoreSize(const std::string& rid, uint64_t syncTime, uint32_t trackId) const override;
  std::optional<bool> holdsIndexOf(const std::string& rid, uint64_t syncTime, uint32_t trackId) const override;
  std::optional<Bytes> readIndexHead(const std::string& rid, uint64_t syncTime, uint32_t trackId,
                                     size_t maxBytes) const override;

  double maxFill() const { return maxFillFraction; }
  uint32_t fdLimit() const { return openFileLimit; }

  // "%Y-%m-%d-%H-%M-%S" of the sync time in UTC; empty when it is not 19 characters.
  static std::string timeName(uint64_t syncTime);

 private:
  // {directory}/{rid}/{T} plus suffix and "/", or empty (with a Warning) for a refused rid or
  // a time that has no 19-character name.
  std::string itemDirectory(const std::string& rid, uint64_t syncTime, const char* suffix) const;
  bool prepareDirectory(const std::string& dir) const;
  int64_t append(const std::string& file, const Bytes& bytes, bool index);
  // The open fragment file of the track when it holds size bytes from offset, else empty
  // (logged).
  std::shared_ptr<SharedFile> fragmentStretch(const std::string& rid, uint64_t syncTime, uint32_t trackId,
                                              uint64_t offset, uint32_t size);

  std::string directory;
  std::unique_ptr<OpenFileCache> openFiles;
  double maxFillFraction = kDefaultMaxFill;
  uint32_t openFileLimit = kDefaultFdLimit;
};

}  // namespace chunkvault::storage
