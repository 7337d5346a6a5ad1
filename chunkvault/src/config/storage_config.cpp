#include "chunkvault/src/config/storage_config.h"

#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/json_depth.h"
#include "common/logger.h"
#include "common/settings/key_table.h"
#include "common/settings/ptree_keys.h"
#include "common/settings/values.h"

namespace chunkvault::config {

namespace pt = boost::property_tree;

namespace {

// A signed 32-bit number with one optional sign; 0 when absent or not a number.
int32_t readInt32(const pt::ptree& node, const char* key) {
  try {
    return boost::lexical_cast<int32_t>(node.get<std::string>(key, ""));
  } catch (const boost::bad_lexical_cast&) {
    return 0;
  }
}

const pt::ptree* listNode(const pt::ptree& tree, const char* key, const char* fallback) {
  if (auto node = tree.get_child_optional(key)) return &*node;
  if (fallback != nullptr) {
    if (auto node = tree.get_child_optional(fallback)) return &*node;
  }
  return nullptr;
}

std::list<StorageResourceConfig> readResources(const pt::ptree& tree) {
  std::list<StorageResourceConfig> out;
  const pt::ptree* list = listNode(tree, "resources", "resource");
  if (list == nullptr) return out;
  for (const auto& [ignored, node] : *list) {
    try {
      StorageResourceConfig r;
      r.id = node.get<std::string>("id", "");
      r.depth = readInt32(node, "depth");
      r.fileLimit = readInt32(node, "file_limit");
      r.liveFragments = readInt32(node, "live_fragments");
      r.sourceTimeout = readInt32(node, "source_timeout");
      r.dataModel = node.get<std::string>("data_model", "");
      const char* negative = r.depth < 0           ? "depth"
                             : r.fileLimit < 0     ? "file_limit"
                             : r.liveFragments < 0 ? "live_fragments"
                             : r.sourceTimeout < 0 ? "source_timeout"
                                                   : nullptr;
      if (negative != nullptr) {
        LOG_ERROR << "Negative " << negative << " for resource " << r.id << ", resource left out";
        continue;
      }
      out.push_back(std::move(r));
    } catch (const std::exception& e) {
      LOG_ERROR << e.what();
    }
  }
  return out;
}

std::list<DataModelConfig> readDataModels(const pt::ptree& tree) {
  std::list<DataModelConfig> out;
  const pt::ptree* list = listNode(tree, "data_models", "data_model");
  if (list == nullptr) return out;
  for (const auto& [ignored, node] : *list) {
    try {
      DataModelConfig m;
      m.id = node.get<std::string>("id", "");
      if (m.id.empty()) {
        LOG_ERROR << "No id for data model";
        continue;
      }
      const std::string type = node.get<std::string>("type", "");
      if (type == "file") {
        m.type = DataModelConfig::kFile;
      } else if (type == "memory") {
        m.type = DataModelConfig::kMemory;
      } else {
        LOG_ERROR << "Incorrect type for data model " << m.id;
        continue;
      }
      if (m.type == DataModelConfig::kFile) {
        m.path = node.get<std::string>("path", "");
        if (m.path.empty()) {
          LOG_ERROR << "No path for data model " << m.id;
          continue;
        }
        if (auto fill = node.get_optional<int64_t>("fill_percent")) {
          if (*fill < 0 || *fill > 100) {
            LOG_ERROR << "Incorrect fill_percent " << *fill << " for data model " << m.id << " (0 to 100)";
            continue;
          }
          m.limit = *fill;
        }
        bool negative = false;
        bool unusable = false;
        auto fd = settings::ptree::value<uint32_t>(node, "fd_limit", negative, unusable);
        if (negative || (fd && *fd > 99999)) {
          LOG_ERROR << "Incorrect fd_limit for data model " << m.id << " (0 to 99999)";
          continue;
        }
        if (fd) m.fdLimit = *fd;
      } else {
        if (auto limit = node.get_optional<int64_t>("limit")) {
          if (*limit < 0) {
            LOG_ERROR << "Negative limit " << *limit << " for data model " << m.id;
            continue;
          }
          m.limit = *limit;
        }
      }
      out.push_back(std::move(m));
    } catch (const std::exception& e) {
      LOG_ERROR << e.what();
    }
  }
  return out;
}

// Exceptions are not caught here: they fail the whole load.
std::list<ForwardNodeConfig> readForwardNodes(const pt::ptree& tree) {
  std::list<ForwardNodeConfig> out;
  const pt::ptree* list = listNode(tree, "forward_nodes", nullptr);
  if (list == nullptr) return out;
  for (const auto& [ignored, node] : *list) {
    ForwardNodeConfig n;
    n.server = node.get<std::string>("server", "");
    if (n.server.empty()) {
      LOG_ERROR << "No node server address";
      continue;
    }
    const int32_t port = node.get_optional<int32_t>("port").value_or(0);
    if (port < 1 || port > 65535) {
      LOG_ERROR << "No node server port";
      continue;
    }
    n.port = static_cast<uint16_t>(port);
    n.index = node.get_optional<int32_t>("index").value_or(0);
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
    {"admin_password", settings::ptree::text(&StorageConfig::adminPassword, "")},
    {"stat_password", settings::ptree::text(&StorageConfig::statPassword, "")},
};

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
  if (!settings::readFile(path, text)) return false;
  return loadText(text);
}

bool StorageConfig::loadText(const std::string& text) {
  digest = settings::md5Digest(text);
  if (!common::jsonDepthWithin(text)) {
    LOG_ERROR << "Config parse error: JSON nested too deeply";
    return false;
  }
  try {
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_json(in, tree);

    if (!settings::readKeys(tree, *this, kKeys)) return false;
    messagePort = static_cast<uint16_t>(httpPort + 1);

    resources = readResources(tree);
    dataModels = readDataModels(tree);
    forwardNodes = readForwardNodes(tree);
  } catch (const std::exception& e) {
    LOG_ERROR << "Config parse error: " << e.what();
    return false;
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
