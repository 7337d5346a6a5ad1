// Media and master playlists of HLS.
#include "edgecast/src/server/worker.h"

namespace edgecast::server {

void Worker::manifestHlsProcess(http::request::ManifestRequest&& /*request*/, bool /*fmp4*/,
                                const ResultCallback& callback, MarkTime /*markTime*/) {
  answer(callback, NotFound, "Not found\n");
}

}  // namespace edgecast::server
