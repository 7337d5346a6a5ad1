#include "edgecast/src/server/worker.h"

#include <algorithm>
#include <cmath>

#include <boost/property_tree/ptree.hpp>

#include "common/logger.h"
#include "edgecast/src/cache/preview_cache.h"
#include "edgecast/src/cache/segment_cache.h"

namespace edgecast::server {

namespace {

constexpr const char* kResourcesCollector = "resources";
constexpr int kPreviewExpirySeconds = 10;


}  // namespace

unsigned staleKeepSeconds(double targetSeconds) {
  const double target = targetSeconds >= 1.0 && targetSeconds < 86400.0 ? std::ceil(targetSeconds) : 1.0;
  return kStaleTargetDurations * static_cast<unsigned>(target);
}

double longestSegmentSeconds(const std::list<std::shared_ptr<manifest::SegmentRecord>>& records) {
  double longest = 0;
  for (const auto& record : records) {
    if (!record) continue;
    for (uint16_t track : record->getTrackIds()) longest = std::max(longest, static_cast<double>(record->getDuration(track)));
  }
  return longest;
}

void answer(const ResultCallback& callback, RequestProcessResult code, const std::string& text) {
  std::stringstream body;
  body << text;
  callback(code, body);
}

Worker::Worker() : variantManifestTasks(VariantManifestTaskResult{InternalError, "", nullptr}) {}

Worker::Worker(const std::shared_ptr<storage::StorageManager>& storageManager,
               const std::shared_ptr<resource::ResourceManager>& resourceManager,
               const std::shared_ptr<session::SessionManager>& sessionManager,
               std::shared_ptr<statistics::StatisticsApi> statisticsApi, unsigned long segmentCacheSize)
    : storageManager(storageManager),
      resourceManager(resourceManager),
      sessionManager(sessionManager),
      segmentCache(std::make_shared<cache::SegmentCache>(storageManager, statisticsApi, segmentCacheSize)),
      previewCache(std::make_shared<cache::PreviewCache>(kPreviewExpirySeconds, storageManager)),
      statisticsApi(std::move(statisticsApi)),
      variantManifestTasks(VariantManifestTaskResult{InternalError, "", nullptr}) {
  if (this->statisticsApi)
    this->statisticsApi->addCollector(kResourcesCollector,
                                      [this](boost::property_tree::ptree& tree) { collectStatistics(tree); });
  if (this->storageManager)
    this->storageManager->setNewEntryCallback(std::make_shared<std::function<void(const std::string&, unsigned)>>(
        [this](const std::string& id, unsigned sequence) { onNewEntry(id, sequence); }));
}

Worker::~Worker() {
  if (storageManager) storageManager->setNewEntryCallback(nullptr);
  if (statisticsApi) statisticsApi->removeCollector(kResourcesCollector);
}

void Worker::process(http::request::ManifestRequest&& request, const ResultCallback& callback, MarkTime markTime) {
  using Kind = http::request::ManifestRequest::Kind;
  switch (request.kind) {
    case Kind::HlsPlaylist: return manifestHlsProcess(std::move(request), false, callback, std::move(markTime));
    case Kind::HlsFmp4Playlist: return manifestHlsProcess(std::move(request), true, callback, std::move(markTime));
    case Kind::DashManifest: return manifestDashProcess(std::move(request), callback, std::move(markTime));
    case Kind::TsSegment: return segmentProcess(0, std::move(request), callback, std::move(markTime));
    case Kind::Mp4Segment: return segmentProcess(1, std::move(request), callback, std::move(markTime));
    case Kind::Mp4InitSegment: return segmentProcess(2, std::move(request), callback, std::move(markTime));
    case Kind::PreviewMp4: return segmentProcess(3, std::move(request), callback, std::move(markTime));
    case Kind::PreviewJpeg: return segmentProcess(4, std::move(request), callback, std::move(markTime));
    case Kind::WebVttSegment: return segmentProcess(5, std::move(request), callback, std::move(markTime));
    default: return answer(callback, NotFound, "Not found\n");
  }
}

std::shared_ptr<resource::MediaResource> Worker::findManifestResource(const std::string& name) {
  std::shared_ptr<resource::MediaResource> resource = resourceManager->findResource(name);
  if (resource) return resource;
  if (!storageManager || !storageManager->getStorageForResource(name)) {
    LOG_DEBUG << "Resource " << name << " not found on storage";
    if (storageManager) storageManager->lookFor(name);
    return nullptr;
  }
  return resourceManager->getResource(name);
}

void Worker::clearSegmentCache() {
  if (segmentCache) segmentCache->clear();
}

void Worker::setSegmentCacheBytes(uint64_t bytes) {
  if (segmentCache) segmentCache->setByteLimit(bytes);
}

void Worker::setSegmentCacheSize(unsigned long capacity) {
  if (segmentCache) segmentCache->setCapacity(capacity);
}

void Worker::collectStatistics(boost::property_tree::ptree& tree) {
  auto resources = resourceManager->getResources();
  for (const auto& resource : *resources) {
    if (resource->getName() == "default") continue;
    const resource::MediaResource::Settings settings = resource->settings();
    boost::property_tree::ptree item;
    item.put("id", resource->getName());
    item.put("storage_id", settings.config.storage_id.empty() ? resource->getName() : settings.config.storage_id);
    item.put("blocked", settings.config.blocked ? "true" : "false");
    const auto [archive, live] = resource->takeSessionCounts();
    item.put("live_sessions", std::to_string(live));
    item.put("archive_sessions", std::to_string(archive));
    if (settings.aes128KeyStore)
      item.put("aes128_keys_cached", std::to_string(settings.aes128KeyStore->getCachedKeysCount()));
    tree.push_back(std::make_pair("", item));
  }
}

void Worker::onNewEntry(const std::string& storageId, unsigned int sequence) {
  for (const auto& resource : resourceManager->findResourcesByStorageId(storageId)) resource->updateSequence(sequence);
}

}  // namespace edgecast::server
