#pragma once
// Bodies of the storage API's POST requests. Every value is read as text (JSON numbers
// and strings alike) and converted; a value that does not convert is logged and the
// field keeps its default. A body that is not JSON, or nests arrays and objects deeper
// than common::kMaxJsonDepth, makes the constructor throw
// boost::property_tree::json_parser_error.

#include <cstdint>
#include <set>
#include <string>

namespace chunkvault::api {

// POST "/mediainfo": {"resource_id": ..., "time": ...}
struct MediaInfoRequest {
  explicit MediaInfoRequest(const std::string& body);
  void print() const;

  std::string resource_id;
  uint64_t time = 0;
};

// POST "/time" and "/data".
struct StorageRequest {
  explicit StorageRequest(const std::string& body);
  void print(const std::string& tag) const;

  std::string resource_id;
  bool has_init = true;
  uint16_t track_id = 0;
  std::set<uint16_t> track_ids;
  uint64_t time = 0;
  uint64_t duration = 0;
  bool round_sequence = false;
  uint32_t round_count = 0;
};

}  // namespace chunkvault::api
