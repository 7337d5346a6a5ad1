#include "edgecast/src/config/config.h"

#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <boost/algorithm/hex.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/logger.h"
#include "common/settings/key_table.h"
#include "common/settings/ptree_keys.h"
#include "common/settings/values.h"
#include "common/relay/frp_relay.h"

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

// "typed with default": absent or not convertible gives the default. A value that is
// present but set aside is named in a Warning, so an operator is not left guessing.
template <typename T>
T typedValue(const pt::ptree& node, const char* key, T defaultValue) {
  bool negative = false;
  bool unusable = false;
  auto value = settings::ptree::value<T>(node, key, negative, unusable);
  if (negative || unusable) settings::warnSetAside(key);
  return value.value_or(defaultValue);
}

// A hexadecimal key of `digits` characters. Empty stays empty; another length is
// reported and leaves the key empty; a non-hexadecimal character throws.
std::vector<uint8_t> readHexKey(const std::string& text, size_t digits, const char* sizeMessage) {
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  if (text.size() != digits) {
    LOG_ERROR << sizeMessage;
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
  std::string encrypt_key_server;
  std::string decrypt_key_server;
  uint32_t key_rotation = 0;
  uint32_t aes128_key_cache_size = 100;
  std::string wv_provider;
  std::vector<uint8_t> wv_key;
  std::vector<uint8_t> wv_iv;
};

ResourceConfig readResource(const pt::ptree& node, const ResourceDefaults& g) {
  ResourceConfig r;
  r.id = node.get<std::string>("id", "");
  r.storage_id = node.get<std::string>("storage_id", "");
  r.segment_count = castValue<uint64_t>(node, "segment_count", "");
  r.blocked = strictValue<bool>(node, "blocked", g.blocked);
  r.encrypt = strictValue<bool>(node, "encrypt", g.encrypt);
  r.encrypt_aes128 = strictValue<bool>(node, "encrypt_aes128", g.encrypt_aes128);
  r.encrypt_sampleaes = strictValue<bool>(node, "encrypt_sampleaes", g.encrypt_sampleaes);
  r.encrypt_cenc = strictValue<bool>(node, "encrypt_cenc", g.encrypt_cenc);
  r.max_bandwidth = capToGlobal(strictValue<int32_t>(node, "max_bandwidth", g.max_bandwidth), g.max_bandwidth);
  r.max_video_width =
      capToGlobal(strictValue<int32_t>(node, "max_video_width", g.max_video_width), g.max_video_width);
  r.preview_track = node.get_child_optional("preview_track") ? castValue<int32_t>(node, "preview_track", "-1")
                                                             : g.preview_track;
  r.bandwidth_policy = node.get<std::string>("bandwidth_policy", g.bandwidth_policy);
  r.encrypt_key_server = node.get<std::string>("encrypt_key_server", g.encrypt_key_server);
  r.decrypt_key_server = node.get<std::string>("decrypt_key_server", g.decrypt_key_server);
  r.key_rotation =
      node.get_child_optional("key_rotation") ? castValue<uint32_t>(node, "key_rotation", "0") : g.key_rotation;
  r.aes128_key_cache_size = node.get_child_optional("aes128_key_cache_size")
                                ? castValue<uint32_t>(node, "aes128_key_cache_size", "100")
                                : g.aes128_key_cache_size;
  // The Widevine settings are global only.
  r.wv_provider = g.wv_provider;
  r.wv_key = g.wv_key;
  r.wv_iv = g.wv_iv;
  return r;
}

std::list<ResourceConfig> readResources(const pt::ptree& tree, const ResourceDefaults& defaults) {
  std::list<ResourceConfig> out;
  auto list = tree.get_child_optional("resources");
  if (!list) list = tree.get_child_optional("resource");
  if (!list) return out;
  for (const auto& [ignored, node] : *list) {
    try {
      out.push_back(readResource(node, defaults));
    } catch (const std::exception& e) {
      // The conversion errors name a type or a key, never a value.
      LOG_DEBUG << "Config: resource entry skipped: " << e.what();
    }
  }
  return out;
}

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
  if (!settings::readFile(path, text)) return false;
  return loadText(text);
}

bool Config::loadText(const std::string& text) {
  digest = settings::md5Digest(text);

  pt::ptree tree;
  try {
    std::istringstream in(text);
    pt::read_json(in, tree);
    std::list<std::string> addresses;
    for (const auto& [ignored, node] : tree.get_child("storages")) addresses.push_back(node.data());
    storages = std::move(addresses);
  } catch (const std::exception& e) {
    LOG_DEBUG << e.what();
    return false;
  }

  // Each global key in its own step: a failing step either fails the load or goes on
  // with the value it stands for.
  try {
    http_port = castValue<uint16_t>(tree, "http_port", "");
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read http port\n";
    return false;
  }
  log_folder = tree.get<std::string>("log_folder", log_folder);
  log_rotation_size = typedValue<uint32_t>(tree, "log_rotation_size", log_rotation_size);
  admin_password = tree.get<std::string>("admin_password", admin_password);
  stat_password = tree.get<std::string>("stat_password", stat_password);
  storage_refresh_period = typedValue<uint64_t>(tree, "storage_refresh_period", storage_refresh_period);

  ResourceDefaults defaults;
  try {
    defaults.preview_track = castValue<int32_t>(tree, "preview_track", "-1");
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read key preview track id\n";
    defaults.preview_track = -1;
  }
  defaults.bandwidth_policy = tree.get<std::string>("bandwidth_policy", "");
  segment_cache_size = typedValue<uint64_t>(tree, "segment_cache_size", segment_cache_size);
  client_session_control = typedValue<bool>(tree, "client_session_control", client_session_control);
  try {
    defaults.blocked = strictValue<bool>(tree, "blocked", false);
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read default blocked opt\n";
    return false;
  }
  try {
    defaults.max_bandwidth = strictValue<int32_t>(tree, "max_bandwidth", 0);
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read default max bandwidth opt\n";
    defaults.max_bandwidth = 0;
  }
  try {
    defaults.max_video_width = strictValue<int32_t>(tree, "max_video_width", 0);
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read default max video width opt\n";
    defaults.max_video_width = 0;
  }
  try {
    defaults.encrypt = strictValue<bool>(tree, "encrypt", false);
    defaults.encrypt_aes128 = strictValue<bool>(tree, "encrypt_aes128", true);
    defaults.encrypt_sampleaes = strictValue<bool>(tree, "encrypt_sampleaes", false);
    defaults.encrypt_cenc = strictValue<bool>(tree, "encrypt_cenc", false);
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read default encrypt configuration\n";
    return false;
  }
  defaults.encrypt_key_server = tree.get<std::string>("encrypt_key_server", "");
  defaults.decrypt_key_server = tree.get<std::string>("decrypt_key_server", "");
  try {
    defaults.key_rotation = castValue<uint32_t>(tree, "key_rotation", "0");
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read key rotation count\n";
    return false;
  }
  try {
    defaults.aes128_key_cache_size = castValue<uint32_t>(tree, "aes128_key_cache_size", "100");
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read aes128 key cache size\n";
    return false;
  }
  defaults.wv_provider = tree.get<std::string>("wv_provider", "");
  try {
    defaults.wv_key = readHexKey(tree.get<std::string>("wv_key", ""), 64, "wv key size should be 64 hex symbols\n");
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read wv key\n";
    return false;
  }
  try {
    defaults.wv_iv = readHexKey(tree.get<std::string>("wv_iv", ""), 32, "wv iv size should be 32 hex symbols\n");
  } catch (const std::exception&) {
    LOG_ERROR << "can`t read wv iv\n";
    return false;
  }

  resources = readResources(tree, defaults);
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
