// Segment dispatch and MPEG-TS segments.
#include "edgecast/src/server/worker.h"

namespace edgecast::server {

// Finds the resource a segment request names and hands both to the handler for the given mode. The
// lookup comes before the switch, so each handler called from here gets a non-null resource that
// was not blocked when tested. Nothing is returned: results go out through the callback. The two
// TS handlers below use neither request nor resource and answer NotFound at once.
void Worker::segmentProcess(int mode, http::request::ManifestRequest&& request, const ResultCallback& callback,
                            MarkTime markTime) {
  // Without a resource manager the pointer stays null and takes the same path as an unknown id.
  auto resource = resourceManager ? resourceManager->findResource(request.resourceId) : nullptr;
  // An unknown and a blocked resource get the same empty NotFound, so the answer does not tell
  // them apart.
  if (!resource || resource->isBlocked()) return answer(callback, NotFound, "");
  switch (mode) {
    case 0: return segmentProcessTs(std::move(request), resource, callback, std::move(markTime));
    case 1: return segmentProcessMp4(std::move(request), resource, callback, std::move(markTime));
    case 2: return segmentProcessMp4Init(std::move(request), resource, callback, std::move(markTime));
    case 3: return segmentProcessPreview(std::move(request), resource, false, callback, std::move(markTime));
    case 4: return segmentProcessPreview(std::move(request), resource, true, callback, std::move(markTime));
    case 5: return segmentProcessWebVTT(std::move(request), resource, callback, std::move(markTime));
    default: return answer(callback, NotFound, "Not found\n");
  }
}

void Worker::segmentProcessTs(http::request::ManifestRequest&& /*request*/,
                              const std::shared_ptr<resource::MediaResource>& /*resource*/,
                              const ResultCallback& callback, MarkTime /*markTime*/) {
  answer(callback, NotFound, "Segment not found\n");
}

void Worker::segmentProcessRawTs(http::request::ManifestRequest&& /*request*/,
                                 const std::shared_ptr<resource::MediaResource>& /*resource*/,
                                 const ResultCallback& callback, MarkTime /*markTime*/) {
  answer(callback, NotFound, "Segment not found\n");
}

}  // namespace edgecast::server
