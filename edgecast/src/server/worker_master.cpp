// Master playlists and the media information of a resource.
#include "edgecast/src/server/worker.h"

#include <algorithm>
#include <exception>

#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "transport/api/storage_request.h"

namespace edgecast::server {

namespace {

constexpr uint64_t kFmp4MasterKey = 109;  // 'm'
constexpr uint64_t kTsMasterKey = 116;    // 't'
// A cached live master lives for the first segment's shortest track, at most a day.
constexpr float kMaxMasterLifetime = 86400.0f;

unsigned lifetimeOf(const manifest::SegmentRecord& record) {
  const float seconds = record.getMinDuration();
  if (!(seconds > 0.0f)) return 0;
  return static_cast<unsigned>(std::min(seconds, kMaxMasterLifetime));
}

}  // namespace

std::string makeMediaInfoRequestBody(const std::shared_ptr<resource::MediaResource>& resource, uint64_t time) {
  return api::writeMediaInfoRequest(api::MediaInfoRequest{resource->getStorageKey(), time});
}

void collectTrackBitrates(const std::shared_ptr<manifest::SegmentRecord>& record, manifest::TrackBitrates& out) {
  if (!record) {
    LOG_ERROR << "No seg for bandwidth calculation";
    return;
  }
  for (uint16_t trackId : record->getTrackIds()) {
    if (const resource::ResourceEntry* first = record->firstEntry(trackId))
      out[trackId] = {first->avgBitrate, first->peakBitrate};
  }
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

  if (entry->streams.size() == 1 && entry->streams.front().type == resource::MediaStream::Type::MpegTs) {
    callback(std::make_shared<const manifest::MasterManifest>(false, time, entry, manifest::TrackBitrates{}, 0, 0),
             false);
    return;
  }

  std::list<uint32_t> trackIds;
  for (const auto& stream : entry->streams) {
    if (stream.type == resource::MediaStream::Type::Audio || stream.type == resource::MediaStream::Type::Video)
      trackIds.push_back(static_cast<uint32_t>(stream.id));
  }

  auto onSegments = [resource, callback, fmp4, time, entry, cacheKey](std::optional<cache::SegmentCache::Records> records) {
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
    collectTrackBitrates(first, bitrates);
    const resource::MediaResource::Settings settings = resource->settings();
    auto master = std::make_shared<manifest::MasterManifest>(fmp4, time, entry, bitrates, settings.config.max_bandwidth,
                                                             settings.config.max_video_width);
    master->sortVariants(settings.bandPolicyLevel);
    std::shared_ptr<const manifest::MasterManifest> built = std::move(master);
    if (time == 0) resource->putCachedObject(cacheKey, built, lifetime);
    callback(built, false);
  };
  segmentCache->getSegmentsForTime(resource, trackIds, time * 10000, 1, onSegments, markTime);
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
