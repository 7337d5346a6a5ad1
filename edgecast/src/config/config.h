#pragma once
// edgecast's configuration: one JSON file (named with -c) plus an optional relay file
// (the same path followed by ".relay").
//
//   edgecast::config::Config config(path);
//   if (!config.load()) ...;            // false: keep (or never start with) this record
//   if (fresh.isSame(running)) ...;     // same MD5 of the file text
//   config.print(LOG_DEBUG);            // never writes a password, key or relay text
//
// A group of global keys ("blocked", "max_bandwidth", "encrypt", ...) gives the defaults
// of the entries of the resource list (each entry becomes one ResourceConfig) and of every
// resource that is served without an entry of its own (`resourceDefaults`).
// Numbers may be JSON numbers or strings of digits; a negative number is never wrapped
// into a large unsigned one.

#include <array>
#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "common/logger.h"

namespace edgecast::config {

// The settings of one resource, as the resource registry uses them.
struct ResourceConfig {
  std::string id;
  std::string storage_id;  // empty: the resource is stored under `id`
  bool blocked = false;
  int32_t max_bandwidth = 0;    // 0: no limit
  int32_t max_video_width = 0;  // 0: no limit
  uint64_t segment_count = 4;
  int32_t preview_track = -1;   // -1: none
  std::string bandwidth_policy;
  bool encrypt = false;
  std::string encrypt_key_server;
  std::string decrypt_key_server;
  uint32_t key_rotation = 0;
  uint32_t aes128_key_cache_size = 100;
  bool encrypt_aes128 = true;
  bool encrypt_sampleaes = true;
  bool encrypt_cenc = true;
  // With encryption on: previews (one picture, in the clear) are served only when set.
  bool clear_preview = false;
  std::string wv_provider;
  std::vector<uint8_t> wv_key;  // 32 bytes when set
  std::vector<uint8_t> wv_iv;   // 16 bytes when set

  // One line without a line end; no key, IV, bandwidth or width.
  std::ostream& print(std::ostream& out) const;
  bool operator==(const ResourceConfig& other) const = default;
};

class Config {
 public:
  static constexpr uint32_t kDefaultLogRotationSize = 10485760;
  static constexpr uint64_t kDefaultStorageRefreshPeriod = 30;
  // How long a live playlist or MPD is answered again while no storage answers for it.
  static constexpr uint64_t kDefaultLiveHoldPeriod = 30;
  static constexpr uint64_t kDefaultSegmentCacheSize = 1000;
  static constexpr uint64_t kDefaultHttpConnectionLimit = 10000;
  static constexpr uint64_t kDefaultMaxSegmentSize = uint64_t{64} << 20;
  // Seconds a kept-alive player connection may wait for its next request.
  static constexpr uint32_t kDefaultKeepAliveTimeout = 75;
  // The segment cache holds at most this many bytes of built segments (256 MiB).
  static constexpr uint64_t kDefaultSegmentCacheBytes = uint64_t{256} << 20;
  // The cloud key service of Common Encryption keys ("host" or "host:port", HTTPS); the
  // provider name "widevine_test" selects the test service.
  static constexpr const char* kDefaultWvServer = "license.widevine.com";
  static constexpr const char* kDefaultWvTestServer = "license.uat.widevine.com";

  explicit Config(const std::string& path);

  // Reads path + ".relay" (when it opens) and path, and fills the record. True when the
  // file was read and every step that can fail the load succeeded. Never throws.
  bool load();
  // The same from text held in memory (what load reads from path); reads no file. Every
  // line it logs names path.
  bool loadText(const std::string& text);
  // Why the last load failed: its Error line (empty after a load that succeeded).
  const std::string& failure() const { return loadFailure; }
  // Same MD5 of the configuration text; nothing else is compared.
  bool isSame(const Config& other) const { return digest == other.digest; }
  // Writes the summary into the caller's open log record; each resource goes to a Debug
  // record of its own.
  std::ostream& print(std::ostream& out) const;

  // The relay file's text with white space trimmed at both ends; empty: no relay.
  std::string relayText;
  std::string admin_password;
  std::string stat_password;
  std::string path;
  std::list<ResourceConfig> resources;
  // The settings of a resource served without an entry of its own, when the list has no
  // "default" entry: every global default, as an entry without keys of its own gets them.
  ResourceConfig resourceDefaults;
  std::string log_folder;
  uint32_t log_rotation_size = kDefaultLogRotationSize;
  std::list<std::string> storages;
  uint16_t http_port = 0;
  uint64_t storage_refresh_period = kDefaultStorageRefreshPeriod;  // seconds
  uint64_t live_hold_period = kDefaultLiveHoldPeriod;              // seconds
  uint64_t segment_cache_size = kDefaultSegmentCacheSize;          // entries
  uint64_t segment_cache_bytes = kDefaultSegmentCacheBytes;        // 0: no byte bound
  LogLevel log_level = LogLevel::Trace;                            // of the main log
  bool client_session_control = false;
  uint64_t http_connection_limit = kDefaultHttpConnectionLimit;  // read at start only; 0: none of its own
  uint64_t max_segment_size = kDefaultMaxSegmentSize;            // bytes of a "/data" answer; read at start only
  uint32_t keepalive_timeout = kDefaultKeepAliveTimeout;         // seconds; read at start only
  std::string wv_server = kDefaultWvServer;            // read at start only
  std::string wv_test_server = kDefaultWvTestServer;   // read at start only
  std::array<uint8_t, 16> digest{};

 private:
  // Logs the reason at Error, keeps it for failure() and gives false.
  bool fail(const std::string& reason);

  std::string loadFailure;
};

// The capping of an entry's max_bandwidth or max_video_width by the global value g: the
// entry's value v is replaced by g when (v - 1) > (g - 1) as unsigned 32-bit numbers. So
// g = 0 keeps every v; otherwise v = 0, a negative v and v > g all become g.
int32_t capToGlobal(int32_t value, int32_t global);

}  // namespace edgecast::config
