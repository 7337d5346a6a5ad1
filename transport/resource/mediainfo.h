#pragma once
// Media information of a resource's tracks.
//
// On the storage server a MediaInfo is built from one track's init data: `info` holds
// the description as a JSON-shaped tree, `data` the init bytes.
//
//   resource::MediaInfo mi(std::move(initBytes));   // throws on a track without "mdhd"
//   boost::property_tree::write_json(out, mi.info);
//
// On the streaming server a MediaInfo is read from the storage server's "/mediainfo"
// answer; its entry lists the streams of the resource sorted by id.
//
//   resource::MediaInfo mi(answerText);             // throws when the answer is unusable
//   std::shared_ptr<resource::MediaInfoEntry> entry = mi.getEntry();

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mp4/init_segment.h"

namespace resource {

struct MediaStream {
  enum class Type : int32_t { Audio = 0, Video = 1, Subtitles = 2, MpegTs = 3 };

  // (User-provided constructors keep the records default-constructible inside the
  // enclosing class, as the variant below needs.)
  struct VideoInfo {
    VideoInfo() {}
    VideoInfo(uint32_t width, uint32_t height, uint32_t depth) : width(width), height(height), depth(depth) {}
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
  };

  struct AudioInfo {
    AudioInfo() {}
    std::string language;
    uint32_t streamType = 0;
    std::string streamTypeName;
    std::string objectTypeName;
    uint32_t maxBitrate = 0;
    uint32_t averageBitrate = 0;
    uint32_t bufferSize = 0;
    uint32_t sampleRate = 0;
    uint32_t sampleSize = 0;
    uint32_t channels = 0;
  };

  uint64_t id = 0;
  Type type = Type::Audio;
  std::string coding;
  std::string codecsString;
  std::string codingName;
  // VideoInfo for Video (and MpegTs), AudioInfo for Audio, the language for Subtitles.
  std::variant<VideoInfo, AudioInfo, std::string> info;

  // Fills `stream` from one element of an answer's "streams" array; false when the
  // stream is to be skipped. Throws boost::property_tree::ptree_bad_path when the
  // element has no "mediainfo" or its first track no "sampleDescriptor".
  static bool parse(const boost::property_tree::ptree& element, MediaStream& stream);
};

struct MediaInfoEntry {
  uint64_t startTime = 0;
  std::vector<MediaStream> streams;  // ascending by id
};

class MediaInfo {
 public:
  // From init bytes: an MP4 init segment, or the one-byte MPEG-TS init frame (0x47).
  // Throws boost::property_tree::ptree_bad_data for a track without a media header.
  explicit MediaInfo(std::vector<uint8_t>&& initData);
  // From the text of a "/mediainfo" answer. Throws std::runtime_error when the text is
  // empty or has no readable "create_time", and passes on the JSON reader's and the
  // tree's errors.
  explicit MediaInfo(const std::string& json);

  // Builds `info` from `data`; true unless it throws.
  bool parse();
  bool parseJson(const std::string& json);
  std::shared_ptr<MediaInfoEntry> getEntry() const { return entry; }
  // Writes the record to the main log at Debug.
  void dump() const;

  boost::property_tree::ptree info;
  std::vector<uint8_t> data;
  uint64_t createTime = 0;
  std::string resourceId;
  std::shared_ptr<MediaInfoEntry> entry;
};

// The track object of the media-information tree.
boost::property_tree::ptree writeTrackInfo(const mp4::Track& track, uint32_t movieTimescale);
// The sample-description object of the media-information tree.
boost::property_tree::ptree getTrackStreamInfo(const mp4::SampleEntry& description);

}  // namespace resource
