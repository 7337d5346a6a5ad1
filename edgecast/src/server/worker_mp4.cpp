// fMP4 init and media segments.
#include "edgecast/src/server/worker.h"

#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/server/mp4_segment.h"

namespace edgecast::server {

namespace {

// Checks an fMP4 media or init request, asks the segment cache for one track's data and leaves the
// answer to a callback. A request that fails a check is answered before the cache is asked. The
// callbacks own copies of what they use, so they need neither the request nor the worker when the
// data arrives.
constexpr const char* kNoTrack = "Incorrect indexes\n";

}  // namespace

void Worker::segmentProcessMp4(http::request::ManifestRequest&& request,
                               const std::shared_ptr<resource::MediaResource>& resource,
                               const ResultCallback& callback, MarkTime markTime) {
  // fMP4 requests name one track; a variant without track ids names none.
  if (request.tracks.empty()) return answer(callback, BadRequest, kNoTrack);
  const uint16_t trackId = request.tracks.begin()->first;
  const resource::MediaResource::Settings settings = resource->settings();
  // An empty form means the resource's encryption settings and the request's marker do not go
  // together, which is refused with BadRequest.
  auto form = fmp4::chooseMediaForm(settings.encryptConfig.get(), request.encryption);
  if (!form) return answer(callback, BadRequest, "MP4 segment is not allowed\n");
  if (!segmentCache) return answer(callback, InternalError, "Segment failed\n");
  // Taken from the same settings copy as the form, so both agree even if the resource is
  // reconfigured before the data arrives.
  fmp4::KeySources keys = fmp4::KeySources::of(settings);
  auto onData = [form = *form, trackId, callback, keys = std::move(keys), markTime](
                    std::optional<cache::SegmentCache::Record> record,
                    std::shared_ptr<cache::SegmentCache::TrackData>& data) {
    // Has to stay ahead of answerMedia, as time marks are allowed only before the answer.
    if (markTime) markTime();
    fmp4::answerMedia(form, trackId, record, data, keys, callback);
  };
  // The time goes in unscaled, unlike the master playlist and preview code, which multiplies
  // request.time by 10000 first.
  segmentCache->getBinarySegmentDataForTime(resource, *form, {trackId}, static_cast<uint64_t>(request.time), onData,
                                            markTime);
}

void Worker::segmentProcessMp4Init(http::request::ManifestRequest&& request,
                                   const std::shared_ptr<resource::MediaResource>& resource,
                                   const ResultCallback& callback, MarkTime markTime) {
  if (request.tracks.empty()) return answer(callback, BadRequest, kNoTrack);
  const uint16_t trackId = request.tracks.begin()->first;
  if (!segmentCache) return answer(callback, InternalError, "Init segment not found\n");
  fmp4::KeySources keys = fmp4::KeySources::of(resource->settings());
  // No form is chosen for an init segment; the raw encryption marker travels to answerInit
  // instead.
  auto onData = [marker = request.encryption, trackId, callback, keys = std::move(keys),
                 markTime](std::optional<std::shared_ptr<std::vector<char>>> data) {
    if (markTime) markTime();
    fmp4::answerInit(data, marker, trackId, keys, callback);
  };
  segmentCache->getMp4InitSegmentDataForTime(resource, trackId, static_cast<uint64_t>(request.time), onData,
                                             markTime);
}

}  // namespace edgecast::server
