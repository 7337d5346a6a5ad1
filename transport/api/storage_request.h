#pragma once
// Bodies of the storage API's POST requests, written by the streaming server and read by
// the storage server.
//
//   api::StorageRequest r;                        // "/time", "/data"
//   r.resource_id = "cam1";
//   r.track_ids = {1, 2};
//   r.time = 0;                                   // live
//   r.round_count = 3;
//   r.round_sequence = true;
//   std::string body = api::writeStorageRequest(r);
//   // {"resource_id":"cam1","track_ids":["1","2"],"time":"0","has_init":"1",
//   //  "round_count":"3","round_sequence":"1"}
//
//   api::ReadResult<api::StorageRequest> read = api::readStorageRequest(body);
//
// Reading: every value is read as text (JSON numbers and strings alike) and converted
// with Boost's lexical cast; a value that does not convert keeps the field's default and
// adds its message to the notes. Only text that is not a JSON object is an error.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "transport/api/read_result.h"

namespace api {

// POST "/mediainfo".
struct MediaInfoRequest {
  std::string resource_id;
  uint64_t time = 0;  // 1/10000 s; below 10000 means the newest media information

  bool operator==(const MediaInfoRequest&) const = default;
};

// POST "/time" and "/data".
struct StorageRequest {
  std::string resource_id;
  bool has_init = true;
  uint16_t track_id = 0;          // read only when track_ids is empty
  std::set<uint16_t> track_ids;
  uint64_t time = 0;              // 1/10000 s; 0 = live
  uint64_t duration = 0;          // 1/10000 s; 0 = not used
  bool round_sequence = false;
  uint32_t round_count = 0;       // a 16-bit count; 0 = not used

  bool operator==(const StorageRequest&) const = default;
};

// {"resource_id":...,"time":...} in compact form, ending in "\n".
std::string writeMediaInfoRequest(const MediaInfoRequest& request);
// Compact form, ending in "\n", keys in this order: "resource_id"; "track_ids" (array) when
// the set is not empty, else "track_id"; "time"; "has_init"; "duration" when not 0;
// "round_count" when not 0; "round_sequence" when true.
std::string writeStorageRequest(const StorageRequest& request);

ReadResult<MediaInfoRequest> readMediaInfoRequest(std::string_view body);
// "track_ids": any element that does not convert leaves the set empty (no note), and
// "track_id" is read instead.
ReadResult<StorageRequest> readStorageRequest(std::string_view body);

}  // namespace api
