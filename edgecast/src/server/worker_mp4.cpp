// fMP4 init and media segments.
#include "edgecast/src/server/worker.h"

namespace edgecast::server {

void Worker::segmentProcessMp4(http::request::ManifestRequest&& /*request*/,
                               const std::shared_ptr<resource::MediaResource>& /*resource*/,
                               const ResultCallback& callback, MarkTime /*markTime*/) {
  answer(callback, NotFound, "Segment not found\n");
}

void Worker::segmentProcessMp4Init(http::request::ManifestRequest&& /*request*/,
                                   const std::shared_ptr<resource::MediaResource>& /*resource*/,
                                   const ResultCallback& callback, MarkTime /*markTime*/) {
  answer(callback, NotFound, "Segment not found\n");
}

}  // namespace edgecast::server
