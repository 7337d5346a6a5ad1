#pragma once
// What request processing hands back to the HTTP front for one player request.

#include <functional>
#include <sstream>

namespace edgecast::server {

enum RequestProcessResult : int {
  Processed = 0,        // answer built for this request
  ProcessedShared = 1,  // answer of a playlist build this request joined
  Cached = 2,           // answer taken from a cache
  NotFound = 3,
  BadRequest = 4,
  InternalError = 5,
  StorageError = 6,
};

// Called exactly once per request, on the calling thread or later from a worker-pool
// thread. On success the stream holds the whole body, else the error text (may be
// empty). The front moves the text out of the stream, so a callee must not read it
// afterwards.
using ResultCallback = std::function<void(RequestProcessResult, std::stringstream&)>;

}  // namespace edgecast::server
