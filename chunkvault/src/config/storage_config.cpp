#include "chunkvault/src/config/storage_config.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/logger.h"
#include "common/md5.h"

namespace chunkvault::config {

namespace pt = boost::property_tree;

namespace {

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Digits with at most one leading '+', no more than max; a '-' is refused rather than
// wrapped around.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
  size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > max) return false;
  }
  value = v;
  return true;
}

bool isNegativeNumber(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string::npos && text[i] == '-' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
}

// A signed 32-bit number with one optional sign; 0 when absent or not a number.
int32_t readInt32(const pt::ptree& node, const char* key) {
  try {
    return boost::lexical_cast<int32_t>(node.get<std::string>(key, ""));
  } catch (const boost::bad_lexical_cast&) {
    return 0;
  }
}

// An optional unsigned value of the tree (stream conversion, text used up). A negative
// number never wraps: it sets `negative` and leaves the value alone.
template <typename T>
std::optional<T> readOptionalUnsigned(const pt::ptree& node, const char* key, bool& negative) {
  negative = false;
  auto text = node.get_optional<std::string>(key);
  if (!text) return std::nullopt;
  if (isNegativeNumber(*text)) {
    negative = true;
    return std::nullopt;
  }
  if (auto value = node.get_optional<T>(key)) return *value;
  return std::nullopt;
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
        auto fd = readOptionalUnsigned<uint32_t>(node, "fd_limit", negative);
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

}  // namespace

std::ostream& StorageResourceConfig::print(std::ostream& out) const {
  out << "id  = [" << id << "], depth = [" << depth << "], file limit = [" << fileLimit << "],live fragments = ["
      << liveFragments << "], data model = [" << dataModel << "]";
  return out;
}

StorageConfig::StorageConfig(const std::string& path) : path(path) {}

bool StorageConfig::load() {
  std::string relay;
  if (readFile(path + ".relay", relay)) relayText = std::move(relay);
  std::string text;
  if (!readFile(path, text)) return false;
  return loadText(text);
}

bool StorageConfig::loadText(const std::string& text) {
  const std::string hex = common::md5Hex(text);
  for (size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i) {
    digest[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  try {
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_json(in, tree);

    uint64_t value = 0;
    if (!parseUnsigned(tree.get<std::string>("http_port", ""), 65535, value)) {
      LOG_ERROR << "Config[error] : can`t read API http port\n";
      return false;
    }
    httpPort = static_cast<uint16_t>(value);
    messagePort = static_cast<uint16_t>(httpPort + 1);
    if (!parseUnsigned(tree.get<std::string>("tcp_port", ""), 65535, value)) {
      LOG_ERROR << "Config[error] : can`t read API tcp port\n";
      return false;
    }
    tcpPort = static_cast<uint16_t>(value);

    if (auto on = tree.get_optional<bool>("profiler")) profiler = *on;
    logFolder = tree.get<std::string>("log_folder", "");

    bool negative = false;
    auto rotation = readOptionalUnsigned<uint32_t>(tree, "log_rotation_size", negative);
    if (negative) {
      LOG_ERROR << "can`t read log rotation size\n";
      return false;
    }
    if (rotation) logRotationSize = *rotation;
    auto delay = readOptionalUnsigned<uint32_t>(tree, "index_optimize_delay", negative);
    if (negative) {
      LOG_ERROR << "can`t read index optimize delay\n";
      return false;
    }
    if (delay) indexOptimizeDelay = *delay;
    auto idle = readOptionalUnsigned<uint32_t>(tree, "push_idle_timeout", negative);
    if (negative) {
      LOG_ERROR << "can`t read push idle timeout\n";
      return false;
    }
    if (idle) pushIdleTimeout = *idle;

    adminPassword = tree.get<std::string>("admin_password", adminPassword);
    statPassword = tree.get<std::string>("stat_password", statPassword);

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
