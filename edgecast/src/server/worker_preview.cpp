// MP4 and JPEG previews: one picture of a resource's video at a time (0 = live), from the
// preview cache's data (the track's init segment and one fragment), made into a one-sample
// MP4 and, for ".preview.jpg", decoded and encoded as JPEG by the preview decoder library.
#include "edgecast/src/server/worker.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

#include "common/logger.h"
#include "edgecast/src/cache/preview_cache.h"
#include "edgecast/src/resource/media_info.h"
#include "edgecast/src/transcode/framegrab.h"
#include "mp4/preview_mp4.h"

namespace edgecast::server {
namespace {

constexpr uint64_t kTicksPerSecond = 10000;

// The first video stream of the resource's media information at `time` (1/10000 s), asked
// of its storage server on this thread. A media information answer that does not parse
// throws (the front answers it 500).
std::optional<int32_t> guessPreviewTrack(storage::StorageManager& storages,
                                         const std::shared_ptr<resource::MediaResource>& resource, uint64_t time) {
  LOG_DEBUG << "Trying to get preview track id from media info for: " << resource->getName();
  const std::string storageKey = resource->getStorageKey();
  const std::shared_ptr<storage::StorageReader> reader = storages.getStorageForResource(storageKey);
  if (!reader) {
    LOG_WARN << "No storage for preview for resource: " << storageKey;
    return std::nullopt;
  }
  const std::string body = makeMediaInfoRequestBody(resource, time);
  LOG_DEBUG << std::string_view(body).substr(0, body.find_last_not_of('\n') + 1);
  const std::optional<std::string> answer = reader->getMediaInfo(body);
  if (!answer || answer->empty()) return std::nullopt;
  const resource::MediaInfo info(*answer);
  const std::shared_ptr<resource::MediaInfoEntry> entry = info.getEntry();
  if (!entry) return std::nullopt;
  for (const resource::MediaStream& stream : entry->streams) {
    if (stream.type != resource::MediaStream::Type::Video) continue;
    LOG_DEBUG << "Found preview stream id: " << stream.id;
    const auto track = static_cast<int32_t>(stream.id & 0xFFFF);
    resource->setPreviewTrack(track);
    return track;
  }
  return std::nullopt;
}

void answerBytes(const ResultCallback& callback, RequestProcessResult code, const char* data, size_t size) {
  std::stringstream body;
  body.write(data, static_cast<std::streamsize>(size));
  callback(code, body);
}

}  // namespace

void Worker::segmentProcessPreview(http::request::ManifestRequest&& request,
                                   const std::shared_ptr<resource::MediaResource>& resource, bool jpeg,
                                   const ResultCallback& callback, MarkTime markTime) {
  if (request.time < 0 || static_cast<uint64_t>(request.time) > std::numeric_limits<uint64_t>::max() / kTicksPerSecond)
    return answer(callback, BadRequest, "Incorrect time\n");
  const uint64_t time = static_cast<uint64_t>(request.time) * kTicksPerSecond;

  int32_t track = -1;
  if (!request.tracks.empty()) {
    track = request.tracks.begin()->first;  // the selection's video track: video comes first
  } else if (resource->getPreviewTrack() >= 0) {
    track = resource->getPreviewTrack();
  } else {
    const std::optional<int32_t> guessed =
        storageManager ? guessPreviewTrack(*storageManager, resource, time) : std::nullopt;
    if (!guessed) return answer(callback, BadRequest, "Can't guess track for preview\n");
    track = *guessed;
  }

  previewCache->getPreviewForTime(
      resource, track, time,
      [callback, jpeg, markTime](std::shared_ptr<const std::vector<char>> data, bool cached) {
        if (markTime) markTime();
        if (!data) return answer(callback, NotFound, "Preview not found\n");
        const mp4::Result<mp4::Bytes> mp4 = mp4::makePreviewMp4(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
        if (!mp4) {
          LOG_WARN << mp4.error().message;
          return answer(callback, InternalError, "Can't mux preview\n");
        }
        const RequestProcessResult served = cached ? Cached : Processed;
        if (!jpeg) return answerBytes(callback, served, reinterpret_cast<const char*>(mp4->data()), mp4->size());

        const transcode::PreviewConverter converter;
        const std::vector<char> picture = converter.convert(std::vector<char>(mp4->begin(), mp4->end()));
        if (picture.empty()) return answer(callback, InternalError, "Can't convert preview to jpeg\n");
        answerBytes(callback, served, picture.data(), picture.size());
      });
}

}  // namespace edgecast::server
