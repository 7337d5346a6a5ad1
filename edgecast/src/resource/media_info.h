#pragma once
// The media information of a resource at a time, as a storage server's "/mediainfo" answer
// describes it: a start time and its streams in answer order. The playlist and manifest
// writers read it; reading it from the answer's JSON is the storage access's part.

#include <cstdint>
#include <string>
#include <vector>

namespace edgecast::resource {

struct MediaStream {
  enum Type : uint32_t { Audio = 0, Video = 1, Subtitles = 2, RawTs = 3 };

  struct VideoDetails {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
  };
  struct AudioDetails {
    std::string language;
  };
  struct SubtitleDetails {
    std::string language;
  };

  uint64_t id = 0;  // low 32 bits: the track id of URIs; low 16 bits: the key of bitrate tables
  uint32_t type = Audio;
  std::string codecs_string;
  VideoDetails video;       // type Video
  AudioDetails audio;       // type Audio
  SubtitleDetails subtitle; // type Subtitles
};

struct MediaInfoEntry {
  uint64_t startTime = 0;
  std::vector<MediaStream> streams;
};

}  // namespace edgecast::resource
