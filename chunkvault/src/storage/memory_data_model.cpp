/*
 * Holds fragments in maps in memory, by resource, sync time, track and chunk number, and compares
 * their total size with a byte limit. Each operation first gets its ResourceData through data()
 * and then locks that resource alone, so the store's mutex is held only for the lookup. The
 * positions that appendFragment returns are chunk numbers, not byte offsets, and readFragment
 * expects them back unchanged.
 */
#include "chunkvault/src/storage/memory_data_model.h"

#include "common/logger.h"

namespace chunkvault::storage {

MemoryDataModel::MemoryDataModel(const std::string& name, int64_t limit)
    : DataModel(name), store(std::make_unique<Store>()), byteLimit(limit >= 0 ? limit : 0) {
  LOG_DEBUG << "Creating memory data model " << name << " with limit: " << limit;
}

MemoryDataModel::~MemoryDataModel() = default;

// An unknown rid gets a new empty entry, even on a read, so the result is never null.
std::shared_ptr<ResourceData> MemoryDataModel::data(const std::string& rid) const {
  std::lock_guard<std::mutex> lock(store->mutex);
  auto& slot = store->resources[rid];
  if (!slot) slot = std::make_shared<ResourceData>();
  return slot;
}

uint64_t MemoryDataModel::storedBytes() const {
  std::vector<std::shared_ptr<ResourceData>> all;
  {
    // Copies the pointers and lets go of the store's lock before locking any resource. Fragments
    // may arrive during the count, so the total is not a snapshot of one moment.
    std::lock_guard<std::mutex> lock(store->mutex);
    for (auto& [rid, d] : store->resources) all.push_back(d);
  }
  uint64_t total = 0;
  for (auto& d : all) {
    std::lock_guard<std::mutex> lock(d->mutex);
    for (auto& [time, tracks] : d->items)
      for (auto& [track, chunks] : tracks)
        for (auto& [n, payload] : chunks) total += payload ? payload->size() : 0;
  }
  return total;
}

void MemoryDataModel::setLimit(int64_t limit) {
  LOG_DEBUG << "Changing limit of memory data model " << name() << " to: " << limit;
  byteLimit = limit >= 0 ? limit : 0;
}

// Limit 0, which negative limits also become, turns the check off. Otherwise reaching the limit is
// enough: with 1000, 999 stored bytes pass and 1000 are over.
bool MemoryDataModel::isOverCapacity() const {
  const int64_t limit = byteLimit.load();
  if (limit == 0) return false;
  const int64_t stored = static_cast<int64_t>(storedBytes());
  LOG_DEBUG << "Free on " << name() << ": " << (limit - stored) << " of:" << limit;
  return limit - stored < 1;
}

bool MemoryDataModel::getSpace(uint64_t& total, uint64_t& used) const {
  total = static_cast<uint64_t>(byteLimit.load());
  used = storedBytes();
  return true;
}

bool MemoryDataModel::readFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId, uint64_t offset,
                                   uint32_t size, Bytes& out) {
  auto d = data(rid);
  std::shared_ptr<std::vector<uint8_t>> payload;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    auto item = d->items.find(syncTime);
    if (item == d->items.end()) return false;
    auto track = item->second.find(trackId);
    if (track == item->second.end()) return false;
    auto chunk = track->second.find(offset);
    if (chunk == track->second.end() || !chunk->second) return false;
    payload = chunk->second;
  }
  // A chunk is read whole or not at all. The shared pointer keeps it alive outside the lock, even
  // if removeFragments erases the item meanwhile.
  if (payload->size() != size) return false;
  out.assign(payload->begin(), payload->end());
  return true;
}

int64_t MemoryDataModel::appendFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId,
                                        const Bytes& bytes) {
  auto payload = std::make_shared<std::vector<uint8_t>>(bytes);
  auto d = data(rid);
  std::lock_guard<std::mutex> lock(d->mutex);
  auto& chunks = d->items[syncTime][trackId];
  // The next number is the current count, so chunks become 0, 1, 2. This holds only while single
  // chunks are not erased; removal takes a whole item.
  const uint64_t n = chunks.size();
  chunks[n] = std::move(payload);
  return static_cast<int64_t>(n);
}

// The index bytes are not kept. The result is the track's chunk count, and a missing item or track
// is created empty.
int64_t MemoryDataModel::appendIndex(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes&) {
  auto d = data(rid);
  std::lock_guard<std::mutex> lock(d->mutex);
  return static_cast<int64_t>(d->items[syncTime][trackId].size());
}

// Succeeds also when nothing was stored for that time.
bool MemoryDataModel::removeFragments(const std::string& rid, uint64_t syncTime) {
  auto d = data(rid);
  std::lock_guard<std::mutex> lock(d->mutex);
  d->items.erase(syncTime);
  return true;
}

}  // namespace chunkvault::storage
