#pragma once
// feedtap's table of sources by id: applies the configuration's resource list (create,
// reconfigure, delete) and reports the sources under "resources".

#include <memory>
#include <string>
#include <unordered_map>

#include <json/value.h>

#include "common/statistics/statistics_api.h"
#include "feedtap/src/config/config.h"
#include "feedtap/src/resource/resource.h"

namespace feedtap::resource {

class ResourceManager {
 public:
  ResourceManager(const config::IngestConfig& config,
                  std::shared_ptr<storage::ForwardingManager> forwarding,
                  std::shared_ptr<statistics::JsonStatisticsApi> statistics);
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  void configure(const config::IngestConfig& config);
  void collectStatistics(Json::Value& value) const;

  size_t size() const { return table.size(); }
  std::shared_ptr<Resource> find(const std::string& id) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<Resource>> table;
  std::shared_ptr<storage::ForwardingManager> forwarding;
  std::shared_ptr<statistics::JsonStatisticsApi> statistics;
};

}  // namespace feedtap::resource
