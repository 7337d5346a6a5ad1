#pragma once
// The answer of POST "/mediainfo", in compact form:
//   {"create_time":"...","resource_id":"...","start_time":"...","streams":[
//     {"id":"1","mediainfo":{...media description of the track's init segment...}}, ...]}
// "start_time" and "streams" only when a set of init segments with at least one track was
// found for the time.
//
// Server side (the media descriptions are written from where they are, never copied):
//   api::MediaInfoAnswerWriter w(createTime, rid);
//   w.streams(startTime, {{1, &info1}, {2, &info2}});
//   std::string body = std::move(w).finish();
// Client side:
//   api::ReadResult<api::MediaInfoAnswer> read = api::readMediaInfoAnswer(body);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "transport/api/read_result.h"

namespace api {

struct MediaInfoAnswer {
  uint64_t createTime = 0;  // whole seconds since the epoch
  std::string resourceId;
  std::optional<uint64_t> startTime;
  // Each element of "streams" as it stands ("id" and "mediainfo"); empty when the answer
  // has no member "streams".
  std::optional<std::vector<boost::property_tree::ptree>> streams;
};

// One stream to write: the track id and its media description.
struct MediaInfoStreamRef {
  uint64_t id = 0;
  const boost::property_tree::ptree* mediainfo = nullptr;  // nullptr writes "mediainfo":""
};

std::string writeMediaInfoAnswer(uint64_t createTime, std::string_view resourceId,
                                 std::optional<uint64_t> startTime, const std::vector<MediaInfoStreamRef>& streams);

// An error when the text is empty or not JSON, or has no readable "create_time" (then
// notes holds the message to log). "resource_id" defaults to the empty text; "start_time"
// is set only when present and readable.
ReadResult<MediaInfoAnswer> readMediaInfoAnswer(std::string_view body);

}  // namespace api
