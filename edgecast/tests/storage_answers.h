#pragma once
// Texts a storage server answers with, for the worker's tests against a fake storage: the
// "/mediainfo" answer with its streams as the storage server describes them, and the
// resource configuration the registry is made from.
//
//   fake.setAnswer("/mediainfo", mediaInfo({video(1, 1280, 720), audio(2, "eng"), subtitles(3, "fra")}));

#include <cstdint>
#include <string>
#include <vector>

#include "edgecast/src/config/config.h"

namespace edgecast::testsupport {

// One element of the answer's "streams": the track's media description.
inline std::string mediaInfoStream(uint64_t id, const std::string& type, const std::string& language,
                                   const std::string& description) {
  return R"({"id":")" + std::to_string(id) + R"(","mediainfo":{"file":{"major_brand":"iso6"},"tracks":[{"type":")" +
         type + R"(","language":")" + language + R"(","sampleDescriptor":[)" + description + "]}]}}";
}
inline std::string video(uint64_t id, uint32_t width, uint32_t height, const std::string& codecs = "avc1.64001f") {
  return mediaInfoStream(id, "Video", "und",
                         R"({"coding":"avc1","codecs_string":")" + codecs + R"(","width":")" +
                             std::to_string(width) + R"(","height":")" + std::to_string(height) +
                             R"(","depth":"24"})");
}
inline std::string audio(uint64_t id, const std::string& language, const std::string& codecs = "mp4a.40.2") {
  return mediaInfoStream(id, "Audio", language,
                         R"({"coding":"mp4a","codecs_string":")" + codecs +
                             R"(","stream_type":"5","max_bitrate":"0","average_bitrate":"0","buffer_size":"0",)"
                             R"("sample_rate":"48000","sample_size":"16","channels":"2"})");
}
inline std::string subtitles(uint64_t id, const std::string& language) {
  return mediaInfoStream(id, "Subtitles", language, R"({"coding":"wvtt"})");
}
// The whole answer for resource "cam1" with these streams.
inline std::string mediaInfo(const std::vector<std::string>& streams) {
  std::string out = R"({"create_time":"1700000000","resource_id":"cam1","start_time":"0","streams":[)";
  for (size_t i = 0; i < streams.size(); ++i) out += (i != 0 ? "," : "") + streams[i];
  return out + "]}\n";
}

// A resource entry with this id and every other setting at its default.
inline config::ResourceConfig resourceConfig(const std::string& id) {
  config::ResourceConfig c;
  c.id = id;
  return c;
}

}  // namespace edgecast::testsupport
