/*
 * Builds one JSON text out of the subtrees that the registered collectors fill and hands the last
 * finished text to readers. collect() calls the collectors and writes the text under
 * collectorsMutex, then swaps it in under documentMutex, so a slow collector never delays
 * getStatistics. Document<Tree> holds what differs between the two tree types; the rest is
 * template code instantiated at the end.
 */
#include "common/statistics/statistics.h"


#include <exception>

#include <boost/property_tree/json_parser.hpp>
#include <json/writer.h>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"

namespace statistics {

namespace {

// How each document type takes a collector's subtree, the closing members, and how it
// is written.
template <typename Tree>
struct Document;

template <>
struct Document<boost::property_tree::ptree> {
  using Tree = boost::property_tree::ptree;
  static void addMember(Tree& document, const std::string& name, Tree&& member) {
    document.add_child(name, std::move(member));
  }
  static void finish(Tree& document, std::time_t uptime) {
    document.put("version", VEXA_VERSION);
    document.put("uptime", uptime);
  }
  static std::string write(const Tree& document) {
    std::ostringstream out;
    boost::property_tree::write_json(out, document, true);
    return out.str();
  }
};

template <>
struct Document<Json::Value> {
  using Tree = Json::Value;
  static void addMember(Tree& document, const std::string& name, Tree&& member) {
    // The name is one key here: "a.b" stays a single member, where add_child would split it at the
    // dot.
    document[name] = std::move(member);
  }
  static void finish(Tree& document, std::time_t uptime) {
    // Set after the collectors' members, so a collector registered as "version" or "uptime" loses
    // its member to these values.
    document["version"] = VEXA_VERSION;
    document["uptime"] = static_cast<Json::Int64>(uptime);
  }
  static std::string write(const Tree& document) {
    std::ostringstream out;
    Json::StyledStreamWriter writer("\t");
    writer.write(out, document);
    return out.str();
  }
};

}  // namespace

template <typename Tree>
BasicStatistics<Tree>::BasicStatistics(std::chrono::milliseconds period)
    : period(period), startTime(std::time(nullptr)) {
  // Started in the body, when the mutexes and the map that run_ uses at once are constructed.
  thread = concurrency::startNamedThread("statistics", [this](std::stop_token stop) { run_(stop); });
}

template <typename Tree>
BasicStatistics<Tree>::~BasicStatistics() {
  thread.request_stop();
  if (thread.joinable()) thread.join();
}

template <typename Tree>
void BasicStatistics<Tree>::addCollector(const std::string& name, Collector collector) {
  // Collectors run under this lock, so registering from inside one would lock a std::mutex its own
  // thread already holds.
  std::lock_guard<std::mutex> lock(collectorsMutex);
  collectors[name] = std::move(collector);
}

template <typename Tree>
void BasicStatistics<Tree>::removeCollector(const std::string& name) {
  std::lock_guard<std::mutex> lock(collectorsMutex);
  collectors.erase(name);
}

template <typename Tree>
void BasicStatistics<Tree>::getStatistics(const std::function<void(bool, std::stringstream&)>& callback) {
  std::stringstream out;
  {
    std::lock_guard<std::mutex> lock(documentMutex);
    out << document;
  }
  // Called after the lock is released, so a slow callback does not hold up the next swap of the
  // document.
  callback(true, out);
}

template <typename Tree>
bool BasicStatistics<Tree>::collect() {
  LOG_DEBUG << "Collecting statistics...";
  std::string text;
  {
    std::lock_guard<std::mutex> lock(collectorsMutex);
    Tree tree;
    for (auto& [name, collector] : collectors) {
      Tree member;
      try {
        collector(member);
      } catch (const std::exception& e) {
        LOG_ERROR << "Statistics collector " << name << " failed: " << e.what();
        // One failing collector ends the whole round: the remaining ones are not called and the
        // partial tree is dropped.
        return false;
      } catch (...) {
        LOG_ERROR << "Statistics collector " << name << " failed";
        return false;
      }
      Document<Tree>::addMember(tree, name, std::move(member));
    }
    Document<Tree>::finish(tree, std::time(nullptr) - startTime);
    try {
      text = Document<Tree>::write(tree);
    } catch (const std::exception& e) {
      LOG_ERROR << "Can't write statistics: " << e.what();
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(documentMutex);
    document = std::move(text);
  }
  LOG_DEBUG << "Collected statistics.";
  return true;
}

template <typename Tree>
void BasicStatistics<Tree>::run_(std::stop_token stop) {
  do {
    // The result is ignored because a failure is already logged and the next period tries again.
    collect();
  } while (!concurrency::waitForStop(stop, period));
}

// The member definitions live in this file only, so a further tree type needs its own Document
// specialisation and a line here.
template class BasicStatistics<boost::property_tree::ptree>;
template class BasicStatistics<Json::Value>;

}  // namespace statistics
