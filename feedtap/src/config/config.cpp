#include "feedtap/src/config/config.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "admin/config_passwords.h"
#include "common/json_depth.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/settings/json_keys.h"
#include "common/settings/json_kinds.h"
#include "common/settings/key_table.h"
#include "common/settings/values.h"
#include "transport/resource/resource_id.h"
#include "transport/resource/segment_grid.h"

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

// How a number of a list entry reads: a JSON number or a text of its digits is a number (Read
// when it is a whole number from 0 to 2^32-1, else Unusable); true, false, null, a list, an
// object or another text is of a kind the key never takes (WrongKind).
enum class EntryNumber { Absent, Read, Unusable, WrongKind };

EntryNumber readEntryNumber(const Json::Value& object, const char* key, uint32_t& out) {
  const Json::Value& v = member(object, key);
  if (!object.isObject() || !object.isMember(key)) return EntryNumber::Absent;
  if (v.isString()) {
    uint64_t value = 0;
    if (!settings::parseUnsigned(v.asString(), std::numeric_limits<uint32_t>::max(), value)) {
      return EntryNumber::WrongKind;
    }
    out = static_cast<uint32_t>(value);
    return EntryNumber::Read;
  }
  if (!v.isNumeric() || v.isBool()) return EntryNumber::WrongKind;
  if (!v.isUInt()) return EntryNumber::Unusable;
  out = v.asUInt();
  return EntryNumber::Read;
}

// `"key" is <what>, not <expected>` for a value of a kind its key never takes: a text as
// written, any other value by its kind (true, null, an array, an object).
std::string wrongKind(const Json::Value& object, const char* key, const char* expected) {
  const Json::Value& v = member(object, key);
  const std::string what = v.isString() ? settings::valueText(object, key) : settings::kindOf(v);
  return std::string("\"") + key + "\" is " + what + ", not " + expected;
}

constexpr uint32_t kMaxPort = 65535;

// The keys of the list entries, for the Warning about keys no table knows.
const std::set<std::string> kResourceKeys = {"id", "url", "node", "target_duration"};
const std::set<std::string> kNodeKeys = {"id", "server", "port"};

// The JSON kinds of the top-level keys: a value of another kind fails the load ("http_port"
// and "resources" are checked by their own readers).
const std::vector<settings::KindRule> kKinds = {
    {"log_folder", settings::kText, "a text (a folder)"},
    {"log_rotation_size", settings::kNumber, "a number"},
    {"log_level", settings::kText, "a text (a log level)"},
    {"http_connection_limit", settings::kNumber, "a number"},
    {"nodes", settings::kArray, "a list of node entries"},
};

// The top-level keys. A value of the right kind that cannot be used (a negative number, an
// unknown log level) keeps the default, with a Warning naming the key; "http_port" must be a
// number.
const std::vector<settings::Key<Json::Value, IngestConfig>> kKeys = {
    // A port that is no number would run no admin server, unnoticed until the routes are
    // wanted: it fails the load.
    {"http_port", settings::json::strictWhole(&IngestConfig::httpPort, 0, kMaxPort), settings::OnInvalid::FailLoad,
     "Config http_port is not a port (a whole number from 0 to 65535)"},
    {"log_folder", settings::json::text(&IngestConfig::logFolder, "")},
    {"log_rotation_size", settings::json::whole(&IngestConfig::logRotationSize, IngestConfig::kDefaultLogRotationSize)},
    {"log_level", settings::json::logLevel(&IngestConfig::logLevel, LogLevel::Trace)},
    {"http_connection_limit",
     settings::json::whole(&IngestConfig::httpConnectionLimit, IngestConfig::kDefaultHttpConnectionLimit)},
};

}  // namespace

IngestConfig::IngestConfig(const std::string& path) : path(path) {}

bool IngestConfig::fail(const std::string& reason) {
  LOG_ERROR << reason;
  loadFailure = reason;
  return false;
}

bool IngestConfig::load() {
  settings::readFile(path + ".relay", relay);

  std::string text;
  if (!settings::readFile(path, text)) {
    return fail("Config file not found:" + path + " (" + std::strerror(errno) + ")");
  }
  return loadText(text);
}

bool IngestConfig::loadText(const std::string& text, ResourceFaults resourceFaults) {
  loadFailure.clear();
  if (!common::jsonDepthWithin(text)) return fail("Can't parse json config " + path + ": nested too deeply");
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    return fail("Can't parse json config " + path + ": " + errors);
  }
  digest = common::md5Hex(text);

  // Only an object with a list of resources is a configuration: anything else would stop
  // every source (and drop the passwords) when posted or reloaded.
  if (!root.isObject()) return fail("Config " + path + " is not a JSON object");
  const Json::Value& top = root;
  static const std::set<std::string> known =
      settings::keyNames(kKeys, {"admin_password", "stat_password", "resources", "nodes"});
  settings::warnUnknownKeys(top, known, "Config " + path);

  std::string invalid;
  if (!settings::checkKinds(top, kKinds, "Config " + path + ": ", invalid)) return fail(invalid);
  if (!settings::readKeys(top, *this, kKeys, path, &invalid)) {
    loadFailure = invalid;  // readKeys has logged it
    return false;
  }
  // A password that is neither a string nor a number fails the load: kept at its default, it
  // would open a route.
  admin::Passwords passwords;
  if (!admin::readPasswords(top, text, path, passwords, invalid)) return fail(invalid);
  adminPassword = std::move(passwords.admin);
  statPassword = std::move(passwords.stat);

  const Json::Value& resourceList = top["resources"];
  if (!resourceList.isArray()) {
    return fail("Can't parse resources: \"resources\" is " + settings::valueText(top, "resources") +
                ", not a list, in " + path);
  }
  const std::string config = "Config " + path + ": ";
  uint32_t position = 0;
  for (const Json::Value& item : resourceList) {
    ++position;
    // An entry that can't be used: read from a file, it is left out with an Error and the
    // rest runs; posted, the whole configuration is refused, as installing it would stop
    // that source.
    if (!item.isObject()) {
      const std::string fault = config + "resource entry " + std::to_string(position) + " is not an object";
      if (resourceFaults == ResourceFaults::FailLoad) return fail(fault);
      LOG_ERROR << fault << "; resource left out";
      continue;
    }
    IngestResourceConfig entry;
    std::string owner;
    std::string fault;
    const char* leftOut = "; resource left out";
    if (!readText(item, "id", entry.id)) {
      fault = config + "Can't read resource id: \"id\" is " + settings::valueText(item, "id");
    } else {
      owner = config + "resource \"" + ::resource::printableName(entry.id) + "\"";
      settings::warnUnknownKeys(item, kResourceKeys, owner);
      if (entry.id.size() > kMaxResourceIdLength) {
        fault = config + "Resource id is longer than " + std::to_string(kMaxResourceIdLength) +
                " bytes, storage servers refuse it: " + ::resource::printableName(entry.id);
        leftOut = "";
      } else if (!::resource::isSafeResourceId(entry.id)) {
        fault = config + "Resource id \"" + ::resource::printableName(entry.id) +
                "\" is not one safe name (letters, digits, \".\", \"_\", \"-\", not starting with \".\"), " +
                "storage servers refuse it";
      } else if (!readText(item, "url", entry.url)) {
        fault = owner + ": Can't read resource URL: \"url\" is " + settings::valueText(item, "url");
      }
    }
    if (!fault.empty()) {
      if (resourceFaults == ResourceFaults::FailLoad) return fail(fault);
      LOG_ERROR << fault << leftOut;
      continue;
    }
    // Without "node" the segments go to the first node; a "node" that is no name is a fault.
    if (!readText(item, "node", entry.node)) {
      if (item.isMember("node")) {
        LOG_WARN << owner << ": Can't read target node id: \"node\" is " << settings::valueText(item, "node")
                 << "; the first node is used";
      } else {
        LOG_DEBUG << owner << ": no target node id, the first node is used";
      }
    }
    uint32_t target = 0;
    entry.targetDuration = static_cast<int>(kDefaultTargetDuration);
    const EntryNumber targetRead = readEntryNumber(item, "target_duration", target);
    if (targetRead == EntryNumber::WrongKind) {
      // Not a number at all: what was meant is not known, so the entry is not run on a guess.
      fault = owner + ": " + wrongKind(item, "target_duration", "a whole number of seconds (or a text of its digits)");
      if (resourceFaults == ResourceFaults::FailLoad) return fail(fault);
      LOG_ERROR << fault << leftOut;
      continue;
    }
    // The field is a signed 32-bit count: larger values can't be held and keep the default.
    if (targetRead == EntryNumber::Read && target != 0 &&
        target <= static_cast<uint32_t>(std::numeric_limits<int>::max())) {
      entry.targetDuration = static_cast<int>(target);
      if (target > ::resource::kLongestGridSeconds) {
        LOG_WARN << owner << ": \"target_duration\" is " << target << " s; segments are cut and numbered on the "
                 << ::resource::kLongestGridSeconds << " s grid, the longest there is";
      }
    } else if (item.isMember("target_duration")) {
      LOG_WARN << owner << ": \"target_duration\" is " << settings::valueText(item, "target_duration")
               << ", not a whole number of seconds from 1 to " << std::numeric_limits<int>::max() << "; "
               << kDefaultTargetDuration << " is used";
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
        LOG_ERROR << config << "Can't read node id: \"id\" is " << settings::valueText(item, "id")
                  << "; node left out";
        continue;
      }
      const std::string owner = config + "node \"" + entry.id + "\"";
      settings::warnUnknownKeys(item, kNodeKeys, owner);
      if (!readText(item, "server", entry.server)) {
        LOG_ERROR << owner << ": Can't read node server address: \"server\" is "
                  << settings::valueText(item, "server") << "; node left out";
        continue;
      }
      uint32_t port = 0;
      const EntryNumber portRead = readEntryNumber(item, "port", port);
      if (portRead == EntryNumber::WrongKind) {
        LOG_ERROR << owner << ": " << wrongKind(item, "port", "a port (a whole number or a text of its digits)")
                  << "; node left out";
        continue;
      }
      if (portRead != EntryNumber::Read || port == 0 || port > kMaxPort) {
        LOG_ERROR << owner << ": Can't read node server port: \"port\" is " << settings::valueText(item, "port")
                  << "; node left out";
        continue;
      }
      entry.port = static_cast<int>(port);
      nodes.push_back(std::move(entry));
    }
  }
  return true;
}

}  // namespace feedtap::config
