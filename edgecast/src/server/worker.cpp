/*
 * Routes each parsed player request to the process that answers it and holds the services those
 * processes share. A request passes the refusal check, then goes by kind to a playlist process or
 * to segmentProcess, which finds the resource and turns away blocked ones first. Beside that path,
 * the full constructor registers the worker with the storage manager, whose new entries update
 * resource sequences, and with the statistics API, which collects figures per resource. The
 * destructor withdraws both registrations, because they call back into this object.
 */
#include "edgecast/src/server/worker.h"

#include <boost/property_tree/ptree.hpp>

#include "common/logger.h"
#include "edgecast/src/cache/preview_cache.h"
#include "edgecast/src/cache/segment_cache.h"
#include "edgecast/src/server/access_log.h"

namespace edgecast::server {

namespace {

// The collector is added and removed under this one name; the two calls must agree.
constexpr const char* kResourcesCollector = "resources";
constexpr int kPreviewExpirySeconds = 10;

}  // namespace

// Builds the processes on default services and registers neither a statistics collector nor a
// new-entry callback.
Worker::Worker()
    : masterProcess(services),
      hlsProcess(services, masterProcess),
      dashProcess(services),
      tsProcess(services),
      mp4Process(services),
      previewProcess(services),
      webVttProcess(services) {}

// The processes receive services in their constructors, so it has to be filled before them. It
// also has to come before the statisticsApi member, because the segment cache is given the
// parameter that the member's initializer then moves away.
Worker::Worker(const std::shared_ptr<storage::StorageManager>& storageManager,
               const std::shared_ptr<resource::ResourceManager>& resourceManager,
               const std::shared_ptr<session::SessionManager>& sessionManager,
               std::shared_ptr<statistics::StatisticsApi> statisticsApi, unsigned long segmentCacheSize)
    : services{storageManager, resourceManager, sessionManager,
               std::make_shared<cache::SegmentCache>(storageManager, statisticsApi, segmentCacheSize),
               std::make_shared<cache::PreviewCache>(kPreviewExpirySeconds, storageManager)},
      statisticsApi(std::move(statisticsApi)),
      masterProcess(services),
      hlsProcess(services, masterProcess),
      dashProcess(services),
      tsProcess(services),
      mp4Process(services),
      previewProcess(services),
      webVttProcess(services) {
  // The parameter of the same name has been moved from and is empty here, so the member must be
  // named through this.
  if (this->statisticsApi)
    this->statisticsApi->addCollector(kResourcesCollector,
                                      [this](boost::property_tree::ptree& tree) { collectStatistics(tree); });
  // The callback holds a plain pointer to this worker and does not keep it alive; the destructor
  // therefore clears it.
  if (storageManager)
    storageManager->setNewEntryCallback(std::make_shared<std::function<void(const std::string&, unsigned)>>(
        [this](const std::string& id, unsigned sequence) { onNewEntry(id, sequence); }));
}

Worker::~Worker() {
  if (services.storageManager) services.storageManager->setNewEntryCallback(nullptr);
  if (statisticsApi) statisticsApi->removeCollector(kResourcesCollector);
}

// Answers through the callback, either here on a refusal or unknown kind, or in the process the
// request is moved to.
void Worker::process(http::request::ManifestRequest&& request, const ResultCallback& callback, MarkTime markTime) {
  using Kind = http::request::ManifestRequest::Kind;
  // An Unknown kind skips the storage check and falls to the default case, which answers "Not
  // found".
  if (request.kind != Kind::Unknown) {
    // A NotFound refusal goes out with an empty body; any other refusal code carries the text
    // about storages.
    if (const auto refusal = refusalOfUnstored(services, request.resourceId))
      return answer(callback, *refusal, *refusal == NotFound ? "" : "No storage answers\n");
  }
  switch (request.kind) {
    case Kind::HlsPlaylist: return manifestHlsProcess(std::move(request), false, callback, std::move(markTime));
    case Kind::HlsFmp4Playlist: return manifestHlsProcess(std::move(request), true, callback, std::move(markTime));
    case Kind::DashManifest: return manifestDashProcess(std::move(request), callback, std::move(markTime));
    // The numbers 0 to 5 passed from here on are the modes segmentProcess switches on, so both
    // switches must change together.
    case Kind::TsSegment: return segmentProcess(0, std::move(request), callback, std::move(markTime));
    case Kind::Mp4Segment: return segmentProcess(1, std::move(request), callback, std::move(markTime));
    case Kind::Mp4InitSegment: return segmentProcess(2, std::move(request), callback, std::move(markTime));
    case Kind::PreviewMp4: return segmentProcess(3, std::move(request), callback, std::move(markTime));
    case Kind::PreviewJpeg: return segmentProcess(4, std::move(request), callback, std::move(markTime));
    case Kind::WebVttSegment: return segmentProcess(5, std::move(request), callback, std::move(markTime));
    default: return answer(callback, NotFound, "Not found\n");
  }
}

void Worker::manifestHlsProcess(http::request::ManifestRequest&& request, bool fmp4, const ResultCallback& callback,
                                MarkTime markTime) {
  hlsProcess.run(std::move(request), fmp4, callback, std::move(markTime));
}

void Worker::manifestDashProcess(http::request::ManifestRequest&& request, const ResultCallback& callback,
                                 MarkTime markTime) {
  dashProcess.run(std::move(request), callback, std::move(markTime));
}

// The caller brings the resource and receives the result in its own callback; the refusal check
// and kind dispatch of process are not applied on this way in.
void Worker::makeDashPlaylist(const http::request::ManifestRequest& request,
                              std::shared_ptr<resource::MediaResource> resource, DashCallback callback,
                              MarkTime markTime) {
  dashProcess.make(request, std::move(resource), std::move(callback), std::move(markTime));
}

void Worker::makeMasterPlaylist(const http::request::ManifestRequest& request, bool fmp4,
                                std::shared_ptr<resource::MediaResource> resource, MasterCallback callback,
                                MarkTime markTime) {
  masterProcess.make(request, fmp4, std::move(resource), std::move(callback), std::move(markTime));
}

// Unlike the playlist makers above, this hands its result back as the return value, without a
// callback.
Worker::MediaInfoResult Worker::fetchMediaInfo(const std::shared_ptr<resource::MediaResource>& resource,
                                               const http::request::ManifestRequest& request) {
  return masterProcess.fetchMediaInfo(resource, request);
}

// Segment requests share the resource lookup (as a playlist request's: a resource the
// storages list is found also when "resources" does not name it and nobody asked for its
// playlists since this server started) and, except for previews, refuse the live time 0;
// then each kind goes to its process.
void Worker::segmentProcess(int mode, http::request::ManifestRequest&& request, const ResultCallback& callback,
                            MarkTime markTime) {
  // Without a resource manager the lookup is skipped and the request ends as not found.
  auto resource = services.resourceManager ? findManifestResource(services, request.resourceId) : nullptr;
  // A blocked resource gets the same NotFound and empty body as an unknown one, so the answer does
  // not tell them apart.
  if (!resource || resource->isBlocked()) {
    // The id comes from the request, so it is escaped before it enters the log line.
    LOG_INFO << ": resource [" << escapeLogField(request.resourceId) << "] could not be found\n";
    return answer(callback, NotFound, "");
  }
  // Init segments (mode 2) are refused at time 0 as well. The TS and WebVTT processes state a
  // nonzero time as their precondition and do not test it themselves.
  if (request.time == 0 && mode != 3 && mode != 4) {
    LOG_INFO << ": resource [" << escapeLogField(request.resourceId) << "] time is zero\n";
    return answer(callback, BadRequest, "Incorrect time: 0\n");
  }
  switch (mode) {
    case 0: return tsProcess.run(std::move(request), resource, callback, std::move(markTime));
    case 1: return mp4Process.run(std::move(request), resource, callback, std::move(markTime));
    case 2: return mp4Process.runInit(std::move(request), resource, callback, std::move(markTime));
    case 3: return previewProcess.run(std::move(request), resource, false, callback, std::move(markTime));
    case 4: return previewProcess.run(std::move(request), resource, true, callback, std::move(markTime));
    case 5: return webVttProcess.run(std::move(request), resource, callback, std::move(markTime));
    default: return answer(callback, BadRequest, "Incorrect segment mode\n");
  }
}

void Worker::clearSegmentCache() {
  if (services.segmentCache) services.segmentCache->clear();
}

// Limits the cache by bytes, separately from the capacity set below; without a segment cache both
// setters do nothing.
void Worker::setSegmentCacheBytes(uint64_t bytes) {
  if (services.segmentCache) services.segmentCache->setByteLimit(bytes);
}

void Worker::setSegmentCacheSize(unsigned long capacity) {
  if (services.segmentCache) services.segmentCache->setCapacity(capacity);
}

// Adds one child per resource to the tree, leaving out the one named "default".
void Worker::collectStatistics(boost::property_tree::ptree& tree) {
  auto resources = services.resourceManager->getResources();
  for (const auto& resource : *resources) {
    if (resource->getName() == "default") continue;
    // One copy of the settings serves the whole item, so its storage id, blocked flag and key
    // store belong to the same configuration.
    const resource::MediaResource::Settings settings = resource->settings();
    boost::property_tree::ptree item;
    item.put("id", resource->getName());
    // A resource without its own storage id reports its name: "cam1" with an empty storage_id
    // gives "cam1" in both fields.
    item.put("storage_id", settings.config.storage_id.empty() ? resource->getName() : settings.config.storage_id);
    item.put("blocked", settings.config.blocked ? "true" : "false");
    // The pair comes with the archive count first, although the live count is written first below.
    const auto [archive, live] = resource->takeSessionCounts();
    item.put("live_sessions", std::to_string(live));
    item.put("archive_sessions", std::to_string(archive));
    // The field is absent, not 0, for a resource without an AES-128 key store.
    if (settings.aes128KeyStore)
      item.put("aes128_keys_cached", std::to_string(settings.aes128KeyStore->getCachedKeysCount()));
    // Children with an empty key are how a property tree represents array elements, so the
    // resources form a list.
    tree.push_back(std::make_pair("", item));
  }
}

// Called through the callback registered in the constructor. Several resources can name the same
// storage id, so the new sequence goes to every match; with no match nothing happens.
void Worker::onNewEntry(const std::string& storageId, unsigned int sequence) {
  for (const auto& resource : services.resourceManager->findResourcesByStorageId(storageId))
    resource->updateSequence(sequence);
}

}  // namespace edgecast::server
