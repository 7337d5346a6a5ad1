#pragma once
// feedtap's configuration: the admin server, the log, the sources to ingest and the
// storage servers that receive them. Read from one JSON file (comments allowed) plus the
// optional relay file next to it ("<path>.relay").

#include <cstdint>
#include <list>
#include <string>

#include "common/logger.h"

namespace feedtap::config {

// One configured source.
struct IngestResourceConfig {
  std::string id;    // resource id under which the storage servers file the source
  std::string url;   // udp://, http:// or a file path
  std::string node;  // id of the receiving node; empty means the first node
  int targetDuration = 10;  // segment target duration, seconds
};

// One storage server.
struct IngestNodeConfig {
  std::string id;      // name the resources give in "node"
  std::string server;  // host name or IPv4 address
  int port = 0;        // the server's push port
};

class IngestConfig {
 public:
  // Storage servers refuse resource ids longer than this.
  static constexpr size_t kMaxResourceIdLength = 30;
  static constexpr unsigned kDefaultTargetDuration = 10;
  static constexpr uint32_t kDefaultLogRotationSize = 10485760;
  static constexpr uint32_t kDefaultHttpConnectionLimit = 1000;

  // What a resource entry that can't be used (no usable id or url, an id that is not one
  // safe name of at most 30 bytes, an entry that is not an object) does to the load.
  enum class ResourceFaults {
    LeaveOut,  // the entry is left out with an Error and the load goes on (a file read)
    FailLoad,  // the load fails with that Error (a posted configuration, which must not
               // stop a running source by leaving it out)
  };

  explicit IngestConfig(const std::string& path);

  // Reads the relay file and the configuration file. False, with an Error giving the
  // reason, when the file can't be opened, is not a JSON object, has no "resources" list,
  // or sets a value that can't work (an admin port above 65535, a password that is not a
  // JSON string); resource entries that can't be used are left out with an Error and do not
  // fail the load. Keys no table knows are named in a Warning. Every line it logs names path.
  bool load();
  // The same from text held in memory (what load reads from path); reads no file.
  bool loadText(const std::string& text, ResourceFaults resourceFaults = ResourceFaults::LeaveOut);
  // Why the last load failed: its Error line (empty after a load that succeeded).
  const std::string& failure() const { return loadFailure; }

  // True when both were loaded from the same file text.
  bool isSame(const IngestConfig& other) const { return digest == other.digest; }

  std::string relay;
  std::string path;
  std::string digest;  // MD5 of the file text, hexadecimal
  std::string adminPassword;
  std::string statPassword;
  int httpPort = 0;  // 0: no admin server
  // Open admin connections at once ("http_connection_limit"); more are closed at once.
  // 0: no limit of its own. Taken at start-up only.
  uint32_t httpConnectionLimit = kDefaultHttpConnectionLimit;
  std::string logFolder;
  uint32_t logRotationSize = kDefaultLogRotationSize;
  LogLevel logLevel = LogLevel::Trace;  // of the main log
  std::list<IngestResourceConfig> resources;
  std::list<IngestNodeConfig> nodes;

 private:
  // Logs the reason at Error, keeps it for failure() and gives false.
  bool fail(const std::string& reason);

  std::string loadFailure;
};

}  // namespace feedtap::config
