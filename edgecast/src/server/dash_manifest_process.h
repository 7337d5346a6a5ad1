#pragma once
// MPEG-DASH manifests: the resource and the session on the HTTP thread, then on the worker
// pool the live MPD from the resource's playlist cache, or the media information, the
// segment window of the session's position, the MPD and, for a Common-Encrypted resource,
// its keys.
//
//   DashManifestProcess dash(services);
//   dash.run(std::move(request), callback, markTime);   // answers exactly once

#include <functional>
#include <memory>
#include <optional>

#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/manifest/mpegdash_manifest.h"
#include "edgecast/src/server/process_steps.h"

namespace edgecast::server {

// The live MPD's key in the resource's playlist cache ('d').
inline constexpr uint64_t kDashCacheKey = 100;

class DashManifestProcess {
 public:
  // Empty: a storage server failed; a null MPD: nothing to serve.
  using DashResult = std::optional<std::shared_ptr<const manifest::MpegDashManifest>>;
  using DashCallback = std::function<void(const DashResult&, bool cached)>;

  explicit DashManifestProcess(const Services& services) : services(services) {}

  void run(http::request::ManifestRequest&& request, const ResultCallback& callback, MarkTime markTime) const;

  // The MPD of a request (cached when live); runs on a worker-pool thread and calls back
  // exactly once, possibly later from another one.
  void make(const http::request::ManifestRequest& request, std::shared_ptr<resource::MediaResource> resource,
            DashCallback callback, MarkTime markTime) const;

 private:
  const Services services;
};

}  // namespace edgecast::server
