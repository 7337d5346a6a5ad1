// MP4 and JPEG previews.
#include "edgecast/src/server/worker.h"

namespace edgecast::server {

void Worker::segmentProcessPreview(http::request::ManifestRequest&& /*request*/,
                                   const std::shared_ptr<resource::MediaResource>& /*resource*/, bool /*jpeg*/,
                                   const ResultCallback& callback, MarkTime /*markTime*/) {
  answer(callback, NotFound, "Segment not found\n");
}

}  // namespace edgecast::server
