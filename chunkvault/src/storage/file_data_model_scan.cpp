// Reading the tree back (start-up indexing and lazy loads of unloaded items).
#include "storage/file_data_model.h"

namespace storage {

std::set<std::string> FileDataModel::selectResourceNames() { return {}; }

SyncTimeSets FileDataModel::selectResourceEntries(const std::string&) { return {}; }

TrackBytes FileDataModel::loadInitFragmentsForSyncTime(const std::string&, uint64_t) const { return {}; }

TrackBytes FileDataModel::loadStreamsIndexesForSyncTime(const std::string&, uint64_t) const { return {}; }

}  // namespace storage
