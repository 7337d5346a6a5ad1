// MPEG-DASH manifests.
#include "edgecast/src/server/worker.h"

namespace edgecast::server {

// Answers each DASH manifest request with NotFound straight away, on the calling thread, without
// reading the request or marking a time.
void Worker::manifestDashProcess(http::request::ManifestRequest&& /*request*/, const ResultCallback& callback,
                                 MarkTime /*markTime*/) {
  answer(callback, NotFound, "Not found\n");
}

}  // namespace edgecast::server
