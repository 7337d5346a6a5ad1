#pragma once
// HLS playlists: ".m3u8" (MPEG-TS segments) and ".fmp4.m3u8" (fMP4 segments). A request
// without a variant part asks for the master playlist (MasterPlaylistProcess); one with a
// variant part for the media playlist of the tracks its URL names, live, time-shifted with
// the player's session, or at a date-time the player names in a header.
//
//   HlsPlaylistProcess hls(services, master);
//   hls.run(std::move(request), fmp4, callback, markTime);   // answers exactly once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "edgecast/src/common/cached_task_manager.h"
#include "edgecast/src/http/request/manifest_request.h"
#include "edgecast/src/manifest/variant_manifest.h"
#include "edgecast/src/server/master_playlist_process.h"
#include "edgecast/src/server/process_steps.h"

namespace edgecast::server {

class HlsPlaylistProcess {
 public:
  // The result of one media playlist build, shared by every request that waited for it.
  struct VariantManifestTaskResult {
    RequestProcessResult code = InternalError;
    std::string message;  // failure text for the player (may be empty)
    std::shared_ptr<manifest::VariantManifest> manifest;
  };

  HlsPlaylistProcess(const Services& services, const MasterPlaylistProcess& master);

  void run(http::request::ManifestRequest&& request, bool fmp4, const ResultCallback& callback,
           MarkTime markTime);

 private:
  const Services services;
  const MasterPlaylistProcess& master;
  // The running live playlist builds, joined by the requests that come meanwhile.
  common::CachedTaskManager<std::string, VariantManifestTaskResult> variantManifestTasks;
};

// The key of a live media playlist in its resource's playlist cache: the last track id in
// bits 48-63, the first in bits 32-47, then 118 for MPEG-TS segments or 119 for fMP4. Tracks
// in between, the time and the query are not part of it. 0 for no tracks.
uint64_t variantCacheKey(const std::list<uint32_t>& trackIds, bool fmp4);

}  // namespace edgecast::server
