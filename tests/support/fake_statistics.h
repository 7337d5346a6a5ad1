#pragma once
// A statistics registry for tests that only keeps the collectors it is given, so a test can
// run one by name and see whether a component removed its own.

#include <map>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "common/statistics/statistics_api.h"

namespace testsupport {

class FakeStatistics : public statistics::StatisticsApi {
 public:
  void addCollector(const std::string& name, Collector collector) override {
    std::lock_guard<std::mutex> lock(mutex);
    collectors[name] = std::move(collector);
  }
  void removeCollector(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex);
    collectors.erase(name);
  }
  bool has(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return collectors.count(name) != 0;
  }
  // Runs the collector under the registry lock, as the statistics thread does.
  boost::property_tree::ptree collect(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    boost::property_tree::ptree tree;
    collectors.at(name)(tree);
    return tree;
  }

 private:
  std::mutex mutex;
  std::map<std::string, Collector> collectors;
};

}  // namespace testsupport
