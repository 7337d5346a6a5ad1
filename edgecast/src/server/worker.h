#pragma once
// The request processing behind the HTTP front: every parsed player request goes to
// Worker::process, which answers it through the result callback exactly once.
//
// This is the front's side of the contract. Until the packaging processes exist the
// Worker answers every kind with NotFound "Not found\n", as it does for kind Unknown.

#include <cstdint>
#include <functional>

#include "edgecast/src/api/http/request/manifest_request.h"
#include "edgecast/src/server/request_process_result.h"

namespace edgecast::server {

class Worker {
 public:
  using MarkTime = std::function<void()>;

  Worker() = default;
  virtual ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Dispatches on request.kind. markTime appends a time mark to the request's
  // access-log record; call it at the stages worth seeing there. An exception thrown
  // out of process is answered 500 with its text by the front.
  virtual void process(http::request::ManifestRequest&& request, const ResultCallback& callback,
                       MarkTime markTime);

  // Empties the segment cache (every accepted configuration reload).
  virtual void clearSegmentCache() {}
  // New segment cache capacity; takes effect at the next insertion.
  virtual void setSegmentCacheSize(uint64_t /*capacity*/) {}
};

}  // namespace edgecast::server
