// Reading the tree back (start-up indexing and lazy loads of unloaded items).
#include "chunkvault/src/storage/directory_scan.h"
#include "chunkvault/src/storage/file_data_model.h"

namespace chunkvault::storage {

std::set<std::string> FileDataModel::selectResourceNames() { return scanResourceNames(directory); }

// The scan gets the raw rid, not a path from itemDirectory, so both sides must agree on the
// directory layout.
SyncTimeSets FileDataModel::selectResourceEntries(const std::string& rid) {
  return scanResourceEntries(directory, rid);
}

TrackBytes FileDataModel::loadInitFragmentsForSyncTime(const std::string& rid, uint64_t syncTime) const {
  return scanInitFragments(directory, rid, syncTime);
}

// Reads without openFiles, as the other scans do; sync time goes in as a number, not as its time
// name.
TrackBytes FileDataModel::loadStreamsIndexesForSyncTime(const std::string& rid, uint64_t syncTime) const {
  return scanStreamIndexes(directory, rid, syncTime);
}

}  // namespace chunkvault::storage
