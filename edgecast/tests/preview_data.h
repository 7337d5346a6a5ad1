#pragma once
// Stored data of the preview tests: the fixtures' init segments and first fragments, the
// storage's media information answer for them, and the track and time a "/data" body asks.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "transport/api/mediainfo_answer.h"
#include "transport/api/storage_request.h"
#include "transport/resource/mediainfo.h"

namespace edgecast::testsupport {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VEXA_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A track's init segment followed by its first fragment, as "/data" hands out previews.
inline std::string initAndFirstFragment(const std::string& dir) {
  return fixture(dir + "/init.mp4") + fixture(dir + "/seg-0.m4s");
}

// A "/mediainfo" answer listing the init segments of `dirs` under the ids given.
inline std::string mediaInfoAnswer(const std::vector<std::pair<uint64_t, std::string>>& streams) {
  std::vector<::resource::MediaInfo> infos;
  infos.reserve(streams.size());
  for (const auto& [id, dir] : streams) {
    const std::string init = fixture(dir + "/init.mp4");
    infos.emplace_back(std::vector<uint8_t>(init.begin(), init.end()));
  }
  std::vector<api::MediaInfoStreamRef> refs;
  for (size_t i = 0; i < streams.size(); ++i) refs.push_back({streams[i].first, &infos[i].info});
  return api::writeMediaInfoAnswer(1700000000, "cam1", 0, refs);
}

struct DataAsked {
  int track = -1;
  uint64_t time = 0;
  bool init = false;
};

inline DataAsked dataAsked(const std::string& body) {
  DataAsked asked;
  const api::ReadResult<api::StorageRequest> read = api::readStorageRequest(body);
  if (!read) return asked;
  asked.track = read.value->track_ids.empty() ? read.value->track_id : *read.value->track_ids.begin();
  asked.time = read.value->time;
  asked.init = read.value->has_init;
  return asked;
}

}  // namespace edgecast::testsupport
