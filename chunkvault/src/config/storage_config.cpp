#include "chunkvault/src/config/storage_config.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "admin/config_passwords.h"
#include "common/json_depth.h"
#include "common/logger.h"
#include "common/settings/json_kinds.h"
#include "common/settings/key_table.h"
#include "common/settings/ptree_keys.h"
#include "common/settings/values.h"

namespace chunkvault::config {

namespace pt = boost::property_tree;

namespace {

// The keys of the list entries, for the Warning about keys no table knows.
const std::set<std::string> kResourceKeys = {"id", "depth", "file_limit", "live_fragments", "source_timeout",
                                             "data_model"};
const std::set<std::string> kDataModelKeys = {"id", "type", "path", "fill_percent", "fd_limit", "limit"};
const std::set<std::string> kForwardNodeKeys = {"index", "server", "port", "resources"};

// The JSON kinds of the keys, checked on the document: the tree keeps a number, true or null
// as the text it spells, an object or a list as an empty text, and reads a single value as a
// list of none. A number may be written as a JSON number or as a text of digits, a flag as
// true, false, 1 or 0.
constexpr unsigned kNumberKinds = settings::kNumber | settings::kText;
constexpr const char* kNumberText = "a number (or a text of its digits)";
constexpr const char* kText = "a text";

settings::KindRule entryList(const char* key, const char* expected, const char* element, const char* members) {
  return {key, settings::kArray | settings::kObject, expected, settings::kObject, element, members};
}

// The top-level keys: a value of another kind fails the load.
const std::vector<settings::KindRule> kKinds = {
    {"http_port", kNumberKinds, kNumberText},
    {"tcp_port", kNumberKinds, kNumberText},
    {"profiler", settings::kBoolean | settings::kNumber | settings::kText, "true, false, 1 or 0"},
    {"log_folder", settings::kText, "a text (a folder)"},
    {"log_rotation_size", kNumberKinds, kNumberText},
    {"log_level", settings::kText, "a text (a log level)"},
    {"index_optimize_delay", kNumberKinds, kNumberText},
    {"push_idle_timeout", kNumberKinds, kNumberText},
    {"push_connection_limit", kNumberKinds, kNumberText},
    {"message_connection_limit", kNumberKinds, kNumberText},
    {"http_connection_limit", kNumberKinds, kNumberText},
    {"forward_queue_bytes", kNumberKinds, kNumberText},
    entryList("resources", "a list of resource entries", "a resource entry (an object)", "resource entries"),
    entryList("resource", "a list of resource entries", "a resource entry (an object)", "resource entries"),
    entryList("data_models", "a list of data model entries", "a data model entry (an object)", "data model entries"),
    entryList("data_model", "a list of data model entries", "a data model entry (an object)", "data model entries"),
    entryList("forward_nodes", "a list of forward node entries", "a forward node entry (an object)",
              "forward node entries"),
};

// The keys of the entries whose kind the tree would not tell (it reads true, null, a list or
// an object as some text): an entry with a value of another kind is left out with an Error.
const std::vector<settings::KindRule> kResourceKinds = {
    {"id", settings::kText, kText},
    {"data_model", settings::kText, "a text (a data model id)"},
    {"depth", kNumberKinds, kNumberText},
    {"file_limit", kNumberKinds, kNumberText},
    {"live_fragments", kNumberKinds, kNumberText},
    {"source_timeout", kNumberKinds, kNumberText},
};
// The numbers of a resource entry, read by readInt32.
constexpr const char* kResourceNumbers[] = {"depth", "file_limit", "live_fragments", "source_timeout"};
const std::vector<settings::KindRule> kDataModelKinds = {
    {"id", settings::kText, kText},
    {"type", settings::kText, "a text (\"file\" or \"memory\")"},
    {"path", settings::kText, "a text (a folder)"},
};
const std::vector<settings::KindRule> kForwardNodeKinds = {
    {"server", settings::kText, "a text (a host)"},
    {"port", kNumberKinds, kNumberText},
    {"index", kNumberKinds, kNumberText},
    {"resources", settings::kArray, "a list of resource ids", settings::kText, "a resource id (a text)"},
};

// False, with an Error that names the file, the entry and the key, when entry has a value of
// a kind its key never takes.
bool entryKindsFit(const Json::Value& entry, const std::vector<settings::KindRule>& kinds, const std::string& owner) {
  std::string wrong;
  if (settings::checkKinds(entry, kinds, "", wrong)) return true;
  LOG_ERROR << owner << " left out: " << wrong;
  return false;
}

// A signed 32-bit number with one optional sign, written as a JSON number or as a text of its
// digits; 0 when absent. Anything else (a fraction, a number out of range, another text) is
// no number, and `fault` says why.
int32_t readInt32(const pt::ptree& node, const char* key, std::string& fault) {
  auto text = node.get_optional<std::string>(key);
  if (!text) return 0;
  try {
    return boost::lexical_cast<int32_t>(*text);
  } catch (const boost::bad_lexical_cast&) {
    fault = std::string("\"") + key + "\" is \"" + *text +
            "\", not a whole number from -2147483648 to 2147483647";
    return 0;
  }
}

// The list under key, else under fallback; name is set to the one found.
const pt::ptree* listNode(const pt::ptree& tree, const char* key, const char* fallback, const char*& name) {
  name = key;
  if (auto node = tree.get_child_optional(key)) return &*node;
  if (fallback != nullptr) {
    name = fallback;
    if (auto node = tree.get_child_optional(fallback)) return &*node;
  }
  return nullptr;
}

// What the Error of a resource entry left out adds: the resource it names is not emptied by
// the settings it falls back to (see StorageConfig::keptResources).
constexpr const char* kKeptText = "; the resource keeps what it stores";

std::list<StorageResourceConfig> readResources(const pt::ptree& tree, const Json::Value& document,
                                               const std::string& path, std::set<std::string>& kept) {
  std::list<StorageResourceConfig> out;
  const char* name = nullptr;
  const pt::ptree* list = listNode(tree, "resources", "resource", name);
  if (list == nullptr) return out;
  settings::JsonEntries entries(document, name);
  for (const auto& [member, node] : *list) {
    const Json::Value& entry = entries.next(member);
    // The id of an entry left out, when it has one.
    const Json::Value& idValue = entry.isObject() ? entry["id"] : Json::Value::nullSingleton();
    const std::string keptId = idValue.isString() ? idValue.asString() : "";
    // Says why the entry is left out; the resource it names keeps what it stores.
    auto leaveOut = [&](const std::string& why) {
      LOG_ERROR << why << (keptId.empty() ? "" : kKeptText);
      if (!keptId.empty()) kept.insert(keptId);
    };
    try {
      StorageResourceConfig r;
      r.id = node.get<std::string>("id", "");
      const std::string owner = "Config " + path + ": resource \"" + r.id + "\"";
      std::string fault;
      if (!settings::checkKinds(entry, kResourceKinds, "", fault)) {
        leaveOut(owner + " left out: " + fault);
        continue;
      }
      settings::warnUnknownKeys(node, kResourceKeys, owner);
      // Negative numbers keep the meaning they have as unsigned values: a depth or a
      // file_limit without bound, a source_timeout that lets any connection take over. A
      // value that is no number leaves the entry out: read as 0, it would block the resource
      // and delete all it holds.
      int32_t* const fields[] = {&r.depth, &r.fileLimit, &r.liveFragments, &r.sourceTimeout};
      for (size_t i = 0; i < std::size(kResourceNumbers) && fault.empty(); ++i) {
        *fields[i] = readInt32(node, kResourceNumbers[i], fault);
      }
      if (!fault.empty()) {
        leaveOut(owner + " left out: " + fault);
        continue;
      }
      r.dataModel = node.get<std::string>("data_model", "");
      if (r.liveFragments < 0) {
        // Unbounded live lists would hold every payload pushed in memory.
        LOG_WARN << owner << ": \"live_fragments\" " << r.liveFragments << " sets no bound; "
                 << StorageResourceConfig::kDefaultLiveFragments << " is used";
        r.liveFragments = StorageResourceConfig::kDefaultLiveFragments;
      }
      out.push_back(std::move(r));
    } catch (const std::exception& e) {
      leaveOut("Config " + path + ": resource entry left out: " + e.what());
    }
  }
  // An id with an entry that is used is configured by it.
  for (const auto& r : out) kept.erase(r.id);
  return out;
}

// An optional number of a data model entry: absent, or a value that is not a whole number,
// leaves value as it is (the field's default); the latter with a Warning naming the file, the
// key and the value.
void readModelNumber(const pt::ptree& node, const char* key, const std::string& id, const std::string& path,
                     const char* defaultMeaning, int64_t& value) {
  auto text = node.get_optional<std::string>(key);
  if (!text) return;
  if (auto number = node.get_optional<int64_t>(key)) {
    value = *number;
    return;
  }
  LOG_WARN << "Config " << path << ": data model \"" << id << "\": \"" << key << "\" is \"" << *text
           << "\", not a whole number; " << defaultMeaning;
}

std::list<DataModelConfig> readDataModels(const pt::ptree& tree, const Json::Value& document,
                                          const std::string& path) {
  std::list<DataModelConfig> out;
  const char* name = nullptr;
  const pt::ptree* list = listNode(tree, "data_models", "data_model", name);
  if (list == nullptr) return out;
  settings::JsonEntries entries(document, name);
  for (const auto& [member, node] : *list) {
    try {
      DataModelConfig m;
      m.id = node.get<std::string>("id", "");
      if (!entryKindsFit(entries.next(member), kDataModelKinds,
                         "Config " + path + ": data model \"" + m.id + "\"")) {
        continue;
      }
      if (m.id.empty()) {
        LOG_ERROR << "Config " << path << ": No id for data model; entry left out";
        continue;
      }
      const std::string owner = "Config " + path + ": data model \"" + m.id + "\"";
      settings::warnUnknownKeys(node, kDataModelKeys, owner);
      const std::string type = node.get<std::string>("type", "");
      if (type == "file") {
        m.type = DataModelConfig::kFile;
      } else if (type == "memory") {
        m.type = DataModelConfig::kMemory;
      } else {
        LOG_ERROR << "Config " << path << ": Incorrect type for data model " << m.id << ": \"type\" is \"" << type
                  << "\" (\"file\" or \"memory\")";
        continue;
      }
      if (m.type == DataModelConfig::kFile) {
        m.path = node.get<std::string>("path", "");
        if (m.path.empty()) {
          LOG_ERROR << "Config " << path << ": No path for data model " << m.id;
          continue;
        }
        int64_t fdLimit = 0;
        readModelNumber(node, "fill_percent", m.id, path, "the default maximum fill is used", m.limit);
        readModelNumber(node, "fd_limit", m.id, path, "the default open file limit is used", fdLimit);
        // The file model takes 0 to 100 (0: no fill check) and 1 to 99999 open files
        // (0: the default); other values give its defaults.
        if (m.limit != -1 && (m.limit < 0 || m.limit > 100)) {
          LOG_WARN << owner << ": \"fill_percent\" " << m.limit
                   << " is outside 0 to 100; the default maximum fill is used";
        }
        if (fdLimit < 0 || fdLimit > 99999) {
          LOG_WARN << owner << ": \"fd_limit\" " << fdLimit
                   << " is outside 0 to 99999; the default open file limit is used";
          fdLimit = 0;
        }
        m.fdLimit = static_cast<uint32_t>(fdLimit);
      } else {
        // A negative limit (the default -1) sets no limit.
        readModelNumber(node, "limit", m.id, path, "no limit is set", m.limit);
      }
      out.push_back(std::move(m));
    } catch (const std::exception& e) {
      LOG_ERROR << "Config " << path << ": data model entry left out: " << e.what();
    }
  }
  return out;
}

// Exceptions are not caught here: they fail the whole load.
std::list<ForwardNodeConfig> readForwardNodes(const pt::ptree& tree, const Json::Value& document,
                                              const std::string& path) {
  std::list<ForwardNodeConfig> out;
  const char* name = nullptr;
  const pt::ptree* list = listNode(tree, "forward_nodes", nullptr, name);
  if (list == nullptr) return out;
  settings::JsonEntries entries(document, name);
  for (const auto& [member, node] : *list) {
    ForwardNodeConfig n;
    n.server = node.get<std::string>("server", "");
    const std::string owner = "Config " + path + ": forward node \"" + n.server + "\"";
    if (!entryKindsFit(entries.next(member), kForwardNodeKinds, owner)) continue;
    settings::warnUnknownKeys(node, kForwardNodeKeys, owner);
    if (n.server.empty()) {
      LOG_ERROR << "Config " << path << ": No node server address; forward node left out";
      continue;
    }
    const int32_t port = node.get_optional<int32_t>("port").value_or(0);
    if (port < 1 || port > 65535) {
      LOG_ERROR << "Config " << path << ": No node server port for forward node \"" << n.server
                << "\": \"port\" is " << settings::valueText(node, "port") << "; forward node left out";
      continue;
    }
    n.port = static_cast<uint16_t>(port);
    if (node.get_child_optional("index")) {
      auto index = node.get_optional<int32_t>("index");
      if (!index) {
        LOG_ERROR << owner << " left out: \"index\" is " << settings::valueText(node, "index")
                  << ", not a whole number";
        continue;
      }
      n.index = *index;
    }
    if (auto rids = node.get_child_optional("resources")) {
      for (const auto& [key, rid] : *rids) n.resources.insert(rid.data());
    }
    out.push_back(std::move(n));
  }
  return out;
}

// The top-level keys: how each is read, with its default, and what an invalid value does.
const std::vector<settings::Key<pt::ptree, StorageConfig>> kKeys = {
    {"http_port", settings::ptree::port(&StorageConfig::httpPort), settings::OnInvalid::FailLoad,
     "Config[error] : can`t read API http port\n"},
    {"tcp_port", settings::ptree::port(&StorageConfig::tcpPort), settings::OnInvalid::FailLoad,
     "Config[error] : can`t read API tcp port\n"},
    {"profiler", settings::ptree::optional(&StorageConfig::profiler, false)},
    {"log_folder", settings::ptree::text(&StorageConfig::logFolder, "")},
    {"log_rotation_size",
     settings::ptree::optional(&StorageConfig::logRotationSize, StorageConfig::kDefaultLogRotationSize),
     settings::OnInvalid::FailLoad, "can`t read log rotation size\n"},
    {"log_level", settings::ptree::logLevel(&StorageConfig::logLevel, LogLevel::Trace)},
    {"index_optimize_delay", settings::ptree::optional(&StorageConfig::indexOptimizeDelay, 0u),
     settings::OnInvalid::FailLoad, "can`t read index optimize delay\n"},
    {"push_idle_timeout",
     settings::ptree::optional(&StorageConfig::pushIdleTimeout, StorageConfig::kDefaultPushIdleTimeout),
     settings::OnInvalid::FailLoad, "can`t read push idle timeout\n"},
    {"push_connection_limit",
     settings::ptree::optional(&StorageConfig::pushConnectionLimit, StorageConfig::kDefaultConnectionLimit),
     settings::OnInvalid::FailLoad, "can`t read push_connection_limit\n"},
    {"message_connection_limit",
     settings::ptree::optional(&StorageConfig::messageConnectionLimit, StorageConfig::kDefaultConnectionLimit),
     settings::OnInvalid::FailLoad, "can`t read message_connection_limit\n"},
    {"http_connection_limit",
     settings::ptree::optional(&StorageConfig::httpConnectionLimit, StorageConfig::kDefaultConnectionLimit),
     settings::OnInvalid::FailLoad, "can`t read http_connection_limit\n"},
    {"forward_queue_bytes",
     settings::ptree::strict(&StorageConfig::forwardQueueBytes, StorageConfig::kDefaultForwardQueueBytes),
     settings::OnInvalid::FailLoad, "can`t read forward_queue_bytes\n"},
};

// text as a JSON document; false with the parser's reason, naming path.
bool readDocument(const std::string& text, const std::string& path, Json::Value& document, std::string& reason) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (reader->parse(text.data(), text.data() + text.size(), &document, &errors)) return true;
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
  reason = "Config parse error: " + errors + " in " + path;
  return false;
}

}  // namespace

std::ostream& StorageResourceConfig::print(std::ostream& out) const {
  out << "id  = [" << id << "], depth = [" << depth << "], file limit = [" << fileLimit << "],live fragments = ["
      << liveFragments << "], data model = [" << dataModel << "]";
  return out;
}

StorageConfig::StorageConfig(const std::string& path) : path(path) {}

bool StorageConfig::load() {
  std::string relay;
  if (settings::readFile(path + ".relay", relay)) relayText = std::move(relay);
  std::string text;
  if (!settings::readFile(path, text)) return fail("Config file " + path + " can't be read: " + std::strerror(errno));
  return loadText(text);
}

bool StorageConfig::fail(const std::string& reason) {
  LOG_ERROR << reason;
  loadFailure = reason;
  return false;
}

bool StorageConfig::loadText(const std::string& text) {
  loadFailure.clear();
  digest = settings::md5Digest(text);
  if (!common::jsonDepthWithin(text)) return fail("Config parse error: JSON nested too deeply in " + path);
  try {
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_json(in, tree);

    static const std::set<std::string> known =
        settings::keyNames(kKeys, {"admin_password", "stat_password", "resources", "resource", "data_models",
                                   "data_model", "forward_nodes"});
    settings::warnUnknownKeys(tree, known, "Config " + path);
    // The same text as a JSON document, for what the tree cannot tell: a string from another
    // value, a list from an object or a single value.
    Json::Value document;
    std::string invalid;
    if (!readDocument(text, path, document, invalid)) return fail(invalid);
    if (!settings::checkKinds(document, kKinds, "Config " + path + ": ", invalid)) return fail(invalid);
    if (!settings::readKeys(tree, *this, kKeys, path, &invalid)) {
      loadFailure = invalid;  // readKeys has logged it
      return false;
    }
    admin::Passwords passwords;
    if (!admin::readPasswords(document, text, path, passwords, invalid)) return fail(invalid);
    adminPassword = std::move(passwords.admin);
    statPassword = std::move(passwords.stat);
    messagePort = static_cast<uint16_t>(httpPort + 1);

    keptResources.clear();
    resources = readResources(tree, document, path, keptResources);
    dataModels = readDataModels(tree, document, path);
    forwardNodes = readForwardNodes(tree, document, path);
  } catch (const std::exception& e) {
    return fail(std::string("Config parse error: ") + e.what() + " in " + path);
  }
  return true;
}

std::ostream& StorageConfig::print(std::ostream& out) const {
  out << "Config:\n"
      << "  - API config : \n"
      << "\t - http port : " << httpPort << std::endl;
  out << "\t - tcp port : " << tcpPort << std::endl;
  if (!resources.empty()) {
    out << "  - resource : \n";
    for (const auto& r : resources) r.print(LOG_DEBUG << "\t - ");
  }
  return out;
}

}  // namespace chunkvault::config
