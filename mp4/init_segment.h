#pragma once
// The movie description of an MP4 file or fragmented-MP4 init segment: file type,
// movie header, fragment defaults and per track the header, media header, handler,
// sample count and sample entries with their decoder configurations. The header
// boxes are read through the box catalogue (mp4/boxes.h), whose types they are.
//
//   mp4::InitSegment init = mp4::parseInitSegment(bytes);
//   if (init.movie) for (const mp4::Track& t : init.movie->tracks) ...
//
// Parsing never fails as a whole: top-level boxes are read up to and including the
// first "moov"; damage (a size that runs past its container, a box too short for its
// fields) stops the parse of that level, keeps what was read before it and is noted
// in `damage`. Byte offsets are counted from the start of the parsed span.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mp4/boxes.h"
#include "mp4/error.h"

namespace mp4 {

enum class TrackType { Unknown, Audio, Video, System, Hint, Text, Jpeg, Subtitles };

// The handler code that decides the track type ("soun", "vide", ...).
TrackType trackTypeFromHandler(uint32_t handler);
// "Audio", "Video", "System", "Hint", "Text", "JPEG", "Subtitles" or "Unknown".
const char* trackTypeName(TrackType type);

struct VisualFields {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t frameCount = 0;
  uint16_t depth = 0;
  std::string compressorName;
};

struct AudioFields {
  uint16_t qtVersion = 0;     // QuickTime sound description version (0, 1 or 2)
  uint16_t channels16 = 0;    // the 16-bit channel count field
  uint16_t sampleSize = 0;    // bits per sample, the 16-bit field
  uint32_t sampleRate16_16 = 0;
  double qtV2SampleRate = 0;  // version 2 only
  uint32_t qtV2Channels = 0;  // version 2 only

  uint32_t sampleRate() const;  // Hz
  uint32_t channels() const;
};

// ES descriptor of an "esds" box with its decoder configuration.
struct EsDescriptor {
  uint16_t esId = 0;
  bool hasDecoderConfig = false;
  uint8_t objectType = 0;
  uint8_t streamType = 0;
  uint32_t bufferSize = 0;
  uint32_t maxBitrate = 0;
  uint32_t averageBitrate = 0;
  Bytes decoderSpecificInfo;
};

struct AvcConfig {
  bool valid = false;  // version 1 with consistent parameter-set lengths; all fields 0 otherwise
  uint8_t version = 0;
  uint8_t profile = 0;
  uint8_t profileCompatibility = 0;
  uint8_t level = 0;
  uint8_t naluLengthSize = 0;
  std::vector<Bytes> sequenceParameterSets;
  std::vector<Bytes> pictureParameterSets;
};

struct HevcConfig {
  struct NalArray {
    bool complete = false;
    uint8_t nalType = 0;
    std::vector<Bytes> units;
  };
  uint8_t version = 0;
  uint8_t profileSpace = 0;
  uint8_t tier = 0;
  uint8_t profile = 0;
  uint32_t profileCompatibility = 0;
  uint64_t constraints = 0;  // 48 bits
  uint8_t level = 0;
  uint8_t chromaFormat = 0;
  uint8_t lumaBitDepth = 8;
  uint8_t chromaBitDepth = 8;
  uint16_t averageFrameRate = 0;
  uint8_t constantFrameRate = 0;
  uint8_t naluLengthSize = 4;
  std::vector<NalArray> arrays;
};

// AC-3 specific box ("dac3").
struct Ac3Config {
  uint32_t dataRate = 0;  // kbit/s
  uint32_t fscod = 0;
  uint32_t bsid = 0;
  uint32_t bsmod = 0;
  uint32_t acmod = 0;
  uint32_t lfeon = 0;
};

// Protection scheme information ("sinf") of an "encv"/"enca" entry.
struct ProtectionInfo {
  uint32_t originalFormat = 0;  // "frma"
  uint32_t schemeType = 0;      // "schm"
  uint32_t schemeVersion = 0;
  bool hasTrackEncryption = false;  // "schi/tenc"
  uint8_t defaultIsProtected = 0;
  uint8_t defaultPerSampleIvSize = 0;
  std::array<uint8_t, 16> defaultKid{};
  std::optional<TrackEncryption> trackEncryption;  // the whole "tenc": pattern, constant IV
};

struct SampleEntry {
  uint32_t format = 0;
  uint64_t offset = 0;  // of the entry box
  uint64_t size = 0;
  bool truncated = false;  // the entry ended inside its fixed fields (missing ones read as 0)
  uint16_t dataReferenceIndex = 0;
  std::optional<VisualFields> visual;
  std::optional<AudioFields> audio;
  std::optional<EsDescriptor> es;
  std::optional<AvcConfig> avc;
  std::optional<HevcConfig> hevc;
  std::optional<Ac3Config> ac3;
  std::optional<ProtectionInfo> protection;
};

struct Track {
  uint64_t offset = 0;  // of the "trak" box
  uint64_t size = 0;
  std::optional<TrackHeader> header;
  std::optional<MediaHeader> mediaHeader;
  std::optional<uint32_t> handler;  // "hdlr" handler type
  uint32_t sampleCount = 0;         // "stsz", else "stz2", else 0
  std::vector<SampleEntry> sampleEntries;

  TrackType type() const { return handler ? trackTypeFromHandler(*handler) : TrackType::Unknown; }
  uint32_t id() const { return header ? header->trackId : 0; }
  uint32_t timescale() const { return mediaHeader ? mediaHeader->timescale : 0; }
};

struct Movie {
  uint64_t offset = 0;  // of the "moov" box
  uint64_t size = 0;
  std::optional<MovieHeader> header;
  bool hasMovieExtends = false;  // "mvex" present: the movie is fragmented
  std::vector<TrackExtends> trackExtends;
  std::vector<Track> tracks;

  const Track* findTrack(uint32_t trackId) const;
  const Track* firstTrackOfType(TrackType type) const;
  const TrackExtends* findTrackExtends(uint32_t trackId) const;
};

struct InitSegment {
  std::optional<FileType> fileType;
  std::optional<Movie> movie;
  Error damage;  // the first damage met, if any (informational; what was read is kept)
};

InitSegment parseInitSegment(std::span<const uint8_t> data);

// Decoder configurations, usable on their own (the payload is the box without its header).
AvcConfig parseAvcConfig(std::span<const uint8_t> payload);
HevcConfig parseHevcConfig(std::span<const uint8_t> payload);
Ac3Config parseAc3Config(std::span<const uint8_t> payload);
// Descriptors of an "esds" payload after its full-box header; nothing without an ES descriptor.
std::optional<EsDescriptor> parseEsDescriptors(std::span<const uint8_t> descriptors);

}  // namespace mp4
