#pragma once
// The registry every reporting component holds: it registers a named collector in its
// constructor and removes it first thing in its destructor. The statistics thread calls
// every collector under the registry lock, so once removeCollector returns the collector
// is neither running nor called again.
//
// edgecast and chunkvault fill Boost property trees; feedtap fills JsonCpp values. The
// registry is the same code for both, instantiated on the tree type.

#include <functional>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

namespace statistics {

template <typename Tree>
class BasicStatisticsApi {
 public:
  using Collector = std::function<void(Tree&)>;
  virtual ~BasicStatisticsApi() = default;
  virtual void addCollector(const std::string& name, Collector collector) = 0;
  virtual void removeCollector(const std::string& name) = 0;
};

using StatisticsApi = BasicStatisticsApi<boost::property_tree::ptree>;
using JsonStatisticsApi = BasicStatisticsApi<Json::Value>;

}  // namespace statistics
