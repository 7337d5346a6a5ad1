#include "edgecast/src/config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/algorithm/hex.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "admin/config_passwords.h"
#include "common/json_tree.h"
#include "common/logger.h"
#include "common/relay/frp_relay.h"
#include "common/settings/json_keys.h"
#include "common/settings/json_kinds.h"
#include "common/settings/key_table.h"
#include "common/settings/ptree_keys.h"
#include "common/settings/values.h"
#include "edgecast/src/storage/storage_address.h"
#include "transport/resource/resource_id.h"

namespace edgecast::config {

namespace pt = boost::property_tree;

namespace {

// "cast": the text (or defaultText when the key is absent) converted with lexical_cast.
// Throws on an empty or non-numeric text, on a value out of range, and on a negative
// value for an unsigned type (which lexical_cast would wrap around).
template <typename T>
T castValue(const pt::ptree& node, const char* key, const std::string& defaultText) {
  const std::string text = node.get<std::string>(key, defaultText);
  if constexpr (std::is_unsigned_v<T>) {
    if (settings::isNegativeNumber(text)) throw boost::bad_lexical_cast();
  }
  return boost::lexical_cast<T>(text);
}

// "strict": absent gives the default; a present value must convert (throws otherwise).
template <typename T>
T strictValue(const pt::ptree& node, const char* key, T defaultValue) {
  if (!node.get_child_optional(key)) return defaultValue;
  return node.get<T>(key);
}

// A hexadecimal key of `digits` characters. Empty stays empty; a character that is no
// hexadecimal digit throws, whatever the length; another length is reported and leaves the
// key empty.
std::vector<uint8_t> readHexKey(const std::string& text, size_t digits, const char* sizeMessage,
                                const std::string& path) {
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    throw std::invalid_argument("not hexadecimal");
  }
  if (text.size() != digits) {
    std::string message = sizeMessage;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    LOG_ERROR << "Config " << path << ": " << message << "; the key is left empty";
    return out;
  }
  std::string bytes = boost::algorithm::unhex(text);
  out.assign(bytes.begin(), bytes.end());
  return out;
}

// The global values that only serve as defaults of the resource entries.
struct ResourceDefaults {
  int32_t preview_track = -1;
  std::string bandwidth_policy;
  bool blocked = false;
  int32_t max_bandwidth = 0;
  int32_t max_video_width = 0;
  bool encrypt = false;
  bool encrypt_aes128 = true;
  bool encrypt_sampleaes = false;
  bool encrypt_cenc = false;
  bool clear_preview = false;
  std::string encrypt_key_server;
  std::string decrypt_key_server;
  uint32_t key_rotation = 0;
  uint32_t aes128_key_cache_size = 100;
  std::string wv_provider;
  std::vector<uint8_t> wv_key;
  std::vector<uint8_t> wv_iv;
};

// The JSON kind of every key the tree would read whatever it is: it keeps a number, true or
// null as the text it spells, an object or a list as an empty text, and reads a single value
// or an object as a list of its members (or of none). A number may be a JSON number or a
// text of digits, a boolean true, false, 1 or 0 (as a number or a text); any other kind fails
// the load with a reason that names the file, the key and the kind (never a key's content).
constexpr unsigned kNumberKinds = settings::kNumber | settings::kText;
constexpr unsigned kFlagKinds = settings::kBoolean | settings::kNumber | settings::kText;
constexpr const char* kNumberText = "a number (or a text of its digits)";
constexpr const char* kFlagText = "true, false, 1 or 0";
constexpr const char* kText = "a text";

// The resource entries' keys: an entry of a wrong kind is left out.
const std::vector<settings::KindRule> kResourceKinds = {
    {"id", settings::kText, kText},
    {"storage_id", settings::kText, kText},
    {"segment_count", kNumberKinds, kNumberText},
    {"blocked", kFlagKinds, kFlagText},
    {"encrypt", kFlagKinds, kFlagText},
    {"encrypt_aes128", kFlagKinds, kFlagText},
    {"encrypt_sampleaes", kFlagKinds, kFlagText},
    {"encrypt_cenc", kFlagKinds, kFlagText},
    {"clear_preview", kFlagKinds, kFlagText},
    {"max_bandwidth", kNumberKinds, kNumberText},
    {"max_video_width", kNumberKinds, kNumberText},
    {"preview_track", kNumberKinds, kNumberText},
    {"bandwidth_policy", settings::kText, kText},
    {"encrypt_key_server", settings::kText, kText},
    {"decrypt_key_server", settings::kText, kText},
    {"key_rotation", kNumberKinds, kNumberText},
    {"aes128_key_cache_size", kNumberKinds, kNumberText},
};

// The global keys: a value of a wrong kind fails the load.
const std::vector<settings::KindRule> kGlobalKinds = [] {
  std::vector<settings::KindRule> rules = {
      {"storages", settings::kArray, "a list of storage servers (\"host:port\" texts)", settings::kText,
       "a storage server (a \"host:port\" text)"},
      // An array of entries, or an object whose members are the entries (their names unused):
      // a single entry written without its list is an object too, but of values that are no
      // entries.
      {"resources", settings::kArray | settings::kObject, "a list of resource entries", settings::kObject,
       "a resource entry (an object)", "resource entries"},
      {"resource", settings::kArray | settings::kObject, "a list of resource entries", settings::kObject,
       "a resource entry (an object)", "resource entries"},
      {"http_port", kNumberKinds, kNumberText},
      {"log_folder", settings::kText, kText},
      {"log_rotation_size", kNumberKinds, kNumberText},
      {"storage_refresh_period", kNumberKinds, kNumberText},
      {"live_hold_period", kNumberKinds, kNumberText},
      {"segment_cache_size", kNumberKinds, kNumberText},
      {"segment_cache_bytes", kNumberKinds, kNumberText},
      {"log_level", settings::kText, "a text (a log level)"},
      {"client_session_control", kFlagKinds, kFlagText},
      {"http_connection_limit", kNumberKinds, kNumberText},
      {"max_segment_size", kNumberKinds, kNumberText},
      {"keepalive_timeout", kNumberKinds, kNumberText},
      {"wv_server", settings::kText, "a text (\"host\" or \"host:port\")"},
      {"wv_test_server", settings::kText, "a text (\"host\" or \"host:port\")"},
      {"wv_provider", settings::kText, kText},
      {"wv_key", settings::kText, "a text of hexadecimal digits", 0, nullptr, nullptr, "can`t read wv key"},
      {"wv_iv", settings::kText, "a text of hexadecimal digits", 0, nullptr, nullptr, "can`t read wv iv"},
  };
  // The defaults of the entries, as globals (an entry's id is not one).
  for (const settings::KindRule& rule : kResourceKinds) {
    if (std::string(rule.key) != "id" && std::string(rule.key) != "storage_id") rules.push_back(rule);
  }
  return rules;
}();

// The keys a resource entry reads (the Widevine keys are global only, so they are not
// among them).
const std::set<std::string> kResourceKeys = [] {
  std::set<std::string> keys;
  for (const settings::KindRule& rule : kResourceKinds) keys.insert(rule.key);
  return keys;
}();

// Runs read; a failure is thrown again naming the key and its value, so the Error of a
// skipped entry says what to mend.
template <typename Read>
auto keyed(const pt::ptree& node, const char* key, Read read) {
  try {
    return read();
  } catch (const std::exception&) {
    throw std::runtime_error(std::string("\"") + key + "\" is " + settings::valueText(node, key));
  }
}

ResourceConfig readResource(const pt::ptree& node, const ResourceDefaults& g) {
  ResourceConfig r;
  r.id = node.get<std::string>("id", "");
  r.storage_id = node.get<std::string>("storage_id", "");
  r.segment_count = keyed(node, "segment_count", [&] { return castValue<uint64_t>(node, "segment_count", ""); });
  const auto flag = [&](const char* key, bool global) {
    return keyed(node, key, [&] { return strictValue<bool>(node, key, global); });
  };
  r.blocked = flag("blocked", g.blocked);
  r.encrypt = flag("encrypt", g.encrypt);
  r.encrypt_aes128 = flag("encrypt_aes128", g.encrypt_aes128);
  r.encrypt_sampleaes = flag("encrypt_sampleaes", g.encrypt_sampleaes);
  r.encrypt_cenc = flag("encrypt_cenc", g.encrypt_cenc);
  r.clear_preview = flag("clear_preview", g.clear_preview);
  r.max_bandwidth = capToGlobal(
      keyed(node, "max_bandwidth", [&] { return strictValue<int32_t>(node, "max_bandwidth", g.max_bandwidth); }),
      g.max_bandwidth);
  r.max_video_width = capToGlobal(keyed(node, "max_video_width",
                                        [&] { return strictValue<int32_t>(node, "max_video_width", g.max_video_width); }),
                                  g.max_video_width);
  r.preview_track = node.get_child_optional("preview_track")
                        ? keyed(node, "preview_track", [&] { return castValue<int32_t>(node, "preview_track", "-1"); })
                        : g.preview_track;
  r.bandwidth_policy = node.get<std::string>("bandwidth_policy", g.bandwidth_policy);
  r.encrypt_key_server = node.get<std::string>("encrypt_key_server", g.encrypt_key_server);
  r.decrypt_key_server = node.get<std::string>("decrypt_key_server", g.decrypt_key_server);
  r.key_rotation = node.get_child_optional("key_rotation")
                       ? keyed(node, "key_rotation", [&] { return castValue<uint32_t>(node, "key_rotation", "0"); })
                       : g.key_rotation;
  r.aes128_key_cache_size =
      node.get_child_optional("aes128_key_cache_size")
          ? keyed(node, "aes128_key_cache_size",
                  [&] { return castValue<uint32_t>(node, "aes128_key_cache_size", "100"); })
          : g.aes128_key_cache_size;
  // The Widevine settings are global only.
  r.wv_provider = g.wv_provider;
  r.wv_key = g.wv_key;
  r.wv_iv = g.wv_iv;
  return r;
}

// What an entry that names no key of its own would read: the id "default", 4 segments
// and every global default.
ResourceConfig defaultsRecord(const ResourceDefaults& defaults) {
  pt::ptree node;
  node.put("id", "default");
  node.put("segment_count", 4);
  return readResource(node, defaults);
}

// Why an entry's names can never be served, or "": the id is a name in player URLs and, without
// "storage_id", the stored resource's name, which a storage server refuses unless it is one safe
// name of at most kMaxResourceIdSize bytes (transport/resource/resource_id.h).
std::string unsafeName(const std::string& id, const std::string& storageId) {
  const std::string rule = "(letters, digits, \".\", \"_\", \"-\", not starting with \".\")";
  if (!::resource::isSafeName(id)) return "its id \"" + ::resource::printableName(id) + "\" is not one safe name " + rule;
  const std::string& stored = storageId.empty() ? id : storageId;
  if (::resource::isSafeResourceId(stored)) return "";
  return std::string(storageId.empty() ? "its id" : "its \"storage_id\"") + " \"" + ::resource::printableName(stored) +
         "\" is not one safe name of at most " + std::to_string(::resource::kMaxResourceIdSize) + " bytes " + rule +
         ", storage servers refuse it";
}

// The entries of the list in use ("resources", else "resource"); `document` is the same text
// as JSON, for the kinds of the entries' values.
std::list<ResourceConfig> readResources(const pt::ptree& tree, const Json::Value& document,
                                        const ResourceDefaults& defaults, const std::string& path) {
  std::list<ResourceConfig> out;
  const char* name = tree.get_child_optional("resources") ? "resources" : "resource";
  auto list = tree.get_child_optional(name);
  if (!list) return out;
  settings::JsonEntries entries(document, name);
  for (const auto& [member, node] : *list) {
    const Json::Value& entry = entries.next(member);
    const std::string id = node.get<std::string>("id", "");
    std::string wrongKind;
    if (!settings::checkKinds(entry, kResourceKinds, "", wrongKind)) {
      LOG_ERROR << "Config " << path << ": resource entry \"" << ::resource::printableName(id)
                << "\" left out: " << wrongKind;
      continue;
    }
    const std::string storageId = node.get<std::string>("storage_id", "");
    if (const std::string unsafe = unsafeName(id, storageId); !unsafe.empty()) {
      LOG_ERROR << "Config " << path << ": resource entry \"" << ::resource::printableName(id)
                << "\" left out: " << unsafe;
      continue;
    }
    settings::warnUnknownKeys(node, kResourceKeys, "Config " + path + ": resource \"" + id + "\"");
    try {
      out.push_back(readResource(node, defaults));
    } catch (const std::exception& e) {
      LOG_ERROR << "Config: resource entry \"" << id << "\" skipped: " << e.what() << " in " << path;
    }
  }
  return out;
}

// Every global key. The ones after "http_port" ... "client_session_control" only give the
// defaults of the resource entries.
struct Globals : ResourceDefaults {
  std::string path;  // the file, for the lines about its values
  uint16_t http_port = 0;
  std::string log_folder;
  uint32_t log_rotation_size = Config::kDefaultLogRotationSize;
  uint64_t storage_refresh_period = Config::kDefaultStorageRefreshPeriod;
  uint64_t live_hold_period = Config::kDefaultLiveHoldPeriod;
  uint64_t segment_cache_size = Config::kDefaultSegmentCacheSize;
  uint64_t segment_cache_bytes = Config::kDefaultSegmentCacheBytes;
  LogLevel log_level = LogLevel::Trace;
  bool client_session_control = false;
  uint64_t http_connection_limit = Config::kDefaultHttpConnectionLimit;
  uint64_t max_segment_size = Config::kDefaultMaxSegmentSize;
  uint32_t keepalive_timeout = Config::kDefaultKeepAliveTimeout;
  std::string wv_server = Config::kDefaultWvServer;
  std::string wv_test_server = Config::kDefaultWvTestServer;
};

// A hexadecimal key of `digits` characters (see readHexKey); a non-hexadecimal one is Invalid.
auto hexKey(std::vector<uint8_t> ResourceDefaults::*field, size_t digits, const char* sizeMessage) {
  return [field, digits, sizeMessage](const pt::ptree& tree, const char* name, Globals& globals) {
    try {
      globals.*field = readHexKey(tree.get<std::string>(name, ""), digits, sizeMessage, globals.path);
    } catch (const std::exception&) {
      return settings::Outcome::Invalid;
    }
    return settings::Outcome::Read;
  };
}

// A server as "host" or "host:port": not empty, no white space, no path, user or query part.
// Absent: the default.
auto serverName(std::string Globals::*field, const char* defaultValue) {
  return [field, defaultValue](const pt::ptree& tree, const char* name, Globals& globals) {
    auto v = tree.get_optional<std::string>(name);
    globals.*field = v ? *v : defaultValue;
    if (!v) return settings::Outcome::Absent;
    const bool usable = !v->empty() && std::none_of(v->begin(), v->end(), [](unsigned char ch) {
      return ch <= ' ' || ch == 0x7F || ch == '/' || ch == '@' || ch == '?' || ch == '#' || ch == '\\';
    });
    return usable ? settings::Outcome::Read : settings::Outcome::Invalid;
  };
}

using settings::OnInvalid;
namespace read = settings::ptree;

// The global keys in the order they are read; a FailLoad row fails the load when its value
// cannot be used. A value set aside is named in a Warning.
const std::vector<settings::Key<pt::ptree, Globals>> kGlobalKeys = {
    {"http_port", read::port(&Globals::http_port), OnInvalid::FailLoad, "can`t read http port\n"},
    {"log_folder", read::text(&Globals::log_folder, "")},
    {"log_rotation_size",
     read::optional(&Globals::log_rotation_size, Config::kDefaultLogRotationSize, settings::Outcome::SetAside)},
    {"storage_refresh_period",
     read::optional(&Globals::storage_refresh_period, Config::kDefaultStorageRefreshPeriod, settings::Outcome::SetAside)},
    {"live_hold_period",
     read::optional(&Globals::live_hold_period, Config::kDefaultLiveHoldPeriod, settings::Outcome::SetAside)},
    {"preview_track", read::cast<int32_t, Globals>(&Globals::preview_track, -1), OnInvalid::KeepDefault,
     "can`t read key preview track id\n"},
    {"bandwidth_policy", read::text<Globals>(&Globals::bandwidth_policy, "")},
    {"segment_cache_size",
     read::optional(&Globals::segment_cache_size, Config::kDefaultSegmentCacheSize, settings::Outcome::SetAside)},
    {"segment_cache_bytes",
     read::optional(&Globals::segment_cache_bytes, Config::kDefaultSegmentCacheBytes, settings::Outcome::SetAside)},
    {"log_level", read::logLevel(&Globals::log_level, LogLevel::Trace)},
    {"client_session_control", read::optional(&Globals::client_session_control, false)},
    {"http_connection_limit", read::optional(&Globals::http_connection_limit, Config::kDefaultHttpConnectionLimit),
     OnInvalid::FailLoad, "can`t read http_connection_limit\n"},
    {"max_segment_size", read::optional(&Globals::max_segment_size, Config::kDefaultMaxSegmentSize),
     OnInvalid::FailLoad, "can`t read max_segment_size\n"},
    {"keepalive_timeout", read::optional(&Globals::keepalive_timeout, Config::kDefaultKeepAliveTimeout),
     OnInvalid::FailLoad, "can`t read keepalive_timeout\n"},
    {"wv_server", serverName(&Globals::wv_server, Config::kDefaultWvServer), OnInvalid::FailLoad,
     "can`t read wv server\n"},
    {"wv_test_server", serverName(&Globals::wv_test_server, Config::kDefaultWvTestServer), OnInvalid::FailLoad,
     "can`t read wv test server\n"},
    {"blocked", read::strict<bool, Globals>(&Globals::blocked, false), OnInvalid::FailLoad,
     "can`t read default blocked opt\n"},
    {"max_bandwidth", read::strict<int32_t, Globals>(&Globals::max_bandwidth, 0), OnInvalid::KeepDefault,
     "can`t read default max bandwidth opt\n"},
    {"max_video_width", read::strict<int32_t, Globals>(&Globals::max_video_width, 0), OnInvalid::KeepDefault,
     "can`t read default max video width opt\n"},
    {"encrypt", read::strict<bool, Globals>(&Globals::encrypt, false), OnInvalid::FailLoad,
     "can`t read default encrypt configuration\n"},
    {"encrypt_aes128", read::strict<bool, Globals>(&Globals::encrypt_aes128, true), OnInvalid::FailLoad,
     "can`t read default encrypt configuration\n"},
    {"encrypt_sampleaes", read::strict<bool, Globals>(&Globals::encrypt_sampleaes, false), OnInvalid::FailLoad,
     "can`t read default encrypt configuration\n"},
    {"encrypt_cenc", read::strict<bool, Globals>(&Globals::encrypt_cenc, false), OnInvalid::FailLoad,
     "can`t read default encrypt configuration\n"},
    {"clear_preview", read::strict<bool, Globals>(&Globals::clear_preview, false), OnInvalid::FailLoad,
     "can`t read default clear_preview opt\n"},
    {"encrypt_key_server", read::text<Globals>(&Globals::encrypt_key_server, "")},
    {"decrypt_key_server", read::text<Globals>(&Globals::decrypt_key_server, "")},
    {"key_rotation", read::cast<uint32_t, Globals>(&Globals::key_rotation, 0), OnInvalid::FailLoad,
     "can`t read key rotation count\n"},
    {"aes128_key_cache_size", read::cast<uint32_t, Globals>(&Globals::aes128_key_cache_size, 100),
     OnInvalid::FailLoad, "can`t read aes128 key cache size\n"},
    {"wv_provider", read::text<Globals>(&Globals::wv_provider, "")},
    {"wv_key", hexKey(&ResourceDefaults::wv_key, 64, "wv key size should be 64 hex symbols\n"), OnInvalid::FailLoad,
     "can`t read wv key\n", true},
    {"wv_iv", hexKey(&ResourceDefaults::wv_iv, 32, "wv iv size should be 32 hex symbols\n"), OnInvalid::FailLoad,
     "can`t read wv iv\n", true},
};

}  // namespace

int32_t capToGlobal(int32_t value, int32_t global) {
  const uint32_t v = static_cast<uint32_t>(value) - 1u;
  const uint32_t g = static_cast<uint32_t>(global) - 1u;
  return v > g ? global : value;
}

std::ostream& ResourceConfig::print(std::ostream& out) const {
  out << "id  = [" << id << "], storage alias = [" << storage_id << "], blocked = [" << blocked
      << "], segment count = [" << segment_count << "], preview track = [" << preview_track
      << "], band policy = [" << bandwidth_policy << "], encrypt = [" << encrypt << "], allow aes128 = ["
      << encrypt_aes128 << "], allow sampleaes = [" << encrypt_sampleaes << "], allow cencctr = ["
      << encrypt_cenc << "], aes128 server = [" << encrypt_key_server << ", " << decrypt_key_server
      << "], aes128 rotation = [" << key_rotation << "], aes128 cache size = [" << aes128_key_cache_size
      << "], wv = [" << wv_provider << "]";
  return out;
}

Config::Config(const std::string& path) : path(path) {}

bool Config::load() {
  std::string relay;
  if (settings::readFile(path + ".relay", relay)) relayText = relay::trimRelayText(relay);
  std::string text;
  if (!settings::readFile(path, text)) return fail("Config file " + path + " can't be read: " + std::strerror(errno));
  return loadText(text);
}

bool Config::fail(const std::string& reason) {
  LOG_ERROR << reason;
  loadFailure = reason;
  return false;
}

bool Config::loadText(const std::string& text) {
  loadFailure.clear();
  digest = settings::md5Digest(text);

  pt::ptree tree;
  try {
    tree = ::common::readJsonTree(text);
  } catch (const std::exception& e) {
    return fail(std::string("Config parse error: ") + e.what() + " in " + path);
  }
  // The same text as a JSON document, for what the tree cannot tell: a string from another
  // value, a list from an object or a single value.
  Json::Value document;
  {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &document, &errors)) {
      while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
      return fail("Config parse error: " + errors + " in " + path);
    }
  }
  static const std::set<std::string> known = settings::keyNames(
      kGlobalKeys, {"admin_password", "stat_password", "storages", "resources", "resource"});
  settings::warnUnknownKeys(tree, known, "Config " + path);
  std::string invalid;
  if (!settings::checkKinds(document, kGlobalKinds, "Config " + path + ": ", invalid, path)) return fail(invalid);
  auto storageList = tree.get_child_optional("storages");
  if (!storageList) return fail("Config " + path + " has no \"storages\" list (the storage servers to read from)");
  std::list<std::string> addresses;
  for (const auto& [ignored, node] : *storageList) addresses.push_back(node.data());
  for (const auto& address : addresses) {
    // A storage the streaming server could never reach is refused here, not at run time.
    if (!storage::parseStorageAddress(address)) return fail("Invalid storage address: " + address + " in " + path);
  }
  storages = std::move(addresses);

  Globals globals;
  globals.path = path;
  if (!settings::readKeys(tree, globals, kGlobalKeys, path, &invalid)) {
    loadFailure = invalid;  // readKeys has logged it
    return false;
  }
  // Read from the JSON document: the tree cannot tell a string from another value.
  admin::Passwords passwords;
  if (!admin::readPasswords(document, text, path, passwords, invalid)) return fail(invalid);
  http_port = globals.http_port;
  log_folder = globals.log_folder;
  log_rotation_size = globals.log_rotation_size;
  admin_password = std::move(passwords.admin);
  stat_password = std::move(passwords.stat);
  storage_refresh_period = globals.storage_refresh_period;
  live_hold_period = globals.live_hold_period;
  segment_cache_size = globals.segment_cache_size;
  segment_cache_bytes = globals.segment_cache_bytes;
  log_level = globals.log_level;
  client_session_control = globals.client_session_control;
  http_connection_limit = globals.http_connection_limit;
  max_segment_size = globals.max_segment_size;
  keepalive_timeout = globals.keepalive_timeout;
  wv_server = globals.wv_server;
  wv_test_server = globals.wv_test_server;
  const ResourceDefaults& defaults = globals;

  resources = readResources(tree, document, defaults, path);
  resourceDefaults = defaultsRecord(defaults);
  return true;
}

std::ostream& Config::print(std::ostream& out) const {
  out << "Config:\n"
      << "  - httpPort : " << http_port << std::endl;
  out << "  - storageAddr : ";
  for (const auto& address : storages) out << address << ", ";
  out << std::endl;
  if (!resources.empty()) {
    out << "  - resource : \n";
    for (const auto& r : resources) r.print(LOG_DEBUG << "\t - ");
  }
  return out;
}

}  // namespace edgecast::config
