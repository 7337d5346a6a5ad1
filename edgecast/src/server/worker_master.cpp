// Master playlists and the media information of a resource.
#include "edgecast/src/server/worker.h"

#include <algorithm>
#include <exception>
#include <map>
#include <span>

#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/muxer/ts_stream_info.h"
#include "transport/api/storage_request.h"

namespace edgecast::server {

namespace {

constexpr uint64_t kFmp4MasterKey = 109;  // 'm'
constexpr uint64_t kTsMasterKey = 116;    // 't'
constexpr uint32_t kRawTrack = 0;          // the one track of a raw transport stream resource
// A cached live master lives for the first segment's shortest track, at most a day.
constexpr float kMaxMasterLifetime = 86400.0f;

unsigned lifetimeOf(const manifest::SegmentRecord& record) {
  const float seconds = record.getMinDuration();
  if (!(seconds > 0.0f)) return 0;
  return static_cast<unsigned>(std::min(seconds, kMaxMasterLifetime));
}

// The records of the window a player gets (`count` segments), for the bit rates. A young
// stream holds fewer whole segments than that, and the storage then answers none: the
// newest one alone is asked for instead, as a master playlist needs only one to be made.
void getWindow(const std::shared_ptr<cache::SegmentCache>& cache, const std::shared_ptr<resource::MediaResource>& resource,
               const std::list<uint32_t>& trackIds, uint64_t time, uint32_t count,
               const cache::SegmentCache::RecordsCallback& callback, const Worker::MarkTime& markTime) {
  const cache::SegmentCache::Pending pending = markTime ? markTime : [] {};
  cache->getSegmentsForTime(
      resource, trackIds, time, count,
      [cache, resource, trackIds, time, count, callback, pending](std::optional<cache::SegmentCache::Records> records) {
        if (!records || !records->empty() || count <= 1) return callback(std::move(records));
        cache->getSegmentsForTime(resource, trackIds, time, 1, callback, pending);
      },
      pending);
}

}  // namespace

std::string makeMediaInfoRequestBody(const std::shared_ptr<resource::MediaResource>& resource, uint64_t time) {
  return api::writeMediaInfoRequest(api::MediaInfoRequest{resource->getStorageKey(), time});
}

void collectTrackBitrates(const std::list<std::shared_ptr<manifest::SegmentRecord>>& records,
                          manifest::TrackBitrates& out) {
  struct Sum {
    uint64_t bits = 0;   // over the window
    uint64_t ticks = 0;
    uint64_t peak = 0;   // the highest segment rate
  };
  std::map<uint16_t, Sum> sums;
  for (const auto& record : records) {
    if (!record) {
      LOG_ERROR << "No seg for bandwidth calculation";
      continue;
    }
    for (uint16_t trackId : record->getTrackIds()) {
      // One segment of the track: the rates its entries carry, else its size over its time.
      uint64_t bits = 0, ticks = 0, namedPeak = 0;
      record->forEachEntry(trackId, [&](const resource::ResourceEntry& entry) {
        bits += entry.avgBitrate != 0 ? entry.avgBitrate * entry.duration / 10000 : entry.dataSize * 8;
        ticks += entry.duration;
        namedPeak = std::max(namedPeak, entry.peakBitrate);
      });
      Sum& sum = sums[trackId];
      sum.bits += bits;
      sum.ticks += ticks;
      sum.peak = std::max({sum.peak, namedPeak, ticks != 0 ? bits * 10000 / ticks : 0});
    }
  }
  for (const auto& [trackId, sum] : sums) {
    const uint64_t average = sum.ticks != 0 ? sum.bits * 10000 / sum.ticks : 0;
    out[trackId] = {average, std::max(sum.peak, average)};
  }
}

void collectTrackBitrates(const std::shared_ptr<manifest::SegmentRecord>& record, manifest::TrackBitrates& out) {
  collectTrackBitrates(std::list<std::shared_ptr<manifest::SegmentRecord>>{record}, out);
}

void Worker::makeMasterPlaylist(const http::request::ManifestRequest& request, bool fmp4,
                                std::shared_ptr<resource::MediaResource> resource, MasterCallback callback,
                                MarkTime markTime) {
  const uint64_t time = request.time > 0 ? static_cast<uint64_t>(request.time) : 0;
  const uint64_t cacheKey = fmp4 ? kFmp4MasterKey : kTsMasterKey;
  if (time == 0) {
    if (auto master = std::dynamic_pointer_cast<const manifest::MasterManifest>(resource->getCachedObject(cacheKey))) {
      LOG_DEBUG << "Live master " << (fmp4 ? "mp4" : "ts") << " manifest cached for resource: " << resource->getName();
      callback(master, true);
      return;
    }
  }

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

  if (entry->streams.size() == 1 && entry->streams.front().type == resource::MediaStream::Type::MpegTs) {
    makeRawTsMaster(resource, time, entry, windowCount, callback, markTime);
    return;
  }

  std::list<uint32_t> trackIds;
  for (const auto& stream : entry->streams) {
    if (stream.type == resource::MediaStream::Type::Audio || stream.type == resource::MediaStream::Type::Video)
      trackIds.push_back(static_cast<uint32_t>(stream.id));
  }

  auto onSegments = [resource, callback, fmp4, time, entry, cacheKey,
                     settings](std::optional<cache::SegmentCache::Records> records) {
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
    const unsigned lifetime = lifetimeOf(*first);
    manifest::TrackBitrates bitrates;
    collectTrackBitrates(*records, bitrates);
    auto master = std::make_shared<manifest::MasterManifest>(fmp4, time, entry, bitrates, settings.config.max_bandwidth,
                                                             settings.config.max_video_width);
    master->sortVariants(settings.bandPolicyLevel);
    std::shared_ptr<const manifest::MasterManifest> built = std::move(master);
    if (time == 0) resource->putCachedObject(cacheKey, built, lifetime);
    callback(built, false);
  };
  getWindow(segmentCache, resource, trackIds, time * 10000, windowCount, onSegments, markTime);
}

// The single variant of a raw transport stream: its bit rates from the stored segments of
// the window, its codecs and picture size from the newest segment's own PMT and parameter
// sets. What cannot be had is left out of the variant: a storage failure here still gives
// the playable playlist (the raw stream is played whatever it holds).
void Worker::makeRawTsMaster(const std::shared_ptr<resource::MediaResource>& resource, uint64_t time,
                             const std::shared_ptr<const resource::MediaInfoEntry>& entry, uint32_t windowCount,
                             const MasterCallback& callback, const MarkTime& markTime) {
  auto plain = [time, entry, callback] {
    callback(std::make_shared<const manifest::MasterManifest>(false, time, entry, manifest::TrackBitrates{}, 0, 0),
             false);
  };
  std::shared_ptr<cache::SegmentCache> cache = segmentCache;
  auto onSegments = [cache, resource, time, entry, callback, plain,
                     markTime](std::optional<cache::SegmentCache::Records> records) {
    if (!records || records->empty() || !records->back()) return plain();
    manifest::TrackBitrates bitrates;
    collectTrackBitrates(*records, bitrates);
    const unsigned lifetime = lifetimeOf(*records->front());
    const uint64_t newest = records->back()->getTime(kRawTrack, 0);
    auto onData = [resource, time, entry, callback, bitrates, lifetime](
                      std::optional<cache::SegmentCache::Record> record,
                      std::shared_ptr<cache::SegmentCache::TrackData>& data) {
      auto master = std::make_shared<manifest::MasterManifest>(false, time, entry, bitrates, 0, 0);
      std::span<const char> bytes;
      manifest::SegmentRecord::Binary kept;
      if (record && *record) kept = (*record)->getBinary(manifest::SegmentRecord::BinaryType::Ts);
      if (kept) {
        bytes = *kept;
      } else if (data) {
        if (auto it = data->find(kRawTrack); it != data->end()) bytes = it->second;
      }
      const muxer::TsStreamInfo info = muxer::describeTransportStream(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      // The track's stored data may open with the one-byte init of a transport stream track.
      if (info.codecs.empty() && bytes.size() % 188 == 1) {
        const muxer::TsStreamInfo skipped = muxer::describeTransportStream(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + 1, bytes.size() - 1));
        master->setRawStreamInfo(skipped.codecs, skipped.width, skipped.height);
      } else {
        master->setRawStreamInfo(info.codecs, info.width, info.height);
      }
      std::shared_ptr<const manifest::MasterManifest> built = std::move(master);
      if (time == 0) resource->putCachedObject(kTsMasterKey, built, lifetime);
      callback(built, false);
    };
    cache->getBinarySegmentDataForTime(resource, manifest::SegmentRecord::BinaryType::Ts, {kRawTrack}, newest,
                                       onData, markTime ? markTime : [] {});
  };
  getWindow(segmentCache, resource, {kRawTrack}, time * 10000, windowCount, onSegments, markTime);
}

Worker::MediaInfoResult Worker::fetchMediaInfo(const std::shared_ptr<resource::MediaResource>& resource,
                                               const http::request::ManifestRequest& request) {
  const std::string storageKey = resource->getStorageKey();
  std::shared_ptr<storage::StorageReader> reader =
      storageManager ? storageManager->getStorageForResource(storageKey) : nullptr;
  if (!reader) {
    LOG_WARN << "No storage for resource: " << storageKey;
    return std::nullopt;
  }
  const uint64_t time = request.time > 0 ? static_cast<uint64_t>(request.time) : 0;
  std::optional<std::string> answer = reader->getMediaInfo(makeMediaInfoRequestBody(resource, time * 10000));
  if (!answer) return std::nullopt;
  if (answer->empty()) return std::shared_ptr<resource::MediaInfoEntry>();
  // An answer that cannot be read is a storage failure like a failed request: the reader
  // throws for text that is not JSON, lacks "create_time" or holds a stream it cannot place.
  try {
    return resource::MediaInfo(*answer).getEntry();
  } catch (const std::exception& e) {
    LOG_ERROR << "Unreadable media information for resource " << resource->getName() << ": " << e.what();
    return std::nullopt;
  }
}

}  // namespace edgecast::server
