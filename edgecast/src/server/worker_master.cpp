// Master playlists and the media information of a resource.
#include "edgecast/src/server/worker.h"

namespace edgecast::server {

void Worker::makeMasterPlaylist(const http::request::ManifestRequest& /*request*/, bool /*fmp4*/,
                                std::shared_ptr<resource::MediaResource> /*resource*/, MasterCallback callback,
                                MarkTime /*markTime*/) {
  callback(std::nullopt, false);
}

Worker::MediaInfoResult Worker::fetchMediaInfo(const std::shared_ptr<resource::MediaResource>& /*resource*/,
                                               const http::request::ManifestRequest& /*request*/) {
  return std::nullopt;
}

}  // namespace edgecast::server
