/*
 * Brings the running sources in line with a configuration: new ids get a source, known ones are
 * reconfigured in place, unlisted ones are dropped last. The table has no lock; the statistics
 * collector is withdrawn around each change, and other callers must not overlap with configure.
 */
#include "feedtap/src/resource/resource_manager.h"

#include <set>

#include "common/logger.h"

namespace feedtap::resource {

namespace {
constexpr char kCollectorName[] = "resources";
}

ResourceManager::ResourceManager(const config::IngestConfig& config,
                                 std::shared_ptr<storage::ForwardingManager> forwarding,
                                 std::shared_ptr<statistics::JsonStatisticsApi> statistics)
    : forwarding(std::move(forwarding)), statistics(std::move(statistics)) {
  configure(config);
}

ResourceManager::~ResourceManager() {
  // The collector's callback holds a bare this, so it goes before the table it reads.
  if (statistics) statistics->removeCollector(kCollectorName);
  table.clear();
}

void ResourceManager::configure(const config::IngestConfig& config) {
  // While the collector is away the statistics thread does not read the table.
  if (statistics) statistics->removeCollector(kCollectorName);
  std::set<std::string> configured;
  for (const auto& entry : config.resources) {
    auto it = table.find(entry.id);
    if (it == table.end()) {
      LOG_INFO << "Creating resource: " << entry.id;
      it = table.emplace(entry.id, std::make_shared<Resource>(entry.id, forwarding)).first;
    }
    // An id listed twice reaches the same Resource twice, and the later entry's settings stay.
    it->second->configure(entry);
    configured.insert(entry.id);
  }
  for (auto it = table.begin(); it != table.end();) {
    if (configured.count(it->first) == 0) {
      LOG_INFO << "Deleting resource: " << it->first;
      // Destruction also pushes the source's open segment, unless a pointer from find() still
      // keeps it running.
      it = table.erase(it);  // joins its reader thread
    } else {
      ++it;
    }
  }
  if (statistics) {
    statistics->addCollector(kCollectorName, [this](Json::Value& value) { collectStatistics(value); });
  }
}

void ResourceManager::collectStatistics(Json::Value& value) const {
  value = Json::Value(Json::arrayValue);
  for (const auto& [id, resource] : table) {
    Json::Value item;
    resource->collectStatistics(item);
    value.append(item);
  }
}

std::shared_ptr<Resource> ResourceManager::find(const std::string& id) const {
  auto it = table.find(id);
  // Shared ownership: the result outlives its removal from the table.
  return it == table.end() ? nullptr : it->second;
}

}  // namespace feedtap::resource
