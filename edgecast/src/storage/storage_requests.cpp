/*
 * Writes the text bodies of the POST requests to a storage server and logs them at debug level;
 * sending them is left to the caller. The track requests fill an api::StorageRequest through a
 * requestOf overload, for one track or a list, and pass it to written(), which adds the span
 * fields and serialises it. Nothing is kept between calls.
 */
#include "edgecast/src/storage/storage_requests.h"

#include "common/logger.h"
#include "transport/api/storage_request.h"

namespace edgecast::storage {

namespace {

// Ids are cut to 16 bits: 65537 would be asked for as track 1, so callers must pass ids up to
// 65535.
api::StorageRequest requestOf(const std::string& storageKey, const std::list<uint32_t>& trackIds, uint64_t time) {
  api::StorageRequest request;
  request.resource_id = storageKey;
  for (uint32_t id : trackIds) request.track_ids.insert(static_cast<uint16_t>(id));
  request.time = time;
  return request;
}

api::StorageRequest requestOf(const std::string& storageKey, uint32_t trackId, uint64_t time) {
  api::StorageRequest request;
  request.resource_id = storageKey;
  request.track_id = static_cast<uint16_t>(trackId);
  request.time = time;
  return request;
}

// The body of a "/time" or "/data" request: `count` rounds (segments) ending at the
// request's time when not 0, else `duration` ticks from it when not 0, else the one segment.
std::string written(const char* what, api::StorageRequest request, bool withInit, uint32_t count,
                    uint64_t duration) {
  request.has_init = withInit;
  request.round_count = count;
  // The flag follows the count, so the two cannot disagree: count 3 sets it, count 0 clears it.
  request.round_sequence = count != 0;
  request.duration = duration;
  std::string body = api::writeStorageRequest(request);
  LOG_DEBUG << what << body;
  return body;
}

}  // namespace

std::string segmentDataRequest(const std::string& storageKey, uint32_t trackId, uint64_t time, bool withInit,
                               uint32_t count) {
  return written("Data request: ", requestOf(storageKey, trackId, time), withInit, count, 0);
}

std::string rangeDataRequest(const std::string& storageKey, uint32_t trackId, uint64_t time, uint64_t duration,
                             bool withInit) {
  return written("Data request: ", requestOf(storageKey, trackId, time), withInit, 0, duration);
}

std::string segmentTimeRequest(const std::string& storageKey, const std::list<uint32_t>& trackIds, uint64_t time,
                               uint32_t count) {
  return written("Time request: ", requestOf(storageKey, trackIds, time), true, count, 0);
}

std::string rangeTimeRequest(const std::string& storageKey, const std::list<uint32_t>& trackIds, uint64_t time,
                             uint64_t duration) {
  return written("Time request: ", requestOf(storageKey, trackIds, time), false, 0, duration);
}

std::string trackTimeRequest(const std::string& storageKey, uint32_t trackId, uint64_t time, uint64_t duration) {
  // Just one of count and duration is set: duration 0 gives count 1, duration 50000 gives count 0.
  // The explicit list picks the requestOf overload that fills track_ids, as the other time
  // requests do.
  return written("Time request: ", requestOf(storageKey, std::list<uint32_t>{trackId}, time), false,
                 duration == 0 ? 1 : 0, duration);
}

std::string mediaInfoRequest(const std::string& storageKey, uint64_t time) {
  std::string body = api::writeMediaInfoRequest(api::MediaInfoRequest{storageKey, time});
  // Only the logged text loses its trailing newlines; the returned body keeps them. With nothing
  // but newlines, npos + 1 wraps to 0 and the logged text is empty.
  LOG_DEBUG << std::string_view(body).substr(0, body.find_last_not_of('\n') + 1);
  return body;
}

}  // namespace edgecast::storage
