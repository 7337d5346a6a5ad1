#pragma once
// The statistics registry: a thread "statistics" rebuilds the statistics document every
// period by calling every registered collector, adds "version" and "uptime" last, and
// keeps the text. getStatistics only copies the last text; it never calls a collector.
//
//   auto stats = std::make_shared<statistics::Statistics>(std::chrono::seconds(30));
//   stats->addCollector("segment_cache", [this](boost::property_tree::ptree& t) { ... });
//
// Statistics (property trees, Boost's pretty JSON writer) serves edgecast and
// chunkvault; JsonStatistics (JsonCpp values, styled writer with tab indentation) serves
// feedtap. Both are the same registry code.

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/statistics/statistics_api.h"

namespace statistics {

template <typename Tree>
class BasicStatistics : public BasicStatisticsApi<Tree> {
 public:
  using Collector = typename BasicStatisticsApi<Tree>::Collector;

  // Period of chunkvault and feedtap; edgecast passes 30 s.
  static constexpr std::chrono::milliseconds kDefaultPeriod{10000};

  // Starts the thread "statistics", which makes its first collection at once and then
  // one per period (counted from the end of the previous collection).
  explicit BasicStatistics(std::chrono::milliseconds period = kDefaultPeriod);
  // Stops and joins the thread; returns at once when the thread sleeps, otherwise after
  // the collection in progress.
  ~BasicStatistics() override;

  BasicStatistics(const BasicStatistics&) = delete;
  BasicStatistics& operator=(const BasicStatistics&) = delete;

  // Registers a collector, or replaces the one registered under the same name. A name
  // containing "." nests in a property-tree document.
  void addCollector(const std::string& name, Collector collector) override;
  // Removes a collector; waits for a collection in progress, so once this returns the
  // collector is neither running nor called again. An unknown name is ignored. Never call
  // it from inside a collector.
  void removeCollector(const std::string& name) override;

  // Calls the callback once with true and a stream holding the last document (empty
  // before the first collection has ended).
  void getStatistics(const std::function<void(bool, std::stringstream&)>& callback);

  // Runs one collection now and replaces the document. A collector or writer that throws
  // is logged and the previous document stays; the result is then false.
  bool collect();

 private:
  void run_(std::stop_token stop);

  const std::chrono::milliseconds period;
  const std::time_t startTime;
  std::string document;
  std::mutex documentMutex;
  std::unordered_map<std::string, Collector> collectors;
  std::mutex collectorsMutex;
  std::jthread thread;  // declared last: stopped and joined before the members it reads go
};

extern template class BasicStatistics<boost::property_tree::ptree>;
extern template class BasicStatistics<Json::Value>;

// The registry of edgecast and chunkvault: collectors fill property trees; the document
// is Boost's pretty JSON (every value a string) with "version" "1.3.10" and "uptime".
class Statistics final : public BasicStatistics<boost::property_tree::ptree> {
 public:
  using BasicStatistics::BasicStatistics;
};

// The registry of feedtap: collectors fill JsonCpp values; the document is JsonCpp's
// styled text with one tab per level (members sorted by name) and a final line end,
// with "version" (the project's version, as in the other services' documents) and "uptime"
// as a JSON integer.
class JsonStatistics final : public BasicStatistics<Json::Value> {
 public:
  using BasicStatistics::BasicStatistics;
};

}  // namespace statistics
