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
// A request for a segment output that another request's job is already fetching waits for
// that job and is answered after it, on its thread, from the output it kept.
//
// With several storages (storage::StorageManager::storagesFor) a window is read from the
// serving one; a hole in it (numbers resource::SequenceMap kept for lost segments) is filled
// from another storage that answers, a live window whose serving storage's feed stopped is
// read from a storage whose feed goes on (which then serves the resource), and a record
// remembers its storage, whose bytes are fetched for it. A media segment asked for by its
// time is the one that starts there (within half a segment) on some storage, or none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/statistics/statistics_api.h"
#include "edgecast/src/manifest/segment_record.h"
#include "edgecast/src/resource/resource.h"
#include "edgecast/src/storage/session_history.h"
#include "edgecast/src/storage/storage_manager.h"

namespace edgecast::cache {

class SegmentCache {
 public:
  using Record = std::shared_ptr<manifest::SegmentRecord>;
  using Records = std::list<Record>;
  using TrackData = std::unordered_map<uint32_t, std::vector<char>>;
  using RecordsCallback = std::function<void(std::optional<Records>)>;
  using DataCallback = std::function<void(std::optional<Record>, std::shared_ptr<TrackData>&)>;
  // The bytes of an MPEG-TS segment's tracks (see getSpanSegmentDataForTime).
  struct SpanData {
    TrackData tracks;
    bool leadIn = false;  // the main track has nothing stored before this segment
  };
  using SpanCallback = std::function<void(std::optional<Record>, std::shared_ptr<SpanData>&)>;
  using InitCallback = std::function<void(std::optional<std::shared_ptr<std::vector<char>>>)>;
  using Pending = std::function<void()>;

  SegmentCache(std::shared_ptr<storage::StorageManager> storages,
               std::shared_ptr<statistics::StatisticsApi> statistics, uint64_t capacity);
  ~SegmentCache();
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;

  void clear();
  // Takes effect at the next insertion of a new key; 0 = unbounded.
  void setCapacity(uint64_t capacity);
  // Bounds the bytes of the outputs kept in the cached records (plus a small overhead per
  // record); the least recently used records go first. 0 = unbounded (the default).
  void setByteLimit(uint64_t bytes);
  uint64_t bytesHeld() const;
  // The "segment_cache" collector: "segment_cached" (records held), "segment_cached_bytes"
  // (what they weigh) and "hit_percent" of
  // the lookups since the last collection; the hit and miss counts start again from 0.
  void collectStatistics(boost::property_tree::ptree& tree);

  // "<name>__<track>_<track>_..._<time>": cam1, {1, 2}, 6000 -> "cam1__1_2__6000". Records
  // are cached under the key of the request that fetched their data; requests for the live
  // position (time 0) neither read nor fill the cache, since the live edge moves on.
  static std::string makeMetadataKey(const std::string& name, const std::list<uint32_t>& trackIds, uint64_t time);

  // Records of `count` segments from `time` (1/10000 s; 0 = the newest), grouped by
  // sequence with the first track as main track; entries of a sequence below the first
  // track's first one are left out. Empty optional: no storage or a failed query; empty
  // list: no data. Count 0 answers an empty list at once; count 1 of a cached record
  // answers at once. `sideBefore` (a live window): where a hole of more than
  // SequenceMap::kMaxMissing segments that nothing fills lies among them, the records before
  // it are answered too (SequenceMap::numbers), that hole noted as one nothing fills
  // (SequenceMap::unfilledBefore); otherwise the window begins after it.
  void getSegmentsForTime(const std::shared_ptr<resource::MediaResource>& resource,
                          const std::list<uint32_t>& trackIds, uint64_t time, uint32_t count,
                          const RecordsCallback& callback, const Pending& pending, bool sideBefore = false);

  // A cached record that keeps the output of `type` answers at once on the calling thread.
  // The record holding `time` for the first track and, unless the record already keeps an
  // output of `type`, each track's bytes (init segment then fragment; fragment alone for
  // WebVtt). (no value, no map): no storage answered (none holds the resource now, or every
  // one failed the query or "/data"); (null record, no map): no segment, or no storage that
  // answered holds its bytes; (record, no map): the output is kept in the record; (record,
  // map): the bytes, and the record is cached (not for WebVtt).
  void getBinarySegmentDataForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                   const manifest::SegmentRecord::BinaryType& type,
                                   const std::list<uint32_t>& trackIds, uint64_t time,
                                   const DataCallback& callback, const Pending& pending);

  // The MPEG-TS road: the record holding `time` for the main track (the first id) and,
  // unless the record keeps an output of `type`, the bytes of the segment: the main track's
  // init segment and fragments, and for every other track its init segment and the stored
  // fragments that overlap the main track's span, reaching half a second beyond it on
  // either side, so that the muxer can pick the samples of that span by their own times
  // even where a packager's storage times and media times disagree a little. A track the
  // storage holds nothing of there is left out of the map. `leadIn` is set when the main
  // track has nothing stored before the segment. The answers are those of
  // getBinarySegmentDataForTime.
  void getSpanSegmentDataForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                 const manifest::SegmentRecord::BinaryType& type,
                                 const std::list<uint32_t>& trackIds, uint64_t time,
                                 const SpanCallback& callback, const Pending& pending);

  // A track's init segment (ftyp, moov) at `time`; nothing cached. No value: no storage
  // answered (none holds the resource now, or every one failed); a null pointer: an empty
  // answer. Calls for the same storage key, track and time while one fetches share its fetch
  // and its bytes (one shared vector).
  void getMp4InitSegmentDataForTime(const std::shared_ptr<resource::MediaResource>& resource,
                                    uint32_t trackId, uint64_t time, const InitCallback& callback,
                                    const Pending& pending);

  // What a window of `track` needs to know of the stored time line before it: where the
  // source sessions before the one whose init time is `session` began, as every storage that
  // lists the resource holds them (storage::walkSessions; walking back until a session the
  // resource's windows of the track know, MediaResource::knowsSession; none when `session`
  // is 0), and where the media breaks from `scanFrom` to `scanTo` (storage::findBreaks; not
  // asked when `scanTo` is 0). Runs on the worker pool; no value: no storage answered. The
  // storages are asked at once (storage::readStoredHistory): the answer waits for the one
  // that serves the resource (unless its reads are overdue: then for the next one, see
  // StorageManager::answering), and for each other one at most storage::kOtherStorageWait (not
  // at all for one that did not answer its last request); what one of those tells after the
  // answer goes to `late` (when given), alone, so that later windows count it.
  using HistoryCallback = std::function<void(std::optional<storage::SessionHistory>)>;
  using LateHistoryCallback = std::function<void(storage::SessionHistory)>;
  // `otherWait` bounds the wait for the other storages instead (a read that holds no build up).
  void getStoredHistory(const std::shared_ptr<resource::MediaResource>& resource, uint16_t track, uint64_t session,
                        uint64_t scanFrom, uint64_t scanTo, const HistoryCallback& callback, const Pending& pending,
                        const LateHistoryCallback& late = {},
                        std::chrono::milliseconds otherWait = storage::kOtherStorageWait);
  // Whether every storage configured that may fill a hole has told what it lists (none is
  // away, but for one away for long: storage::StorageManager::everyStorageMayTell): only then
  // can a read of the stored time line tell a hole from one that another storage fills.
  bool everyStorageMayTell() const;

 private:
  struct State;
  // The road of both data calls: a kept output answers at once; otherwise a job on the worker
  // pool finds the record and, unless it keeps the output, has `fetch` (State&, resource,
  // track ids, time, record, reply) get the bytes. A request that may join (every first call)
  // waits for a job already fetching the same output instead of starting its own.
  template <typename Data, typename Fetch>
  static void segmentData(const std::shared_ptr<State>& state, const std::shared_ptr<resource::MediaResource>& resource,
                          manifest::SegmentRecord::BinaryType type, const std::list<uint32_t>& trackIds, uint64_t time,
                          const std::function<void(std::optional<Record>, std::shared_ptr<Data>&)>& callback,
                          const Pending& pending, bool mayJoin, const Fetch& fetch);
  std::shared_ptr<State> state;
};

}  // namespace edgecast::cache
