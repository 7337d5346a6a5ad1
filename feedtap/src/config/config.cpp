#include "feedtap/src/config/config.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "common/json_depth.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/settings/json_keys.h"
#include "common/settings/key_table.h"
#include "common/settings/values.h"
#include "transport/resource/resource_id.h"

namespace feedtap::config {

namespace {

// The member key of object, or null when object is not an object.
const Json::Value& member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  return object.isObject() ? object[key] : kNull;
}

// A non-empty JSON string.
bool readText(const Json::Value& object, const char* key, std::string& out) {
  const Json::Value& v = member(object, key);
  if (!v.isString() || v.asString().empty()) return false;
  out = v.asString();
  return true;
}

// A whole number from 0 to 2^32-1, written as an integer or as a number without fraction.
bool readUnsigned(const Json::Value& object, const char* key, uint32_t& out) {
  const Json::Value& v = member(object, key);
  if (!v.isUInt()) return false;
  out = v.asUInt();
  return true;
}

constexpr uint32_t kMaxPort = 65535;

// The keys of the list entries, for the Warning about keys no table knows.
const std::set<std::string> kResourceKeys = {"id", "url", "node", "target_duration"};
const std::set<std::string> kNodeKeys = {"id", "server", "port"};

// The top-level keys. A value of the wrong type counts as missing: the default stays and a
// Warning names the key ("http_port": "8081" runs no admin server).
const std::vector<settings::Key<Json::Value, IngestConfig>> kKeys = {
    {"http_port", settings::json::whole(&IngestConfig::httpPort, 0, kMaxPort), settings::OnInvalid::FailLoad,
     "Config http_port is out of range (0-65535)"},
    {"log_folder", settings::json::text(&IngestConfig::logFolder, "")},
    {"log_rotation_size", settings::json::whole(&IngestConfig::logRotationSize, IngestConfig::kDefaultLogRotationSize)},
    {"log_level", settings::json::logLevel(&IngestConfig::logLevel, LogLevel::Trace)},
    {"http_connection_limit",
     settings::json::whole(&IngestConfig::httpConnectionLimit, IngestConfig::kDefaultHttpConnectionLimit)},
    {"admin_password", settings::json::text(&IngestConfig::adminPassword, "")},
    {"stat_password", settings::json::text(&IngestConfig::statPassword, "")},
};

}  // namespace

IngestConfig::IngestConfig(const std::string& path) : path(path) {}

bool IngestConfig::load() {
  settings::readFile(path + ".relay", relay);

  std::string text;
  if (!settings::readFile(path, text)) {
    LOG_ERROR << "Config file not found:" << path << " (" << std::strerror(errno) << ")";
    return false;
  }

  if (!common::jsonDepthWithin(text)) {
    LOG_ERROR << "Can't parse json config " << path << ": nested too deeply";
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    LOG_ERROR << "Can't parse json config " << path << ": " << errors;
    return false;
  }
  digest = common::md5Hex(text);

  // Only an object with a list of resources is a configuration: anything else would stop
  // every source (and drop the passwords) when posted or reloaded.
  if (!root.isObject()) {
    LOG_ERROR << "Config " << path << " is not a JSON object";
    return false;
  }
  const Json::Value& top = root;
  static const std::set<std::string> known = settings::keyNames(kKeys, {"resources", "nodes"});
  settings::warnUnknownKeys(top, known, "Config " + path);

  if (!settings::readKeys(top, *this, kKeys, path)) return false;

  const Json::Value& resourceList = top["resources"];
  if (!resourceList.isArray()) {
    LOG_ERROR << "Can't parse resources: \"resources\" is " << settings::valueText(top, "resources")
              << ", not a list, in " << path;
    return false;
  }
  for (const Json::Value& item : resourceList) {
    if (!item.isObject()) continue;
    IngestResourceConfig entry;
    if (!readText(item, "id", entry.id)) {
      LOG_ERROR << "Can't read resource id";
      continue;
    }
    settings::warnUnknownKeys(item, kResourceKeys, "Config: resource \"" + ::resource::printableName(entry.id) + "\"");
    if (entry.id.size() > kMaxResourceIdLength) {
      LOG_ERROR << "Resource id is longer than " << kMaxResourceIdLength
                << " bytes, storage servers refuse it: " << ::resource::printableName(entry.id);
      continue;
    }
    if (!::resource::isSafeResourceId(entry.id)) {
      LOG_ERROR << "Resource id \"" << ::resource::printableName(entry.id)
                << "\" is not one safe name (letters, digits, \".\", \"_\", \"-\", not starting with \".\"), "
                << "storage servers refuse it; resource left out";
      continue;
    }
    if (!readText(item, "url", entry.url)) {
      LOG_ERROR << "Can't read resource URL";
      continue;
    }
    // Without "node" the segments go to the first node; a "node" that is no name is a fault.
    if (!readText(item, "node", entry.node)) {
      if (item.isMember("node")) {
        LOG_WARN << "Can't read target node id";
      } else {
        LOG_DEBUG << "Can't read target node id";
      }
    }
    uint32_t target = 0;
    entry.targetDuration = static_cast<int>(kDefaultTargetDuration);
    // The field is a signed 32-bit count: larger values can't be held and keep the default.
    if (readUnsigned(item, "target_duration", target) && target != 0 &&
        target <= static_cast<uint32_t>(std::numeric_limits<int>::max())) {
      entry.targetDuration = static_cast<int>(target);
    }
    // One id is one resource: the later entry wins, and the earlier one never starts.
    const auto earlier = std::find_if(resources.begin(), resources.end(),
                                      [&](const IngestResourceConfig& r) { return r.id == entry.id; });
    if (earlier != resources.end()) {
      LOG_WARN << "Resource id \"" << entry.id << "\" is listed twice in " << path
               << "; the later entry is used";
      resources.erase(earlier);
    }
    resources.push_back(std::move(entry));
  }

  const Json::Value& nodeList = top["nodes"];
  if (nodeList.isArray()) {
    for (const Json::Value& item : nodeList) {
      IngestNodeConfig entry;
      if (!readText(item, "id", entry.id)) {
        LOG_ERROR << "Can't read node id";
        continue;
      }
      settings::warnUnknownKeys(item, kNodeKeys, "Config: node \"" + entry.id + "\"");
      if (!readText(item, "server", entry.server)) {
        LOG_ERROR << "Can't read node server address";
        continue;
      }
      uint32_t port = 0;
      if (!readUnsigned(item, "port", port) || port == 0 || port > kMaxPort) {
        LOG_ERROR << "Can't read node server port";
        continue;
      }
      entry.port = static_cast<int>(port);
      nodes.push_back(std::move(entry));
    }
  }
  return true;
}

}  // namespace feedtap::config
