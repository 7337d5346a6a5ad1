#pragma once
// HLS master playlists: the variants of a resource from its media information and the bit
// rates of its current window, kept in the resource's playlist cache while live.
//
//   MasterPlaylistProcess master(services);
//   master.run(std::move(request), resource, fmp4, callback, markTime);  // on the pool
//   master.make(request, fmp4, resource, [](const MasterResult& m, bool cached) { ... }, markTime);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/manifest/master_manifest.h"
#include "edgecast/src/server/process_steps.h"

namespace edgecast::server {

class MasterPlaylistProcess {
 public:
  // Empty: a storage server failed; a null playlist: nothing to build from.
  using MasterResult = std::optional<std::shared_ptr<const manifest::MasterManifest>>;
  using MasterCallback = std::function<void(const MasterResult&, bool cached)>;
  using MediaInfoResult = server::MediaInfoResult;

  explicit MasterPlaylistProcess(const Services& services) : services(services) {}

  // Answers a master playlist request: the build runs on the worker pool.
  void run(const http::request::ManifestRequest& request, const std::shared_ptr<resource::MediaResource>& resource,
           bool fmp4, const ResultCallback& callback, const MarkTime& markTime) const;

  // The master playlist of a request (cached when live, and held as the live media
  // playlists are while no storage answers); calls back exactly once, on the calling thread
  // or later from a worker-pool thread.
  void make(const http::request::ManifestRequest& request, bool fmp4, std::shared_ptr<resource::MediaResource> resource,
            MasterCallback callback, MarkTime markTime) const;

  // Blocks for the "/mediainfo" request of the resource at the request's time (seconds).
  // Empty: no storage, a failed request or an answer that does not read; a null entry: the
  // storage knows no streams for the time.
  MediaInfoResult fetchMediaInfo(const std::shared_ptr<resource::MediaResource>& resource,
                                 const http::request::ManifestRequest& request) const;

 private:
  // The master playlist of a resource that is one raw transport stream.
  void makeRawTs(const std::shared_ptr<resource::MediaResource>& resource, uint64_t time,
                 const std::shared_ptr<const resource::MediaInfoEntry>& entry, uint32_t windowCount, uint64_t hold,
                 const MasterCallback& callback, const MarkTime& markTime) const;

  const Services services;
};

}  // namespace edgecast::server
