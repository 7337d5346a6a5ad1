// Master playlists and the media information of a resource.
#include "edgecast/src/server/master_playlist_process.h"

#include <algorithm>
#include <exception>
#include <span>
#include <sstream>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/common/answer_once.h"
#include "edgecast/src/common/worker_pool.h"
#include "edgecast/src/muxer/ts_stream_info.h"
#include "transport/resource/time_units.h"

namespace edgecast::server {

namespace {

// The resource holds master playlists and media playlists under one key space, so a new key must
// not collide with either. Media playlist keys carry 118 or 119 in their low bits, and even one
// for track 0 alone comes out as 118 or 119, never 109 or 116.
constexpr uint64_t kFmp4MasterKey = 109;  // 'm'
constexpr uint64_t kTsMasterKey = 116;    // 't'
constexpr uint32_t kRawTrack = 0;          // the one track of a raw transport stream resource

// The records of the window a player gets (`count` segments), for the bit rates. A young
// stream holds fewer whole segments than that, and the storage then answers none: the
// newest one alone is asked for instead, as a master playlist needs only one to be made.
void getWindow(const std::shared_ptr<cache::SegmentCache>& cache, const std::shared_ptr<resource::MediaResource>& resource,
               const std::list<uint32_t>& trackIds, uint64_t time, uint32_t count,
               const cache::SegmentCache::RecordsCallback& callback, const MarkTime& markTime) {
  // markTime may be empty here, so a no-op stands in for it and both storage requests below are
  // handed something callable.
  const cache::SegmentCache::Pending pending = markTime ? markTime : [] {};
  cache->getSegmentsForTime(
      resource, trackIds, time, count,
      [cache, resource, trackIds, time, count, callback, pending](std::optional<cache::SegmentCache::Records> records) {
        // An unset optional is a storage failure and is passed on as it is; only an empty list
        // leads to the second request. With count 5 and two stored segments, the first request
        // gives an empty list and the second asks for one segment. That second answer is final,
        // even if it is empty too.
        if (!records || !records->empty() || count <= 1) return callback(std::move(records));
        cache->getSegmentsForTime(resource, trackIds, time, 1, callback, pending);
      },
      pending);
}

// A live master playlist is held as its media playlists are: while no storage answers, the
// one built before is answered again for as long as they are (a player that starts then
// gets both, rather than variants it cannot open).
MasterPlaylistProcess::MasterCallback holdingLive(const std::shared_ptr<resource::MediaResource>& resource,
                                                  uint64_t cacheKey, MasterPlaylistProcess::MasterCallback callback) {
  // Only an unset result, meaning a storage failure, is replaced. A set optional holding a null
  // pointer means the resource has no data, and it passes through so the player gets NotFound
  // rather than an old playlist.
  return [resource, cacheKey, callback = std::move(callback)](const MasterPlaylistProcess::MasterResult& master,
                                                               bool cached) {
    if (!master) {
      bool first = false;
      // The cast gives null when nothing is kept under the key, and the original failure then goes
      // on to the callback. The flag set by this call limits the warning, so it is not logged for
      // every request while the storage is down.
      auto kept = std::dynamic_pointer_cast<const manifest::MasterManifest>(resource->getLastBuilt(cacheKey, first));
      if (kept) {
        if (first)
          LOG_WARN << "Storage does not answer for resource " << resource->getName()
                   << ": the live master playlist built before is answered again until it does";
        return callback(kept, true);
      }
    }
    callback(master, cached);
  };
}

// Stores a live master playlist in the playlist cache and keeps it for the hold.
void keepLive(const std::shared_ptr<resource::MediaResource>& resource, uint64_t cacheKey,
              const std::shared_ptr<const manifest::MasterManifest>& master, unsigned lifetime, double targetSeconds,
              uint64_t holdSeconds) {
  // The two copies have different readers: make() looks up the cached one before any storage work,
  // while holdingLive() asks for the last built one only after a storage failure. Both must be
  // stored under the same key.
  resource->putCachedObject(cacheKey, master, lifetime);
  resource->keepLastBuilt(cacheKey, master, staleKeepSeconds(targetSeconds, holdSeconds));
}

}  // namespace

// The work runs on a pool thread with its own copy of the request and a share of the resource. The
// object itself is captured as a bare pointer, so it must outlive every posted task. Unlike in
// getWindow(), markTime must not be empty here, as it is called directly.
void MasterPlaylistProcess::run(const http::request::ManifestRequest& request,
                                const std::shared_ptr<resource::MediaResource>& resource, bool fmp4,
                                const ResultCallback& callback, const MarkTime& markTime) const {
  markTime();
  common::postToWorkerPool([this, callback, request, resource, fmp4, markTime] {
    markTime();
    concurrency::nameThisThread("p_master_req");
    // Shared by the result callback and the catch block below: whichever claims it first answers.
    // An exception thrown after an answer is then only logged, and a result that arrives after the
    // error answer is dropped.
    auto once = std::make_shared<common::AnswerOnce>();
    const std::string rawQuery = request.rawQuery;
    try {
      make(
          request, fmp4, resource,
          [callback, name = resource->getName(), rawQuery, markTime, once](const MasterResult& master, bool cached) {
            if (!once->claim()) return;
            markTime();
            // The result has two levels: an unset optional becomes StorageError, and a set one
            // holding a null pointer becomes NotFound. The order matters, since the pointer can be
            // read only once the optional is known to be set.
            if (!master) {
              LOG_WARN << "Storage error for for master playlist for resource " << name;
              return answer(callback, StorageError, "Can't make master\n");
            }
            if (!*master) {
              LOG_WARN << "No data for master playlist for resource " << name;
              return answer(callback, NotFound, "No data for master playlist\n");
            }
            // The query is applied while writing and is not part of the master, so one cached
            // master can serve requests with different queries.
            std::stringstream body;
            (*master)->write(rawQuery, body);
            callback(cached ? Cached : Processed, body);
          },
          markTime);
    } catch (const std::exception& e) {
      LOG_ERROR << "Master playlist of resource " << resource->getName() << " failed: " << e.what();
      if (once->claim()) answer(callback, InternalError, "Can't make master\n");
    }
  });
}

// Reports through the callback: unset for a storage failure, null for no data, otherwise the
// master, with the flag telling whether it was built earlier. A cache hit or a media info failure
// is reported before make() returns; segment results come through the storage callbacks.
void MasterPlaylistProcess::make(const http::request::ManifestRequest& request, bool fmp4,
                                 std::shared_ptr<resource::MediaResource> resource, MasterCallback callback,
                                 MarkTime markTime) const {
  // Zero and negative times both become 0, which stands for live in the rest of the build.
  const uint64_t time = request.time > 0 ? static_cast<uint64_t>(request.time) : 0;
  const uint64_t cacheKey = fmp4 ? kFmp4MasterKey : kTsMasterKey;
  // Only live requests may use the cache, because the key holds no time: a time-shifted master
  // stored there would be served to live players.
  if (time == 0) {
    if (auto master = std::dynamic_pointer_cast<const manifest::MasterManifest>(resource->getCachedObject(cacheKey))) {
      LOG_DEBUG << "Live master " << (fmp4 ? "mp4" : "ts") << " manifest cached for resource: " << resource->getName();
      callback(master, true);
      return;
    }
  }

  // Wrapped before the first storage request, so that failures of the media info and of the
  // segments are both covered. Time-shifted requests keep the plain callback and report the
  // failure.
  if (time == 0) callback = holdingLive(resource, cacheKey, std::move(callback));
  const uint64_t hold = services.storageManager ? services.storageManager->liveHold() : 0;

  MediaInfoResult info = fetchMediaInfo(resource, request);
  if (!info) {
    LOG_ERROR << "Storage error while getting mediastreams for resource " << resource->getName();
    callback(std::nullopt, false);
    return;
  }
  std::shared_ptr<const resource::MediaInfoEntry> entry = *info;
  if (!entry) {
    LOG_ERROR << "No mediastreams for resource " << resource->getName();
    callback(std::shared_ptr<const manifest::MasterManifest>(), false);
    return;
  }

  const resource::MediaResource::Settings settings = resource->settings();
  // The window a player gets, for the bit rates: BANDWIDTH is the highest segment rate.
  const auto windowCount = static_cast<uint32_t>(std::clamp<uint64_t>(settings.config.segment_count, 1, 100));

  // A raw transport stream has no separate audio and video tracks to build variants from, so it
  // takes its own path. It must be the only stream; an MpegTs stream among others is left out of
  // the track list below.
  if (entry->streams.size() == 1 && entry->streams.front().type == resource::MediaStream::Type::MpegTs) {
    makeRawTs(resource, time, entry, windowCount, hold, callback, markTime);
    return;
  }

  std::list<uint32_t> trackIds;
  for (const auto& stream : entry->streams) {
    if (stream.type == resource::MediaStream::Type::Audio || stream.type == resource::MediaStream::Type::Video)
      trackIds.push_back(static_cast<uint32_t>(stream.id));
  }

  auto onSegments = [resource, callback, fmp4, time, entry, cacheKey, settings,
                     hold](std::optional<cache::SegmentCache::Records> records) {
    // For a live request the callback is already the holding one, so this failure may still be
    // answered with the master built before.
    if (!records) {
      LOG_ERROR << "Storage error getting segments for master initialization";
      callback(std::nullopt, false);
      return;
    }
    if (records->empty() || !records->front()) {
      LOG_ERROR << "Can't get segment for master initialization";
      callback(std::shared_ptr<const manifest::MasterManifest>(), false);
      return;
    }
    const std::shared_ptr<manifest::SegmentRecord>& first = records->front();
    // The lifetime comes from the first record alone, while the hold further down uses the longest
    // segment of the whole window.
    const unsigned lifetime = playlistCacheLifetime(*first);
    manifest::TrackBitrates bitrates;
    collectTrackBitrates(*records, bitrates);
    auto master = std::make_shared<manifest::MasterManifest>(fmp4, time, entry, bitrates, settings.config.max_bandwidth,
                                                             settings.config.max_video_width);
    master->sortVariants(settings.bandPolicyLevel);
    // Sorting has to be finished before this point: once stored, the master is shared with other
    // requests and is handled as const.
    std::shared_ptr<const manifest::MasterManifest> built = std::move(master);
    if (time == 0) keepLive(resource, cacheKey, built, lifetime, longestSegmentSeconds(*records), hold);
    callback(built, false);
  };
  // windowCount is kept within 1 to 100, so a configured 0 asks for one segment and 250 asks for
  // 100.
  getWindow(services.segmentCache, resource, trackIds, ::resource::secondsToTicks(time), windowCount, onSegments,
            markTime);
}

// The single variant of a raw transport stream: its bit rates from the stored segments of
// the window, its codecs and picture size from the newest segment's own PMT and parameter
// sets. What cannot be had is left out of the variant: a storage failure here still gives
// the playable playlist (the raw stream is played whatever it holds).
void MasterPlaylistProcess::makeRawTs(const std::shared_ptr<resource::MediaResource>& resource, uint64_t time,
                                      const std::shared_ptr<const resource::MediaInfoEntry>& entry, uint32_t windowCount,
                                      uint64_t hold, const MasterCallback& callback, const MarkTime& markTime) const {
  // The fallback without bit rates or codecs. It is not stored, so the next request tries the
  // storage again, and as it is a set result, the holding callback does not replace it with an
  // older master.
  auto plain = [time, entry, callback] {
    callback(std::make_shared<const manifest::MasterManifest>(false, time, entry, manifest::TrackBitrates{}, 0, 0),
             false);
  };
  std::shared_ptr<cache::SegmentCache> cache = services.segmentCache;
  auto onSegments = [cache, resource, time, entry, callback, plain, markTime,
                     hold](std::optional<cache::SegmentCache::Records> records) {
    if (!records || records->empty() || !records->back()) return plain();
    manifest::TrackBitrates bitrates;
    collectTrackBitrates(*records, bitrates);
    const unsigned lifetime = playlistCacheLifetime(*records->front());
    const double target = longestSegmentSeconds(*records);
    const uint64_t newest = records->back()->getTime(kRawTrack, 0);
    auto onData = [resource, time, entry, callback, bitrates, lifetime, target, hold](
                      std::optional<cache::SegmentCache::Record> record,
                      std::shared_ptr<cache::SegmentCache::TrackData>& data) {
      auto master = std::make_shared<manifest::MasterManifest>(false, time, entry, bitrates, 0, 0);
      std::span<const char> bytes;
      // Declared outside the branch because bytes is only a view: this handle must keep the data
      // alive until the stream has been described.
      manifest::SegmentRecord::Binary kept;
      if (record && *record) kept = (*record)->getBinary(manifest::SegmentRecord::BinaryType::Ts);
      if (kept) {
        // The binary held by the record is preferred, then the data delivered for the track. With
        // neither, bytes stays empty and the variant is still built from the bit rates.
        bytes = *kept;
      } else if (data) {
        if (auto it = data->find(kRawTrack); it != data->end()) bytes = it->second;
      }
      const muxer::TsStreamInfo info = muxer::describeTransportStream(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      // The track's stored data may open with the one-byte init of a transport stream track.
      if (info.codecs.empty() && bytes.size() % 188 == 1) {
        // Transport stream packets are 188 bytes long, so ten packets behind a one-byte init make
        // 1881 bytes, which leaves a remainder of 1. The second pass starts after that byte, where
        // the packets line up again.
        const muxer::TsStreamInfo skipped = muxer::describeTransportStream(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + 1, bytes.size() - 1));
        master->setRawStreamInfo(skipped.codecs, skipped.width, skipped.height);
      } else {
        master->setRawStreamInfo(info.codecs, info.width, info.height);
      }
      std::shared_ptr<const manifest::MasterManifest> built = std::move(master);
      // Reached even when the segment's bytes could not be had, so a live master with bit rates
      // but no codecs is also stored for its lifetime.
      if (time == 0) keepLive(resource, kTsMasterKey, built, lifetime, target, hold);
      callback(built, false);
    };
    cache->getBinarySegmentDataForTime(resource, manifest::SegmentRecord::BinaryType::Ts, {kRawTrack}, newest,
                                       onData, markTime ? markTime : [] {});
  };
  getWindow(services.segmentCache, resource, {kRawTrack}, ::resource::secondsToTicks(time), windowCount, onSegments,
            markTime);
}

MasterPlaylistProcess::MediaInfoResult MasterPlaylistProcess::fetchMediaInfo(
    const std::shared_ptr<resource::MediaResource>& resource, const http::request::ManifestRequest& request) const {
  const uint64_t time = request.time > 0 ? static_cast<uint64_t>(request.time) : 0;
  // The server:: qualifier is needed, as the bare name would find this method instead of the free
  // function. The storage manager may be absent, in which case a null pointer is passed on.
  return mediaInfoOf(server::fetchMediaInfo(services.storageManager.get(), resource, ::resource::secondsToTicks(time)));
}

}  // namespace edgecast::server
