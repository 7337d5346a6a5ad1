#include "edgecast/src/cache/segment_cache.h"

namespace edgecast::cache {

struct SegmentCache::State {
  std::shared_ptr<storage::StorageManager> storages;
  std::shared_ptr<statistics::StatisticsApi> statistics;
  uint64_t capacity = 0;
};

SegmentCache::SegmentCache(std::shared_ptr<storage::StorageManager> storages,
                           std::shared_ptr<statistics::StatisticsApi> statistics, uint64_t capacity)
    : state(std::make_shared<State>(State{std::move(storages), std::move(statistics), capacity})) {}

SegmentCache::~SegmentCache() = default;

void SegmentCache::clear() {}

void SegmentCache::setCapacity(uint64_t capacity) { state->capacity = capacity; }

void SegmentCache::getSegmentsForTime(const std::shared_ptr<resource::MediaResource>&, const std::list<uint32_t>&,
                                      uint64_t, uint32_t, const RecordsCallback& callback, const Pending&) {
  callback(std::nullopt);
}

void SegmentCache::getBinarySegmentDataForTime(const std::shared_ptr<resource::MediaResource>&,
                                               const manifest::SegmentRecord::BinaryType&, const std::list<uint32_t>&,
                                               uint64_t, const DataCallback& callback, const Pending&) {
  std::shared_ptr<TrackData> none;
  callback(std::nullopt, none);
}

void SegmentCache::getMp4InitSegmentDataForTime(const std::shared_ptr<resource::MediaResource>&, uint32_t, uint64_t,
                                                const InitCallback& callback, const Pending&) {
  callback(std::nullopt);
}

}  // namespace edgecast::cache
