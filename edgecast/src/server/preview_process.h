#pragma once
// MP4 and JPEG previews: one picture of a resource's video at a time (0 = live).
//
//   PreviewProcess preview(services);
//   preview.run(std::move(request), resource, jpeg, callback, markTime);   // answers once

#include <memory>

#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/server/process_steps.h"

namespace edgecast::server {

class PreviewProcess {
 public:
  explicit PreviewProcess(const Services& services) : services(services) {}

  // `jpeg`: ".preview.jpg", else ".preview.mp4". `resource` was found and is not blocked.
  void run(http::request::ManifestRequest&& request, const std::shared_ptr<resource::MediaResource>& resource,
           bool jpeg, const ResultCallback& callback, MarkTime markTime) const;

 private:
  const Services services;
};

}  // namespace edgecast::server
