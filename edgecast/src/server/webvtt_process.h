#pragma once
// WebVTT subtitle segments: the stored subtitle text of one segment, converted anew for
// every request (nothing is kept in the segment record).
//
//   WebVttProcess vtt(services);
//   vtt.run(std::move(request), resource, callback, markTime);   // answers exactly once

#include <memory>

#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/server/process_steps.h"

namespace edgecast::server {

class WebVttProcess {
 public:
  explicit WebVttProcess(const Services& services) : services(services) {}

  // `resource` was found and is not blocked; the request's time is not 0.
  void run(http::request::ManifestRequest&& request, const std::shared_ptr<resource::MediaResource>& resource,
           const ResultCallback& callback, MarkTime markTime) const;

 private:
  const Services services;
};

}  // namespace edgecast::server
