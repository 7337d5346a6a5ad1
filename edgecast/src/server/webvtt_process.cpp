// WebVTT subtitle segments.
#include "edgecast/src/server/webvtt_process.h"

#include <sstream>

#include "common/logger.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/muxer/webvtt.h"

namespace edgecast::server {

// Runs in two steps: this part checks the request and asks the segment cache, and onData converts
// and answers once the stored bytes arrive. Only the first entry of the track map is used.
void WebVttProcess::run(http::request::ManifestRequest&& request,
                        const std::shared_ptr<resource::MediaResource>& resource, const ResultCallback& asked,
                        MarkTime markTime) const {
  if (request.tracks.empty()) return answer(asked, BadRequest, "Incorrect indexes\n");
  const uint32_t trackId = request.tracks.begin()->first;
  const uint64_t time = static_cast<uint64_t>(request.time);

  const muxer::VttTimeline timeline = request.fmp4Timeline ? muxer::VttTimeline::Fmp4 : muxer::VttTimeline::MpegTs;
  // Subtitle segments are not kept with the media segments: one a live playlist held through
  // a storage restart lists is answered from what was served before.
  const ResultCallback callback =
      answeredAgainWhileAway(resource, copyKey(trackId, time, request.fmp4Timeline), asked);
  // Captures by value, so the callback, mark and timeline stay valid if the data arrives after run
  // has returned.
  auto onData = [callback, markTime, timeline](std::optional<cache::SegmentCache::Record> record,
                                     std::shared_ptr<cache::SegmentCache::TrackData>& data) {
    if (markTime) markTime();
    // No storage answered: the player asks again (a segment a playlist lists is not gone).
    if (!record) return answer(callback, StorageError, "Segment failed\n");
    // An optional that holds a null record means the lookup was answered but there is no such
    // segment, unlike the empty optional above.
    if (!*record) return answer(callback, NotFound, "Segment not found\n");
    // One track was asked for, so exactly one entry must come back; none or two both end as
    // BadRequest with an empty body.
    if (!data || data->size() != 1) return answer(callback, BadRequest, "");
    const std::vector<char>& stored = data->begin()->second;
    const muxer::WebVttResult vtt = muxer::subtitlesToWebVtt(std::string_view(stored.data(), stored.size()), timeline);
    if (!vtt.error.empty()) {
      LOG_ERROR << vtt.error;
      return answer(callback, InternalError, vtt.document + "VTT failed");
    }
    answer(callback, Processed, vtt.document);
  };
  services.segmentCache->getBinarySegmentDataForTime(resource, manifest::SegmentRecord::BinaryType::WebVtt, {trackId}, time,
                                            onData, markTime ? markTime : MarkTime([] {}));
}

// Track 3 at time 17000000 gives "vtt/3/17000000/fmp4" or "vtt/3/17000000/ts". The suffix keeps
// the two timelines of one segment apart. run and keepCopy must both build the key here, or
// keepCopy would not find copies that run stored.
std::string WebVttProcess::copyKey(uint32_t track, uint64_t time, bool fmp4Timeline) {
  return "vtt/" + std::to_string(track) + "/" + std::to_string(time) + (fmp4Timeline ? "/fmp4" : "/ts");
}

// Sends a made-up request through run with a callback that drops the answer; the copy is kept by
// the wrapper run puts around that callback.
void WebVttProcess::keepCopy(const std::shared_ptr<resource::MediaResource>& resource, uint16_t track, uint64_t time,
                             bool fmp4Timeline) const {
  // This path does not go through Worker, which refuses time 0 for subtitle requests, so it checks
  // for itself.
  if (!resource || time == 0 || !services.segmentCache) return;
  if (resource->served().holds(copyKey(track, time, fmp4Timeline))) return;
  http::request::ManifestRequest request;
  request.kind = http::request::ManifestRequest::WebVttSegment;
  request.resourceId = resource->getName();
  request.time = static_cast<int64_t>(time);
  request.fmp4Timeline = fmp4Timeline;
  // run reads the track id from the map's key, so it must be the track used in the copy key above.
  request.tracks = {{track, http::request::Subtitles}};
  run(std::move(request), resource, [](RequestProcessResult, std::stringstream&) {}, {});
}

}  // namespace edgecast::server
