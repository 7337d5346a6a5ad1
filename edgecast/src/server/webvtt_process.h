#pragma once
// WebVTT subtitle segments: the stored subtitle text of one segment, converted anew for
// every request (nothing is kept in the segment record; a copy of each answer is kept in the
// resource's served copies, answered while no storage answers).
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

  // Makes the subtitle segment of `track` at `time` (1/10000 s) in its form and keeps it in
  // the resource's served copies, unless a copy is kept: a live subtitle playlist lists it,
  // and players fetch subtitle segments late (as playback nears them), so that one a playlist
  // held through a storage restart lists is answered then too. Answers nobody.
  void keepCopy(const std::shared_ptr<resource::MediaResource>& resource, uint16_t track, uint64_t time,
                bool fmp4Timeline) const;
  // The name of a subtitle segment among the resource's served copies.
  static std::string copyKey(uint32_t track, uint64_t time, bool fmp4Timeline);

 private:
  const Services services;
};

}  // namespace edgecast::server
