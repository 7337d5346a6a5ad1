#pragma once
// The segment records of resources and the stored data of their segments: asks a resource's
// storage server ("/time" for records, "/data" for bytes) on the worker pool, groups the
// entries of the requested tracks into one manifest::SegmentRecord per sequence and keeps
// recently used records in an LRU, so that a record's built outputs (muxed, encrypted
// segments) are reused by the next request for the same segment.
//
//   cache::SegmentCache cache(storages, statistics, 1000);
//   cache.getSegmentsForTime(resource, {1, 2}, 0, 4, [](auto records) { ... }, pending);
//
// Every call ends in exactly one call of its callback: at once on the calling thread, or on
// the worker-pool thread that did the work. `pending` is called where work is handed off.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/statistics/statistics_api.h"
#include "edgecast/src/hls/segment_record.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/resource/storage_manager.h"

namespace edgecast::cache {

class SegmentCache {
 public:
  using Record = std::shared_ptr<manifest::SegmentRecord>;
  using Records = std::list<Record>;
  using TrackData = std::unordered_map<uint32_t, std::vector<char>>;
  using RecordsCallback = std::function<void(std::optional<Records>)>;
  using DataCallback = std::function<void(std::optional<Record>, std::shared_ptr<TrackData>&)>;
  using InitCallback = std::function<void(std::optional<std::shared_ptr<std::vector<char>>>)>;
  using Pending = std::function<void()>;

  SegmentCache(std::shared_ptr<storage::StorageManager> storages,
               std::shared_ptr<statistics::StatisticsApi> statistics, uint64_t capacity);
  ~SegmentCache();
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;

  void clear();
  void setCapacity(uint64_t capacity);

  // Records of `count` segments from `time` (1/10000 s; 0 = the newest), grouped by
  // sequence with the first track as main track. Empty optional: no storage or a failed
  // query; empty list: no data.
  void getSegmentsForTime(const std::shared_ptr<resource::MediaResource>& resource,
                          const std::list<uint32_t>& trackIds, uint64_t time, uint32_t count,
                          const RecordsCallback& callback, const Pending& pending);

  // The record holding `time` for the first track and, unless the record already keeps an
  // output of `type`, each track's bytes (init segment then fragment; fragment alone for
  // WebVtt).
  void getBinarySegmentDataForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                   const manifest::SegmentRecord::BinaryType& type,
                                   const std::list<uint32_t>& trackIds, uint64_t time,
                                   const DataCallback& callback, const Pending& pending);

  // A track's init segment (ftyp, moov) at `time`; nothing cached.
  void getMp4InitSegmentDataForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                    uint32_t trackId, uint64_t time, const InitCallback& callback,
                                    const Pending& pending);

 private:
  struct State;
  std::shared_ptr<State> state;
};

}  // namespace edgecast::cache
