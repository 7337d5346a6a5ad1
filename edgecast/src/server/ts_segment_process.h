#pragma once
// MPEG-TS segments: the stored fMP4 data of a video and an audio track (or of either alone)
// remuxed into one transport stream segment, or the raw transport stream track ("t0")
// passed through; either clear or encrypted whole with AES-128.
//
//   TsSegmentProcess ts(services);
//   ts.run(std::move(request), resource, callback, markTime);   // answers exactly once

#include <memory>

#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/server/process_steps.h"

namespace edgecast::server {

class TsSegmentProcess {
 public:
  explicit TsSegmentProcess(const Services& services) : services(services) {}

  // `resource` was found and is not blocked; the request's time is not 0.
  void run(http::request::ManifestRequest&& request, const std::shared_ptr<resource::MediaResource>& resource,
           const ResultCallback& callback, MarkTime markTime) const;

 private:
  void runRaw(http::request::ManifestRequest&& request, const std::shared_ptr<resource::MediaResource>& resource,
              const ResultCallback& callback, MarkTime markTime) const;

  const Services services;
};

}  // namespace edgecast::server
