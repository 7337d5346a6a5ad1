#pragma once
// What the PSI tables of a transport stream told: its programs (PAT), each program's
// PCR PID and elementary streams (PMT), and the service names and providers (SDT).
//
// Streams are kept per program and keyed by PID: a program lists the PIDs of its
// streams, and the description holds one record per PID in the order first seen.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace feedtap::mpegts {

enum StreamKind : int32_t { KindUnknown = -1, KindVideo = 0, KindAudio = 1, KindSubtitle = 2, KindData = 3 };

enum VideoCodec : int32_t {
  VideoUnknown = -1, VideoMPEG1 = 0, VideoMPEG2, VideoMPEG4, VideoH264, VideoH265, VideoDIRAC,
  VideoVC1, VideoMJPEG, VideoVP8, VideoVP9, VideoAV1
};

enum ChromaFormat : int32_t { ChromaUnknown = -1, ChromaYuv420 = 0, ChromaYuv422, ChromaYuv444 };

enum AudioCodec : int32_t {
  AudioUnknown = -1, AudioMP2 = 0, AudioMP3, AudioAAC, AudioAC3, AudioEAC3, AudioDTS
};

enum AudioLayout : int32_t { LayoutUnknown = -1 };

enum SubtitleCodec : int32_t {
  SubtitleUnknown = -1, SubtitleDvbTeletext = 0, SubtitleDvbSubtitle, SubtitleWebVTT
};

// One descriptor: its tag and its payload without tag and length.
struct DescriptorRecord {
  int32_t tag = 0;
  std::vector<uint8_t> data;
  bool operator==(const DescriptorRecord&) const = default;
};

struct StreamDescription {
  StreamKind kind = KindUnknown;
  int32_t id = 0;  // elementary PID
  int32_t bitrate = 0;
  int32_t timebaseNum = 1;
  int32_t timebaseDen = 90000;
  std::string language;  // ISO 639 code, 3 letters
  std::vector<DescriptorRecord> descriptors;
  VideoCodec videoCodec = VideoUnknown;
  ChromaFormat chromaFormat = ChromaUnknown;
  int32_t width = 0;
  int32_t height = 0;
  int32_t scan = -1;  // -1 not determined, 0 interlaced, 1 progressive
  double frameRate = 0;
  int32_t sarNum = 0, sarDen = 0;
  int32_t darNum = 0, darDen = 0;
  AudioCodec audioCodec = AudioUnknown;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  AudioLayout layout = LayoutUnknown;
  SubtitleCodec subtitleCodec = SubtitleUnknown;
  int32_t reserved[4] = {-1, -1, 0, 0};
  std::map<std::string, std::string> properties;

  bool operator==(const StreamDescription& other) const;
};

struct ProgramDescription {
  int32_t id = 0;        // program_number (= service_id)
  uint16_t pcrPid = 0;   // from the PMT; 0 until the PMT is decoded
  uint16_t pmtPid = 0;   // from the PAT; 0 for a program known only from the SDT
  std::string name;      // service name from the SDT
  std::string provider;  // service provider name from the SDT
  std::vector<uint32_t> streams;  // PIDs of the program's streams, in PMT order
  std::vector<DescriptorRecord> descriptors;

  bool operator==(const ProgramDescription&) const = default;
};

struct MediaDescription {
  std::string url;
  std::string format;
  bool seekable = false;
  int64_t reserved[2] = {0, 0};
  std::vector<StreamDescription> streams;
  std::list<ProgramDescription> programs;  // stable addresses: decoders point into it

  // The stream with this PID; VexaMediaUnexistingStreamException when absent.
  StreamDescription& getStream(int32_t id);
  const StreamDescription& getStream(int32_t id) const;
  StreamDescription* findStream(int32_t id);
  const StreamDescription* findStream(int32_t id) const;
  // Position of the first stream equal to the given one;
  // VexaMediaUnexistingStreamException when absent.
  size_t getStreamIndex(const StreamDescription& stream) const;
  // The program with this id; VexaMediaUnexistingProgramException when absent.
  ProgramDescription& getProgram(int32_t id);
  const ProgramDescription& getProgram(int32_t id) const;
  ProgramDescription* findProgram(int32_t id);
  // The streams a program lists, in its order (PIDs without a record are skipped).
  std::vector<const StreamDescription*> getProgramStreams(const ProgramDescription& program) const;
  // Whether any program other than `except` lists this PID.
  bool isStreamListed(uint32_t pid, const ProgramDescription* except) const;
  // Erases the stream records of these PIDs unless another program than `owner` lists
  // them; true when something was erased.
  bool eraseStreams(const std::vector<uint32_t>& pids, const ProgramDescription* owner);
};

// Sets kind and codec from a PMT stream_type and the hint gathered from its descriptors
// (a descriptor tag, or a registration format_identifier).
void classifyStream(StreamDescription& stream, uint8_t streamType, uint32_t hint);

std::string streamKindName(int32_t kind);
std::string videoCodecName(int32_t codec);
std::string chromaFormatName(int32_t format);
std::string audioCodecName(int32_t codec);
std::string audioLayoutName(int32_t layout);
std::string subtitleCodecName(int32_t codec);

std::string describeDescriptorTags(const std::vector<DescriptorRecord>& descriptors);
std::string describeProgram(const ProgramDescription& program);
std::string describeStream(const StreamDescription& stream);
std::string describeMedia(const MediaDescription& media);

}  // namespace feedtap::mpegts
