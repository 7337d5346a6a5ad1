#include "edgecast/src/server/worker.h"

namespace edgecast::server {

void Worker::process(http::request::ManifestRequest&& /*request*/, const ResultCallback& callback,
                     MarkTime /*markTime*/) {
  std::stringstream text;
  text << "Not found\n";
  callback(NotFound, text);
}

}  // namespace edgecast::server
