#pragma once
// chunkvault's configuration: one JSON file plus an optional relay file (the same path
// followed by ".relay"). Every number is read as text and checked: a top-level number that is
// negative or out of range is refused with an Error instead of wrapping around; the list
// entries accept what their models and resources take (see the .cpp). Keys no table knows
// are named in a Warning.

#include <array>
#include <cstdint>
#include <list>
#include <ostream>
#include <set>
#include <string>

#include "common/logger.h"

namespace chunkvault::config {

struct DataModelConfig {
  static constexpr int32_t kFile = 0;
  static constexpr int32_t kMemory = 1;

  std::string id;
  int32_t type = kFile;
  std::string path;
  // file model: "fill_percent" (0..100; another value gives the default fill); memory model:
  // "limit" in bytes (negative: no limit); -1 when absent.
  int64_t limit = -1;
  // file model: "fd_limit" (1..99999; 0, the value of an out-of-range one, for the default).
  uint32_t fdLimit = 0;

  bool operator==(const DataModelConfig& other) const = default;
};

struct StorageResourceConfig {
  // What a negative "live_fragments" gives (unbounded live lists would hold every payload).
  static constexpr int32_t kDefaultLiveFragments = 20;

  std::string id;
  int32_t depth = 0;
  int32_t fileLimit = 0;
  int32_t liveFragments = 0;
  int32_t sourceTimeout = 0;
  std::string dataModel;

  std::ostream& print(std::ostream& out) const;
  bool operator==(const StorageResourceConfig& other) const = default;
};

struct ForwardNodeConfig {
  int32_t index = 0;
  std::string server;
  uint16_t port = 0;
  std::set<std::string> resources;

  bool operator==(const ForwardNodeConfig& other) const = default;
};

class StorageConfig {
 public:
  static constexpr uint32_t kDefaultLogRotationSize = 10485760;
  static constexpr uint32_t kDefaultPushIdleTimeout = 30;
  static constexpr uint32_t kDefaultConnectionLimit = 1000;
  static constexpr uint64_t kDefaultForwardQueueBytes = uint64_t{256} << 20;

  explicit StorageConfig(const std::string& path);

  // Fills the record from path and path + ".relay"; true when the configuration is usable.
  // Never throws; logs at most one Error of its own (none for a file that cannot be read).
  bool load();
  // The same from text held in memory (what load reads from path); reads no file. Every
  // line it logs names path.
  bool loadText(const std::string& text);
  // Why the last load failed: its Error line (empty after a load that succeeded).
  const std::string& failure() const { return loadFailure; }
  // Same file text (MD5 digests equal).
  bool isSame(const StorageConfig& other) const { return digest == other.digest; }
  // Writes the summary into the caller's open log record (see the .cpp).
  std::ostream& print(std::ostream& out) const;

  std::string relayText;
  std::string adminPassword;
  std::string statPassword;
  std::string path;
  uint16_t httpPort = 0;
  uint16_t tcpPort = 0;
  uint16_t messagePort = 0;
  bool profiler = false;
  std::string logFolder;
  uint32_t logRotationSize = kDefaultLogRotationSize;
  LogLevel logLevel = LogLevel::Trace;  // of the main log
  uint32_t indexOptimizeDelay = 0;
  // Seconds after which a silent push connection is dropped when another one connects
  // ("push_idle_timeout"); 0 keeps silent connections.
  uint32_t pushIdleTimeout = kDefaultPushIdleTimeout;
  // Open connections at once on the push port ("push_connection_limit"), the notification
  // port ("message_connection_limit") and the HTTP port ("http_connection_limit"); more
  // are closed at once. 0: no limit. Taken at start-up only.
  uint32_t pushConnectionLimit = kDefaultConnectionLimit;
  uint32_t messageConnectionLimit = kDefaultConnectionLimit;
  uint32_t httpConnectionLimit = kDefaultConnectionLimit;
  std::list<DataModelConfig> dataModels;
  std::list<StorageResourceConfig> resources;
  // The ids of resource entries left out (a value of a kind or form its key never takes) that
  // no other entry configures: such a resource keeps what it stores and how it was running,
  // since the settings a resource without an entry takes could delete its archive.
  std::set<std::string> keptResources;
  std::list<ForwardNodeConfig> forwardNodes;
  // The bytes of frames each forward node may have waiting while it cannot take them
  // ("forward_queue_bytes"); taken at start-up only.
  uint64_t forwardQueueBytes = kDefaultForwardQueueBytes;
  std::array<unsigned char, 16> digest{};

 private:
  // Logs the reason at Error, keeps it for failure() and gives false.
  bool fail(const std::string& reason);

  std::string loadFailure;
};

}  // namespace chunkvault::config
