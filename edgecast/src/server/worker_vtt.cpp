// WebVTT subtitle segments.
#include "edgecast/src/server/worker.h"

namespace edgecast::server {

// Answers a WebVTT segment request, which segmentProcess passes on for mode 5, with NotFound,
// whatever the request or resource holds.
void Worker::segmentProcessWebVTT(http::request::ManifestRequest&& /*request*/,
                                  const std::shared_ptr<resource::MediaResource>& /*resource*/,
                                  const ResultCallback& callback, MarkTime /*markTime*/) {
  answer(callback, NotFound, "Segment not found\n");
}

}  // namespace edgecast::server
